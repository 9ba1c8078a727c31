/*
 * Applies edits, deletions, reactions and pins to one channel message. The by-prefix functions
 * resolve the typed prefix in the open channel through found_or_refuse and then call the function
 * that takes full ids. Edits, deletions and reactions are checked against the cached copy, change
 * the local state and then post a command; pins call the node directly and publish the event it
 * returns. A refusal leaves its reason in status_text.
 */
#include "gui/commands/message_actions.hpp"

#include <fmt/format.h>

#include "app/node.hpp"
#include "gui/commands/action_support.hpp"
#include "gui/commands/listings.hpp"
#include "gui/commands/text_rules.hpp"
#include "peer/message_updates.hpp"

namespace vovere::gui {

using detail::refuse;

// An empty result means the action may go ahead. The returned views refer to constants, so they
// stay valid after the call.
std::optional<std::string_view> GuiState::message_action_refusal(const HubId& hub,
                                                                 const ChannelId& channel,
                                                                 const MessageId& message,
                                                                 MessageAction action) {
  const CachedMessage* cached = find_cached_message(hub, channel, message);
  // The sender and the deleted mark are known only from the cache, so for an uncached message
  // there is nothing to refuse on and the action passes.
  if (!cached) return std::nullopt;
  // A message without a known sender counts as another's.
  const bool own = cached->sender && *cached->sender == local_peer_id();
  switch (action) {
    case MessageAction::Edit:
      // Ownership is tested before deletion, so another member's deleted message is refused with
      // the ownership text.
      if (!own) return kEditOthersRefusal;
      if (cached->deleted) return kEditDeletedRefusal;
      return std::nullopt;
    case MessageAction::Delete:
      // The permission is looked up only for messages of others; authors need none for their own.
      // Deleting an already deleted message is not refused here.
      if (!own && !peer::holds_manage_messages(*node, hub, channel, local_peer_id()))
        return kDeleteOthersRefusal;
      return std::nullopt;
    case MessageAction::React:
    case MessageAction::Unreact:
      // Who wrote the message does not matter for reactions, only whether it still stands.
      if (cached->deleted) return kReactDeletedRefusal;
      return std::nullopt;
  }
  // The cases above all return, so this is reached only by a value outside the enumeration.
  return std::nullopt;
}

namespace {

// True means the reason is already in status_text and the caller must return before it changes the
// cache or posts a command.
bool refused_by_rule(GuiState& state, const core::HubId& hub, const ChannelId& channel,
                     const MessageId& message, MessageAction action) {
  if (auto text = state.message_action_refusal(hub, channel, message, action)) {
    state.status_text = std::string(*text);
    return true;
  }
  return false;
}

using Pinning = app::TextResult<events::EventEnvelope> (app::Node::*)(const core::HubId&,
                                                                      const ChannelId&,
                                                                      const MessageId&);

// Shared body of pinning and unpinning; the member pointer selects which node call runs. Both
// patterns take one argument: the error text for failure, the message label for done. They arrive
// as ordinary strings, so fmt checks them at run time and a wrong placeholder is not caught when
// building.
ActionResult pin_step(GuiState& state, const core::HubId& hub, const ChannelId& channel,
                      const MessageId& message, Pinning operation, std::string_view failure,
                      std::string_view done) {
  auto event = ((*state.node).*operation)(hub, channel, message);
  if (!event) return refuse(state, fmt::format(fmt::runtime(failure), event.error()));
  // Publishing comes only after the node has produced an event. The event is moved out here and
  // must not be used further down.
  detail::publish(state, std::move(*event), hub);
  const std::string text = fmt::format(fmt::runtime(done), message_label(message));
  state.push_system_message(text);
  state.status_text = text;
  return ActionResult::Accepted;
}

// A message's full address, fixed at lookup time so that the action hits the channel in which the
// prefix was matched.
struct Found {
  core::HubId hub{};
  ChannelId channel{};
  MessageId message{};
};

// The channel is tested before the search because find_message_by_prefix returns the same empty
// result for no open channel and for no match, while the user gets a different text for each.
std::optional<Found> found_or_refuse(GuiState& state, std::string_view prefix) {
  const auto key = state.selected_channel_key();
  if (!key) {
    state.status_text = std::string(detail::kSelectHubAndChannelFirst);
    return std::nullopt;
  }
  const auto message = find_message_by_prefix(state, prefix);
  if (!message) {
    state.status_text = "Message not found in current channel";
    return std::nullopt;
  }
  return Found{key->hub, key->channel, *message};
}

}  // namespace

ActionResult edit_message(GuiState& state, const core::HubId& hub, const ChannelId& channel,
                          const MessageId& message, std::string_view text) {
  if (refused_by_rule(state, hub, channel, message, MessageAction::Edit))
    return ActionResult::Refused;
  // The cached copy changes at once so the view shows the new text. A message missing from the
  // cache skips this step, but its edit command is still posted.
  if (auto* cached = state.find_cached_message(hub, channel, message)) {
    cached->text = std::string(text);
    cached->edited = true;
  }
  (void)state.post(SupervisorCommand::EditMessage{std::string(text), hub, channel, message});
  state.status_text = fmt::format("Edited {}", message_label(message));
  return ActionResult::Accepted;
}

ActionResult delete_message(GuiState& state, const core::HubId& hub, const ChannelId& channel,
                            const MessageId& message) {
  if (refused_by_rule(state, hub, channel, message, MessageAction::Delete))
    return ActionResult::Refused;
  // The rule check has to come before this, since it reads the cached sender to decide whether the
  // deletion is allowed.
  state.apply_message_delete(hub, channel, message);
  (void)state.post(SupervisorCommand::DeleteMessage{hub, channel, message});
  state.status_text = fmt::format("Deleted {}", message_label(message));
  return ActionResult::Accepted;
}

ActionResult react_to_message(GuiState& state, const core::HubId& hub, const ChannelId& channel,
                              const MessageId& message, std::string_view emoji) {
  if (refused_by_rule(state, hub, channel, message, MessageAction::React))
    return ActionResult::Refused;
  // One owned string serves both the local count and the command, so the two name the same emoji.
  const std::string copy(emoji);
  state.count_reaction(hub, channel, message, copy);
  (void)state.post(SupervisorCommand::AddReaction{copy, hub, channel, message});
  // Unlike editing and deleting, a successful reaction writes no status text.
  return ActionResult::Accepted;
}

ActionResult remove_reaction(GuiState& state, const core::HubId& hub, const ChannelId& channel,
                             const MessageId& message, std::string_view emoji) {
  if (refused_by_rule(state, hub, channel, message, MessageAction::Unreact))
    return ActionResult::Refused;
  const std::string copy(emoji);
  // Lowers the local count before the command is posted, the mirror of react_to_message.
  state.uncount_reaction(hub, channel, message, copy);
  (void)state.post(SupervisorCommand::RemoveReaction{copy, hub, channel, message});
  return ActionResult::Accepted;
}

ActionResult pin_message(GuiState& state, const core::HubId& hub, const ChannelId& channel,
                         const MessageId& message) {
  // Pins do not pass through refused_by_rule, as MessageAction has no value for them; a refusal
  // comes back from the node as the error text.
  return pin_step(state, hub, channel, message, &app::Node::pin_message, "Pin failed: {}",
                  "Pinned {}");
}

ActionResult unpin_message(GuiState& state, const core::HubId& hub, const ChannelId& channel,
                           const MessageId& message) {
  return pin_step(state, hub, channel, message, &app::Node::unpin_message, "Unpin failed: {}",
                  "Unpinned {}");
}

ActionResult edit_by_prefix(GuiState& state, std::string_view prefix, std::string_view text) {
  const auto found = found_or_refuse(state, prefix);
  if (!found) return ActionResult::Refused;
  return edit_message(state, found->hub, found->channel, found->message, text);
}

ActionResult delete_by_prefix(GuiState& state, std::string_view prefix) {
  const auto found = found_or_refuse(state, prefix);
  if (!found) return ActionResult::Refused;
  return delete_message(state, found->hub, found->channel, found->message);
}

ActionResult react_by_prefix(GuiState& state, std::string_view prefix, std::string_view emoji) {
  const auto found = found_or_refuse(state, prefix);
  if (!found) return ActionResult::Refused;
  return react_to_message(state, found->hub, found->channel, found->message, emoji);
}

ActionResult unreact_by_prefix(GuiState& state, std::string_view prefix, std::string_view emoji) {
  const auto found = found_or_refuse(state, prefix);
  if (!found) return ActionResult::Refused;
  return remove_reaction(state, found->hub, found->channel, found->message, emoji);
}

ActionResult pin_by_prefix(GuiState& state, std::string_view prefix) {
  const auto found = found_or_refuse(state, prefix);
  if (!found) return ActionResult::Refused;
  return pin_message(state, found->hub, found->channel, found->message);
}

// An id shown by list_pins works here only if that message is also in the channel's cache, because
// the prefix lookup reads nothing else.
ActionResult unpin_by_prefix(GuiState& state, std::string_view prefix) {
  const auto found = found_or_refuse(state, prefix);
  if (!found) return ActionResult::Refused;
  return unpin_message(state, found->hub, found->channel, found->message);
}

}  // namespace vovere::gui
