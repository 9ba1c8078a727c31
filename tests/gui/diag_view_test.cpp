// The diagnostics view: route labels, counters and throughput, the hub copy and its lines, the
// sync grades, the peers and topology, the event log, a poisoned hubs lock, the lock taken
// once per frame and never while drawing, and the tab row in headless frames.
#include <gtest/gtest.h>

#include "app/node_fixture.hpp"
#include "gui/screens/diagnostics/diagnostics.hpp"
#include "settings_support.hpp"

namespace vovere::gui::testing {
namespace {

using screens::DiagLine;
using screens::HubDiagnostics;
using screens::HubsCopy;
using screens::PeerRoute;

// Checks the diagnostics view in two layers. First the functions that make its lines are called
// directly: copy_hubs reads the node's hubs under their lock into a plain HubsCopy, and the DAG
// and Sync lines are built from that copy alone, so hand-made copies can be used as well. Peers,
// counters and the event log come from GuiState, whose counters have to be refreshed after the
// peer list changes. Then headless frames test clicks and count how often the hubs lock is taken.
// This helper drops spacing lines, so indices count text lines.
std::vector<std::string> texts(const screens::DiagLines& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.kind != DiagLine::Kind::Space) out.push_back(l.text);
  return out;
}

// Matches a whole line, not a part of one, so spacing and punctuation in the wanted texts count.
bool has(const std::vector<std::string>& v, std::string_view text) {
  return std::find(v.begin(), v.end(), text) != v.end();
}

TEST(DiagnosticsRoutes, LabelsByRouteAndTransportBit) {
  const char* quic[] = {"direct/quic", "relay/quic", "lan/quic", "hole-punch/quic", "bootstrap/quic"};
  const char* tcp[] = {"direct/tcp", "relay/tcp", "lan/tcp", "hole-punch/tcp", "bootstrap/tcp"};
  // The number is cast straight to the enum, so both label arrays must keep the order of
  // PeerRoute's values.
  for (int r = 0; r < 5; ++r) {
    const auto route = static_cast<PeerRoute>(r);
    EXPECT_EQ(screens::route_label(route, 0), quic[r]);
    EXPECT_EQ(screens::route_label(route, 1), tcp[r]);
    EXPECT_EQ(screens::route_label(route, 3), tcp[r]);  // only bit 0 counts
    EXPECT_EQ(screens::route_label(route, 2), quic[r]);
  }
  PeerListEntry relayed = peer_entry("r", 1);
  relayed.route = PeerRoute::Relay;
  relayed.via_tcp = true;
  EXPECT_EQ(screens::peer_route(relayed), PeerRoute::Relay);
  // via_tcp becomes bit 0 of the transport number, the form route_label expects.
  EXPECT_EQ(screens::peer_transport(relayed), 1);
  EXPECT_EQ(screens::peer_route(peer_entry("d", 2)), PeerRoute::Direct);
}

TEST(DiagnosticsCounters, CountsAndThroughput) {
  StateFixture f;
  auto& s = *f.state;
  PeerListEntry tcp = peer_entry("t", 2);
  tcp.via_tcp = true;
  PeerListEntry relayed = peer_entry("r", 3);
  relayed.route = PeerRoute::Relay;
  // One direct peer over QUIC, one over TCP and one relayed. The relayed one counts among the 3
  // peers but in neither of the direct counts.
  s.peer_list = {peer_entry("q", 1), tcp, relayed};
  s.hub_list = {hub_entry("A", 1, 2, {channel_entry("a", 1), channel_entry("b", 2)}),
                hub_entry("B", 2, 1, {channel_entry("c", 3)})};
  s.relay_paths = 4, s.relay_circuits = 5, s.relay_abusive_peers = 6, s.dht_abusive_peers = 7;
  s.media_counters->bytes_sent = 1'000'000;
  s.media_counters->bytes_received = 500'000;
  const Instant since = s.media_counters_since;
  // Sent and received bytes are added: 1,500,000 bytes are 12,000,000 bits, and over 10 s that
  // makes 1.2 megabits per second.
  const auto c = screens::diagnostics_counters(s, since + std::chrono::seconds(10));
  EXPECT_EQ(c.peers, 3u);
  EXPECT_EQ(c.direct_quic, 1u);
  EXPECT_EQ(c.direct_tcp, 1u);
  EXPECT_EQ(c.hubs, 2u);
  EXPECT_EQ(c.channels, 3u);
  EXPECT_EQ(std::tuple(c.relay_paths, c.relay_circuits, c.relay_abusive, c.dht_abusive),
            std::tuple(4u, 5u, 6u, 7u));
  EXPECT_EQ(fmt::format("{:.3f}", c.throughput_mbps), "1.200");
  struct Case {
    std::chrono::milliseconds after;
    const char* want;
  };
  // Less than a second counts as one full second, and so does a time before the start. Half a
  // second and minus two seconds therefore both give 12.000, while 1.5 s gives 12 / 1.5 = 8.000.
  // This avoids a zero or negative divisor.
  for (const auto& k : {Case{std::chrono::milliseconds(500), "12.000"},
                        Case{std::chrono::milliseconds(-2000), "12.000"},
                        Case{std::chrono::milliseconds(1500), "8.000"}})
    EXPECT_EQ(fmt::format("{:.3f}", screens::throughput_mbps(1'500'000, since, since + k.after)),
              k.want);
}

// Shaped like a real copy: tips holds the full count, while first_tips carries at most five ids,
// filled with 0x10, 0x11 and so on.
HubDiagnostics hub_with_tips(std::uint8_t id, std::size_t tips) {
  HubDiagnostics h;
  h.hub = filled(id);
  h.events = 20;
  h.tips = tips;
  for (std::size_t i = 0; i < std::min<std::size_t>(tips, 5); ++i) {
    events::EventId e;
    e.bytes = filled(static_cast<std::uint8_t>(0x10 + i));
    h.first_tips.push_back(e);
  }
  return h;
}

TEST(DiagnosticsDag, TipLinesAndTheMoreLine) {
  struct Case {
    std::size_t tips;
    std::size_t tip_lines;
    std::optional<std::string> more;
  };
  // Five tips still fit without a further line. With seven, five are listed and the rest is 7 - 5
  // = 2.
  for (const auto& c : {Case{0, 0, std::nullopt}, Case{5, 5, std::nullopt}, Case{7, 5, "  ... and 2 more"}}) {
    HubsCopy copy{true, {hub_with_tips(0xab, c.tips)}};
    const auto lines = texts(screens::dag_tab_lines(copy));
    EXPECT_EQ(lines.at(0), "Hub abababab \u2014 20 events");
    EXPECT_EQ(lines.at(1), fmt::format("Frontier: {} tips", c.tips));
    std::size_t tip_lines = 0;
    for (const auto& l : lines) tip_lines += l.starts_with("  tip[") ? 1 : 0;
    EXPECT_EQ(tip_lines, c.tip_lines) << c.tips;
    if (c.tips >= 1) {
      // The line shows the first 8 bytes of the id as 16 hex digits.
      EXPECT_EQ(lines.at(2), "  tip[0]: 1010101010101010");
    }
    EXPECT_EQ(has(lines, "  ... and 2 more"), c.more.has_value()) << c.tips;
  }
  // With readable false the single message replaces the hub blocks.
  EXPECT_EQ(texts(screens::dag_tab_lines(HubsCopy{false, {}})),
            std::vector<std::string>{"Unable to lock hub state"});
}

TEST(DiagnosticsDag, TheCopyHoldsTheLastEventsOfTheOrderLastFirstAndTheSmallestTips) {
  Cmd f;
  const auto hub = f.make_hub("Team");
  ASSERT_TRUE(f.node->create_role(hub, "a", hub_rules::Permissions(0)));
  // The ids are copied out inside the callback, since the ledger is lent only for the length of
  // the call. They serve as the expected order for the copy made afterwards.
  auto small = f.node->with_hub_ledger(hub, [](sync::HubLedger& l) {
    std::vector<events::EventId> order;
    for (auto it = l.dag.topological_order().begin(); it != l.dag.topological_order().end(); ++it)
      order.push_back(it.id());
    return order;
  });
  ASSERT_TRUE(small);
  ASSERT_EQ(small->size(), 3u);  // hub, channel, role
  const HubsCopy copy = screens::copy_hubs(*f.node);
  ASSERT_TRUE(copy.readable);
  ASSERT_EQ(copy.hubs.size(), 1u);
  const auto& h = copy.hubs[0];
  ASSERT_EQ(h.recent.size(), 3u);
  // recent runs backwards: its first entry is the last event of the topological order, here the
  // role just created.
  EXPECT_EQ(h.recent[0].id, (*small)[2]);
  EXPECT_EQ(h.recent[2].id, (*small)[0]);
  EXPECT_EQ(h.recent[0].type, events::EventType::RoleCreate);
  EXPECT_EQ(h.recent[0].author, f.local());
  const auto lines = texts(screens::dag_tab_lines(copy));
  EXPECT_TRUE(has(lines, "Recent events:"));
  EXPECT_TRUE(has(lines, fmt::format("  {} t={} type=RoleCreate by={}", (*small)[2].to_hex().substr(0, 12),
                                     h.recent[0].logical_time, short_hex(f.local()))));

  // Many events: the last 10 only, in the order's reverse.
  for (int i = 0; i < 12; ++i)
    ASSERT_TRUE(f.node->create_role(hub, "r" + std::to_string(i), hub_rules::Permissions(0)));
  // The ledger now holds 15 events, the 3 from before and 12 more roles, which is more than the
  // copy keeps in recent.
  auto all = f.node->with_hub_ledger(hub, [](sync::HubLedger& l) {
    std::vector<events::EventId> order;
    for (auto it = l.dag.topological_order().begin(); it != l.dag.topological_order().end(); ++it)
      order.push_back(it.id());
    std::vector<events::EventId> tips(l.dag.tips().begin(), l.dag.tips().end());
    // Sorted here so that the expected tips are the smallest ids, whatever order the ledger lists
    // them in.
    std::sort(tips.begin(), tips.end());
    return std::pair(order, tips);
  });
  const auto many = screens::copy_hubs(*f.node).hubs.at(0);
  ASSERT_EQ(many.recent.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i)
    EXPECT_EQ(many.recent[i].id, all->first[all->first.size() - 1 - i]) << i;
  // The number of tips depends on how the events link to each other, so fewer than five is allowed
  // for.
  const std::size_t shown = std::min<std::size_t>(5, all->second.size());
  EXPECT_EQ(many.first_tips, std::vector<events::EventId>(all->second.begin(),
                                                          all->second.begin() + shown));
  // The count covers the whole ledger, not just the ten events kept in recent.
  EXPECT_EQ(many.events, all->first.size());
}

TEST(DiagnosticsSync, GradesByTipCount) {
  // Indexed by the number of tips: 2 and 3 share a grade, and 4 is the first to count as diverged.
  const char* grades[] = {"EMPTY (no events yet)", "HEALTHY (single tip)", "OK (minor divergence)",
                          "OK (minor divergence)", "DIVERGED (needs anti-entropy)"};
  for (std::uint64_t tips = 0; tips <= 4; ++tips) {
    EXPECT_EQ(screens::sync_grade(tips), grades[tips]);
    HubsCopy copy{true, {hub_with_tips(1, tips)}};
    EXPECT_TRUE(has(texts(screens::sync_tab_lines(copy, false)),
                    std::string("  Sync status:   ") + grades[tips]));
  }
  // Hubs in the node but none in the GUI list: the blocks, then the empty text.
  const auto lines = texts(screens::sync_tab_lines(HubsCopy{true, {hub_with_tips(1, 1)}}, true));
  EXPECT_EQ(lines.front(), "Sync Health");
  EXPECT_EQ(lines[1], "Hub 01010101");
  EXPECT_EQ(lines.back(), "No hubs to display");
  // An unreadable copy adds no lock message on this tab, unlike the DAG tab; only the heading and
  // the empty text are left.
  EXPECT_EQ(texts(screens::sync_tab_lines(HubsCopy{false, {}}, true)),
            (std::vector<std::string>{"Sync Health", "No hubs to display"}));
}

TEST(DiagnosticsHubsLock, APoisonedLockGivesItsTextAndNoHubBlocks) {
  Cmd f;
  f.make_hub("Team");
  app::NodeTestAccess::poison_hubs(*f.node);
  const HubsCopy copy = screens::copy_hubs(*f.node);
  // The poisoned lock must come back as readable false rather than as an exception out of
  // copy_hubs. The DAG tab then says so, while the Sync tab shows just its heading.
  EXPECT_FALSE(copy.readable);
  EXPECT_EQ(texts(screens::dag_tab_lines(copy)), std::vector<std::string>{"Unable to lock hub state"});
  EXPECT_EQ(texts(screens::sync_tab_lines(copy, false)), std::vector<std::string>{"Sync Health"});
}

TEST(DiagnosticsPeers, RowsTopologyAndTheEventLog) {
  StateFixture f;
  auto& s = *f.state;
  // A cut at byte 8 inside "é" keeps the whole characters before it.
  s.peer_list = {peer_entry("abcdefg\xC3\xA9xyz", 1), peer_entry("Ann", 2)};
  // Only the first peer gets a presence, shown as busy; a peer without an entry reads unknown.
  s.presence[filled(1)] = PresenceEntry{std::nullopt, net::PresenceStatus::DoNotDisturb};
  for (int i = 0; i < 4; ++i) s.peer_list.push_back(peer_entry("p" + std::to_string(i), 10 + i));
  // The topology line uses the stored counters, so they are refreshed after the list is filled and
  // again after the seventh peer is added.
  screens::refresh_diagnostics_counters(s);
  auto m = screens::peers_tab_model(s);
  EXPECT_EQ(m.heading, "Connected Peers (6)");
  EXPECT_EQ(m.rows[0].text, "abcdefg  [direct/quic | busy]");
  EXPECT_EQ(m.rows[1].text, "Ann  [direct/quic | unknown]");
  auto topology = texts(m.topology);
  EXPECT_TRUE(has(topology, "Peers: 6 | Direct QUIC: 6 | Direct TCP: 0"));
  EXPECT_TRUE(has(topology, "Topology: mesh"));
  s.peer_list.push_back(peer_entry("seventh", 20));
  screens::refresh_diagnostics_counters(s);
  // Six peers still read as a mesh, the seventh turns it into a partial one.
  EXPECT_TRUE(has(texts(screens::peers_tab_model(s).topology), "Topology: partial mesh"));
  s.peer_list.clear();
  // The counters were last refreshed with seven peers, so the block disappears because of the
  // empty list itself.
  EXPECT_TRUE(screens::peers_tab_model(s).topology.empty());

  EXPECT_EQ(texts(screens::events_tab_lines(s)),
            (std::vector<std::string>{"System Event Log", "No events yet"}));
  for (int i = 0; i < 60; ++i) s.push_activity_notice("notice " + std::to_string(i));
  const auto log = texts(screens::events_tab_lines(s));
  // The heading and the 50 newest of the 60 notices, newest first: 59 down to 10.
  ASSERT_EQ(log.size(), 51u);
  EXPECT_TRUE(log[1].ends_with("] notice 59"));
  EXPECT_TRUE(log[50].ends_with("] notice 10"));
}

// Headless frames of the view in the central panel.
class DiagnosticsFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    hub = s.make_hub("Team");
    s.state->show_diagnostics = true;
    // The hook runs when the hubs lock is taken and again when it is released. Noting how many
    // widgets the current frame has drawn at both moments shows whether drawing went on in
    // between.
    screens::set_hubs_lock_hook([this](bool taken) {
      const std::size_t drawn = ui::Probe::get().current().widgets.size();
      events.push_back({taken, drawn});
    });
  }
  // The hook captures this fixture, so it has to be removed before the fixture is destroyed.
  void TearDown() override { screens::set_hubs_lock_hook({}); }

  struct Lock {
    bool taken;
    std::size_t widgets;
  };
  Screen s;
  core::HubId hub{};
  std::vector<Lock> events;
};

