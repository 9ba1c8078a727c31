// The relay's arms: route and connect requests with every refusal, closes, and forwarding
// within the sender's budget and the circuit's ceiling.
#include <gtest/gtest.h>

#include "relay_fixture.hpp"

namespace vovere::relays::testing {
namespace {

using Route = Msg::RelayRouteRequest;

// Takes what R has queued for one peer and keeps the last route response in it. Other messages
// taken along the way are dropped, and nullopt means no response was there.
std::optional<Msg::RelayRouteResponse> route_answer(RelayNet& net, const PeerId& relay, const PeerId& to) {
  std::optional<Msg::RelayRouteResponse> out;
  for (auto& m : net.take(relay, to))
    if (auto* r = m.get_if<Msg::RelayRouteResponse>()) out = *r;
  return out;
}

// A and B are each linked to R but not to each other. The references point into `net`, so `net`
// has to be declared before them.
struct ThreeNodes {
  RelayNet net;
  TestNode& a = net.add(1);
  TestNode& r = net.add(2);
  TestNode& b = net.add(3);
  // The clock stands still at this value unless a test replaces it, so requests made one after
  // another all fall in the same instant for the limiter.
  std::uint64_t now = 1'000'000;
  ThreeNodes() {
    net.clock = [this] { return now; };
    net.link(a, r);
    net.link(r, b);
  }
  // The clock lambda holds `this` and the node references point into this object's own net, so a
  // copy would keep using the original.
  ThreeNodes(const ThreeNodes&) = delete;
  // Opens circuit `id` from A to B at R and passes R's copy to B.
  void open_route(std::uint64_t id) {
    // The request is handed straight to R rather than sent by A, so A's pending entry is written
    // by hand. A turns it into a route when the acceptance arrives.
    a.with([&](SupervisorShared& s) { s.relay.pending_routes[id] = {b.id, r.id, now}; });
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(net.handle(r, a.id, Msg{Route{a.id, b.id, id}}));
    net.pump();
  }
};

// Gives each TEST_F its own net. ThreeNodes stays separate from the gtest base so that table tests
// can also build one per case.
struct Three : ::testing::Test, ThreeNodes {};

// Each refusal has to answer with its own reason, open no circuit and send nothing to the target.
TEST_F(Three, RouteRequestRefusals) {
  struct Case {
    const char* name;
    std::function<void(ThreeNodes&)> setup;
    Route request;
    std::string reason;
  };
  // No node is added under id 9, so C is a target R has no link to.
  const auto A = make_id(1), B = make_id(3), C = make_id(9);
  std::vector<Case> cases = {
      {"volunteer flag clear", [](ThreeNodes& t) { t.r.volunteer = false; }, {A, B, 5}, "relay capability is disabled on this peer"},
      {"target without link", [](ThreeNodes&) {}, {A, C, 5}, "target is not connected to this relay"},
      {"requester is target", [](ThreeNodes&) {}, {A, A, 5}, "requester and target are identical"},
      {"requester marked abusive",
       [](ThreeNodes& t) { t.r.with([&](SupervisorShared& s) { s.admission.relay.mark_abusive(t.a.id, t.now); }); },
       {A, B, 5}, "relay open throttled"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh net per case keeps a cleared flag or an abusive mark from reaching the next case.
    ThreeNodes t;
    c.setup(t);
    // A refusal still counts as handled: the result is true because the answer could be written.
    ASSERT_TRUE(t.net.handle(t.r, t.a.id, Msg{c.request}));
    auto answer = route_answer(t.net, t.r.id, t.a.id);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->accepted);
    EXPECT_EQ(answer->reason.value_or(""), c.reason);
    EXPECT_EQ(t.r.with([](SupervisorShared& s) { return s.relay.circuits.size(); }), 0u);
    EXPECT_TRUE(t.net.take(t.r.id, t.b.id).empty());
  }
}

// Six requests fit into one instant and the seventh is throttled. With the flag clear the seventh
// still reports the throttle and not the disabled capability, so the limiter's verdict comes
// before the volunteer check.
TEST_F(Three, SeventhRouteRequestInOneInstantIsThrottledAlsoWithFlagClear) {
  for (bool volunteer : {true, false}) {
    ThreeNodes t;
    t.r.volunteer = volunteer;
    for (std::uint64_t i = 1; i <= 7; ++i) ASSERT_TRUE(t.net.handle(t.r, t.a.id, Msg{Route{t.a.id, t.b.id, i}}));
    std::vector<Msg::RelayRouteResponse> answers;
    for (auto& m : t.net.take(t.r.id, t.a.id))
      if (auto* x = m.get_if<Msg::RelayRouteResponse>()) answers.push_back(*x);
    ASSERT_EQ(answers.size(), 7u);
    EXPECT_EQ(answers[6].reason.value_or(""), "relay open throttled");
    // Only the throttle reason is ruled out for the sixth answer, since with the flag clear that
    // request is refused for a different reason.
    EXPECT_EQ(answers[5].reason.value_or("") == "relay open throttled", false);
    t.r.with([&](SupervisorShared& s) {
      EXPECT_TRUE(s.admission.relay.is_abusive(t.a.id, t.now));
      // Going over the limit costs more than the one request: the sender is marked abusive,
      // dropped from R's capable peers and scored below zero.
      EXPECT_FALSE(s.relay.capable_peers.contains(t.a.id));
      EXPECT_LT(s.admission.scores.entry(t.a.id)->score, 0.0);
    });
  }
}

TEST_F(Three, AcceptedRouteIsPassedToTargetAndRecordedThere) {
  open_route(41);
  EXPECT_EQ(r.with([](SupervisorShared& s) { return s.relay.circuits.size(); }), 1u);
  b.with([&](SupervisorShared& s) {
    // `routes` is keyed by the far end's id, while the other two maps are keyed by the circuit id.
    // All three have to agree on circuit 41.
    EXPECT_EQ(s.relay.routes.at(a.id), 41u);
    EXPECT_EQ(s.relay.route_relays.at(41), r.id);
    EXPECT_EQ(s.relay.route_targets.at(41), a.id);
  });
  a.with([&](SupervisorShared& s) {
    EXPECT_EQ(s.relay.routes.at(b.id), 41u);
    // The acceptance moves the entry from pending to `routes`; it must not remain in both.
    EXPECT_TRUE(s.relay.pending_routes.empty());
  });
}

TEST_F(Three, SixtyFifthCircuitAndEleventhPerPeerAreRefused) {
  // Ten circuits A-B fill A's and B's share; an 11th on either side is refused.
  std::vector<TestNode*> others;
  // 120 extra nodes give 60 distinct pairs, more than the 54 needed to fill the relay without any
  // of them nearing the limit of ten per peer.
  for (std::uint8_t n = 10; n < 130; ++n) {
    others.push_back(&net.add(n));
    net.link(r, *others.back());
  }
  // Sends one route request and returns the refusal reason. An empty string means no reason was
  // given, as for an accepted route, and "no answer" keeps a missing reply apart from that.
  auto ask = [&](TestNode& from, TestNode& to, std::uint64_t id) {
    // The clock does not move, so without this reset A's seventh request would be throttled before
    // the circuit limits were reached.
    r.with([&](SupervisorShared& s) { s.admission.relay.forget(from.id); });
    EXPECT_TRUE(net.handle(r, from.id, Msg{Route{from.id, to.id, id}}));
    auto answer = route_answer(net, r.id, from.id);
    // Empties the target's queue so that notices from earlier requests do not pile up in it.
    net.take(r.id, to.id);
    return answer ? answer->reason.value_or("") : std::string("no answer");
  };
  std::uint64_t id = 1;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(ask(a, b, id++), "");
  EXPECT_EQ(ask(a, *others[0], id++), "peer circuit limit reached");
  // B has only been a target so far, which shows that a circuit counts towards the share of both
  // its ends.
  EXPECT_EQ(ask(*others[0], b, id++), "peer circuit limit reached");
  // 54 more circuits between distinct pairs make 64.
  for (std::size_t i = 0; i + 1 < others.size() && id < 200; i += 2) {
    const auto before = r.with([](SupervisorShared& s) { return s.relay.circuits.size(); });
    // The ten A-B circuits plus 54 pairs make 64, so the next pair, at index 108, gets the
    // capacity refusal and ends the test.
    if (before == 64) {
      EXPECT_EQ(ask(*others[i], *others[i + 1], id++), "relay at capacity");
      return;
    }
    EXPECT_EQ(ask(*others[i], *others[i + 1], id++), "");
  }
  FAIL() << "never reached 64 circuits";
}

// The id alone identifies a circuit at R, so C cannot reuse 7 even for a different pair. A's
// circuit must still lead to B, and B must hear nothing of C's request.
TEST_F(Three, SecondRequesterOfAnIdInUseIsRefusedAndFirstCircuitStays) {
  auto& c = net.add(4);
  net.link(c, r);
  open_route(7);
  ASSERT_TRUE(net.handle(r, c.id, Msg{Route{c.id, b.id, 7}}));
  auto answer = route_answer(net, r.id, c.id);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->reason.value_or(""), "circuit id in use");
  EXPECT_EQ(r.with([&](SupervisorShared& s) { return s.relay.circuits.other_end(7, a.id); }), b.id);
  EXPECT_TRUE(net.take(r.id, b.id).empty());
}

TEST(RelayNode, FullTargetQueueClosesTheCircuitAndRefuses) {
  RelayNet net;
  auto& a = net.add(1);
  auto& r = net.add(2);
  auto& b = net.add(3);
  net.link(a, r);
  net.link(r, b, /*capacity=*/1);
  // The ping takes the only place in B's queue, so the route notice that follows cannot be queued.
  r.with([&](SupervisorShared& s) { ASSERT_TRUE(s.send_direct(b.id, Msg{Msg::Ping{}}, 0)); });
  ASSERT_TRUE(net.handle(r, a.id, Msg{Route{a.id, b.id, 3}}));
  auto answer = route_answer(net, r.id, a.id);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->accepted);
  EXPECT_EQ(answer->reason.value_or(""), "failed to notify target about relay route");
  // The circuit must not outlive the failed notice, or it would use up a place for a route B never
  // heard of.
  EXPECT_EQ(r.with([](SupervisorShared& s) { return s.relay.circuits.size(); }), 0u);
}

