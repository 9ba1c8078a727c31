// Three real nodes in network namespaces the test makes: A and B each linked to the relay R,
// with no route between them. A payload from A opens a route through R; a channel message and
// a presence update of A reach B through it; B's hole-punch offer crosses R and becomes a dial
// at A; once the two can reach each other the direct link replaces the route at both ends and
// at R.
#include "relay_netns_fixture.hpp"

namespace vovere::relays::netns_test {
namespace {

// The last relay counts a node published since the previous call.
std::optional<NodeEvent::RelayStats> last_stats(NetNode& n) {
  std::optional<NodeEvent::RelayStats> out;
  n.drain([&](NodeEvent& e) {
    if (const auto* hit = e.get_if<NodeEvent::RelayStats>()) out = *hit;
  });
  return out;
}

void three_nodes_over_a_relay() {
  vovere::testing::NetnsLab lab;
  const auto ns_a = lab.add_namespace("a");
  const auto ns_r = lab.add_namespace("r");
  const auto ns_b = lab.add_namespace("b");
  lab.add_veth(lab.name("ar"), ns_a, lab.name("ra"), ns_r);
  lab.add_veth(lab.name("br"), ns_b, lab.name("rb"), ns_r);
  lab.run_must(ns_a, "ip addr add 10.91.1.2/24 dev " + lab.name("ar"));
  lab.run_must(ns_r, "ip addr add 10.91.1.1/24 dev " + lab.name("ra"));
  lab.run_must(ns_r, "ip addr add 10.91.2.1/24 dev " + lab.name("rb"));
  lab.run_must(ns_b, "ip addr add 10.91.2.2/24 dev " + lab.name("br"));
  lab.run_must(ns_r, "sysctl -qw net.ipv4.ip_forward=0");

  NetNode r(ns_r, core::SocketAddr::v4({0, 0, 0, 0}, 0), {.volunteer = true});
  NetNode a(ns_a, core::SocketAddr::v4({10, 91, 1, 2}, 0));
  NetNode b(ns_b, core::SocketAddr::v4({10, 91, 2, 2}, 0));
  ASSERT_TRUE(r.node.supervisor && a.node.supervisor && b.node.supervisor);
  ASSERT_TRUE(r.node.supervisor->relay());
  const auto all = {&a, &r, &b};
  const auto hub = share_hub(a.app(), b.app());
  ASSERT_FALSE(::testing::Test::HasFailure());
  const std::uint16_t relay_port = r.listen().port;

  dial(all, a, r, core::SocketAddr::v4({10, 91, 1, 1}, relay_port));
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  dial(all, b, r, core::SocketAddr::v4({10, 91, 2, 1}, relay_port));
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  ASSERT_TRUE(
      a.shared([&](SupervisorShared& s) { return s.relay.capable_peers.contains(r.id()); }));

  // A payload for B, which A has no link to: a route is asked of R and the payload waits for it.
  const auto b_id = b.id();
  const auto a_id = a.id();
  ASSERT_TRUE(a.send(b, Msg::EventBatch{{}}, std::nullopt));
  ASSERT_TRUE(pump(all, [&] {
    return a.shared([&](SupervisorShared& s) {
      return s.relay.routes.contains(b_id) && s.relay.queued.empty();
    }) && b.shared([&](SupervisorShared& s) { return s.relay.routes.contains(a_id); });
  }));
  std::uint64_t circuit = 0;
  a.shared([&](SupervisorShared& s) {
    circuit = s.relay.routes.at(b_id);
    EXPECT_EQ(s.relay.route_relays.at(circuit), r.id());
  });
  b.shared([&](SupervisorShared& s) {
    EXPECT_EQ(s.relay.routes.at(a_id), circuit);
    EXPECT_EQ(s.relay.route_relays.at(circuit), r.id());
  });
  EXPECT_EQ(r.shared([&](SupervisorShared& s) { return s.relay.circuits.size(); }), 1u);

  // A channel message (hub-sealed) and a presence update (peer-sealed) of A reach B over R and
  // come out at B as A's.
  ASSERT_TRUE(
      a.send(b, Msg{channel_message(a.app(), hub.hub, hub.channel, 0x01, "hello B")}, hub.hub));
  ASSERT_TRUE(a.send(b,
                     Msg{Msg::PresenceUpdate{net::PresenceStatus::DoNotDisturb, "away",
                                             a.node.supervisor->settings().clock()}},
                     std::nullopt));
  std::optional<NodeEvent::ChannelMessage> message_at_b;
  std::optional<NodeEvent::PresenceChanged> presence_at_b;
  ASSERT_TRUE(pump(all, [&] {
    b.drain([&](NodeEvent& e) {
      if (const auto* m = e.get_if<NodeEvent::ChannelMessage>()) message_at_b = *m;
      if (const auto* p = e.get_if<NodeEvent::PresenceChanged>()) presence_at_b = *p;
    });
    return message_at_b && presence_at_b;
  }));
  EXPECT_EQ(message_at_b->hub, hub.hub);
  EXPECT_EQ(message_at_b->channel, hub.channel);
  EXPECT_EQ(message_at_b->content, "hello B");
  EXPECT_EQ(presence_at_b->peer, a_id);
  EXPECT_EQ(presence_at_b->status, net::PresenceStatus::DoNotDisturb);
  EXPECT_EQ(presence_at_b->status_text, std::optional<std::string>("away"));
  // Still one circuit: both went over the route the first payload opened.
  EXPECT_EQ(r.shared([&](SupervisorShared& s) { return s.relay.circuits.size(); }), 1u);

  // B's hole-punch offer crossed R, opened at A and became a dial of B's address.
  const auto b_addr = b.reach();
  auto dialled_b = [&] {
    return std::any_of(a.dials.begin(), a.dials.end(), [&](const supervisor::DialRequest& d) {
      return d.peer == b_id &&
             std::find(d.addresses.begin(), d.addresses.end(), b_addr) != d.addresses.end();
    });
  };
  ASSERT_TRUE(pump(all, dialled_b));

  // The counts while the route stands: one circuit at R, one route at A.
  const auto relay_before = last_stats(r);
  const auto a_before = last_stats(a);
  ASSERT_TRUE(relay_before && a_before);
  EXPECT_EQ(relay_before->relay_circuits, 1u);
  EXPECT_EQ(a_before->relay_routes, 1u);

  // Now A and B can reach each other: the dial A asked for succeeds, and the direct link takes
  // over from the route at both ends and at R.
  lab.run_must(ns_r, "sysctl -qw net.ipv4.ip_forward=1");
  lab.run_must(ns_a, "ip route add 10.91.2.0/24 via 10.91.1.1");
  lab.run_must(ns_b, "ip route add 10.91.1.0/24 via 10.91.2.1");
  dial(all, a, b, b_addr);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  std::optional<NodeEvent::RelayStats> relay_after;
  std::optional<NodeEvent::RelayStats> a_after;
  ASSERT_TRUE(pump(all, [&] {
    if (auto s = last_stats(r)) relay_after = s;
    if (auto s = last_stats(a)) a_after = s;
    return r.shared([&](SupervisorShared& s) { return s.relay.circuits.size() == 0; }) &&
           relay_after && relay_after->relay_circuits == 0 && a_after && a_after->relay_routes == 0;
  }));
  // One path fewer at R and at A.
  EXPECT_EQ(relay_after->relay_circuits, relay_before->relay_circuits - 1);
  EXPECT_EQ(a_after->relay_routes, a_before->relay_routes - 1);
  // R still has both its links: the circuit went by a RelayClose, not by a departure.
  EXPECT_TRUE(r.linked_to(a));
  EXPECT_TRUE(r.linked_to(b));
  for (auto* end : {&a, &b}) {
    end->shared([&](SupervisorShared& s) {
      EXPECT_TRUE(s.relay.routes.empty());
      EXPECT_FALSE(s.relay.route_relays.contains(circuit));
      EXPECT_FALSE(s.relay.route_targets.contains(circuit));
    });
  }
  EXPECT_TRUE(a.linked_to(b));
  EXPECT_TRUE(b.linked_to(a));
}

// The same hand-over with the program's own dials: the first hole-punch dial fails while A
// and B cannot reach each other, and a later attempt of the periodic pass, once R forwards,
// brings up the direct link that replaces the route.
void hole_punch_retry_replaces_the_route() {
  RelayTriangle t;
  ASSERT_TRUE(t.build({.real_dials = true}));
  auto& a = *t.a;
  auto& b = *t.b;
  auto& r = *t.r;
  const auto a_id = a.id();
  const auto b_id = b.id();
  ASSERT_TRUE(a.send(b, Msg{channel_message(a.app(), t.hub.hub, t.hub.channel, 0x05, "over R")},
                     t.hub.hub));
  std::optional<NodeEvent::ChannelMessage> relayed;
  ASSERT_TRUE(pump(t.all, [&] {
    b.drain([&](NodeEvent& e) {
      if (const auto* m = e.get_if<NodeEvent::ChannelMessage>()) relayed = *m;
    });
    return relayed.has_value();
  }));
  EXPECT_EQ(relayed->content, "over R");
  ASSERT_FALSE(a.linked_to(b));
  const auto relay_before = last_stats(r);
  ASSERT_TRUE(relay_before);
  EXPECT_EQ(relay_before->relay_circuits, 1u);

  t.lab.run_must(t.ns_r, "sysctl -qw net.ipv4.ip_forward=1");
  t.lab.run_must(t.ns_a, "ip route add 10.91.2.0/24 via 10.91.1.1");
  t.lab.run_must(t.ns_b, "ip route add 10.91.1.0/24 via 10.91.2.1");
  std::optional<NodeEvent::RelayStats> relay_after;
  ASSERT_TRUE(pump(
      t.all,
      [&] {
        if (auto s = last_stats(r)) relay_after = s;
        return a.linked_to(b) && b.linked_to(a) && t.circuits_at_relay() == 0 && relay_after &&
               relay_after->relay_circuits == 0;
      },
      20s));
  EXPECT_EQ(relay_after->relay_circuits, relay_before->relay_circuits - 1);
  EXPECT_TRUE(r.linked_to(a));
  EXPECT_TRUE(r.linked_to(b));
  EXPECT_FALSE(a.shared([&](SupervisorShared& s) { return s.relay.routes.contains(b_id); }));
  EXPECT_FALSE(b.shared([&](SupervisorShared& s) { return s.relay.routes.contains(a_id); }));
}

TEST(RelayNetns, TheProgramsHolePunchRetryBringsUpTheDirectLinkThatReplacesTheRoute) {
  VOVERE_REQUIRE_NETNS();
  run_on_worker(hole_punch_retry_replaces_the_route);
}

TEST(RelayNetns, APayloadCrossesTheRelayAndADirectLinkReplacesTheRoute) {
  VOVERE_REQUIRE_NETNS();
  run_on_worker(three_nodes_over_a_relay);
}

}  // namespace
}  // namespace vovere::relays::netns_test
