#pragma once
// The nine floating windows of the main window, in their fixed order: Create Hub, Create
// Channel, Connect to Peer, Invite, Join with a Code, Search Local Archive, Settings, Hub
// Settings, Channel Settings. Each is drawn while its open condition holds; its body only
// records requests, which are carried out right after it, before the next window.
//
// A window's text is copied for its action; the field is emptied and the window closed only
// when the action accepted it, so a refused text can be corrected in place. The Invite
// buttons' copies go to the clipboard once, after the last window (the last copy wins).
#include <imgui.h>

#include "gui/gui_state.hpp"

namespace vovere::gui::screens {

// `centre` is the centre of the central area the panels leave free.
void show_dialogs(GuiState& state, ImVec2 centre);

}  // namespace vovere::gui::screens
