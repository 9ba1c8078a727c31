/*
 * Shared steps for window actions: write the status line and refuse, read the clock, or post a
 * command to the supervisor. post_or_refuse turns a NotTaken outcome into a status text and false;
 * other outcomes count as sent. publish ignores the outcome.
 */
#include "gui/commands/action_support.hpp"

#include <fmt/format.h>

namespace vovere::gui::detail {

ActionResult refuse(GuiState& state, std::string text) {
  state.status_text = std::move(text);
  return ActionResult::Refused;
}

std::uint64_t now_ms(const GuiState& state) {
  return state.clocks->system_ms();
}

void publish(GuiState& state, events::EventEnvelope event, std::optional<core::HubId> hub) {
  (void)state.post(SupervisorCommand::PublishEvent{std::move(event), hub});
}

std::optional<std::string> not_sent_text(const GuiState& state, PostOutcome outcome,
                                         std::string_view what) {
  if (outcome != PostOutcome::NotTaken) return std::nullopt;
  // A post is not taken when the channel is closed, or when the backlog is full.
  if (state.backlog_size() >= GuiState::kBacklogLimit)
    return fmt::format("{} not sent: the node is busy", what);
  return fmt::format("{} not sent: the node has stopped", what);
}

bool post_or_refuse(GuiState& state, SupervisorCommand command, std::string_view what) {
  // The post runs before not_sent_text reads the backlog size, so the reason shown fits the queue
  // as the post left it.
  if (auto text = not_sent_text(state, state.post(std::move(command)), what)) {
    state.status_text = std::move(*text);
    return false;
  }
  return true;
}

}  // namespace vovere::gui::detail
