/*
 * Turns a request about a channel into an event authored by the node, publishes it and brings the
 * window's state in line. The selected hub and channel say what is acted on, so a missing
 * selection refuses before the node is asked. Once the node has returned an event, it is published
 * first; the hub lists are rebuilt and the outcome reported after that.
 */
#include "gui/commands/channel_admin.hpp"

#include <fmt/format.h>

#include "app/node.hpp"
#include "events/display_name.hpp"
#include "gui/commands/action_support.hpp"
#include "gui/commands/text_rules.hpp"

namespace vovere::gui {

using detail::refuse;

namespace {

constexpr std::string_view kMetadataUnavailable = "Current channel metadata unavailable";

// Holds copies of the ids and the name, not entry pointers, so they stay usable after
// refresh_hub_lists has rebuilt the lists; delete_channel reports the name at that point.
struct SelectedChannel {
  core::HubId hub{};
  ChannelId channel{};
  std::string name;
};

std::optional<SelectedChannel> selected_channel_or_refuse(GuiState& state) {
  const auto* hub = state.selected_hub_entry();
  const auto* channel = state.selected_channel_entry();
  if (!hub || !channel) {
    state.status_text = std::string(detail::kSelectChannelFirst);
    return std::nullopt;
  }
  return SelectedChannel{hub->hub_id, channel->channel_id, channel->name};
}

}  // namespace

ActionResult create_channel(GuiState& state, std::string_view name, bool voice) {
  const auto* entry = state.selected_hub_entry();
  if (!entry) return refuse(state, std::string(detail::kSelectHubFirst));
  // Copied now because entry is not to be read once the lists are rebuilt; the id also tells
  // whether the same hub is still selected then.
  const core::HubId hub = entry->hub_id;
  auto created = state.node->create_channel(
      hub, name, voice ? hub_rules::ChannelType::Voice : hub_rules::ChannelType::Text);
  if (!created) return refuse(state, fmt::format("Failed: {}", created.error()));
  const ChannelId channel = created->first;
  detail::publish(state, std::move(created->second), hub);
  state.push_system_message(
      fmt::format("Channel #{} created ({})", name, voice ? "voice" : "text"));
  state.refresh_hub_lists();
  // The new channel's index is known only after the rebuild, so it is looked up by id. If another
  // hub is selected or the channel is not listed, the selection stays as it is and the action
  // still counts as accepted.
  if (const auto* rebuilt = state.selected_hub_entry(); rebuilt && rebuilt->hub_id == hub) {
    for (std::size_t i = 0; i < rebuilt->channels.size(); ++i) {
      if (rebuilt->channels[i].channel_id != channel) continue;
      state.selected_channel = i;
      state.focus_composer = true;
      break;
    }
  }
  return ActionResult::Accepted;
}

ActionResult rename_channel(GuiState& state, std::string_view name) {
  const auto selected = selected_channel_or_refuse(state);
  if (!selected) return ActionResult::Refused;
  // update_channel takes a whole summary, so the current one is fetched and a single field
  // replaced; the topic goes back as it was.
  auto summary = state.node->channel_summary(selected->hub, selected->channel);
  if (!summary) return refuse(state, std::string(kMetadataUnavailable));
  auto trimmed = events::validate_display_name(name);
  if (!trimmed)
    return refuse(state, fmt::format("Invalid channel name: {}", trimmed.error().to_string()));
  summary->name = std::move(*trimmed);
  auto event = state.node->update_channel(selected->hub, selected->channel, *summary);
  if (!event) return refuse(state, fmt::format("Rename failed: {}", event.error()));
  detail::publish(state, std::move(*event), selected->hub);
  state.refresh_hub_lists();
  state.push_system_message(fmt::format("Renamed current channel to #{}", name));
  state.status_text = fmt::format("Channel renamed to '{}'", name);
  return ActionResult::Accepted;
}

ActionResult set_channel_topic(GuiState& state, std::string_view topic) {
  const auto selected = selected_channel_or_refuse(state);
  if (!selected) return ActionResult::Refused;
  auto summary = state.node->channel_summary(selected->hub, selected->channel);
  if (!summary) return refuse(state, std::string(kMetadataUnavailable));
  // A topic of blanks alone is handed to the node as an empty one.
  const std::string trimmed(trim_unicode(topic));
  summary->topic = trimmed;
  auto event = state.node->update_channel(selected->hub, selected->channel, *summary);
  if (!event) return refuse(state, fmt::format("Topic update failed: {}", event.error()));
  detail::publish(state, std::move(*event), selected->hub);
  state.refresh_hub_lists();
  state.push_system_message(fmt::format("Updated topic for current channel: {}", trimmed));
  state.status_text = "Channel topic updated";
  return ActionResult::Accepted;
}

ActionResult delete_channel(GuiState& state) {
  const auto selected = selected_channel_or_refuse(state);
  if (!selected) return ActionResult::Refused;
  auto event = state.node->delete_channel(selected->hub, selected->channel);
  if (!event) return refuse(state, fmt::format("Delete failed: {}", event.error()));
  detail::publish(state, std::move(*event), selected->hub);
  // The selection is an index, so it is dropped before the rebuild; otherwise it could land on a
  // neighbour. With channels 0, 1 and 2 and 1 deleted, index 1 could mean the former 2.
  state.selected_channel.reset();
  state.stop_typing();
  state.refresh_hub_lists();
  state.push_system_message(fmt::format("Deleted channel #{}", selected->name));
  state.status_text = fmt::format("Deleted channel '{}'", selected->name);
  return ActionResult::Accepted;
}

}  // namespace vovere::gui
