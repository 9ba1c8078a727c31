// The relay messages on real links: a node running the connection handler as the relay
// between two scripted ends, and as an end behind a scripted relay, over loopback TCP+TLS.
#include <gtest/gtest.h>

#include "net/relay/envelope.hpp"
#include "relays/requests.hpp"
#include "startup/wire_relays.hpp"
#include "supervisor/relay_tables.hpp"
#include "support/scripted_peer.hpp"

namespace vovere::peer {
namespace {

using supervisor::SupervisorShared;
using Msg = net::PeerMessage;

std::optional<std::string> volunteer_env(std::string_view name) {
  if (name == "VOVERE_VOLUNTEER_RELAY") return std::string("1");
  return std::nullopt;
}

// Reads until a message of kind T that `match` accepts arrives; takes it off the received list.
template <typename T>
std::optional<T> take(
    HandlerNode& node, ScriptedPeer& peer,
    const std::function<bool(const T&)>& match = [](const T&) { return true; }) {
  auto find = [&] {
    return std::find_if(peer.received.begin(), peer.received.end(), [&](const Msg& m) {
      const auto* hit = m.get_if<T>();
      return hit != nullptr && match(*hit);
    });
  };
  peer.read_until(node.node, [&] { return find() != peer.received.end(); });
  auto it = find();
  if (it == peer.received.end()) return std::nullopt;
  T out = *it->template get_if<T>();
  peer.received.erase(it);
  return out;
}

// Dials the node and says Hello; true once the node has registered the peer.
bool link_up(HandlerNode& node, ScriptedPeer& peer, bool relay_capable = false) {
  if (!peer.dial(node.node)) return false;
  auto hello = peer.hello();
  if (relay_capable) hello.capabilities = net::kCapabilityRelay;
  if (!peer.send(node.node, Msg::Hello{std::move(hello)})) return false;
  const auto id = peer.id();
  return run_until(
      node.node.io,
      [&] { return node.shared([&](SupervisorShared& s) { return s.connections.contains(id); }); },
      5s);
}

TEST(RelayOnRealLinks, TheRelayOpensForwardsPassesOnAndClosesACircuitBetweenTwoEnds) {
  HandlerNode relay({}, {}, volunteer_env);
  ASSERT_TRUE(relay.node.supervisor->relay());
  ScriptedPeer a, b;
  ASSERT_TRUE(link_up(relay, a));
  ASSERT_TRUE(link_up(relay, b));

  const Msg::RelayRouteRequest request{a.id(), b.id(), 77};
  ASSERT_TRUE(a.send(relay.node, request));
  auto copy = take<Msg::RelayRouteRequest>(relay, b);
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, request);
  auto answer = take<Msg::RelayRouteResponse>(relay, a);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (Msg::RelayRouteResponse{77, true, std::nullopt}));

  // Payloads go both ways unread; hole-punch info passes whatever its peer field says.
  struct Hop {
    ScriptedPeer* from;
    ScriptedPeer* to;
    Msg message;
  };
  const Hop hops[] = {
      {&a, &b, Msg::RelayData{77, core::Bytes{1, 2, 3}}},
      {&b, &a, Msg::RelayData{77, core::Bytes(5000, 7)}},
      {&a, &b, Msg::HolePunchInfo{77, PeerId{}, {core::SocketAddr::v4({127, 0, 0, 1}, 9)}, 5}},
  };
  for (const auto& hop : hops) {
    ASSERT_TRUE(hop.from->send(relay.node, hop.message));
    hop.to->read_until(relay.node, [&] { return hop.to->count(hop.message.tag()) > 0; });
    ASSERT_EQ(hop.to->count(hop.message.tag()), 1u) << hop.message.name();
    auto it = std::find_if(hop.to->received.begin(), hop.to->received.end(),
                           [&](const Msg& m) { return m.tag() == hop.message.tag(); });
    EXPECT_EQ(*it, hop.message);
    hop.to->received.erase(it);
  }

