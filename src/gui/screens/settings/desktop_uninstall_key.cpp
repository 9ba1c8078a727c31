/*
 * Tells whether the uninstall entry exists, through one function with two bodies: Windows queries
 * the registry with the reg tool, other platforms ask the startup code.
 */
#include "gui/screens/settings/desktop_uninstall_key.hpp"

#include <string>

#ifdef _WIN32
#include "platform/platform.hpp"
#else
#include "startup/desktop.hpp"
#endif

namespace vovere::gui::screens {

#ifdef _WIN32

bool uninstall_entry_registered() {
  static const std::string key =
      "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VOVERE";
  const auto ran = platform::run_child("reg", {"query", key});
  // A reg that could not be run counts as no entry, like a nonzero exit code.
  return ran.has_value() && ran->exit_code == 0;
}

#else

bool uninstall_entry_registered() {
  return startup::uninstall_entry_present();
}

#endif

}  // namespace vovere::gui::screens
