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
#include "gui/screens/task_windows/task_windows.hpp"

namespace vovere::gui::screens {

// `centre` is the centre of the central area the panels leave free.
void show_dialogs(GuiState& state, ImVec2 centre);

// What each window does after its body: `keep_open` false when its close control was used
// (the open condition is cleared first; the frame's requests still run).
void after_create_hub(GuiState& state, bool keep_open, const CreateHubRequests& requests);
void after_create_channel(GuiState& state, bool keep_open, const CreateChannelRequests& requests);
void after_connect(GuiState& state, bool keep_open, const ConnectRequests& requests);
void after_invite(GuiState& state, bool keep_open);
void after_join(GuiState& state, const JoinRequests& requests);
// The search first, then the opened hit: its context is asked for, and only when the node
// took that, the hit's channel opens at the message and the window closes.
void after_search(GuiState& state, bool keep_open, const SearchRequests& requests);

}  // namespace vovere::gui::screens