  // B leaves: the relay's teardown closes the circuit at A and publishes the smaller count.
  relay.drain_events();
  b.write->close();
  auto close = take<Msg::RelayClose>(relay, a);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->circuit_id, 77u);
  std::optional<NodeEvent::RelayStats> stats;
  run_until(
      relay.node.io,
      [&] {
        while (auto e = relay.node.events->try_receive())
          if (const auto* hit = e->get_if<NodeEvent::RelayStats>()) stats = *hit;
        return stats.has_value();
      },
      5s);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->relay_circuits, 0u);
  EXPECT_EQ(relay.shared([](SupervisorShared& s) { return s.relay.circuits.size(); }), 0u);
}

TEST(RelayOnRealLinks, ARefusedRouteRequestIsAnsweredAndTheLinkStaysUp) {
  HandlerNode relay({}, {}, volunteer_env);
  ScriptedPeer a;
  ASSERT_TRUE(link_up(relay, a));
  const PeerId stranger = crypto::derive_identity_keys(crypto::random_array<32>()).peer_id();
  struct Case {
    Msg::RelayRouteRequest request;
    const char* reason;
  };
  const Case cases[] = {
      {{a.id(), stranger, 3}, "target is not connected to this relay"},
      {{a.id(), a.id(), 4}, "requester and target are identical"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(a.send(relay.node, c.request));
    auto answer = take<Msg::RelayRouteResponse>(relay, a);
    ASSERT_TRUE(answer) << c.reason;
    EXPECT_EQ(*answer,
              (Msg::RelayRouteResponse{c.request.circuit_id, false, std::string(c.reason)}));
  }
  ASSERT_TRUE(a.send(relay.node, Msg::Ping{9}));
  auto pong = take<Msg::Pong>(relay, a);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->nonce, 9u);
}

TEST(RelayOnRealLinks, AnEndTakesARouteFromItsRelayAndGivesItUpForADirectLink) {
  HandlerNode end;
  const PeerId own = end.node.supervisor->local_id();
  ScriptedPeer relay, far;
  ASSERT_TRUE(link_up(end, relay, true));
  EXPECT_TRUE(
      end.shared([&](SupervisorShared& s) { return s.relay.capable_peers.contains(relay.id()); }));

  // The relay's copy of the far end's route request: the end records the route and offers its
  // hole-punch candidates back through it.
  ASSERT_TRUE(relay.send(end.node, Msg::RelayRouteRequest{far.id(), own, 5}));
  auto offer = take<Msg::RelayData>(end, relay);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->circuit_id, 5u);
  auto envelope = net::decode_relay_envelope(offer->payload);
  ASSERT_TRUE(envelope);
  if (const auto* plain = std::get_if<net::RelayEnvelope::Unsealed>(&envelope->value)) {
    const auto* info = plain->message.get_if<Msg::HolePunchInfo>();
    ASSERT_NE(info, nullptr) << plain->message.name();
    EXPECT_EQ(info->circuit_id, 5u);
    EXPECT_EQ(info->peer, own);
  }
  end.shared([&](SupervisorShared& s) {
    ASSERT_TRUE(s.relay.routes.contains(far.id()));
    EXPECT_EQ(s.relay.routes.at(far.id()), 5u);
    EXPECT_EQ(s.relay.route_relays.at(5), relay.id());
  });

  // The far end links directly: the relay is told to close the circuit, the route goes, and
  // the hole-punch series towards the far end is over.
  const auto started = end.node.supervisor->settings().clock();
  end.shared(
      [&](SupervisorShared& s) { s.relay.forwarding.hole_punch.entry(own, far.id(), 5, started); });
  end.drain_events();
  ASSERT_TRUE(link_up(end, far));
  auto close = take<Msg::RelayClose>(end, relay);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->circuit_id, 5u);
  end.shared([&](SupervisorShared& s) {
    EXPECT_FALSE(s.relay.routes.contains(far.id()));
    EXPECT_FALSE(s.relay.route_relays.contains(5));
    EXPECT_FALSE(s.relay.route_targets.contains(5));
    EXPECT_EQ(s.relay.forwarding.hole_punch.get(own, far.id()), nullptr);
  });
  auto stats = end.wait_event<NodeEvent::RelayStats>();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->relay_routes, 0u);
}

