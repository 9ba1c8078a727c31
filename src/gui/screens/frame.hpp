#pragma once
// The running window's frame: the five panels in their order, each with its id, side, size
// rules, margin and fill, then the modal windows.
#include "gui/gui_state.hpp"
#include "gui/ui/layout.hpp"

namespace vovere::gui::screens {

extern const ui::PanelSpec kTopBar;
extern const ui::PanelSpec kStatusBar;
extern const ui::PanelSpec kSidebar;
extern const ui::PanelSpec kPeers;
extern const ui::PanelSpec kCentral;

void show_running_panels(GuiState& state);
// The modal windows come with their own screens.
void show_dialogs(GuiState& state);

}  // namespace vovere::gui::screens
