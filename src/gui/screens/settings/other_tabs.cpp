// The Notifications, Privacy and Diagnostics tabs of the Settings window.
#include <fmt/format.h>
#include <imgui.h>

#include "gui/commands/action_support.hpp"
#include "gui/screens/devices/devices.hpp"
#include "gui/screens/settings/relays.hpp"
#include "gui/screens/settings/settings_ui.hpp"
#include "gui/screens/settings/settings_window.hpp"
#include "gui/ui/probe.hpp"
#include "gui/ui/widgets.hpp"

namespace vovere::gui::screens {

using namespace ui;
using namespace settings_ui;

namespace {

// The toolkit's own label is hidden and the same for every box, so the pushed id is what tells the
// boxes apart. Returns true only in the frame of the click, with value already switched.
bool check_box(const char* text, const char* id, bool& value) {
  ImGui::PushID(id);
  const bool changed = ImGui::Checkbox("##box", &value);
  // Must directly follow the checkbox: the rectangle calls refer to the last item drawn.
  probe_widget("checkbox", text, id, ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), true, value);
  ImGui::SameLine();
  label(text);
  ImGui::PopID();
  return changed;
}

}  // namespace

void show_notifications_tab(GuiState& state) {
  section_heading("Notifications");
  auto& n = state.app_preferences.notifications;
  bool changed = false;
  // The |= always evaluates its right side, so every box is drawn even after one has changed; a ||
  // would skip the rest for that frame.
  changed |= check_box("Enable desktop notifications", "notify-desktop", n.notify_desktop);
  changed |= check_box("Direct messages", "notify-direct", n.notify_direct_messages);
  changed |= check_box("Channel activity while unfocused", "notify-channel",
                       n.notify_channel_activity);
  changed |= check_box("Incoming calls", "notify-calls", n.notify_incoming_calls);
  changed |= check_box("Completed file transfers", "notify-files", n.notify_file_transfers);
  // When the save fails, status_text already holds the reason and is left alone.
  if (changed && save_preferences(state)) state.status_text = "Saved notification settings";
}

// Every step runs even if an earlier one failed, and the first failure is the one reported: if
// both the save and the camera fail, the text names the save. The relay list is part of the
// preferences and is reset too.
void reset_preferences(GuiState& state) {
  state.app_preferences = storage::AppPreferences{};
  std::optional<std::string> first_failure;
  // Copied now, because status_text is overwritten at the end.
  if (!save_preferences(state)) first_failure = state.status_text;
  if (auto failed = apply_audio_devices(state, true); failed && !first_failure) first_failure = failed;
  if (auto failed = restart_camera(state, true); failed && !first_failure) first_failure = failed;
  state.status_text = first_failure ? fmt::format("Reset local preferences; {}", *first_failure)
                                    : std::string("Reset local preferences");
}

void restore_default_relays(GuiState& state) {
  // Replaces the whole list, so endpoints added by the user go as well.
  state.app_preferences.relay_endpoints = storage::default_relay_endpoints();
  if (save_preferences(state)) state.status_text = "Restored default connectivity directory";
}

void show_privacy_tab(GuiState& state) {
  section_heading("Privacy");
  if (button("Reset Preferences")) reset_preferences(state);
  if (button("Restore Default Relays")) restore_default_relays(state);
}

void export_support_bundle(GuiState& state) {
  // A dialog already open: the press does nothing.
  export_diagnostics(state.export_job, *state.file_dialog, *state.clocks);
}

void show_diagnostics_settings_tab(GuiState& state) {
  section_heading("Diagnostics Export");
  if (button("Export Support Bundle")) export_support_bundle(state);
  if (button("Open Diagnostics Panel")) state.show_diagnostics = true;
}

}  // namespace vovere::gui::screens