TEST(RelayOnRealLinks, RouteRequestersLeaveThePeerIndexWhenTheirRoutesClose) {
  struct Case {
    const char* name;
    bool relay_departs;
  };
  const Case cases[] = {{"the relay closes each route", false}, {"the relay's link ends", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandlerNode end;
    const PeerId own = end.node.supervisor->local_id();
    ScriptedPeer relay;
    ASSERT_TRUE(link_up(end, relay, true));
    std::vector<PeerId> requesters;
    for (std::uint64_t i = 0; i < 12; ++i) {
      requesters.push_back(crypto::derive_identity_keys(crypto::random_array<32>()).peer_id());
      ASSERT_TRUE(relay.send(end.node, Msg::RelayRouteRequest{requesters.back(), own, 100 + i}));
    }
    const auto indexed = [&] {
      return end.shared([&](SupervisorShared& s) {
        std::size_t n = 0;
        for (const auto& r : requesters) n += s.hub_peers.reverse().contains(r);
        return n;
      });
    };
    ASSERT_TRUE(run_until(end.node.io, [&] { return indexed() == requesters.size(); }, 5s));
    if (c.relay_departs) {
      relay.write->close();
      ASSERT_TRUE(end.wait_event<NodeEvent::PeerDisconnected>());
    } else {
      for (std::uint64_t i = 0; i < requesters.size(); ++i)
        ASSERT_TRUE(relay.send(end.node, Msg::RelayClose{100 + i}));
      ASSERT_TRUE(run_until(end.node.io, [&] {
        return end.shared([](SupervisorShared& s) { return s.relay.routes.empty(); });
      }, 5s));
    }
    EXPECT_EQ(indexed(), 0u);
    EXPECT_TRUE(end.shared([](SupervisorShared& s) { return s.relay.route_targets.empty(); }));
  }
}

// A relay whose control messages have spent the end's general limiter: its answer to the end's
// own route request and its close of the end's own route still settle them (a lost close would
// leave a dead route that keeps counting against the relay), unpenalised. Anything else from it
// is still limited: a close naming no route of this relay, a close from another peer, a Ping.
TEST(RelayOnRealLinks, ARelaysAnswersToTheEndsOwnRoutesPassASpentGeneralLimiter) {
  // The node's clock stands still, so the spent bucket never refills.
  const std::uint64_t kNow = app::system_clock_ms();
  HandlerNode end({}, [kNow] { return kNow; });
  ScriptedPeer relay, other_relay, far, near;
  ASSERT_TRUE(link_up(end, relay, true));
  ASSERT_TRUE(link_up(end, other_relay, true));
  end.shared([&](SupervisorShared& s) {
    s.relay.pending_routes[21] = supervisor::PendingRouteRequest{far.id(), relay.id(), kNow};
    s.relay.routes[near.id()] = 22;
    s.relay.route_relays[22] = relay.id();
    s.relay.route_targets[22] = near.id();
    for (auto* peer : {&relay, &other_relay})
      while (s.admission.limiters.general.allow(peer->id(), kNow)) {
      }
  });
  auto violations = [&](const ScriptedPeer& peer) {
    return end.shared([&](SupervisorShared& s) {
      const auto* entry = s.admission.scores.entry(peer.id());
      return entry ? entry->violation_count : 0u;
    });
  };
  struct Case {
    ScriptedPeer* from;
    Msg message;
    bool limited;
  };
  const Case cases[] = {
      {&relay, Msg::RelayClose{99}, true},
      {&other_relay, Msg::RelayClose{22}, true},
      {&relay, Msg::RelayRouteResponse{21, true, std::nullopt}, false},
      {&relay, Msg::RelayClose{22}, false},
      {&relay, Msg::Ping{1}, true},
  };
  std::size_t relay_limited = 0, other_limited = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(c.from->send(end.node, c.message)) << c.message.name();
    if (c.limited) ++(c.from == &relay ? relay_limited : other_limited);
  }
  // Each link reads in order: once the last limited message of each is counted, all are handled.
  run_until(
      end.node.io,
      [&] {
        return violations(relay) == relay_limited && violations(other_relay) == other_limited;
      },
      5s);
  EXPECT_EQ(violations(relay), relay_limited);
  EXPECT_EQ(violations(other_relay), other_limited);
  end.shared([&](SupervisorShared& s) {
    EXPECT_FALSE(s.relay.pending_routes.contains(21));
    ASSERT_TRUE(s.relay.routes.contains(far.id()));
    EXPECT_EQ(s.relay.routes.at(far.id()), 21u);
    EXPECT_FALSE(s.relay.routes.contains(near.id()));
    EXPECT_FALSE(s.relay.route_relays.contains(22));
    EXPECT_FALSE(s.admission.scores.is_banned(relay.id()));
  });
}