TEST(RelayNode, FailedReplyWriteEndsTheLink) {
  RelayNet net;
  auto& a = net.add(1);
  auto& r = net.add(2);
  net.link(a, r);
  // Makes R's replies to A fail. Id 9 is not linked, so in both calls below it is a refusal that
  // cannot be written, and `handle` returns false.
  net.failing_reply = std::pair{r.id, a.id};
  EXPECT_FALSE(net.handle(r, a.id, Msg{Route{a.id, make_id(9), 3}}));
  EXPECT_FALSE(net.handle(r, a.id, Msg{Msg::RelayConnectRequest{1, make_id(9), {}}}));
}

TEST_F(Three, ConnectRequestAnswers) {
  struct Case {
    const char* name;
    std::function<void(ThreeNodes&)> setup;
    PeerId target;
    bool accepted;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"offer queued", [](ThreeNodes&) {}, make_id(3), true, ""},
      {"identical", [](ThreeNodes&) {}, make_id(1), false, "requester and target are identical"},
      {"abusive",
       [](ThreeNodes& t) { t.r.with([&](SupervisorShared& s) { s.admission.relay.mark_abusive(t.a.id, t.now); }); },
       make_id(3), false, "relay connect throttled"},
      {"not linked", [](ThreeNodes&) {}, make_id(9), false, "target is not connected to this relay"},
      {"flag clear", [](ThreeNodes& t) { t.r.volunteer = false; }, make_id(3), false,
       "relay capability is disabled on this peer"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ThreeNodes t;
    c.setup(t);
    const auto addr = core::SocketAddr::v4({192, 168, 1, 5}, 4000);
    ASSERT_TRUE(t.net.handle(t.r, t.a.id, Msg{Msg::RelayConnectRequest{17, c.target, addr}}));
    auto replies = t.net.take(t.r.id, t.a.id);
    ASSERT_EQ(replies.size(), 1u);
    auto* answer = replies[0].get_if<Msg::RelayConnectResponse>();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->accepted, c.accepted);
    EXPECT_EQ(answer->reason.value_or(""), c.reason);
    auto to_b = t.net.take(t.r.id, t.b.id);
    if (c.accepted) {
      ASSERT_EQ(to_b.size(), 1u);
      // The offer keeps the request's id and address but names the requester, where the request
      // named the target.
      EXPECT_EQ(to_b[0], (Msg{Msg::RelayConnectOffer{17, t.a.id, addr}}));
    }
  }
}

