#pragma once
// The peer panel: the connected peers with presence, "Msg" and "Call", and the remote camera
// and screen-share streams with their last frame figures.
#include <optional>
#include <string>
#include <vector>

#include "gui/gui_state.hpp"
#include "gui/ui/theme.hpp"

namespace vovere::gui::screens {

struct PeerRowModel {
  PeerId peer{};
  std::string name;  // cut to 12 bytes
  ui::Rgb dot;
  std::string presence;  // the status text, else the word
  std::string message_id;  // "##msg_{hex}"
  std::string call_id;     // "##call_{hex}"
};

struct StreamEntryModel {
  std::string label;
  bool live = false;
  std::string figures;  // "  Seq: {} | {} bytes"
};

struct PeerPanelModel {
  std::vector<PeerRowModel> rows;
  std::vector<StreamEntryModel> videos;   // by label
  std::vector<StreamEntryModel> screens;  // by label
};

PeerPanelModel peer_panel_model(const GuiState& state, Instant now);
// The model's peer rows.
std::vector<PeerRowModel> peer_panel_rows(const GuiState& state);

struct PeerPanelRequests {
  std::optional<PeerId> message;
  std::optional<PeerId> call;
};

PeerPanelRequests show_peer_panel(const PeerPanelModel& model);
PeerPanelRequests show_peer_panel(const std::vector<PeerRowModel>& rows,
                                  const std::vector<StreamEntryModel>& videos,
                                  const std::vector<StreamEntryModel>& screens);
// The panel of the state, its rows kept between frames while what they read is unchanged.
PeerPanelRequests show_state_peer_panel(const GuiState& state, Instant now);
// "Msg" opens the direct conversation; "Call" dials the peer.
void run_peer_panel_requests(GuiState& state, const PeerPanelRequests& requests);

}  // namespace vovere::gui::screens
