#pragma once
// Steps the actions share: refusing with a text, the selection, publishing an authored event,
// and the "not sent" texts of a command the node did not take.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gui/commands/action_result.hpp"
#include "gui/gui_state.hpp"

namespace vovere::gui::detail {

inline constexpr std::string_view kSelectHubFirst = "Select a hub first";
inline constexpr std::string_view kSelectChannelFirst = "Select a channel first";
inline constexpr std::string_view kSelectHubAndChannelFirst = "Select a hub and channel first";

// Writes the status line and refuses.
ActionResult refuse(GuiState& state, std::string text);

std::uint64_t now_ms(const GuiState& state);

// Posts PublishEvent; a command not taken leaves the event applied here (peers sync it).
void publish(GuiState& state, events::EventEnvelope event, std::optional<core::HubId> hub);

// "{} not sent: the node has stopped" or "{} not sent: the node is busy" for a post that
// was not taken; none when it was sent or queued.
std::optional<std::string> not_sent_text(const GuiState& state, PostOutcome outcome,
                                         std::string_view what);

// Posts a command that is the action's only effect: refuses with the status line's "not
// sent" text when it was not taken.
bool post_or_refuse(GuiState& state, SupervisorCommand command, std::string_view what);

}  // namespace vovere::gui::detail
