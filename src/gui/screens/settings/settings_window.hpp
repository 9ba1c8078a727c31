#pragma once
// The Settings window's body: a wrapping row of eight tab labels, a separator, and a vertical
// scroll area with the selected tab. Holds the Profile and Capsule tabs and the info row the
// tabs share; the Relays, Notifications, Privacy, Diagnostics and Desktop tabs have files of
// their own, Devices is the device pickers.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gui/gui_state.hpp"

namespace vovere::gui::screens {

enum class SettingsTab : std::uint8_t {
  Profile = 0,
  Capsule = 1,
  Relays = 2,
  Devices = 3,
  Notifications = 4,
  Windows = 5,
  Privacy = 6,
  Diagnostics = 7,
};
inline constexpr std::uint8_t kSettingsTabCount = 8;

// The label of a tab; the desktop-integration tab reads "Windows" in the Windows build and
// "Desktop" elsewhere.
std::string_view settings_tab_label(SettingsTab tab, bool windows_build);
bool windows_build();

void settings_window_contents(GuiState& state);
// The tab row; a click on another label sets `tab` at once.
void show_settings_tab_bar(std::uint8_t& tab);
// The selected tab's content.
void show_settings(GuiState& state);

// The key centred in a 130 x 18 box (muted), then the value in monospace (row text); the row
// wraps when too narrow.
void show_info_row(std::string_view key, std::string_view value);

// ---- Profile ----

struct ProfileClicks {
  bool save_name = false;
  bool save_metadata = false;
  bool update_presence = false;
};
// "Online", "Idle", "Busy", "Offline".
std::string_view presence_choice_label(std::uint8_t value);
ProfileClicks draw_profile_tab(std::string& display_name, std::string& metadata,
                               std::uint8_t& presence, std::string& status_text);
// After the tab, in order: the name, the metadata, the presence (its text when the node took it,
// else the not-sent text). The fields keep what was typed.
void run_profile_clicks(GuiState& state, const ProfileClicks& clicks);

// ---- Capsule ----

// The info rows (key, value) in order; the executable and profile rows only with a path.
std::vector<std::pair<std::string, std::string>> capsule_rows(const GuiState& state);
void show_capsule_tab(const GuiState& state);

// ---- the other tabs ----

void show_relays_tab(GuiState& state);
void show_notifications_tab(GuiState& state);
// Privacy: every preference back to its default, saved and applied; or only the endpoints.
void reset_preferences(GuiState& state);
void restore_default_relays(GuiState& state);
// Diagnostics: the save dialog of the report (nothing while one is open).
void export_support_bundle(GuiState& state);
void show_privacy_tab(GuiState& state);
void show_diagnostics_settings_tab(GuiState& state);
void show_desktop_tab(GuiState& state);

}  // namespace vovere::gui::screens
