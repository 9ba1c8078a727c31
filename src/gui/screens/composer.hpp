#pragma once
// The channel composer: Attach, the message field with its typing upkeep, Send; and the send
// step, which seals, signs, shows and posts a channel message.
#include <string>

#include "gui/gui_state.hpp"

namespace vovere::gui::screens {

inline constexpr std::string_view kComposerFieldId = "##composer";

// Draws the row; true when the user submitted (Enter in the field, or Send).
bool show_composer_row(GuiState& state, const HubId& hub, const ChannelId& channel,
                       const std::string& channel_name);

// The send step. A blank text stays; a slash command empties the field and runs; otherwise the
// text is sealed and signed, and only then shown as the own copy, the field emptied and the
// command posted. A command the node did not take marks the row "not sent" and is kept for
// Retry.
void submit_composer(GuiState& state, const HubId& hub, const ChannelId& channel);

// Posts a kept unsent message again, byte for byte; the mark goes once the node takes it.
void retry_unsent_message(GuiState& state, const MessageId& id);

// "Message not sent: the node has stopped" or "...: the node is busy".
std::string not_sent_text(const GuiState& state);

// Attach: asks the open dialog for this channel (once at a time); a later frame's answer
// sends the file to the channel it was asked for.
void start_attach(GuiState& state, const HubId& hub, const ChannelId& channel);
void poll_attach(GuiState& state);

}  // namespace vovere::gui::screens
