#pragma once
// What the user does to one channel message: edit, delete, react, take a reaction back, pin
// and unpin, by the message's ids (the menu) or by a hex prefix in the open channel (typed).
#include <string_view>

#include "core/bytes.hpp"
#include "gui/commands/action_result.hpp"
#include "gui/commands/message_rule.hpp"

namespace vovere::gui {

class GuiState;

ActionResult edit_message(GuiState& state, const core::HubId& hub, const core::Id32& channel,
                          const core::Id32& message, std::string_view text);
ActionResult delete_message(GuiState& state, const core::HubId& hub, const core::Id32& channel,
                            const core::Id32& message);
ActionResult react_to_message(GuiState& state, const core::HubId& hub, const core::Id32& channel,
                              const core::Id32& message, std::string_view emoji);
ActionResult remove_reaction(GuiState& state, const core::HubId& hub, const core::Id32& channel,
                             const core::Id32& message, std::string_view emoji);
ActionResult pin_message(GuiState& state, const core::HubId& hub, const core::Id32& channel,
                         const core::Id32& message);
ActionResult unpin_message(GuiState& state, const core::HubId& hub, const core::Id32& channel,
                           const core::Id32& message);

ActionResult edit_by_prefix(GuiState& state, std::string_view prefix, std::string_view text);
ActionResult delete_by_prefix(GuiState& state, std::string_view prefix);
ActionResult react_by_prefix(GuiState& state, std::string_view prefix, std::string_view emoji);
ActionResult unreact_by_prefix(GuiState& state, std::string_view prefix, std::string_view emoji);
ActionResult pin_by_prefix(GuiState& state, std::string_view prefix);
ActionResult unpin_by_prefix(GuiState& state, std::string_view prefix);

}  // namespace vovere::gui
