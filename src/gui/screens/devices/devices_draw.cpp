// The Media Devices block.
#include <imgui.h>

#include "gui/screens/devices/devices.hpp"
#include "gui/screens/dialogs/one_line.hpp"
#include "gui/ui/astral.hpp"
#include "gui/ui/probe.hpp"
#include "gui/ui/widgets.hpp"

namespace vovere::gui::screens {

namespace {

using namespace ui;

constexpr float kComboWidth = 260;

// A combo box with a fixed id and `preview` as its text; the popup lists `choices`, and a click
// sets `copy`.
void device_combo(const char* id, const std::string& preview,
                  const std::vector<DeviceChoice>& choices, std::optional<std::string>& copy) {
  // Applies to the next item only, so it has to stand directly before the combo box.
  ImGui::SetNextItemWidth(kComboWidth);
  const std::string mapped = map_label(*ui::ui().astral, preview);
  const bool open = ImGui::BeginCombo(id, mapped.c_str());
  // Runs before the early return, so a closed box is reported too, with its unmapped text.
  probe_widget("combo", preview, id, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  // ImGui wants EndCombo only after a BeginCombo that returned true.
  if (!open) return;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    const DeviceChoice& choice = choices[i];
    ButtonOptions o;
    // Entries are scoped by their value (the system default has none).
    const std::string entry_id =
        std::string(id) + ":" + (choice.value ? "=" + *choice.value : std::string("default"));
    // The "=" keeps a device that is itself named "default" apart from the system entry:
    // "##speaker:=default" against "##speaker:default".
    o.id = entry_id;
    // Two empty values are equal, so the system entry is marked exactly when nothing is saved.
    o.selected = choice.value == copy;
    if (choice.colour) o.text = body(*choice.colour);
    if (selectable(choice.text, o)) copy = choice.value;
  }
  ImGui::EndCombo();
}

void caption(std::string_view text) {
  label(text, body(colour::kMuted));
}

void error_line(std::string_view text) {
  label(display_one_line(text), body(colour::kRed));
}

}  // namespace

void show_device_settings(GuiState& state) {
  label("Media Devices", body_strong(colour::kBright));
  space(4);
  // Read once, so the button's text and its enabled state agree within the frame even if a click
  // starts the listing.
  const bool refreshing = state.settings_screens.device_refresh.running();
  ButtonOptions refresh;
  refresh.id = "refresh-devices";
  refresh.enabled = !refreshing;
  if (small_button(refreshing ? kRefreshing : "Refresh devices", refresh)) start_device_refresh(state);
  const media::DeviceState& d = state.devices;
  if (d.audio_device_error) error_line("Audio inventory error: " + *d.audio_device_error);
  if (d.camera_device_error) error_line("Camera inventory error: " + *d.camera_device_error);

  const auto& prefs = state.app_preferences;
  // The boxes edit these copies, not the preferences. What differs afterwards is what the user
  // just chose.
  std::optional<std::string> microphone = prefs.microphone;
  std::optional<std::string> speaker = prefs.speaker;
  std::optional<std::string> camera = prefs.camera;
  caption("Microphone");
  device_combo("##microphone", device_combo_label(d.microphone_list, microphone, kDefaultMicrophone),
               microphone_choices(d.microphone_list), microphone);
  caption("Speaker");
  device_combo("##speaker", device_combo_label(d.speaker_list, speaker, kDefaultSpeaker),
               speaker_choices(d.speaker_list), speaker);
  caption("Camera");
  device_combo("##camera", camera_combo_label(d.camera_list, camera), camera_choices(d.camera_list),
               camera);
  // Runs every frame after all three boxes; without a click the copies equal the preferences and
  // nothing is saved or restarted.
  apply_device_choices(state, microphone, speaker, camera);
  space(4);
}

}  // namespace vovere::gui::screens
