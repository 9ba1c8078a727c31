#pragma once
// The desktop-integration tab ("Windows" in the Windows build, "Desktop" elsewhere): whether
// vovere:// links open this executable, whether the menu entry and the uninstall entry exist,
// and Install / Uninstall. The checks run on a worker when the cached status is older than
// 5 seconds while the tab is shown; Install and Uninstall run on a worker too.
#include <chrono>
#include <string_view>

#include "gui/gui_state.hpp"

namespace vovere::gui::screens {

inline constexpr std::chrono::seconds kIntegrationRecheckInterval{5};

struct DesktopTexts {
  std::string_view heading;
  std::string_view menu_key;
  std::string_view menu_present;
  std::string_view menu_missing;
  std::string_view installed;
  std::string_view removed;
};
DesktopTexts desktop_texts(bool windows_build);

// No check yet, or the last one more than 5 seconds ago (exactly 5 is still fresh).
bool integration_check_due(const IntegrationStatus& status, SteadyInstant now);

// The system's operations: the executable's path, the three checks, install (then the
// firewall rules) and uninstall.
DesktopIntegration system_desktop_integration();

// The three rows (key, value), "Checking..." before the first result.
std::vector<std::pair<std::string, std::string>> integration_rows(const IntegrationStatus& status,
                                                                  const DesktopTexts& texts);

}  // namespace vovere::gui::screens