TEST(RelayNode, ConnectOfferOnAFullQueueNamesTheQueueError) {
  RelayNet net;
  auto& a = net.add(1);
  auto& r = net.add(2);
  auto& b = net.add(3);
  r.volunteer = true;
  net.link(a, r);
  net.link(r, b, 1);
  r.with([&](SupervisorShared& s) { ASSERT_TRUE(s.send_direct(b.id, Msg{Msg::Ping{}}, 0)); });
  ASSERT_TRUE(net.handle(r, a.id, Msg{Msg::RelayConnectRequest{1, b.id, {}}}));
  auto replies = net.take(r.id, a.id);
  ASSERT_EQ(replies.size(), 1u);
  // The reason joins a fixed prefix with the queue's own error text.
  EXPECT_EQ(replies[0].get_if<Msg::RelayConnectResponse>()->reason.value_or(""),
            "failed to queue relay connect offer: no available capacity");
  // A full queue at the target is not held against the requester, whose score stays positive.
  EXPECT_GT(r.with([&](SupervisorShared& s) { return s.admission.scores.entry(a.id)->score; }), 0.0);
}

// ---- forwarding ----

TEST(RelayForward, CostInUnits) {
  // One unit covers 4096 bytes, rounded up, with a minimum of one: 4097 bytes cost 2 units, and an
  // empty payload still costs 1.
  struct Case {
    std::uint64_t len, units;
  } cases[] = {{0, 1}, {1, 1}, {4096, 1}, {4097, 2}, {4'194'304, 1024}, {5u << 20, 1280}};
  for (auto c : cases) EXPECT_EQ(supervisor::relay_forward_units(c.len), c.units) << c.len;
}

