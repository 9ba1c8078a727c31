// The settings windows' bodies, drawn by the settings screens.
#include "gui/screens/dialogs/settings_bodies.hpp"

#include "gui/screens/channel_settings/channel_settings.hpp"
#include "gui/screens/hub_settings/hub_settings.hpp"
#include "gui/screens/settings/settings_window.hpp"

namespace vovere::gui::screens {

void show_settings_window_body(GuiState& state) {
  settings_window_contents(state);
}

void show_hub_settings_window_body(GuiState& state) {
  show_hub_settings(state);
}

void show_channel_settings_window_body(GuiState& state) {
  show_channel_settings(state);
}

}  // namespace vovere::gui::screens
