// The Settings window's frame inside its body, the Profile and Capsule tabs and the info row.
#include "gui/screens/settings/settings_window.hpp"

#include <imgui.h>

#include "gui/commands/action_support.hpp"
#include "gui/commands/identity_actions.hpp"
#include "gui/commands/text_rules.hpp"
#include "gui/screens/devices/devices.hpp"
#include "gui/screens/dialogs/one_line.hpp"
#include "gui/screens/settings/relays.hpp"
#include "gui/screens/settings/settings_ui.hpp"
#include "gui/ui/probe.hpp"
#include "platform/platform.hpp"

namespace vovere::gui::screens {

using namespace ui;
using namespace settings_ui;

// Decided at compile time but handed on as a plain bool, so settings_tab_label can give either
// platform's label in one build.
bool windows_build() {
#ifdef _WIN32
  return true;
#else
  return false;
#endif
}

std::string_view settings_tab_label(SettingsTab tab, bool windows) {
  switch (tab) {
    case SettingsTab::Profile:
      return "Profile";
    case SettingsTab::Capsule:
      return "Capsule";
    case SettingsTab::Relays:
      return "Relays";
    case SettingsTab::Devices:
      return "Devices";
    case SettingsTab::Notifications:
      return "Notifications";
    case SettingsTab::Windows:
      return windows ? "Windows" : "Desktop";
    case SettingsTab::Privacy:
      return "Privacy";
    case SettingsTab::Diagnostics:
      return "Diagnostics";
  }
  // Reached only by a value outside the enumerators, since each case above returns.
  return "";
}

void show_settings_tab_bar(std::uint8_t& tab) {
  WrapRow row;
  for (std::uint8_t value = 0; value < kSettingsTabCount; ++value) {
    const std::string_view text = settings_tab_label(static_cast<SettingsTab>(value), windows_build());
    ButtonOptions o;
    // The id is built from the tab's number, not its label, so it stays the same where the label
    // differs by platform.
    const std::string id = "settings-tab-" + std::to_string(value);
    o.id = id;
    o.selected = value == tab;
    // The width is fixed here so that the room reserved in the row and the label drawn into it are
    // the same size.
    o.width = button_width(text);
    row.place(*o.width);
    // The change takes effect inside the loop: labels still to be drawn this frame already compare
    // with the new value.
    if (selectable(text, o) && value != tab) tab = value;
  }
}

// The tab row comes first because it may change settings_tab; the content below then belongs to
// the clicked tab in the same frame.
void settings_window_contents(GuiState& state) {
  show_settings_tab_bar(state.settings_tab);
  separator(6);
  // A size of 0 by 0 makes the child fill the room left under the separator, so the tab row stays
  // in place while the content scrolls.
  if (ImGui::BeginChild("settings-content", ImVec2(0, 0), false)) {
    const ImVec2 min = ImGui::GetWindowPos();
    const ImVec2 size = ImGui::GetWindowSize();
    probe_area("child", "settings-content", min, ImVec2(min.x + size.x, min.y + size.y), 0);
    show_settings(state);
  }
  // ImGui requires EndChild even when BeginChild returned false, so it stays outside the if.
  ImGui::EndChild();
}

void show_settings(GuiState& state) {
  // A label or priority edit may still be waiting for its save when the user switches tabs. The
  // Relays tab is then no longer drawn and cannot send it, so the other tabs' frames do.
  if (static_cast<SettingsTab>(state.settings_tab) != SettingsTab::Relays)
    flush_waiting_relay_save(state);
  switch (static_cast<SettingsTab>(state.settings_tab)) {
    case SettingsTab::Profile: {
      // The fields are edited in place and the clicks only recorded; they are run after the whole
      // tab is drawn, so they use the text as it stands at the end of this frame.
      const ProfileClicks clicks =
          draw_profile_tab(state.display_name_input, state.profile_metadata_input,
                           state.presence_choice, state.status_text_input);
      run_profile_clicks(state, clicks);
      break;
    }
    case SettingsTab::Capsule:
      show_capsule_tab(state);
      break;
    case SettingsTab::Relays:
      show_relays_tab(state);
      break;
    case SettingsTab::Devices:
      show_device_settings(state);
      break;
    case SettingsTab::Notifications:
      show_notifications_tab(state);
      break;
    case SettingsTab::Windows:
      show_desktop_tab(state);
      break;
    case SettingsTab::Privacy:
      show_privacy_tab(state);
      break;
    case SettingsTab::Diagnostics:
      show_diagnostics_settings_tab(state);
      break;
  }
}

// The key is drawn by moving the cursor inside a box of fixed size, so values start at the same
// column whatever the length of their keys.
void show_info_row(std::string_view key, std::string_view value) {
  WrapRow row;
  constexpr float kKeyWidth = 130;
  constexpr float kKeyHeight = 18;
  row.place(kKeyWidth);
  {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const ImVec2 size = text_size(key, body(colour::kMuted));
    // A key measuring 50 x 14 is shifted by 40 and 2. One wider than the box gets a shift of 0, so
    // it starts at the left edge and never before it.
    ImGui::SetCursorScreenPos(ImVec2(at.x + std::max(0.0f, (kKeyWidth - size.x) / 2),
                                     at.y + std::max(0.0f, (kKeyHeight - size.y) / 2)));
    label(key, body(colour::kMuted));
    // Back to the box's corner: the Dummy then claims the full box as the last item, and the value
    // is placed after the box instead of after the centred text.
    ImGui::SetCursorScreenPos(at);
    ImGui::Dummy(ImVec2(kKeyWidth, kKeyHeight));
  }
  const TextStyle value_style{TextSize::Mono14, Weight::Regular, colour::kRowText};
  // A long value (a path) wraps at the edge.
  row.wrapped(value, value_style);
}

// ---- Profile ----

std::string_view presence_choice_label(std::uint8_t value) {
  switch (value) {
    case 0:
      return "Online";
    case 1:
      return "Idle";
    case 2:
      return "Busy";
    // Takes 3 and anything above it, in line with run_profile_clicks, which caps the choice at 3
    // before sending it.
    default:
      return "Offline";
  }
}

ProfileClicks draw_profile_tab(std::string& name, std::string& metadata, std::uint8_t& presence,
                               std::string& status_text) {
  ProfileClicks c;
  section_heading("Identity");
  {
    Row row;
    row.text("Display Name");
    row.field(name, "display-name");
    // Two buttons on this tab read "Save"; separate ids keep ImGui from treating them as the same
    // widget.
    if (row.button("Save", settings_ui::with_id("save-display-name"))) c.save_name = true;
  }
  {
    Row row;
    row.text("Profile Metadata");
    row.field(metadata, "profile-metadata");
    if (row.button("Save", settings_ui::with_id("save-profile-metadata"))) c.save_metadata = true;
  }
  note_line("Format: key=value,key=value");
  space(12);
  section_heading("Presence");
  for (std::uint8_t value = 0; value < 4; ++value) {
    if (value > 0) ImGui::SameLine();
    const std::string_view text = presence_choice_label(value);
    ButtonOptions o;
    const std::string id = "presence-" + std::to_string(value);
    o.id = id;
    o.selected = presence == value;
    o.width = button_width(text);
    if (selectable(text, o)) presence = value;
  }
  {
    Row row;
    row.text("Status Text");
    row.field(status_text, "status-text");
    if (row.button("Update")) c.update_presence = true;
  }
  return c;
}

// Each click is handled on its own, using a trimmed copy of its field. A blank name or blank
// metadata is ignored, while a blank status text still sends the presence, only without a text.
void run_profile_clicks(GuiState& state, const ProfileClicks& c) {
  if (c.save_name) {
    const std::string name(trim_unicode(state.display_name_input));
    if (!name.empty()) state.set_display_name(name);
  }
  if (c.save_metadata) {
    const std::string metadata(trim_unicode(state.profile_metadata_input));
    if (!metadata.empty()) set_profile_metadata(state, metadata);
  }
  if (c.update_presence) {
    const std::string text(trim_unicode(state.status_text_input));
    SupervisorCommand::SetPresence presence;
    // Capped before the cast so that a stored choice out of range, such as 7, is sent as 3, the
    // value the tab labels "Offline".
    presence.status = static_cast<net::PresenceStatus>(std::min<std::uint8_t>(state.presence_choice, 3));
    if (!text.empty()) presence.status_text = text;
    if (detail::post_or_refuse(state, SupervisorCommand(std::move(presence)), "Presence"))
      state.status_text = "Updated presence";
  }
}

// ---- Capsule ----

std::vector<std::pair<std::string, std::string>> capsule_rows(const GuiState& state) {
  std::vector<std::pair<std::string, std::string>> rows;
  rows.emplace_back("Mode", "Single EXE capsule");
  rows.emplace_back("Peer", state.own_short_id);
  rows.emplace_back("Listen", state.listen_addr.to_string());
  rows.emplace_back("Advertise", state.advertised_addr.to_string());
  if (!state.profile_exe_path.empty())
    rows.emplace_back("EXE", display_one_line(platform::path_utf8(state.profile_exe_path)));
  if (!state.profile_staging_path.empty())
    rows.emplace_back("Profile folder",
                      display_one_line(platform::path_utf8(state.profile_staging_path)));
  rows.emplace_back("Copy in the EXE", "Sealed when VOVERE closes");
  return rows;
}

// The rows are built anew from the state on each call, so a changed address or path shows in the
// next frame without any refresh step.
void show_capsule_tab(const GuiState& state) {
  section_heading("Profile Capsule");
  for (const auto& [key, value] : capsule_rows(state)) show_info_row(key, value);
}

}  // namespace vovere::gui::screens