struct Forwarding : Three {
  // Counting also empties the queue, so a second call sees only what was forwarded since the
  // first.
  std::size_t forwarded_to_b() {
    std::size_t n = 0;
    for (auto& m : net.take(r.id, b.id)) n += m.is<Msg::RelayData>();
    return n;
  }
  bool circuit_open(std::uint64_t id) {
    return r.with([&](SupervisorShared& s) { return s.relay.circuits.find(id) != nullptr; });
  }
  bool marked(const PeerId& p) {
    return r.with([&](SupervisorShared& s) { return s.admission.relay.is_abusive(p, now); });
  }
};

TEST_F(Forwarding, A1025thPayloadWaitsForTheBudgetInsteadOfClosing) {
  open_route(1);
  net.take(r.id, a.id);
  net.take(r.id, b.id);
  // Waiting for the budget needs time that passes; the fixture's fixed clock would never refill
  // the bucket.
  net.clock = wall_ms;
  const core::Bytes chunk(4096, 0x5a);
  const auto start = std::chrono::steady_clock::now();
  // Each 4096-byte chunk costs one unit, so 1024 of them use up a full bucket of 1024 units.
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(net.handle(r, a.id, Msg{Msg::RelayData{1, chunk}}));
  EXPECT_EQ(forwarded_to_b(), 1024u);
  ASSERT_TRUE(net.handle(r, a.id, Msg{Msg::RelayData{1, chunk}}));
  EXPECT_EQ(forwarded_to_b(), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(circuit_open(1));
  EXPECT_FALSE(marked(a.id));
}

TEST_F(Forwarding, APayloadAboveTheBurstWaitsForAFullBucketAndPasses) {
  open_route(1);
  net.take(r.id, b.id);
  net.clock = wall_ms;
  // This one-unit payload leaves the bucket short of full, so the large one after it has to wait.
  ASSERT_TRUE(net.handle(r, a.id, Msg{Msg::RelayData{1, core::Bytes(4096, 1)}}));
  ASSERT_TRUE(net.handle(r, a.id, Msg{Msg::RelayData{1, core::Bytes(5u << 20, 2)}}));
  auto got = net.take(r.id, b.id);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].get_if<Msg::RelayData>()->payload.size(), 5u << 20);
  EXPECT_TRUE(circuit_open(1));
  EXPECT_FALSE(marked(a.id));
  // 5 MiB costs 1280 units, more than the 1024 the bucket holds. Such a payload passes once the
  // bucket is full and takes all of it, leaving zero instead of a debt.
  EXPECT_EQ(r.with([&](SupervisorShared& s) { return s.relay.forwarding.budget.at(a.id).tokens; }), 0u);
}

TEST_F(Forwarding, ASenderMarkedByTheRequestLimiterLosesTheCircuit) {
  open_route(1);
  net.take(r.id, a.id);
  net.take(r.id, b.id);
  r.with([&](SupervisorShared& s) { s.admission.relay.mark_abusive(a.id, now); });
  ASSERT_TRUE(net.handle(r, a.id, Msg{Msg::RelayData{1, core::Bytes(10, 1)}}));
  EXPECT_FALSE(circuit_open(1));
  // Comparing the whole queue shows that each end gets the close and nothing else, so the payload
  // itself was not forwarded.
  EXPECT_EQ(net.take(r.id, a.id), std::vector<Msg>{Msg{Msg::RelayClose{1}}});
  EXPECT_EQ(net.take(r.id, b.id), std::vector<Msg>{Msg{Msg::RelayClose{1}}});
}

