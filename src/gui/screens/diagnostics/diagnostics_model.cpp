// The diagnostics view's texts: routes, counters, the hubs' copy and the lines of each tab.
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "app/node.hpp"
#include "core/bytes.hpp"
#include "events/event_type.hpp"
#include "gui/screens/diagnostics/diagnostics.hpp"
#include "gui/screens/dialogs/one_line.hpp"
#include "gui/services/text_format.hpp"
#include "sync/hub_ledger.hpp"

namespace vovere::gui::screens {

namespace {

// Digits, not bytes: 8 digits show the first 4 bytes. Asking for more digits than there are
// returns the whole text.
std::string hex_prefix(core::ByteView bytes, std::size_t digits) {
  return core::to_hex(bytes).substr(0, digits);
}
template <std::size_t N>
std::string hex_prefix(const core::ByteArray<N>& id, std::size_t digits) {
  return hex_prefix(core::ByteView(id.data(), id.size()), digits);
}

DiagLine heading(std::string text) {
  return {DiagLine::Kind::Heading, std::move(text), 0, {}};
}
DiagLine value(std::string text) {
  return {DiagLine::Kind::Value, std::move(text), 0, {}};
}
DiagLine space_of(float points) {
  return {DiagLine::Kind::Space, {}, points, {}};
}

// One function object for the whole process, created on first use and empty until
// set_hubs_lock_hook fills it; callers test it before calling.
std::function<void(bool)>& lock_hook() {
  static std::function<void(bool)> hook;
  return hook;
}

}  // namespace

std::string_view route_label(PeerRoute route, std::uint8_t transport) {
  static constexpr std::array<std::array<std::string_view, 2>, 5> kLabels{{
      {"direct/quic", "direct/tcp"},
      {"relay/quic", "relay/tcp"},
      {"lan/quic", "lan/tcp"},
      {"hole-punch/quic", "hole-punch/tcp"},
      {"bootstrap/quic", "bootstrap/tcp"},
  }};
  // The route's number picks the row, so the table must keep the enum's order. A number past the
  // end is held at the last row and reads as bootstrap, and only bit 0 of the transport counts: 3
  // gives the TCP column, 2 the QUIC one.
  const auto row = std::min<std::size_t>(static_cast<std::size_t>(route), kLabels.size() - 1);
  return kLabels[row][transport & 1];
}

PeerRoute peer_route(const PeerListEntry& entry) {
  return entry.route;
}

std::uint8_t peer_transport(const PeerListEntry& entry) {
  return entry.via_tcp ? 1 : 0;
}

float throughput_mbps(std::uint64_t bytes, Instant since, Instant now) {
  double seconds = 0;
  // Subtracts only when `now` is later, so a start in the future gives 0 rather than a negative
  // time.
  if (now > since) seconds = std::chrono::duration<double>(now - since).count();
  // 1,000,000 bytes over 4 s are 8,000,000 bits / 4 / 1e6 = 2. Over 0.25 s the divisor is held at
  // 1 and the result is 8, which avoids a division by zero and a huge first reading.
  return static_cast<float>(static_cast<double>(bytes) * 8.0 / std::max(seconds, 1.0) / 1e6);
}

DiagnosticsCounters diagnostics_counters(const GuiState& state, Instant now) {
  DiagnosticsCounters c;
  c.peers = state.peer_list.size();
  for (const auto& p : state.peer_list) {
    // Peers on other routes count in `peers` only, so the two direct counts can add up to less
    // than the total.
    if (peer_route(p) != PeerRoute::Direct) continue;
    if (peer_transport(p) == 0) ++c.direct_quic;
    if (peer_transport(p) == 1) ++c.direct_tcp;
  }
  c.hubs = state.hub_list.size();
  for (const auto& h : state.hub_list) c.channels += h.channels.size();
  c.relay_paths = state.relay_paths;
  c.relay_circuits = state.relay_circuits;
  c.relay_abusive = state.relay_abusive_peers;
  c.dht_abusive = state.dht_abusive_peers;
  const auto& m = *state.media_counters;
  // An average over the whole time since media_counters_since, not a current rate. The two
  // counters are loaded one after the other, so the sum may fall between two updates.
  c.throughput_mbps = throughput_mbps(m.bytes_sent.load() + m.bytes_received.load(),
                                      state.media_counters_since, now);
  return c;
}

// Stores the result in the state, where peers_tab_model reads it; without this call the tab shows
// the previous values.
void refresh_diagnostics_counters(GuiState& state) {
  state.settings_screens.diagnostics_counters =
      diagnostics_counters(state, state.clocks->monotonic());
}

void set_hubs_lock_hook(std::function<void(bool)> hook) {
  // An empty function switches the hook off again.
  lock_hook() = std::move(hook);
}

// Takes out by value everything the DAG and Sync tabs need, so that their lines can be built after
// the lock is gone.
HubsCopy copy_hubs(app::Node& node) {
  HubsCopy copy;
  if (lock_hook()) lock_hook()(true);
  // The callback runs under the lock and must stay short. It stores counts and copied ids, and no
  // reference into a ledger leaves it.
  copy.readable = node.for_each_hub_ledger([&](const HubId& id, sync::HubLedger& ledger) {
    HubDiagnostics h;
    h.hub = id;
    h.events = ledger.dag.size();
    const auto& tips = ledger.dag.tips();
    h.tips = tips.size();
    for (const auto& tip : tips) {
      // The smallest few, kept sorted.
      auto at = std::lower_bound(h.first_tips.begin(), h.first_tips.end(), tip);
      // Below five tips each one goes to its sorted place. With 1 2 3 4 6 held, a new 5 is
      // inserted before the 6 and the 6 is dropped; a new 9 finds its place at the end and is
      // skipped. The list therefore stays small even for a hub with many tips.
      if (h.first_tips.size() < kDagTips) {
        h.first_tips.insert(at, tip);
      } else if (at != h.first_tips.end()) {
        h.first_tips.insert(at, tip);
        h.first_tips.pop_back();
      }
    }
    for (const auto& it : ledger.dag.topological_order().last(kDagRecentEvents))
      h.recent.push_back({it.id(), it->logical_time, it->event_type, it->author});
    h.members = ledger.state.members.size();
    h.channels = ledger.state.channels.size();
    h.roles = ledger.state.roles.size();
    h.invites = ledger.state.invites.size();
    h.bans = ledger.state.bans.size();
    copy.hubs.push_back(std::move(h));
  });
  if (lock_hook()) lock_hook()(false);
  // Sorted after the pass, outside the lock. A fixed order by id keeps the hubs from changing
  // places between frames.
  std::sort(copy.hubs.begin(), copy.hubs.end(),
            [](const HubDiagnostics& a, const HubDiagnostics& b) { return a.hub < b.hub; });
  return copy;
}

NodeTabModel node_tab_model(const GuiState& state) {
  NodeTabModel m;
  auto& a = m.before_address;
  a.push_back(heading("Identity"));
  a.push_back(value("Peer ID: " + core::to_hex(state.local_peer_id())));
  a.push_back(value("Listen:     " + state.listen_addr.to_string()));
  a.push_back(value("Advertise:  " + state.advertised_addr.to_string()));
  a.push_back(space_of(4));
  a.push_back({DiagLine::Kind::Note, "Share this address with friends to connect:", 0, {}});
  // Kept apart from the lines because it is drawn as a row of its own with a Copy button, between
  // the two groups.
  m.address = state.advertised_addr.to_string();
  auto& b = m.after_address;
  b.push_back(space_of(8));
  b.push_back(heading("Statistics"));
  // These totals come from the interface's own lists, so this tab does not touch the hubs lock.
  std::size_t channels = 0;
  for (const auto& h : state.hub_list) channels += h.channels.size();
  std::size_t messages = 0;
  // Counts the messages held in the cache over all its keys, not the events of the hubs.
  for (const auto& [key, list] : state.message_cache) messages += list.size();
  b.push_back(value(fmt::format("Hubs:     {}", state.hub_list.size())));
  b.push_back(value(fmt::format("Peers:    {}", state.peer_list.size())));
  b.push_back(value(fmt::format("Channels: {}", channels)));
  b.push_back(value(fmt::format("Messages: {}", messages)));
  b.push_back(space_of(8));
  b.push_back(heading("Hubs Detail"));
  for (const auto& h : state.hub_list) {
    // Names are brought to one line first, so a line break inside one cannot split the entry or
    // pass for another.
    b.push_back(value(fmt::format("  {} \u2014 {} channels, {} members", display_one_line(h.name),
                                  h.channels.size(), h.member_count)));
    for (const auto& c : h.channels)
      b.push_back(value(
          fmt::format("    #{} [{}]", display_one_line(c.name), c.is_voice() ? "voice" : "text")));
  }
  return m;
}

DiagLines dag_tab_lines(const HubsCopy& copy) {
  DiagLines out;
  // A failed lock yields this single line. A readable copy without hubs yields no lines at all.
  if (!copy.readable) {
    out.push_back(value(std::string(kUnableToLock)));
    return out;
  }
  for (const auto& h : copy.hubs) {
    out.push_back(heading(fmt::format("Hub {} \u2014 {} events", hex_prefix(h.hub, 8), h.events)));
    out.push_back(value(fmt::format("Frontier: {} tips", h.tips)));
    for (std::size_t i = 0; i < h.first_tips.size(); ++i)
      out.push_back(value(fmt::format("  tip[{}]: {}", i, hex_prefix(h.first_tips[i].bytes, 16))));
    // `tips` is the full count while first_tips holds at most five: with 8 tips five are listed
    // and "... and 3 more" follows; with exactly 5 nothing is added.
    if (h.tips > kDagTips) out.push_back(value(fmt::format("  ... and {} more", h.tips - kDagTips)));
    if (!h.recent.empty()) {
      out.push_back(space_of(4));
      out.push_back(value("Recent events:"));
      for (const auto& e : h.recent)
        out.push_back(value(fmt::format("  {} t={} type={} by={}", hex_prefix(e.id.bytes, 12),
                                        e.logical_time, events::event_type_name(e.type),
                                        hex_prefix(e.author, 8))));
    }
    out.push_back(space_of(12));
  }
  return out;
}

// Grades by the number of tips alone: none is empty, 1 is healthy, 2 and 3 are minor, 4 and more
// are diverged.
std::string_view sync_grade(std::uint64_t tips) {
  if (tips == 0) return "EMPTY (no events yet)";
  if (tips == 1) return "HEALTHY (single tip)";
  if (tips <= 3) return "OK (minor divergence)";
  return "DIVERGED (needs anti-entropy)";
}

DiagLines sync_tab_lines(const HubsCopy& copy, bool gui_hub_list_empty) {
  DiagLines out;
  out.push_back(heading("Sync Health"));
  out.push_back(space_of(4));
  if (copy.readable) {
    for (const auto& h : copy.hubs) {
      out.push_back({DiagLine::Kind::HubHeading, "Hub " + hex_prefix(h.hub, 8), 0, {}});
      out.push_back(value(fmt::format("  DAG events:    {}", h.events)));
      out.push_back(value(fmt::format("  Frontier tips: {}", h.tips)));
      out.push_back(value(fmt::format("  Members:       {}", h.members)));
      out.push_back(value(fmt::format("  Channels:      {}", h.channels)));
      out.push_back(value(fmt::format("  Roles:         {}", h.roles)));
      out.push_back(value(fmt::format("  Invites:       {}", h.invites)));
      out.push_back(value(fmt::format("  Bans:          {}", h.bans)));
      out.push_back(value(fmt::format("  Sync status:   {}", sync_grade(h.tips))));
      out.push_back(space_of(8));
    }
  }
  // Independent of the blocks above: it follows the interface's hub list, while the blocks follow
  // the node's copy.
  if (gui_hub_list_empty) out.push_back({DiagLine::Kind::Empty, "No hubs to display", 0, {}});
  return out;
}

DiagLines events_tab_lines(const GuiState& state) {
  DiagLines out;
  out.push_back(heading("System Event Log"));
  out.push_back(space_of(4));
  if (state.activity_log.empty()) {
    out.push_back({DiagLine::Kind::Empty, "No events yet", 0, {}});
    return out;
  }
  constexpr std::size_t kShown = 50;
  const auto& log = state.activity_log;
  // Walks back from the newest entry: with 120 entries it shows indices 119 down to 70, with 3 it
  // shows 2, 1, 0. The min also keeps the unsigned index from wrapping below zero.
  for (std::size_t n = 0; n < std::min(kShown, log.size()); ++n) {
    const CachedMessage& m = log[log.size() - 1 - n];
    out.push_back(value(fmt::format("[{}] {}", format_message_time(m.time, *state.clocks),
                                    display_one_line(m.text))));
  }
  return out;
}

std::string_view presence_word(const GuiState& state, const PeerId& peer) {
  // A peer without an entry is "unknown", which differs from an entry that says offline. The
  // return after the switch covers a status value outside the four cases.
  const auto found = state.presence.find(peer);
  if (found == state.presence.end()) return "unknown";
  switch (found->second.status) {
    case net::PresenceStatus::Online:
      return "online";
    case net::PresenceStatus::Idle:
      return "idle";
    case net::PresenceStatus::DoNotDisturb:
      return "busy";
    case net::PresenceStatus::Offline:
      return "offline";
  }
  return "unknown";
}

PeersTabModel peers_tab_model(const GuiState& state) {
  PeersTabModel m;
  m.heading = fmt::format("Connected Peers ({})", state.peer_list.size());
  for (const auto& p : state.peer_list) {
    // Cut to 8 bytes first, never inside a character, then brought to one line. Short names can
    // coincide, so the row also carries the full id.
    const std::string name = display_one_line(cut_to_bytes(p.display_name, 8));
    m.rows.push_back({p.peer_id, core::to_hex(p.peer_id),
                      fmt::format("{}  [{} | {}]", name, route_label(peer_route(p), peer_transport(p)),
                                  presence_word(state, p.peer_id))});
  }
  // Returns before the counters are read; the panel shows its own text for the empty case.
  if (state.peer_list.empty()) return m;
  // The stored counters, not fresh ones, so refresh_diagnostics_counters has to run earlier in the
  // frame. The heading and the last line count the peer list directly.
  const DiagnosticsCounters& c = state.settings_screens.diagnostics_counters;
  m.topology.push_back(space_of(8));
  m.topology.push_back(heading("Connection Topology"));
  m.topology.push_back(
      value(fmt::format("Peers: {} | Direct QUIC: {} | Direct TCP: {}", c.peers, c.direct_quic,
                        c.direct_tcp)));
  m.topology.push_back(value(fmt::format("Relay paths: {} | Relay service circuits: {}",
                                         c.relay_paths, c.relay_circuits)));
  m.topology.push_back(value(fmt::format("Relay abusive peers: {} | DHT abusive peers: {}",
                                         c.relay_abusive, c.dht_abusive)));
  // Decided by the number of peers alone, not by who is linked to whom: 6 peers read as "mesh", 7
  // as "partial mesh".
  m.topology.push_back(
      value(fmt::format("Topology: {}", state.peer_list.size() < 7 ? "mesh" : "partial mesh")));
  return m;
}

}  // namespace vovere::gui::screens