TEST_F(DiagnosticsFrames, ATabClickShowsTheTabInTheSameFrame) {
  s.frame();
  ASSERT_NE(s.last().find("DIAGNOSTICS", "label"), nullptr);
  EXPECT_NE(s.last().find("Identity", "label"), nullptr);
  const auto* sync = s.last().find_id("diag-tab-Sync");
  ASSERT_NE(sync, nullptr);
  ImGuiIO& io = ImGui::GetIO();
  // The position comes from the last drawn frame. Hover, press and release each get a frame of
  // their own, since ImGui reads the mouse state once per frame.
  io.MousePos = ImVec2(sync->rect.cx(), sync->rect.cy());
  s.frame();
  io.MouseDown[0] = true;
  s.frame();
  io.MouseDown[0] = false;
  // The click counts on release, and this same frame must already show the new tab's content and
  // no longer the old one's.
  const auto& release = s.frame();
  EXPECT_EQ(s.state->diagnostics_tab, 3);
  EXPECT_NE(release.find("Sync Health", "label"), nullptr);
  EXPECT_EQ(release.find("Identity", "label"), nullptr);
  // The tab stays chosen while the view is hidden.
  s.state->show_diagnostics = false;
  s.frame();
  s.state->show_diagnostics = true;
  EXPECT_NE(s.frame().find("Sync Health", "label"), nullptr);
}

