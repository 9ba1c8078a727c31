#pragma once
// The bodies of the Settings, Hub Settings and Channel Settings windows. The dialogs frame
// them, open them and close them; what they show and do lives with the settings screens.
// Until those exist, the bodies draw nothing.
namespace vovere::gui {
class GuiState;
}

namespace vovere::gui::screens {

void show_settings_window_body(GuiState& state);
// Called only while a hub is selected and within the hub list.
void show_hub_settings_window_body(GuiState& state);
// Called only while a hub and one of its channels are selected.
void show_channel_settings_window_body(GuiState& state);

}  // namespace vovere::gui::screens
