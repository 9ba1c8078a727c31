#pragma once
// The channel-message actions the conversation calls: edit, delete, react, take a reaction
// back, pin and unpin, send a file, run a slash command. Built here with their Parts' rules
// and texts until the commands issue's own actions take their place; each answers what became
// of its command.
#include <string>
#include <string_view>

#include "gui/gui_state.hpp"

namespace vovere::gui {
// Apart from the commands' actions of the same names until they take these places.
inline namespace interim_actions {

// "Edited {}": the cached text replaced and marked edited, then EditMessage.
PostOutcome edit_message(GuiState& state, const HubId& hub, const ChannelId& channel,
                         const MessageId& id, const std::string& text);
// "Deleted {}": the cached message marked deleted, then DeleteMessage.
PostOutcome delete_message(GuiState& state, const HubId& hub, const ChannelId& channel,
                           const MessageId& id);
// One more of the emoji on the cached message, then AddReaction.
PostOutcome react_to_message(GuiState& state, const HubId& hub, const ChannelId& channel,
                             const MessageId& id, const std::string& emoji);
// One less, then RemoveReaction.
PostOutcome remove_reaction(GuiState& state, const HubId& hub, const ChannelId& channel,
                            const MessageId& id, const std::string& emoji);
// The pin event through the node, then PublishEvent; "Pinned {}" or "Pin failed: {}".
void pin_message(GuiState& state, const HubId& hub, const ChannelId& channel, const MessageId& id);
void unpin_message(GuiState& state, const HubId& hub, const ChannelId& channel,
                   const MessageId& id);
// The file goes to the given channel; it must still be in the hub list ("Select a hub and
// channel first"). "File error: {}", "Path is not a file", "File path must include a file
// name", else SendAttachment and "Sending '{}'".
void send_file(GuiState& state, const HubId& hub, const ChannelId& channel,
               const std::string& path);
// No slash command is known yet: "Unknown command: /{}".
void run_slash_command(GuiState& state, std::string_view text);

// The first 6 hex digits of a message id, as shown after "#".
std::string message_prefix(const MessageId& id);

}  // namespace interim_actions
}  // namespace vovere::gui