TEST(RelayOnRealLinks, ARouteRequestFromAPeerThatDoesNotRelayIsIgnored) {
  HandlerNode end;
  ScriptedPeer plain, far;
  ASSERT_TRUE(link_up(end, plain, false));
  ASSERT_TRUE(
      plain.send(end.node, Msg::RelayRouteRequest{far.id(), end.node.supervisor->local_id(), 6}));
  ASSERT_TRUE(plain.send(end.node, Msg::Ping{1}));
  ASSERT_TRUE(take<Msg::Pong>(end, plain));
  EXPECT_FALSE(end.shared([&](SupervisorShared& s) { return s.relay.routes.contains(far.id()); }));
  EXPECT_EQ(plain.count(Msg(Msg::RelayData{}).tag()), 0u);
}

// What a relay peer's departure leaves to settle: the circuit relayed for it is closed at its
// other end, and a route asked through it is refused with its armed join reported.
struct Departure {
  HandlerNode node;
  ScriptedPeer relay, other;
  PeerId target = crypto::derive_identity_keys(crypto::random_array<32>()).peer_id();

  explicit Departure(const std::function<void(supervisor::SupervisorSeams&)>& wire = {})
      : node({}, {}, volunteer_env, wire) {}

  void set_up() {
    ASSERT_TRUE(link_up(node, relay, true));
    ASSERT_TRUE(link_up(node, other));
    const auto now = node.node.supervisor->settings().clock();
    node.shared([&](SupervisorShared& s) {
      ASSERT_FALSE(s.relay.circuits.open(relay.id(), other.id(), 33, now));
      s.relay.pending_routes[9] = supervisor::PendingRouteRequest{target, relay.id(), now};
      s.joins.pending_joins.insert_or_assign(target, supervisor::PendingJoin{core::Id32{}, {1, 2}});
      s.relay.queued[target].push_back({Msg::Ping{1}, std::nullopt});
    });
    node.drain_events();
  }

  void check() {
    auto close = take<Msg::RelayClose>(node, other);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->circuit_id, 33u);
    auto rejected = node.wait_event<NodeEvent::HubJoinRejected>();
    ASSERT_TRUE(rejected);
    EXPECT_EQ(rejected->reason, supervisor::kRelayRouteRejected);
    node.shared([&](SupervisorShared& s) {
      EXPECT_EQ(s.relay.circuits.size(), 0u);
      EXPECT_FALSE(s.relay.pending_routes.contains(9));
      EXPECT_FALSE(s.joins.pending_joins.contains(target));
      EXPECT_FALSE(s.relay.queued.contains(target));
    });
  }
};

TEST(RelayOnRealLinks, TheTeardownOfARelayPeersLinkSettlesItsCircuitsAndRoutes) {
  Departure d;
  d.set_up();
  d.relay.write->close();
  d.check();
}

TEST(RelayOnRealLinks, DisconnectingARelayPeerSettlesItsCircuitsAndRoutes) {
  Departure d(startup::install_relay_seams);
  d.set_up();
  ASSERT_TRUE(
      run_task(d.node.node.io, d.node.node.supervisor->command_sender().post(
                                   supervisor::SupervisorCommand::DisconnectPeer{d.relay.id()})));
  d.check();
}

}  // namespace
}  // namespace vovere::peer
