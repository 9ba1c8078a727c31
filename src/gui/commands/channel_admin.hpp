#pragma once
// Creating, renaming, re-topicing and deleting the channels of the selected hub.
#include <string_view>

#include "gui/commands/action_result.hpp"

namespace vovere::gui {

class GuiState;

ActionResult create_channel(GuiState& state, std::string_view name, bool voice);
ActionResult rename_channel(GuiState& state, std::string_view name);
ActionResult set_channel_topic(GuiState& state, std::string_view topic);
ActionResult delete_channel(GuiState& state);

}  // namespace vovere::gui