TEST_F(DiagnosticsFrames, TheHubsLockIsTakenOncePerFrameAndNeverWhileDrawing) {
  for (std::uint8_t tab : {std::uint8_t{1}, std::uint8_t{3}}) {
    s.state->diagnostics_tab = tab;
    s.frame();
    // Drops what the frame after the tab change recorded, so only the two steady frames below are
    // counted.
    events.clear();
    s.frame();
    s.frame();
    ASSERT_EQ(events.size(), 4u) << int(tab);  // taken and released, in each of two frames
    for (std::size_t i = 0; i < events.size(); i += 2) {
      EXPECT_TRUE(events[i].taken);
      EXPECT_FALSE(events[i + 1].taken);
      // Equal counts at taking and release mean that no widget was added while the lock was held.
      EXPECT_EQ(events[i].widgets, events[i + 1].widgets) << "a widget was drawn under the lock";
    }
  }
  // The last frame drawn was the Sync tab; finding the hub's block there shows that the copy
  // really carried data.
  EXPECT_NE(s.last().find("Hub " + short_hex(hub), "label"), nullptr);
  // Other tabs leave the lock alone.
  for (std::uint8_t tab : {std::uint8_t{0}, std::uint8_t{2}, std::uint8_t{4}, std::uint8_t{5}}) {
    s.state->diagnostics_tab = tab;
    events.clear();
    s.frame();
    EXPECT_TRUE(events.empty()) << int(tab);
  }
}

TEST_F(DiagnosticsFrames, CopyAndDm) {
  s.frame();
  ASSERT_TRUE(s.click("copy-address"));
  EXPECT_EQ(s.harness.clipboard.text, s.state->advertised_addr.to_string());
  s.state->diagnostics_tab = 2;
  // Two peers share a name on purpose: the button's id is made from the peer id, so the click must
  // select 0x22 and not the first Ann.
  s.state->peer_list = {peer_entry("Ann", 0x21), peer_entry("Ann", 0x22)};
  s.frame();
  ASSERT_TRUE(s.click("dm:" + hex(filled(0x22))));
  EXPECT_EQ(s.state->selected_direct_peer, filled(0x22));
  // Choosing a direct peer must leave the diagnostics view open.
  EXPECT_TRUE(s.state->show_diagnostics);
  EXPECT_NE(s.frame().find("Connected Peers (2)", "label"), nullptr);
}

}  // namespace
}  // namespace vovere::gui::testing
