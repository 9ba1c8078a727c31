#pragma once
// Whether the per-user uninstall entry exists: the registry key under Windows, the desktop
// entry elsewhere.

namespace vovere::gui::screens {

bool uninstall_entry_registered();

}  // namespace vovere::gui::screens
