#include "gui/screens/frame.hpp"

#include <imgui.h>

#include "gui/screens/bars.hpp"
#include "gui/screens/chat_view.hpp"
#include "gui/screens/devices/devices.hpp"
#include "gui/screens/dialogs/dialogs.hpp"
#include "gui/screens/peer_panel.hpp"
#include "gui/screens/sidebar/sidebar.hpp"
#include "gui/ui/probe.hpp"

namespace vovere::gui::screens {

using namespace ui;

namespace {

// The centre of the central area of this frame's panels: the task windows are centred on it.
ImVec2& central_centre() {
  static ImVec2 centre{0, 0};
  return centre;
}

// A click, a release, a key press or typed text in this frame: what may run an action. Models
// kept between frames are built again in such a frame and in the next one.
bool frame_had_input() {
  const ImGuiIO& io = ImGui::GetIO();
  for (int i = 0; i < IM_ARRAYSIZE(io.MouseClicked); ++i)
    if (io.MouseClicked[i] || io.MouseReleased[i]) return true;
  if (io.InputQueueCharacters.Size > 0) return true;
  for (float duration : io.KeysDownDuration)
    if (duration == 0.0f) return true;
  return false;
}

}  // namespace

const PanelSpec kTopBar{"top_bar", PanelSide::Top, 0, 0, 20, 8, colour::kBar, true};
const PanelSpec kStatusBar{"status_bar", PanelSide::Bottom, 0, 0, 20, 4, colour::kBar, true};
const PanelSpec kSidebar{"sidebar", PanelSide::Left, 220, 160, 0, 8, colour::kSidePanel, true};
const PanelSpec kPeers{"peers", PanelSide::Right, 160, 120, 0, 8, colour::kSidePanel, true};
const PanelSpec kCentral{"central", PanelSide::Central, 0, 0, 0, 12, colour::kPanel, false};

void show_running_panels(GuiState& state) {
  const bool input = frame_had_input();
  if (input) state.mark_changed();
  // Taken every frame, whether or not the device block is drawn.
  poll_device_refresh(state);
  PanelLayout layout;
  layout.begin(kTopBar);
  show_top_bar(top_bar_model(state));
  layout.end();
  layout.begin(kStatusBar);
  show_status_bar();
  layout.end();
  layout.begin(kSidebar);
  show_sidebar(state);
  layout.end();
  layout.begin(kPeers);
  const PeerPanelRequests requests = show_state_peer_panel(state, state.clocks->monotonic());
  layout.end();
  run_peer_panel_requests(state, requests);
  const ImRect central = layout.remaining();
  central_centre() = ImVec2((central.Min.x + central.Max.x) / 2, (central.Min.y + central.Max.y) / 2);
  layout.begin(kCentral);
  show_central_view(state);
  layout.end();
  if (input) state.mark_changed();
}

void show_dialogs(GuiState& state) {
  show_dialogs(state, central_centre());
  if (frame_had_input()) state.mark_changed();
}

}  // namespace vovere::gui::screens
