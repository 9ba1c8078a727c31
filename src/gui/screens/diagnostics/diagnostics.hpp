#pragma once
// The diagnostics view in the central panel: a heading row with six tabs (Node, DAG, Peers,
// Sync, Media, Events) and the selected tab's body in a scroll area. Read-only, apart from the
// tab choice, copying the advertised address and opening a conversation with a listed peer.
//
// The DAG and Sync tabs draw from a copy of the hubs taken under one lock of the node's hubs
// area per frame while either tab is shown; nothing is drawn while the lock is held.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events/event_id.hpp"
#include "gui/gui_state.hpp"
#include "gui/ui/theme.hpp"

namespace vovere::gui::screens {

using gui::PeerRoute;

// "direct/quic" ... "bootstrap/tcp": TCP when bit 0 of `transport` is set.
std::string_view route_label(PeerRoute route, std::uint8_t transport);
// The list entry's route and transport (1: TCP).
PeerRoute peer_route(const PeerListEntry& entry);
std::uint8_t peer_transport(const PeerListEntry& entry);

// (sent + received) x 8 / max(seconds since `since`, 1) / 1e6; a start in the future counts as
// 0 seconds.
float throughput_mbps(std::uint64_t bytes, Instant since, Instant now);
DiagnosticsCounters diagnostics_counters(const GuiState& state, Instant now);
void refresh_diagnostics_counters(GuiState& state);

// ---- the hubs' copy ----

struct DagEventLine {
  events::EventId id{};
  std::uint64_t logical_time = 0;
  events::EventType type{};
  PeerId author{};
};

struct HubDiagnostics {
  HubId hub{};
  std::uint64_t events = 0;
  std::uint64_t tips = 0;
  std::vector<events::EventId> first_tips;  // the 5 smallest, ascending
  std::vector<DagEventLine> recent;         // the last 10 of the order, the last one first
  std::uint64_t members = 0, channels = 0, roles = 0, invites = 0, bans = 0;
};

struct HubsCopy {
  bool readable = false;  // false: the lock reported a failure
  std::vector<HubDiagnostics> hubs;  // in id order
};

inline constexpr std::size_t kDagTips = 5;
inline constexpr std::size_t kDagRecentEvents = 10;

// One pass over the node's hubs under one lock.
HubsCopy copy_hubs(app::Node& node);

// Called when the hubs lock is taken (true) and released (false); tests watch it.
void set_hubs_lock_hook(std::function<void(bool taken)> hook);

// ---- the tabs as lines ----

struct DiagLine {
  enum class Kind : std::uint8_t { Heading, Value, Note, Empty, HubHeading, Space, Strong };
  Kind kind = Kind::Value;
  std::string text;
  float space = 0;      // Space
  ui::Rgb colour{};     // Strong
  bool operator==(const DiagLine&) const = default;
};
using DiagLines = std::vector<DiagLine>;

inline constexpr std::string_view kUnableToLock = "Unable to lock hub state";

struct NodeTabModel {
  DiagLines before_address;
  std::string address;
  DiagLines after_address;
};
NodeTabModel node_tab_model(const GuiState& state);
DiagLines dag_tab_lines(const HubsCopy& copy);
// "HEALTHY (single tip)", "OK (minor divergence)", "DIVERGED (needs anti-entropy)", or
// "EMPTY (no events yet)" without tips.
std::string_view sync_grade(std::uint64_t tips);
DiagLines sync_tab_lines(const HubsCopy& copy, bool gui_hub_list_empty);
DiagLines events_tab_lines(const GuiState& state);

struct DiagnosticsPeerRow {
  PeerId peer{};
  std::string id;    // 64 hex digits
  std::string text;  // "{}  [{} | {}]"
};
struct PeersTabModel {
  std::string heading;  // "Connected Peers ({})"
  std::vector<DiagnosticsPeerRow> rows;
  DiagLines topology;  // empty without peers
};
// The presence word of a peer, "unknown" without an entry.
std::string_view presence_word(const GuiState& state, const PeerId& peer);
PeersTabModel peers_tab_model(const GuiState& state);

// ---- drawing ----

void draw_lines(const DiagLines& lines);
// The tab row; a click sets `tab` at once.
void show_diagnostics_tab_bar(std::uint8_t& tab);
// The selected tab's body.
void show_diagnostics_panel(GuiState& state);
// The tab row, a separator and the scroll area with the body: the central panel's view.
void show_diagnostics_view(GuiState& state);

// The Media tab (value 4).
void show_media_tab(GuiState& state);

}  // namespace vovere::gui::screens
