/*
 * Carries out actions on the user's own identity and connections, the archive search and file
 * sending. Profile metadata goes out as an event the node authors, while connecting, searching and
 * sending a file post a command. For those three, Accepted means the command was taken, not that
 * its work succeeded. The search reports through search_summary, the others through the status
 * line and system messages.
 */
#include "gui/commands/identity_actions.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "app/node.hpp"
#include "gui/commands/action_support.hpp"
#include "gui/commands/text_rules.hpp"
#include "storage/blob_store.hpp"

namespace vovere::gui {

using detail::refuse;

ActionResult set_profile_metadata(GuiState& state, std::string_view text) {
  auto metadata = parse_profile_metadata(text);
  if (!metadata) return refuse(state, std::string(kProfileUsage));
  auto event = state.node->update_identity(std::nullopt, std::move(*metadata));
  if (!event) return refuse(state, fmt::format("Profile update failed: {}", event.error()));
  // The identity event is published without a hub, since it concerns none in particular.
  detail::publish(state, std::move(*event), std::nullopt);
  state.refresh_peer_name(state.local_peer_id());
  state.push_system_message("Profile metadata updated");
  state.status_text = "Profile metadata updated";
  return ActionResult::Accepted;
}

ActionResult connect_to_address(GuiState& state, std::string_view text) {
  const auto addr = core::SocketAddr::parse(text);
  if (!addr) return refuse(state, "Invalid address: invalid socket address syntax");
  // The flag of a connect the user asks for, as the start-up's bootstrap connects set it.
  if (!detail::post_or_refuse(state,
                              SupervisorCommand::ConnectToAddress{
                                  *addr, std::nullopt, supervisor::command::kUserConnectFlag},
                              "Connect"))
    return ActionResult::Refused;
  // Said only once the command was taken; when it was not, post_or_refuse has already written the
  // status.
  state.push_system_message(fmt::format("Connecting to {}...", addr->to_string()));
  return ActionResult::Accepted;
}

ActionResult search_archive(GuiState& state) {
  // A query of blanks counts as empty, and that refusal also clears the earlier results.
  const std::string query(trim_unicode(state.search_query));
  if (query.empty()) {
    state.search_summary = "Enter a search query";
    state.search_results.clear();
    return ActionResult::Refused;
  }
  storage::ArchiveSearchScope scope{storage::ArchiveSearchScope::All{}};
  // Scope 0 is the selected channel and 1 the selected hub; other values keep All. The two narrow
  // scopes refuse without their selection and leave earlier results in place.
  if (state.search_scope == 0) {
    const auto key = state.selected_channel_key();
    if (!key) {
      state.search_summary = "Select a channel to search the current channel";
      return ActionResult::Refused;
    }
    scope.value = storage::ArchiveSearchScope::Channel{key->hub, key->channel};
  } else if (state.search_scope == 1) {
    const auto* hub = state.selected_hub_entry();
    if (!hub) {
      state.search_summary = "Select a hub to search the current hub";
      return ActionResult::Refused;
    }
    scope.value = storage::ArchiveSearchScope::Hub{hub->hub_id};
  }
  const auto outcome = state.post(SupervisorCommand::SearchChannelArchive{query, 50, scope});
  // Returning here keeps search_running unset for a command that was not taken, so the state does
  // not show a search that nothing will finish.
  if (auto text = detail::not_sent_text(state, outcome, "Search")) {
    state.search_summary = std::move(*text);
    return ActionResult::Refused;
  }
  state.search_running = true;
  state.search_summary = "Searching local archive...";
  state.search_results.clear();
  return ActionResult::Accepted;
}

ActionResult send_file(GuiState& state, std::string_view path) {
  const auto key = state.selected_channel_key();
  if (!key) return refuse(state, std::string(detail::kSelectHubAndChannelFirst));
  return send_file_to(state, key->hub, key->channel, path);
}

ActionResult send_file_to(GuiState& state, const core::HubId& hub, const core::Id32& channel,
                          std::string_view path) {
  // The channel may have left the lists since the caller took its id, so the pair is looked up
  // afresh. The channel id counts only under the given hub, and the or keeps an earlier hit.
  bool listed = false;
  for (const auto& h : state.hub_list) {
    if (h.hub_id != hub) continue;
    for (const auto& c : h.channels) listed = listed || c.channel_id == channel;
  }
  if (!listed) return refuse(state, std::string(detail::kSelectHubAndChannelFirst));
  const std::filesystem::path file{std::string(path)};
  // The error_code overloads turn a failing file system call into a status text instead of an
  // exception.
  std::error_code ec;
  // Links are followed: what counts is the file they lead to.
  const auto status = std::filesystem::status(file, ec);
  if (ec) return refuse(state, fmt::format("File error: {}", ec.message()));
  if (!std::filesystem::is_regular_file(status)) return refuse(state, std::string(kNotAFile));
  const auto size = std::filesystem::file_size(file, ec);
  if (ec) return refuse(state, fmt::format("File error: {}", ec.message()));
  // A file of exactly the limit passes.
  if (size > storage::kMaxAttachmentSize) return refuse(state, std::string(kFileTooLarge));
  // The name serves the check and the status text, while the command gets the whole path. For
  // docs/a.txt the name is a.txt.
  const std::string name = file.filename().string();
  if (name.empty() || name == "." || name == "..")
    return refuse(state, "File path must include a file name");
  if (!detail::post_or_refuse(
          state, SupervisorCommand::SendAttachment{std::string(path), hub, channel},
          "File"))
    return ActionResult::Refused;
  state.status_text = fmt::format("Sending '{}'", name);
  return ActionResult::Accepted;
}

}  // namespace vovere::gui
