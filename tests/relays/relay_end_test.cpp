// An end's arms: route responses and closes from the relay, route requests at the target,
// relay-assisted connect answers, hole-punch info and relayed payload delivery.
#include <gtest/gtest.h>

#include "crypto/primitives.hpp"
#include "crypto/random.hpp"
#include "net/relay/envelope.hpp"
#include "relay_fixture.hpp"

namespace vovere::relays::testing {
namespace {

using Route = Msg::RelayRouteRequest;

// Nodes a and b have no direct link, so they reach each other through r. The links are made with
// the default that marks both ends as relay-capable, so x also counts as a relay and can stand for
// one that was not asked.
struct Ends : ::testing::Test {
  // Declared ahead of the references, which are initialised from it in order of declaration.
  RelayNet net;
  TestNode& a = net.add(1);
  TestNode& r = net.add(2);
  TestNode& b = net.add(3);
  TestNode& x = net.add(4);  // another linked peer
  void SetUp() override {
    net.link(a, r);
    net.link(r, b);
    net.link(a, x);
    net.link(b, x);
  }
  // Puts a request from a to b in the state as if it had been sent to the given relay, without
  // running the code that sends one.
  void pending(std::uint64_t id, const PeerId& relay) {
    a.with([&](SupervisorShared& s) { s.relay.pending_routes[id] = {b.id, relay, 0}; });
  }
  // The circuit id of a's route to b, or nothing while there is no route.
  std::optional<std::uint64_t> route_at_a() {
    return a.with([&](SupervisorShared& s) -> std::optional<std::uint64_t> {
      auto& m = s.relay.routes;
      if (auto it = m.find(b.id); it != m.end()) return it->second;
      return std::nullopt;
    });
  }
};

TEST_F(Ends, OnlyTheAskedRelayCanSettleARouteRequest) {
  pending(9, r.id);
  // Peer x is linked and relay-capable but was not asked, so its acceptance makes no route. The
  // message is still handled without an error.
  ASSERT_TRUE(net.handle(a, x.id, Msg{Msg::RelayRouteResponse{9, true, {}}}));
  EXPECT_FALSE(route_at_a());
  ASSERT_TRUE(net.handle(a, x.id, Msg{Msg::RelayRouteResponse{9, false, "no"}}));
  // A refusal from x must not remove the request either, or the answer from r would find nothing
  // to settle.
  EXPECT_TRUE(a.with([](SupervisorShared& s) { return s.relay.pending_routes.contains(9); }));
  ASSERT_TRUE(net.handle(a, r.id, Msg{Msg::RelayRouteResponse{9, true, {}}}));
  // The accepted request id, 9, becomes the circuit id of the route.
  EXPECT_EQ(route_at_a(), 9u);
  // A refusal for an id not pending from that link leaves the open route alone.
  ASSERT_TRUE(net.handle(a, x.id, Msg{Msg::RelayRouteResponse{9, false, {}}}));
  EXPECT_EQ(a.with([](SupervisorShared& s) { return s.relay.route_relays.at(9); }), r.id);
}

TEST_F(Ends, RefusedRouteDropsTheArmedJoinAndQueueAndRejectsTheJoin) {
  pending(9, r.id);
  // The join and the queued payload both wait for a route to b. The refusal has to clear the two
  // together, or one would go on waiting for a route that isn't coming.
  a.with([&](SupervisorShared& s) {
    s.joins.pending_joins[b.id] = {make_id(50), {1, 2}};
    s.relay.queued[b.id].push_back(supervisor::QueuedRelayPayload{Msg{Msg::Ping{}}, std::nullopt});
  });
  ASSERT_TRUE(net.handle(a, r.id, Msg{Msg::RelayRouteResponse{9, false, std::nullopt}}));
  a.with([&](SupervisorShared& s) {
    EXPECT_FALSE(s.joins.pending_joins.contains(b.id));
    EXPECT_FALSE(s.relay.queued.contains(b.id));
  });
  bool rejected = false;
  // Reading the events takes them off the queue, so this loop sees everything sent since the node
  // was made.
  for (auto& e : a.events_sent())
    if (auto* j = std::get_if<supervisor::NodeEvent::HubJoinRejected>(&e.value)) {
      rejected = true;
      // The relay gave no reason, so this text comes from the node itself.
      EXPECT_EQ(j->reason, "relay route rejected");
    }
  EXPECT_TRUE(rejected);
}

TEST_F(Ends, RouteRequestFromAPeerThatDoesNotRelayIsIgnored) {
  // SetUp marked x as relay-capable when it made the link. Taking the mark away leaves a linked
  // peer that doesn't relay.
  b.with([&](SupervisorShared& s) { s.relay.capable_peers.erase(x.id); });
  // The fields are the source, the target and the circuit id, so an accepted request would make
  // circuit 3 the route to a.
  ASSERT_TRUE(net.handle(b, x.id, Msg{Route{a.id, b.id, 3}}));
  b.with([&](SupervisorShared& s) {
    EXPECT_TRUE(s.relay.routes.empty());
    EXPECT_TRUE(s.relay.route_relays.empty());
  });
  // From a relay-capable peer it is recorded.
  ASSERT_TRUE(net.handle(b, r.id, Msg{Route{a.id, b.id, 3}}));
  EXPECT_EQ(b.with([&](SupervisorShared& s) { return s.relay.routes.at(a.id); }), 3u);
}

TEST_F(Ends, AStaleCloseLeavesTheNewerRoute) {
  ASSERT_TRUE(net.handle(b, r.id, Msg{Route{a.id, b.id, 3}}));
  // The second request replaces the route to a with circuit 4, while circuit 3 keeps its own relay
  // entry until it is closed.
  ASSERT_TRUE(net.handle(b, r.id, Msg{Route{a.id, b.id, 4}}));
  ASSERT_TRUE(net.handle(b, r.id, Msg{Msg::RelayClose{3}}));
  b.with([&](SupervisorShared& s) {
    // The close has to compare circuit ids. Erasing the route by peer alone would cut circuit 4
    // when the old circuit 3 closes.
    EXPECT_EQ(s.relay.routes.at(a.id), 4u);
    EXPECT_FALSE(s.relay.route_relays.contains(3));
    EXPECT_TRUE(s.relay.route_relays.contains(4));
  });
  // A close from a peer that is not the route's relay changes nothing.
  ASSERT_TRUE(net.handle(b, x.id, Msg{Msg::RelayClose{4}}));
  EXPECT_TRUE(b.with([&](SupervisorShared& s) { return s.relay.routes.contains(a.id); }));
  ASSERT_TRUE(net.handle(b, r.id, Msg{Msg::RelayClose{4}}));
  // The same close as before, now from the relay that carries the circuit, removes the route.
  EXPECT_FALSE(b.with([&](SupervisorShared& s) { return s.relay.routes.contains(a.id); }));
}

TEST_F(Ends, ConnectCandidatesWithoutALinkArePassedOver) {
  // Candidates R, C (no link), X: R refuses, C is skipped, X refuses and ends it.
  const auto c = make_id(30);
  a.with([&](SupervisorShared& s) {
    // The count starts at 1 because the first candidate, r, has already been asked. The join
    // travels inside the attempt until a relay accepts.
    s.relay.connect_attempts[5] =
        supervisor::RelayConnectAttempt{{r.id, c, x.id}, supervisor::PendingJoin{make_id(50), {7}}, {}, b.id, 1, 0};
  });
  // One refusal moves the attempt on to the next candidate that has a link, within the same call.
  ASSERT_TRUE(net.handle(a, r.id, Msg{Msg::RelayConnectResponse{5, b.id, false, "nope"}}));
  auto to_x = net.take(a.id, x.id);
  ASSERT_EQ(to_x.size(), 1u);
  // The new request keeps id 5, so an answer from x finds the same attempt.
  EXPECT_EQ(to_x[0].get_if<Msg::RelayConnectRequest>()->request_id, 5u);
  // Skipped candidates count as well: r makes 1, c makes 2 and x makes 3.
  EXPECT_EQ(a.with([](SupervisorShared& s) { return s.relay.connect_attempts.at(5).attempts; }), 3u);
  // The join isn't rejected while a candidate is still open.
  EXPECT_TRUE(a.events_sent().empty());
  // A response from a relay not asked yet (or never) is ignored and unrewarded.
  ASSERT_TRUE(net.handle(a, b.id, Msg{Msg::RelayConnectResponse{5, b.id, false, {}}}));
  // A null entry means that no score was ever recorded for b, not that its score is zero.
  EXPECT_EQ(a.with([&](SupervisorShared& s) { return s.admission.scores.entry(b.id); }), nullptr);
  // The candidates are used up, so this refusal removes the attempt and reports the join as
  // rejected.
  ASSERT_TRUE(net.handle(a, x.id, Msg{Msg::RelayConnectResponse{5, b.id, false, std::nullopt}}));
  EXPECT_FALSE(a.with([](SupervisorShared& s) { return s.relay.connect_attempts.contains(5); }));
  auto events = a.events_sent();
  ASSERT_EQ(events.size(), 1u);
  // The last refusal has no reason, so the general text is used. The "nope" from r is not carried
  // over.
  EXPECT_EQ(std::get<supervisor::NodeEvent::HubJoinRejected>(events[0].value).reason,
            "relay-assisted join could not reach " + core::to_hex(b.id) + ": no relay peer could reach the target");
}

TEST_F(Ends, AcceptedConnectArmsTheJoin) {
  a.with([&](SupervisorShared& s) {
    s.relay.connect_attempts[5] =
        supervisor::RelayConnectAttempt{{r.id}, supervisor::PendingJoin{make_id(50), {7}}, {}, b.id, 1, 0};
  });
  // The id and the relay match but the target doesn't, so the acceptance leaves the attempt open.
  ASSERT_TRUE(net.handle(a, r.id, Msg{Msg::RelayConnectResponse{5, make_id(99), true, {}}}));
  EXPECT_TRUE(a.with([](SupervisorShared& s) { return s.relay.connect_attempts.contains(5); }));
  ASSERT_TRUE(net.handle(a, r.id, Msg{Msg::RelayConnectResponse{5, b.id, true, {}}}));
  a.with([&](SupervisorShared& s) {
    EXPECT_FALSE(s.relay.connect_attempts.contains(5));
    // The join moves unchanged from the attempt to the pending joins, under the id of the target.
    EXPECT_EQ(s.joins.pending_joins.at(b.id), (supervisor::PendingJoin{make_id(50), {7}}));
    EXPECT_GT(s.admission.scores.entry(r.id)->score, 0.0);
  });
}

TEST_F(Ends, ConnectOfferDialsTheRequesterAndRewardsOnlyThen) {
  const auto addr = core::SocketAddr::v4({192, 168, 1, 9}, 4000);
  const auto stranger = make_id(60);
  // Node b has no link to the stranger, so it posts a dial to the given address, a private one
  // here, and the relay earns a score.
  ASSERT_TRUE(net.handle(b, r.id, Msg{Msg::RelayConnectOffer{1, stranger, addr}}));
  auto cmds = b.commands_posted();
  ASSERT_EQ(cmds.size(), 1u);
  auto& dial = std::get<supervisor::SupervisorCommand::ConnectToAddress>(cmds[0].value);
  EXPECT_EQ(dial.addr, addr);
  EXPECT_EQ(dial.peer, stranger);
  EXPECT_EQ(dial.flag, 0);
  EXPECT_GT(b.with([&](SupervisorShared& s) { return s.admission.scores.entry(r.id)->score; }), 0.0);
  // A connected requester and this node itself give nothing.
  ASSERT_TRUE(net.handle(a, r.id, Msg{Msg::RelayConnectOffer{2, x.id, addr}}));
  ASSERT_TRUE(net.handle(a, r.id, Msg{Msg::RelayConnectOffer{3, a.id, addr}}));
  EXPECT_TRUE(a.commands_posted().empty());
  EXPECT_EQ(a.with([&](SupervisorShared& s) { return s.admission.scores.entry(r.id); }), nullptr);
}

// ---- hole-punch info ----

struct HolePunch : Ends {
  // The links come first, then the route is written by hand into three maps. They have to agree:
  // circuit 8 leads to relay r and to target p, and p leads back to circuit 8.
  void SetUp() override {
    Ends::SetUp();
    // B holds a route to the unlinked peer P over R.
    b.with([&](SupervisorShared& s) {
      s.relay.route_relays[8] = r.id;
      s.relay.route_targets[8] = p;
      s.relay.routes[p] = 8;
    });
    // Replaces the address check, so that "global" here means a first octet of 8 and the
    // priorities don't hang on the real address rules.
    b.seams.is_global_addr = [](const core::SocketAddr& a) { return a.v4_octets()[0] == 8; };
  }
  // Empties the command queue and keeps the dialled addresses in order, so a second call reports
  // just the dials made since the first.
  std::vector<core::SocketAddr> dials() {
    std::vector<core::SocketAddr> out;
    for (auto& c : b.commands_posted())
      if (auto* d = std::get_if<supervisor::SupervisorCommand::ConnectToAddress>(&c.value)) out.push_back(d->addr);
    return out;
  }
  // The circuit is fixed at 8. The peer field is a parameter so that a test can name a peer that
  // isn't at the far end.
  Msg info(std::vector<core::SocketAddr> addrs, PeerId from) {
    return Msg{Msg::HolePunchInfo{8, from, std::move(addrs), 0}};
  }
  PeerId p = make_id(40);
};

TEST_F(HolePunch, UnusableAddressesGiveNoAttempt) {
  using core::SocketAddr;
  // Becomes ::1, the IPv6 loopback address.
  std::array<std::uint8_t, 16> loop6{};
  loop6[15] = 1;
  std::array<std::uint8_t, 16> multicast6{0xff, 0x02};
  std::vector<SocketAddr> bad = {SocketAddr::v4({0, 0, 0, 0}, 5000),   SocketAddr::v4({127, 0, 0, 1}, 5000),
                                 SocketAddr::v6(loop6, 5000),           SocketAddr::v4({192, 168, 1, 2}, 0),
                                 SocketAddr::v4({224, 0, 0, 1}, 5000),  SocketAddr::v4({255, 255, 255, 255}, 5000),
                                 SocketAddr::v6({}, 5000),              SocketAddr::v6(multicast6, 5000)};
  ASSERT_TRUE(net.handle(b, r.id, info(bad, p)));
  EXPECT_TRUE(dials().empty());
  // The info is still recorded for the pair. Its addresses are filtered out, which leaves an entry
  // with no candidates.
  EXPECT_TRUE(b.with([&](SupervisorShared& s) { return s.relay.forwarding.hole_punch.get(b.id, p)->remote_candidates.empty(); }));
}

TEST_F(HolePunch, AThousandAddressesKeepTheFirstEight) {
  std::vector<core::SocketAddr> many;
  for (int i = 0; i < 1000; ++i)
    many.push_back(core::SocketAddr::v4({10, 0, static_cast<std::uint8_t>(i / 250), static_cast<std::uint8_t>(i % 250 + 1)}, 7000));
  ASSERT_TRUE(net.handle(b, r.id, info(many, p)));
  auto entry = b.with([&](SupervisorShared& s) { return *s.relay.forwarding.hole_punch.get(b.id, p); });
  ASSERT_EQ(entry.remote_candidates.size(), 8u);
  // None of these addresses is global, so their priorities are equal and the order of arrival
  // stands.
  EXPECT_EQ(entry.remote_candidates[7].addr, many[7]);
  // One info leads to one dial, however many candidates it brings.
  EXPECT_EQ(dials().size(), 1u);
}

TEST_F(HolePunch, SuccessiveInfosWalkTheCandidatesByPriority) {
  const auto A = core::SocketAddr::v4({8, 8, 8, 8}, 1000);    // global: 200
  const auto B = core::SocketAddr::v4({192, 168, 0, 7}, 1000);  // local: 100
  // B is listed first, but A is dialled first because 200 beats 100. Sending the same info again
  // continues the walk instead of restarting it: A, then B, then round to A.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(net.handle(b, r.id, info({B, A}, p)));
  EXPECT_EQ(dials(), (std::vector<core::SocketAddr>{A, B, A}));
}

TEST_F(HolePunch, WrongPeerFieldOrRelayIsIgnoredWithoutReward) {
  const auto A = core::SocketAddr::v4({8, 8, 8, 8}, 1000);
  // Here the relay is right and the peer field doesn't match the target of circuit 8. In the next
  // call the peer is right and x isn't the relay of the circuit.
  ASSERT_TRUE(net.handle(b, r.id, info({A}, make_id(41))));
  ASSERT_TRUE(net.handle(b, x.id, info({A}, p)));
  EXPECT_TRUE(dials().empty());
  b.with([&](SupervisorShared& s) {
    EXPECT_EQ(s.admission.scores.entry(r.id), nullptr);
    EXPECT_EQ(s.admission.scores.entry(x.id), nullptr);
  });
}

TEST_F(HolePunch, DirectlyLinkedPeerOnlyRewardsTheRelay) {
  // The new node has the same id as p, so linking it gives b a direct connection to the peer at
  // the end of circuit 8.
  auto& pn = net.add(40);
  net.link(b, pn);
  ASSERT_TRUE(net.handle(b, r.id, info({core::SocketAddr::v4({8, 8, 8, 8}, 1000)}, p)));
  EXPECT_TRUE(dials().empty());
  // The relay did its part, so it is rewarded even though a dial would be pointless.
  EXPECT_GT(b.with([&](SupervisorShared& s) { return s.admission.scores.entry(r.id)->score; }), 0.0);
}

// ---- relayed payload delivery ----

core::Bytes plain(const Msg& inner) {
  return net::encode_relay_envelope(net::RelayEnvelope{net::relay_envelope::Unsealed{inner}});
}

TEST_F(HolePunch, RelayedPayloadsAreOpenedAndHandedOver) {
  struct Case {
    const char* name;
    core::Bytes payload;
    bool handed;
  };
  Msg batch{Msg::EventBatch{}};
  Msg channel{Msg::ChannelMessage{}};
  // Encoded as a message with no envelope around it, unlike the other non-empty cases.
  core::Bytes bare_ping;
  net::encode_peer_message(Msg{Msg::Ping{}}, bare_ping);
  // An event batch may travel unsealed, but a channel message may not, and relay data may not be
  // nested. A payload that is dropped still counts as handled, so the result is a success in each
  // case.
  std::vector<Case> cases = {
      {"plain event batch", plain(batch), true},
      {"plain channel message", plain(channel), false},
      {"bare ping", bare_ping, false},
      {"empty", {}, false},
      {"plain relay data", plain(Msg{Msg::RelayData{1, {}}}), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    b.delivered.clear();
    ASSERT_TRUE(net.handle(b, r.id, Msg{Msg::RelayData{8, c.payload}}));
    ASSERT_EQ(b.delivered.size(), c.handed ? 1u : 0u);
    if (c.handed) {
      // The message is handed over as coming from p, the target of the circuit, and not from r,
      // whose link it arrived on.
      EXPECT_EQ(b.delivered[0].first, p);
    }
  }
}

TEST_F(HolePunch, PeerSealedPayloadsMustComeFromTheVirtualPeer) {
  const auto b_x = crypto::SecretKey(crypto::random_array<32>());
  const auto p_x = crypto::SecretKey(crypto::random_array<32>());
  // X25519 gives both ends the same secret, so one value serves to seal as p and to open as b.
  const auto shared = *crypto::x25519(b_x, crypto::x25519_public_key(p_x));
  // The keys are copied into the context for each handled message, so a replacement made here
  // takes effect with the next one.
  b.keys.peer_shared_secret = [&](const core::Id32& who) -> std::optional<crypto::SecretKey> {
    if (who != p) return std::nullopt;
    return shared;
  };
  Msg dm{Msg::DirectMessage{}};
  // Both payloads are sealed with the same secret and differ just in the sender they name.
  auto sealed_by = [&](const PeerId& sender) {
    return net::encode_relay_envelope(*net::seal_peer_envelope(sender, b.id, shared, dm));
  };
  struct Case {
    const char* name;
    core::Bytes payload;
    bool handed;
  } cases[] = {{"from the virtual peer", sealed_by(p), true}, {"claiming another sender", sealed_by(make_id(41)), false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    b.delivered.clear();
    ASSERT_TRUE(net.handle(b, r.id, Msg{Msg::RelayData{8, c.payload}}));
    ASSERT_EQ(b.delivered.size(), c.handed ? 1u : 0u);
    if (c.handed) {
      EXPECT_EQ(b.delivered[0], std::pair(p, dm));
    }
  }
  // Without the peer's key nothing opens.
  b.keys.peer_shared_secret = [](const core::Id32&) -> std::optional<crypto::SecretKey> { return std::nullopt; };
  b.delivered.clear();
  // The payload that was accepted above now stays unopened, though the call still succeeds.
  ASSERT_TRUE(net.handle(b, r.id, Msg{Msg::RelayData{8, sealed_by(p)}}));
  EXPECT_TRUE(b.delivered.empty());
}

// A sender that has just joined seals to this node before its identity event arrives: the
// payload waits for the key, within the queue's bounds, and opens in order once it is here.
TEST_F(HolePunch, APeerSealedPayloadWaitsForItsSendersKeyAndOpensOnceTheJoinBringsIt) {
  const auto b_x = crypto::SecretKey(crypto::random_array<32>());
  const auto p_x = crypto::SecretKey(crypto::random_array<32>());
  const auto shared = *crypto::x25519(b_x, crypto::x25519_public_key(p_x));
  // Stands for the arrival of the key: the look-up below finds nothing until this is set.
  bool known = false;
  b.keys.peer_shared_secret = [&](const core::Id32& who) -> std::optional<crypto::SecretKey> {
    if (!known || who != p) return std::nullopt;
    return shared;
  };
  // The counter tells the messages apart, so the tests can check their order.
  auto dm = [](std::uint64_t counter) {
    Msg::DirectMessage m;
    m.counter = counter;
    return Msg{m};
  };
  auto sealed = [&](std::uint64_t counter) {
    return net::encode_relay_envelope(*net::seal_peer_envelope(p, b.id, shared, dm(counter)));
  };
  const Msg batch{Msg::EventBatch{}};
  const std::size_t kHeld = supervisor::kMaxQueuedRelayPayloads;
  // Four more than the queue holds. The first kHeld payloads stay and the last four are lost,
  // which the counters checked below confirm.
  for (std::uint64_t i = 0; i < kHeld + 4; ++i)
    ASSERT_TRUE(net.handle(b, r.id, Msg{Msg::RelayData{8, sealed(i)}}));
  EXPECT_TRUE(b.delivered.empty());
  // The join's events bring the key as they are handled; what waited follows them, in order.
  auto deliver = b.seams.handle_relayed_payload;
  // The wrapper sets the flag while the batch is being handed over, so the key isn't there when
  // the batch arrives. The waiting payloads open only if the queue is looked at again after the
  // handler has run.
  b.seams.handle_relayed_payload = [&](Msg m, PeerId from, std::uint64_t circuit) {
    if (m == batch) known = true;
    return deliver(std::move(m), from, circuit);
  };
  // The batch goes unsealed, so it needs no key and can be the message that brings one.
  ASSERT_TRUE(net.handle(b, r.id, Msg{Msg::RelayData{8, plain(batch)}}));
  b.seams.handle_relayed_payload = deliver;
  // The batch itself comes first, followed by the payloads that waited.
  ASSERT_EQ(b.delivered.size(), 1 + kHeld);
  EXPECT_EQ(b.delivered[0], std::pair(p, batch));
  for (std::uint64_t i = 0; i < kHeld; ++i) EXPECT_EQ(b.delivered[1 + i], std::pair(p, dm(i)));
  b.with([&](SupervisorShared& s) {
    EXPECT_FALSE(s.relay.awaiting_key.contains(p));
    // The byte total is kept beside the queues and has to fall to zero with them, or it would go
    // on counting payloads that are gone.
    EXPECT_EQ(s.relay.awaiting_key_bytes, 0u);
  });
  // The sender's departure takes what still waits for it.
  known = false;
  // With the key gone again, this payload waits as the earlier ones did.
  ASSERT_TRUE(net.handle(b, r.id, Msg{Msg::RelayData{8, sealed(99)}}));
  b.with([&](SupervisorShared& s) {
    EXPECT_TRUE(s.relay.awaiting_key.contains(p));
    (void)s.forget_peer(p, 0);
    EXPECT_FALSE(s.relay.awaiting_key.contains(p));
    EXPECT_EQ(s.relay.awaiting_key_bytes, 0u);
  });
}

// The key may come by another path (a Hello on a direct link, the registry) while the sender
// sends nothing more: what waited opens then, in order, and not before.
TEST_F(HolePunch, APeerSealedPayloadOpensWhenItsSendersKeyComesByAnyPath) {
  const auto b_x = crypto::SecretKey(crypto::random_array<32>());
  const auto p_x = crypto::SecretKey(crypto::random_array<32>());
  const auto shared = *crypto::x25519(b_x, crypto::x25519_public_key(p_x));
  bool known = false;
  b.keys.peer_shared_secret = [&](const core::Id32& who) -> std::optional<crypto::SecretKey> {
    if (!known || who != p) return std::nullopt;
    return shared;
  };
  auto dm = [](std::uint64_t counter) {
    Msg::DirectMessage m;
    m.counter = counter;
    return Msg{m};
  };
  auto sealed = [&](std::uint64_t counter) {
    return net::encode_relay_envelope(*net::seal_peer_envelope(p, b.id, shared, dm(counter)));
  };
  // Runs the release to its end, building a context for the relay it is asked about. The lambda is
  // a temporary that the coroutine still uses, which works because run returns within the same
  // expression.
  const auto release = [&] {
    net.run([&]() -> asio::awaitable<bool> {
      co_await release_awaiting_key(b.shared,
                                    [&](const PeerId& relay) { return net.context(b, relay); });
      co_return true;
    }());
  };
  for (std::uint64_t i = 0; i < 3; ++i)
    ASSERT_TRUE(net.handle(b, r.id, Msg{Msg::RelayData{8, sealed(i)}}));
  // Keys that are not the sender's open nothing.
  release();
  EXPECT_TRUE(b.delivered.empty());
  // A release that finds no key takes nothing off the queue.
  EXPECT_EQ(b.with([&](SupervisorShared& s) { return s.relay.awaiting_key.at(p).size(); }), 3u);
  known = true;
  release();
  ASSERT_EQ(b.delivered.size(), 3u);
  for (std::uint64_t i = 0; i < 3; ++i) EXPECT_EQ(b.delivered[i], std::pair(p, dm(i)));
  // A payload that comes once the key is here, before the release has run, follows what
  // waited.
  b.delivered.clear();
  known = false;
  // Counters 3 and 4 wait, and then 5 arrives with the key known and no release run in between.
  for (std::uint64_t i = 3; i < 5; ++i)
    ASSERT_TRUE(net.handle(b, r.id, Msg{Msg::RelayData{8, sealed(i)}}));
  known = true;
  ASSERT_TRUE(net.handle(b, r.id, Msg{Msg::RelayData{8, sealed(5)}}));
  ASSERT_EQ(b.delivered.size(), 3u);
  // The order is 3, 4, 5. Opening the new payload directly would have put 5 ahead of the two that
  // were sent before it.
  for (std::uint64_t i = 0; i < 3; ++i) EXPECT_EQ(b.delivered[i], std::pair(p, dm(3 + i)));
  b.with([&](SupervisorShared& s) {
    EXPECT_FALSE(s.relay.awaiting_key.contains(p));
    EXPECT_EQ(s.relay.awaiting_key_bytes, 0u);
  });
}

TEST_F(HolePunch, PayloadsOffRouteAreDroppedAndHandlerErrorsKeepTheLink) {
  // Peer x isn't the relay of circuit 8, and the next call names circuit 99, which b doesn't know.
  // Both payloads would open if they came by the right route.
  ASSERT_TRUE(net.handle(b, x.id, Msg{Msg::RelayData{8, plain(Msg{Msg::EventBatch{}})}}));
  ASSERT_TRUE(net.handle(b, r.id, Msg{Msg::RelayData{99, plain(Msg{Msg::EventBatch{}})}}));
  EXPECT_TRUE(b.delivered.empty());
  b.handler_error = "boom";
  EXPECT_TRUE(net.handle(b, r.id, Msg{Msg::RelayData{8, plain(Msg{Msg::EventBatch{}})}}));
  EXPECT_EQ(b.delivered.size(), 1u);
}

TEST_F(Ends, ForgetCircuitRoutesReturnsTheRelayQueue) {
  // A real request fills the route maps, so the test removes what the handler wrote and not
  // entries made by hand.
  ASSERT_TRUE(net.handle(b, r.id, Msg{Route{a.id, b.id, 3}}));
  auto gone = b.with([&](SupervisorShared& s) { return forget_circuit_routes(s, a.id); });
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->circuit_id, 3u);
  // Filled because b is linked to r; the caller can use it to reach the relay of the route that
  // was removed.
  EXPECT_TRUE(gone->relay.has_value());
  b.with([&](SupervisorShared& s) {
    EXPECT_TRUE(s.relay.route_relays.empty());
    EXPECT_TRUE(s.relay.route_targets.empty());
    // The first call left nothing behind, so a second one has no route to return.
    EXPECT_FALSE(forget_circuit_routes(s, a.id));
  });
}

}  // namespace
}  // namespace vovere::relays::testing