TEST_F(Forwarding, BothDirectionsCountTowardsOneInclusiveCeiling) {
  open_route(1);
  net.take(r.id, a.id);
  net.take(r.id, b.id);
  // 6000 bytes from A and 4000 from B reach exactly 10,000 and still pass. The single byte after
  // that goes over, closes the circuit and marks B, its sender.
  r.with([](SupervisorShared& s) { s.relay.forwarding.settings.ceiling = 10'000; });
  ASSERT_TRUE(net.handle(r, a.id, Msg{Msg::RelayData{1, core::Bytes(6000, 1)}}));
  ASSERT_TRUE(net.handle(r, b.id, Msg{Msg::RelayData{1, core::Bytes(4000, 2)}}));
  EXPECT_EQ(net.take(r.id, b.id).size(), 1u);
  EXPECT_EQ(net.take(r.id, a.id).size(), 1u);
  EXPECT_TRUE(circuit_open(1));
  ASSERT_TRUE(net.handle(r, b.id, Msg{Msg::RelayData{1, core::Bytes(1, 3)}}));
  EXPECT_FALSE(circuit_open(1));
  EXPECT_TRUE(marked(b.id));
  EXPECT_EQ(net.take(r.id, a.id), std::vector<Msg>{Msg{Msg::RelayClose{1}}});
  EXPECT_EQ(net.take(r.id, b.id), std::vector<Msg>{Msg{Msg::RelayClose{1}}});
}

TEST_F(Forwarding, RealCeilingPassesExactly256MiB) {
  open_route(1);
  net.take(r.id, b.id);
  // The bytes already counted stand for earlier traffic.
  r.with([](SupervisorShared& s) { s.relay.circuits.find(1)->bytes = 268'435'456 - 100; });
  ASSERT_TRUE(net.handle(r, a.id, Msg{Msg::RelayData{1, core::Bytes(100, 1)}}));
  EXPECT_TRUE(circuit_open(1));
  ASSERT_TRUE(net.handle(r, a.id, Msg{Msg::RelayData{1, core::Bytes(1, 1)}}));
  EXPECT_FALSE(circuit_open(1));
}

// C is linked to R but is no end of circuit 1. Its data is neither forwarded to B nor delivered at
// R, and C is not marked for it.
TEST_F(Forwarding, DataFromANonEndGoesToTheEndPointPath) {
  auto& c = net.add(4);
  net.link(c, r);
  open_route(1);
  net.take(r.id, b.id);
  ASSERT_TRUE(net.handle(r, c.id, Msg{Msg::RelayData{1, core::Bytes(10, 1)}}));
  EXPECT_TRUE(net.take(r.id, b.id).empty());
  EXPECT_TRUE(r.delivered.empty());
  EXPECT_FALSE(marked(c.id));
}

TEST_F(Forwarding, SixtyFourMiBArriveCompletePacedAtTheBudget) {
  open_route(1);
  net.take(r.id, b.id);
  net.clock = wall_ms;
  // Each chunk costs 64 units, so 256 chunks make 64 MiB, well under the circuit's ceiling.
  const core::Bytes chunk(256 * 1024, 7);
  const auto start = std::chrono::steady_clock::now();
  std::size_t bytes = 0;
  for (int i = 0; i < 256; ++i) {
    ASSERT_TRUE(net.handle(r, a.id, Msg{Msg::RelayData{1, chunk}}));
    // Taking the messages after every chunk keeps B's queue from filling up during the run.
    for (auto& m : net.take(r.id, b.id)) bytes += m.get_if<Msg::RelayData>()->payload.size();
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(bytes, 64u << 20);
  // 60 MiB beyond the first full bucket take 15 s at the budget's rate.
  EXPECT_GT(secs, 13.0);
  EXPECT_TRUE(circuit_open(1));
  EXPECT_FALSE(marked(a.id));
}

TEST_F(Three, CloseFromAnEndClosesAndTellsTheOtherEnd) {
  open_route(5);
  net.take(r.id, b.id);
  ASSERT_TRUE(net.handle(r, a.id, Msg{Msg::RelayClose{5}}));
  EXPECT_EQ(r.with([](SupervisorShared& s) { return s.relay.circuits.size(); }), 0u);
  EXPECT_EQ(net.take(r.id, b.id), std::vector<Msg>{Msg{Msg::RelayClose{5}}});
}

TEST_F(Three, HolePunchInfoIsPassedOnUnchanged) {
  open_route(5);
  net.take(r.id, b.id);
  // The peer id in the message is neither A's nor B's, which shows that R goes by the circuit id
  // alone and does not rewrite the contents.
  Msg info{Msg::HolePunchInfo{5, make_id(77), {core::SocketAddr::v4({10, 0, 0, 1}, 9)}, 123}};
  ASSERT_TRUE(net.handle(r, a.id, info));
  EXPECT_EQ(net.take(r.id, b.id), std::vector<Msg>{info});
}

}  // namespace
}  // namespace vovere::relays::testing
