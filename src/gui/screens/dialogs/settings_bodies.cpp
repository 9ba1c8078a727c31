// Empty bodies until the settings screens fill them.
#include "gui/screens/dialogs/settings_bodies.hpp"

namespace vovere::gui::screens {

void show_settings_window_body(GuiState&) {}
void show_hub_settings_window_body(GuiState&) {}
void show_channel_settings_window_body(GuiState&) {}

}  // namespace vovere::gui::screens
