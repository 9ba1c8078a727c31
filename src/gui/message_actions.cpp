/*
 * Carries out message actions on a channel by changing the GuiState and posting a
 * SupervisorCommand through it. Edits, deletions and reactions touch the local state first and
 * post second, so the screen need not wait for the command. Pins go the other way: the node must
 * produce an event before anything is posted or announced. Sending a file checks the channel and
 * the path before its post, and slash commands post nothing.
 */
#include "gui/message_actions.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "app/node.hpp"
#include "platform/platform.hpp"
#include "startup/layout.hpp"

namespace vovere::gui {
// Apart from the commands' actions of the same names until they take these places.
inline namespace interim_actions {

// Three id bytes make the six digits: an id starting 0x12 0x34 0x56 gives "123456". It is a label
// for people, not a key, since two ids can share it.
std::string message_prefix(const MessageId& id) {
  return core::to_hex(id).substr(0, 6);
}

PostOutcome edit_message(GuiState& state, const HubId& hub, const ChannelId& channel,
                         const MessageId& id, const std::string& text) {
  // A message missing from the cache is no error; the command is still posted with the new text.
  if (CachedMessage* m = state.find_cached_message(hub, channel, id)) {
    m->text = text;
    m->edited = true;
  }
  // The outcome is kept and returned because the status text is the same whatever became of the
  // post.
  const PostOutcome out =
      state.post(SupervisorCommand(SupervisorCommand::EditMessage{text, hub, channel, id}));
  state.status_text = fmt::format("Edited {}", message_prefix(id));
  return out;
}

PostOutcome delete_message(GuiState& state, const HubId& hub, const ChannelId& channel,
                           const MessageId& id) {
  state.apply_message_delete(hub, channel, id);
  const PostOutcome out =
      state.post(SupervisorCommand(SupervisorCommand::DeleteMessage{hub, channel, id}));
  state.status_text = fmt::format("Deleted {}", message_prefix(id));
  return out;
}

PostOutcome react_to_message(GuiState& state, const HubId& hub, const ChannelId& channel,
                             const MessageId& id, const std::string& emoji) {
  state.count_reaction(hub, channel, id, emoji);
  return state.post(SupervisorCommand(SupervisorCommand::AddReaction{emoji, hub, channel, id}));
}

PostOutcome remove_reaction(GuiState& state, const HubId& hub, const ChannelId& channel,
                            const MessageId& id, const std::string& emoji) {
  state.uncount_reaction(hub, channel, id, emoji);
  return state.post(SupervisorCommand(SupervisorCommand::RemoveReaction{emoji, hub, channel, id}));
}

namespace {

// Shared by pin and unpin, which differ only in the node call and the wording. If the node gives
// no event, its error goes to the status line and the conversation gets no message.
void pin_step(GuiState& state, const HubId& hub, const ChannelId& channel, const MessageId& id,
              bool pin) {
  auto event =
      pin ? state.node->pin_message(hub, channel, id) : state.node->unpin_message(hub, channel, id);
  if (!event) {
    state.status_text = (pin ? "Pin failed: " : "Unpin failed: ") + event.error();
    return;
  }
  state.post(SupervisorCommand(SupervisorCommand::PublishEvent{std::move(*event), hub}));
  const std::string text = (pin ? "Pinned " : "Unpinned ") + message_prefix(id);
  state.push_system_message(text);
  state.status_text = text;
}

}  // namespace

void pin_message(GuiState& state, const HubId& hub, const ChannelId& channel, const MessageId& id) {
  pin_step(state, hub, channel, id, true);
}

void unpin_message(GuiState& state, const HubId& hub, const ChannelId& channel,
                   const MessageId& id) {
  pin_step(state, hub, channel, id, false);
}

void send_file(GuiState& state, const HubId& hub, const ChannelId& channel,
               const std::string& path) {
  bool listed = false;
  for (const auto& h : state.hub_list) {
    if (h.hub_id != hub) continue;
    for (const auto& c : h.channels) listed = listed || c.channel_id == channel;
  }
  // The hub list may have changed since the channel was chosen, so both ids must still match, the
  // channel within that very hub.
  if (!listed) {
    state.status_text = "Select a hub and channel first";
    return;
  }
  const std::filesystem::path file = platform::path_from_utf8(path);
  std::error_code ec;
  // The error_code overload reports a failed lookup through ec instead of throwing. It follows
  // symbolic links, so a link to a regular file passes the next check.
  const auto status = std::filesystem::status(file, ec);
  if (ec) {
    state.status_text = fmt::format("File error: {}", ec.message());
    return;
  }
  if (!std::filesystem::is_regular_file(status)) {
    state.status_text = "Path is not a file";
    return;
  }
  const std::string name = startup::path_text(file.filename());
  if (name.empty()) {
    state.status_text = "File path must include a file name";
    return;
  }
  state.post(SupervisorCommand(SupervisorCommand::SendAttachment{path, hub, channel}));
  state.status_text = fmt::format("Sending '{}'", name);
}

void run_slash_command(GuiState& state, std::string_view text) {
  // Drops the first character without looking at it, so text must not be empty: substr would
  // throw. "/foo bar" becomes "foo bar", then "foo".
  std::string_view name = text.substr(1);
  if (auto space = name.find_first_of(" \t"); space != std::string_view::npos)
    name = name.substr(0, space);
  state.status_text = fmt::format("Unknown command: /{}", name);
}

}  // namespace interim_actions
}  // namespace vovere::gui
