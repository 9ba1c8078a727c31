// The send step, the relay requests and the departure clean-up over plain state, a real
// Node and the links' bounded outbound queue type.
#include <asio.hpp>
#include <gtest/gtest.h>

#include "crypto/identity.hpp"
#include "net/relay/envelope.hpp"
#include "relays/requests.hpp"
#include "relays/send.hpp"
#include "supervisor/relay_tables.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vovere::relays {
namespace {

// Used by every test that doesn't name its own capacity. Tests about a full link pass 1, and the
// 512-entry test passes 1024, so an ordinary test doesn't reach the bound by accident.
constexpr std::size_t kLinkCapacity = 64;
// The fixed base time in milliseconds. The functions under test take the time as an argument, so
// tests cross a deadline by adding an offset to this value instead of waiting.
constexpr std::uint64_t kNow = 1'700'000'000'000;

// All bytes are equal, so two ids sort in the order of the byte given: id(0xA1) comes before
// id(0xA2). The tests on relay candidates rely on that order.
core::Id32 id(std::uint8_t byte) {
  core::Id32 out;
  out.fill(byte);
  return out;
}

// The seed fixes the result, so a test can derive a pair again from the same byte and get matching
// public and secret halves.
crypto::IdentityKeys keys_from(std::uint8_t byte) {
  core::ByteArray<32> seed;
  seed.fill(byte);
  return crypto::derive_identity_keys(seed);
}

// Holds both ends of one outbound queue. A copy of tx is registered in the shared state, so
// whatever the code under test posts to the peer comes out of rx. Tests use the tx kept here to
// fill a queue beforehand.
struct Link {
  ChannelSender<net::PeerMessage> tx;
  ChannelReceiver<net::PeerMessage> rx;
  // Takes what is waiting without blocking and leaves the queue empty, which also frees its
  // capacity. A second call therefore shows only what was posted since the first.
  std::vector<net::PeerMessage> drain() {
    std::vector<net::PeerMessage> out;
    while (auto m = rx.try_receive()) out.push_back(std::move(*m));
    return out;
  }
};

// The signature is 64 filler bytes, not a computed one. That is enough here because these tests
// look at routing and bookkeeping, not at what a receiver makes of the message.
net::PeerMessage::ChannelMessage channel_message(std::uint8_t n, const HubId& hub) {
  net::PeerMessage::ChannelMessage m;
  m.message_id = id(n);
  m.hub_id = hub;
  m.signature = core::Bytes(64, 1);
  return m;
}

struct Logs {
  testing::LogCapture capture{"vovere::supervisor"};
  std::size_t count(std::string_view text) const {
    std::size_t n = 0;
    // Adds one per line that contains the text, however often it occurs within that line.
    for (const auto& line : capture.lines()) n += line.find(text) != std::string::npos;
    return n;
  }
  std::vector<std::string> lines() const { return capture.lines(); }
};

// GoogleTest builds a new fixture for each test, so tables, links and counters start fresh. Apart
// from the settling test, nothing runs the io_context: the calls work directly on the shared state
// and their effects can be checked as soon as they return.
class RelaySend : public ::testing::Test {
 protected:
  Link link(const PeerId& peer, std::size_t capacity = kLinkCapacity) {
    auto [tx, rx] = make_channel<net::PeerMessage>(io.get_executor(), capacity);
    // The counter is raised before use, so the first link of a test has id 1. A test that
    // unregisters a connection must pass that same id.
    shared.with([&](SupervisorShared& s) { s.register_connection(peer, ++link_ids, tx); });
    return Link{tx, std::move(rx)};
  }
  // A relay-capable peer with a live link.
  Link relay(const PeerId& peer, std::size_t capacity = kLinkCapacity) {
    // Both steps matter: a peer that is marked capable but has no link is not a candidate, and a
    // plain link alone does not make the peer a relay.
    auto l = link(peer, capacity);
    shared.with([&](SupervisorShared& s) { s.relay.capable_peers.insert(peer); });
    return l;
  }
  // True means the message was accepted, either onto a link or into the queue behind a route
  // request. It does not promise delivery, since a queued message can still be evicted or expire.
  bool send(const PeerId& target, net::PeerMessage message, std::optional<HubId> hub = std::nullopt,
            std::uint64_t now = kNow) {
    return send_to_peer(*node, shared, target, std::move(message), hub, now);
  }
  std::size_t queued(const PeerId& target) {
    return shared.with([&](SupervisorShared& s) {
      // Looks the target up with find because operator[] would insert an empty queue, and later
      // checks that the target has no entry would then fail.
      auto it = s.relay.queued.find(target);
      return it == s.relay.queued.end() ? std::size_t{0} : it->second.size();
    });
  }
  // Opens a route to `target` through `relay_peer` as the connection handler would.
  void open_route(const PeerId& target, const PeerId& relay_peer, std::uint64_t circuit) {
    // The three maps describe one route and have to agree: target to circuit, circuit to relay,
    // and circuit back to target. With only some of them filled, later sends or clean-up would see
    // half a route.
    shared.with([&](SupervisorShared& s) {
      s.relay.routes[target] = circuit;
      s.relay.route_relays[circuit] = relay_peer;
      s.relay.route_targets[circuit] = target;
    });
  }

  asio::io_context io;
  testing::TempDir dir;
  crypto::IdentityKeys keys = keys_from(1);
  // Members are built in declaration order: the node needs the directory, and the shared state
  // below needs the node's identity, so these lines can't be reordered freely.
  std::shared_ptr<app::Node> node = std::make_shared<app::Node>(dir.path, keys_from(1), [] { return kNow; });
  Shared<SupervisorShared> shared{node->identity_id()};
  std::uint64_t link_ids = 0;
  // Has no link, key or open route until a test adds one, so by default a send to it has to look
  // for a relay.
  const PeerId target = id(0xC0);
  const HubId hub = id(0x55);
};

// The capacity of 1024 keeps the link from filling, so the sizes checked below come from the
// limits on the record and not from dropped messages.
TEST_F(RelaySend, RecentChannelSendsKeepSixtySecondsAndAtMost512) {
  auto l = link(target, 1024);
  ASSERT_TRUE(send(target, channel_message(1, hub), std::nullopt, kNow));
  // Exactly 60,000 ms old stays.
  ASSERT_TRUE(send(target, channel_message(2, hub), std::nullopt, kNow + 60'000));
  // The first entry is exactly 60,000 ms old at this send, and the limit is inclusive, so both
  // entries remain.
  EXPECT_EQ(shared.with([&](SupervisorShared& s) { return s.recent_sends.at(target).size(); }), 2u);
  // 60,001 ms old goes.
  ASSERT_TRUE(send(target, channel_message(3, hub), std::nullopt, kNow + 60'001));
  EXPECT_EQ(shared.with([&](SupervisorShared& s) { return s.recent_sends.at(target).front().second.message_id; }),
            id(2));
  l.drain();
  // The sends share one timestamp, so age removes nothing more. The two entries left plus 600 new
  // ones make 602, and the cap trims them to 512. Repeating the same message id also shows that
  // duplicates are recorded separately.
  for (int i = 0; i < 600; ++i) {
    ASSERT_TRUE(send(target, channel_message(4, hub), std::nullopt, kNow + 60'001));
    l.drain();
  }
  EXPECT_EQ(shared.with([&](SupervisorShared& s) { return s.recent_sends.at(target).size(); }), 512u);
  // Recorded even when the message is dropped.
  const PeerId other = id(0xC1);
  // This peer has neither a link nor a relay to go through, so the send fails, yet the entry is
  // written.
  EXPECT_FALSE(send(other, channel_message(5, hub)));
  EXPECT_EQ(shared.with([&](SupervisorShared& s) { return s.recent_sends.at(other).size(); }), 1u);
}

TEST_F(RelaySend, AFullDirectLinkDropsWithoutFallingBackToARelay) {
  // One slot: the first notice fills it and the second finds it full. A relay stands ready, so the
  // empty relay queue below shows that a registered direct link rules out the relay path even when
  // it can't take the message.
  auto direct = link(target, 1);
  auto r = relay(id(0xA0));
  ASSERT_TRUE(send(target, net::PeerMessage::EventNotice{}));
  EXPECT_FALSE(send(target, net::PeerMessage::EventNotice{}));
  EXPECT_TRUE(r.drain().empty());
  EXPECT_EQ(queued(target), 0u);
}

TEST_F(RelaySend, KindsThatNeverTravelThroughARelayAndDirectMessagesGiveFalse) {
  auto r = relay(id(0xA0));
  // A usable relay is present, so each false comes from the kind of message and not from a lack of
  // candidates. The checks after the loop show that a refused kind doesn't even start a route
  // request.
  const std::vector<net::PeerMessage> refused = {
      net::PeerMessage::Ping{}, net::PeerMessage::Pong{}, net::PeerMessage::RelayClose{7},
      net::PeerMessage::RelayRouteRequest{}, net::PeerMessage::DirectMessage{}};
  for (const auto& message : refused) {
    EXPECT_FALSE(send(target, message)) << message.name();
  }
  EXPECT_TRUE(r.drain().empty());
  EXPECT_EQ(queued(target), 0u);
  EXPECT_TRUE(shared.with([](SupervisorShared& s) { return s.relay.pending_routes.empty(); }));
}

TEST_F(RelaySend, PayloadsWaitBehindOneRouteRequestAndTheSeventeenthEvictsTheOldest) {
  Logs logs;
  auto r = relay(id(0xA0));
  // The payloads carry ids 0 to 16. The first send posts the route request, and the other sixteen
  // find it pending and only join the queue.
  for (std::uint8_t i = 0; i < 17; ++i) {
    net::PeerMessage::EventRequest request;
    request.event_ids.push_back(events::EventId{id(i)});
    EXPECT_TRUE(send(target, request));
  }
  auto sent = r.drain();
  // A relay that got one request per payload would be asked to open several circuits for the same
  // target.
  ASSERT_EQ(sent.size(), 1u);
  const auto* request = sent[0].get_if<net::PeerMessage::RelayRouteRequest>();
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->target, target);
  EXPECT_EQ(request->requester, node->identity_id());
  EXPECT_EQ(logs.count("auto-opening relay route for queued payload"), 1u);
  // The queue holds 16, so the seventeenth payload pushes out id 0 and leaves id 1 at the front.
  // Each send still returned true, including the one whose payload was evicted.
  EXPECT_EQ(queued(target), 16u);
  const auto first = shared.with([&](SupervisorShared& s) {
    return s.relay.queued.at(target).front().message.get_if<net::PeerMessage::EventRequest>()->event_ids[0];
  });
  EXPECT_EQ(first, events::EventId{id(1)});
  const auto pending = shared.with([&](SupervisorShared& s) { return s.relay.pending_routes; });
  ASSERT_EQ(pending.size(), 1u);
  // The pending entry is keyed by the circuit id that went out in the request, and it names the
  // relay that was asked. Both are needed to match an answer or to clean up when that relay
  // leaves.
  EXPECT_EQ(pending.begin()->first, request->circuit_id);
  EXPECT_EQ(pending.begin()->second.relay, id(0xA0));
}

// The local node is listed among its own hubs' peers; what the send step is handed for it goes
// nowhere: no route request to a relay, no queue.
TEST_F(RelaySend, AMessageForTheLocalNodeGivesFalseAndAsksNoRelay) {
  // With a willing relay at hand, an ordinary target would get a route request here, so the
  // silence below is due to the target being this node's own identity.
  auto r = relay(id(0xA0));
  const PeerId self = node->identity_id();
  const std::vector<net::PeerMessage> kinds = {net::PeerMessage(channel_message(1, hub)),
                                               net::PeerMessage::EventNotice{},
                                               net::PeerMessage::PresenceUpdate{}};
  for (const auto& message : kinds) {
    EXPECT_FALSE(send(self, message, hub)) << message.name();
  }
  EXPECT_TRUE(r.drain().empty());
  EXPECT_EQ(queued(self), 0u);
  EXPECT_TRUE(shared.with([](SupervisorShared& s) { return s.relay.pending_routes.empty(); }));
}

TEST_F(RelaySend, NoCandidateGivesFalseAndLeavesNothing) {
  Logs logs;
  EXPECT_FALSE(send(target, net::PeerMessage::EventNotice{}));
  EXPECT_EQ(queued(target), 0u);
  // Having no relay is an ordinary outcome and logs nothing, unlike a relay that was chosen but
  // could not take the request.
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(RelaySend, AFullRelayLinkDropsTheRequestAndTheQueue) {
  Logs logs;
  auto r = relay(id(0xA0), 1);
  // Fills the only slot, so the relay still counts as a candidate but the route request can't be
  // posted.
  ASSERT_EQ(r.tx.try_send(net::PeerMessage::Ping{}), PostResult::Posted);
  EXPECT_FALSE(send(target, net::PeerMessage::EventNotice{}));
  EXPECT_EQ(logs.count("failed to queue auto-open relay route"), 1u);
  // The queued payload and the pending entry are both undone. If either stayed, later sends would
  // wait behind a request that never went out.
  EXPECT_EQ(queued(target), 0u);
  EXPECT_TRUE(shared.with([](SupervisorShared& s) { return s.relay.pending_routes.empty(); }));
}

TEST_F(RelaySend, OnAnOpenRouteEnvelopesAreChosenByHubKeyAndBootstrap) {
  Logs logs;
  auto r = relay(id(0xA0));
  // With the route already open, each send below is enveloped at once, and no route request
  // appears among the relay's messages.
  open_route(target, id(0xA0), 9);
  // Events with no hub, no key and no bootstrap record travel unsealed.
  net::PeerMessage::EventRequest request;
  request.event_ids = {events::EventId{id(1)}, events::EventId{id(2)}};
  ASSERT_TRUE(send(target, request));
  // A direct message with no link is never relayed.
  EXPECT_FALSE(send(target, net::PeerMessage::DirectMessage{}));
  // A presence needs the target's key.
  EXPECT_FALSE(send(target, net::PeerMessage::PresenceUpdate{}));
  EXPECT_EQ(logs.count("missing identity key for non-hub relay payload"), 1u);
  // A channel message whose hub has no secret here is refused.
  EXPECT_FALSE(send(target, channel_message(1, hub)));
  // The send names no hub, so the hub whose secret is looked up comes from the channel message
  // itself.
  EXPECT_EQ(logs.count("missing hub secret for sealed relay payload"), 1u);
  auto sent = r.drain();
  // Only the first send reached the relay. The refused ones left neither a plain envelope nor
  // anything else on the link.
  ASSERT_EQ(sent.size(), 1u);
  const auto* data = sent[0].get_if<net::PeerMessage::RelayData>();
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->circuit_id, 9u);
  auto envelope = net::decode_relay_envelope(data->payload);
  ASSERT_TRUE(envelope);
  const auto* unsealed = std::get_if<net::RelayEnvelope::Unsealed>(&envelope->value);
  ASSERT_NE(unsealed, nullptr);
  EXPECT_EQ(unsealed->message, net::PeerMessage(request));
}

TEST_F(RelaySend, ABootstrapRecordSealsEventsToTheInviterUntilItExpires) {
  auto r = relay(id(0xA0));
  open_route(target, id(0xA0), 9);
  // The inviter's invite X25519 pair.
  const auto invite = keys_from(9);
  shared.with([&](SupervisorShared& s) {
    // The expiry is exclusive: with kNow + 1 stored, the record counts at kNow and no longer at
    // kNow + 1. The two sends below sit on either side of that edge.
    s.relay.bootstraps[target] = RelayBootstrap{hub, id(0x11), invite.encryption_public, kNow + 1};
  });
  ASSERT_TRUE(send(target, net::PeerMessage::EventNotice{}));
  // Expiring now: ignored.
  ASSERT_TRUE(send(target, net::PeerMessage::EventNotice{}, std::nullopt, kNow + 1));
  auto sent = r.drain();
  ASSERT_EQ(sent.size(), 2u);
  auto first = net::decode_relay_envelope(sent[0].get_if<net::PeerMessage::RelayData>()->payload);
  auto second = net::decode_relay_envelope(sent[1].get_if<net::PeerMessage::RelayData>()->payload);
  ASSERT_TRUE(first && second);
  // The expired record makes the second notice fall back to an unsealed envelope instead of being
  // refused.
  EXPECT_TRUE(std::holds_alternative<net::RelayEnvelope::Unsealed>(second->value));
  ASSERT_TRUE(std::holds_alternative<net::RelayEnvelope::BootstrapSealed>(first->value));

  // The inviter opens it with the invite's secret.
  net::EnvelopeKeys opener;
  // Plays the receiving end. The hub secret and the shared peer secret are both withheld, so
  // opening can only succeed through the invite key, and only for invite id 0x11, the one in the
  // bootstrap record.
  opener.local_id = target;
  opener.hub_secret = [](const core::Id32&) -> std::expected<crypto::SecretKey, std::string> {
    return std::unexpected("none");
  };
  opener.invite_key = [&](const core::Id32& invite_id) -> std::optional<crypto::SecretKey> {
    if (invite_id != id(0x11)) return std::nullopt;
    return invite.encryption_secret;
  };
  opener.peer_shared_secret = [](const core::Id32&) -> std::optional<crypto::SecretKey> { return std::nullopt; };
  // The opener is given the circuit, the relay and the sender as they were for the send: circuit
  // 9, relay 0xA0 and this node's identity.
  auto opened = net::open_relay_payload(sent[0].get_if<net::PeerMessage::RelayData>()->payload, 9, id(0xA0),
                                        node->identity_id(), opener);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, net::PeerMessage(net::PeerMessage::EventNotice{}));
}

TEST_F(RelaySend, CandidatesHaveALinkNoMarkAtMostThreeRoutesAndComeFewestFirstThenById) {
  auto a = relay(id(0xA3));
  auto b = relay(id(0xA1));
  auto c = relay(id(0xA2));
  auto busy = relay(id(0xA0));
  auto abusive = relay(id(0x90));
  // The target itself is linked and relay-capable here, and still must not be picked as the relay
  // to itself.
  auto self = relay(target);
  shared.with([&](SupervisorShared& s) {
    s.relay.capable_peers.insert(id(0x80));  // no link
    s.admission.relay.mark_abusive(id(0x90), kNow);
    // Loads the peers unevenly: 0xA0 gets four routes, 0xA2 three, 0xA3 one and 0xA1 none. Three
    // is still accepted, and four puts a peer out.
    for (std::uint64_t c = 0; c < 4; ++c) s.relay.route_relays[100 + c] = id(0xA0);
    for (std::uint64_t c = 0; c < 3; ++c) s.relay.route_relays[200 + c] = id(0xA2);
    s.relay.route_relays[300] = id(0xA3);
  });
  auto candidates = shared.with([&](SupervisorShared& s) { return relay_candidates(s, target, kNow); });
  // Ordered by routes: 0xA1 with 0, 0xA3 with 1, 0xA2 with 3. Sorting by id alone would have put
  // 0xA2 before 0xA3.
  EXPECT_EQ(candidates, (std::vector<PeerId>{id(0xA1), id(0xA3), id(0xA2)}));
}

TEST_F(RelaySend, FlushSendsTheQueueOldestFirstOnceTheRouteIsOpen) {
  auto r = relay(id(0xA0));
  ASSERT_TRUE(send(target, net::PeerMessage::EventNotice{events::EventId{id(1)}}));
  ASSERT_TRUE(send(target, net::PeerMessage::EventNotice{events::EventId{id(2)}}));
  // The circuit id is copied within this statement because the drained vector is a temporary. A
  // pointer to the request kept beyond it would dangle.
  const auto circuit = r.drain().at(0).get_if<net::PeerMessage::RelayRouteRequest>()->circuit_id;
  // Stands in for the relay's acceptance: the pending entry goes and the route opens under the
  // same circuit id. The flush comes after that, since it needs the open route to send through.
  shared.with([&](SupervisorShared& s) { s.relay.pending_routes.erase(circuit); });
  open_route(target, id(0xA0), circuit);
  flush_queued_relay_payloads(*node, shared, target, kNow);
  auto sent = r.drain();
  ASSERT_EQ(sent.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    auto envelope = net::decode_relay_envelope(sent[i].get_if<net::PeerMessage::RelayData>()->payload);
    ASSERT_TRUE(envelope);
    // The target has no hub, key or bootstrap record, so the payloads travel unsealed and can be
    // compared directly. Ids 1 and 2 arrive in the order they were queued.
    EXPECT_EQ(std::get<net::RelayEnvelope::Unsealed>(envelope->value).message,
              net::PeerMessage(net::PeerMessage::EventNotice{events::EventId{id(static_cast<std::uint8_t>(i + 1))}}));
  }
  EXPECT_EQ(queued(target), 0u);
}

TEST_F(RelaySend, HolePunchOffersAtMostEightUsableCandidatesThroughTheRoute) {
  auto r = relay(id(0xA0));
  open_route(target, id(0xA0), 9);
  std::vector<net::AddressCandidate> own;
  for (std::uint16_t i = 0; i < 20; ++i) {
    own.push_back({*core::SocketAddr::parse("127.0.0." + std::to_string(i + 1) + ":4000"), i, false});
  }
  offer_hole_punch_via_relay(*node, shared, own, target, 9, kNow);
  auto sent = r.drain();
  ASSERT_EQ(sent.size(), 1u);
  auto envelope = net::decode_relay_envelope(sent[0].get_if<net::PeerMessage::RelayData>()->payload);
  ASSERT_TRUE(envelope);
  const auto& inner = std::get<net::RelayEnvelope::Unsealed>(envelope->value).message;
  const auto* info = inner.get_if<net::PeerMessage::HolePunchInfo>();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->addresses.size(), 8u);
  EXPECT_EQ(info->addresses.front().to_string(), "127.0.0.20:4000");
  EXPECT_EQ(info->circuit_id, 9u);
  // With a direct link nothing is offered.
  auto direct = link(target);
  offer_hole_punch_via_relay(*node, shared, own, target, 9, kNow);
  EXPECT_TRUE(direct.drain().empty());
  EXPECT_TRUE(r.drain().empty());
}

// ---- relay requests ----

TEST_F(RelaySend, RouteRequestWithAnOpenRouteSendsTheJoinAndUnparksItWhenTheSendFails) {
  auto r = relay(id(0xA0));
  open_route(target, id(0xA0), 9);
  // The join request is sealed under its hub: without the secret it cannot go, and the
  // parked join is removed again.
  const PendingJoin join{hub, core::Bytes(96, 3)};
  EXPECT_FALSE(request_relay_route(*node, shared, target, join, kNow));
  EXPECT_FALSE(shared.with([&](SupervisorShared& s) { return s.joins.pending_joins.contains(target); }));
  EXPECT_TRUE(r.drain().empty());
  // With the secret it goes at once, hub-sealed, and stays parked for the answer.
  ASSERT_TRUE(node->set_hub_secret(hub, id(0x77)));
  EXPECT_TRUE(request_relay_route(*node, shared, target, join, kNow));
  auto sent = r.drain();
  ASSERT_EQ(sent.size(), 1u);
  const auto* data = sent[0].get_if<net::PeerMessage::RelayData>();
  ASSERT_NE(data, nullptr);
  auto envelope = net::decode_relay_envelope(data->payload);
  ASSERT_TRUE(envelope);
  EXPECT_TRUE(std::holds_alternative<net::RelayEnvelope::HubSealed>(envelope->value));
  EXPECT_TRUE(shared.with([&](SupervisorShared& s) { return s.joins.pending_joins.contains(target); }));
  // Without a join: true, nothing sent.
  EXPECT_TRUE(request_relay_route(*node, shared, target, std::nullopt, kNow));
  EXPECT_TRUE(r.drain().empty());
}

TEST_F(RelaySend, RouteRequestWhileOneIsOutParksTheJoinAndSendsNothingNew) {
  auto r = relay(id(0xA0));
  // Sent without a join, so the pending request has none. The second call adds its join to the
  // parked table and relies on the request already out.
  EXPECT_TRUE(request_relay_route(*node, shared, target, std::nullopt, kNow));
  ASSERT_EQ(r.drain().size(), 1u);
  const PendingJoin join{hub, core::Bytes(96, 3)};
  EXPECT_TRUE(request_relay_route(*node, shared, target, join, kNow));
  EXPECT_TRUE(r.drain().empty());
  EXPECT_EQ(shared.with([&](SupervisorShared& s) { return s.joins.pending_joins.at(target); }), join);
}

TEST_F(RelaySend, RouteRequestOnAFullRelayLinkLeavesNothingBehind) {
  Logs logs;
  auto r = relay(id(0xA0), 1);
  // The full queue makes the request fail after a relay was chosen. Both the pending route and the
  // parked join must then be gone, so that a later attempt starts afresh.
  ASSERT_EQ(r.tx.try_send(net::PeerMessage::Ping{}), PostResult::Posted);
  EXPECT_FALSE(request_relay_route(*node, shared, target, PendingJoin{hub, {}}, kNow));
  EXPECT_EQ(logs.count("failed to queue relay payload route request"), 1u);
  shared.with([&](SupervisorShared& s) {
    EXPECT_TRUE(s.relay.pending_routes.empty());
    EXPECT_FALSE(s.joins.pending_joins.contains(target));
  });
}

TEST_F(RelaySend, AssistedConnectNeedsACandidateAndRecordsTheWholeList) {
  const auto addr = *core::SocketAddr::parse("127.0.0.1:5000");
  // Without a relay, the call fails before it records an attempt.
  EXPECT_FALSE(request_relay_assisted_connect(shared, target, std::nullopt, addr, kNow));
  EXPECT_TRUE(shared.with([](SupervisorShared& s) { return s.relay.connect_attempts.empty(); }));
  auto a = relay(id(0xA1));
  auto b = relay(id(0xA2));
  EXPECT_TRUE(request_relay_assisted_connect(shared, target, std::nullopt, addr, kNow));
  auto sent = a.drain();
  ASSERT_EQ(sent.size(), 1u);
  const auto* request = sent[0].get_if<net::PeerMessage::RelayConnectRequest>();
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->target, target);
  auto attempt = shared.with([&](SupervisorShared& s) { return s.relay.connect_attempts.at(request->request_id); });
  // Neither relay carries a route, so the tie is settled by id and 0xA1 is asked first. The full
  // list is kept with the attempt, while the count of 1 says that only one has been asked so far.
  EXPECT_EQ(attempt.candidates, (std::vector<PeerId>{id(0xA1), id(0xA2)}));
  EXPECT_EQ(attempt.attempts, 1u);
  // The request id saturates.
  shared.with([](SupervisorShared& s) { s.relay.next_relay_request_id = std::numeric_limits<std::uint64_t>::max(); });
  EXPECT_TRUE(request_relay_assisted_connect(shared, target, std::nullopt, addr, kNow));
  EXPECT_TRUE(request_relay_assisted_connect(shared, target, std::nullopt, addr, kNow));
  EXPECT_EQ(shared.with([](SupervisorShared& s) { return s.relay.next_relay_request_id; }),
            std::numeric_limits<std::uint64_t>::max());
}

TEST_F(RelaySend, UnansweredRequestsExpireAfterThirtySecondsAndReportTheirJoin) {
  auto r = relay(id(0xA0));
  const PendingJoin join{hub, core::Bytes(96, 3)};
  // Sets up three things that can expire: a route request with a parked join, a payload queued
  // behind that same request, and a connect attempt for another peer.
  ASSERT_TRUE(request_relay_route(*node, shared, target, join, kNow));
  ASSERT_TRUE(send(target, net::PeerMessage::EventNotice{}));
  ASSERT_TRUE(request_relay_assisted_connect(shared, id(0xC5), std::nullopt, {}, kNow));
  auto early = shared.with([&](SupervisorShared& s) { return expire_relay_requests(s, kNow + 29'999); });
  EXPECT_TRUE(early.empty());
  // The limit is inclusive: at 29,999 ms nothing expires, and at 30,000 ms everything does. Only
  // the parked join is returned, because the queue and the connect attempt have no join to report.
  auto rejected = shared.with([&](SupervisorShared& s) { return expire_relay_requests(s, kNow + 30'000); });
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].first, target);
  EXPECT_EQ(rejected[0].second, join);
  shared.with([&](SupervisorShared& s) {
    EXPECT_TRUE(s.relay.pending_routes.empty());
    EXPECT_TRUE(s.relay.connect_attempts.empty());
    EXPECT_FALSE(s.relay.queued.contains(target));
    EXPECT_FALSE(s.joins.pending_joins.contains(target));
  });
  // The next message asks again.
  r.drain();
  EXPECT_TRUE(send(target, net::PeerMessage::EventNotice{}, std::nullopt, kNow + 30'000));
  EXPECT_EQ(r.drain().size(), 1u);
}

TEST_F(RelaySend, RelayStatsCountRoutesCircuitsAndMarks) {
  auto zero = shared.with([](SupervisorShared& s) { return relay_stats(s, kNow); });
  // The counters are unsigned, so a sum of zero proves that each one is zero.
  EXPECT_EQ(zero.relay_routes + zero.relay_circuits + zero.relay_abusive + zero.dht_abusive, 0u);
  open_route(target, id(0xA0), 9);
  shared.with([&](SupervisorShared& s) {
    // A false result means the circuit opened. ASSERT macros return from the enclosing function
    // with no value, so they work in this lambda only because it returns void.
    ASSERT_FALSE(s.relay.circuits.open(id(1), id(2), 5, kNow));
    s.admission.relay.mark_abusive(id(3), kNow);
    s.admission.dht.mark_abusive(id(3), kNow);
    // Peer 3 is marked in both tables and peer 4 only in the dht one. The expected counts of 1 and
    // 2 show that the tables are kept apart.
    s.admission.dht.mark_abusive(id(4), kNow);
  });
  auto stats = shared.with([](SupervisorShared& s) { return relay_stats(s, kNow); });
  EXPECT_EQ(stats.relay_routes, 1u);
  EXPECT_EQ(stats.relay_circuits, 1u);
  EXPECT_EQ(stats.relay_abusive, 1u);
  EXPECT_EQ(stats.dht_abusive, 2u);
}

// ---- departure ----

TEST_F(RelaySend, ForgettingARelayDropsItsRoutesAndRefusesRequestsSentThroughIt) {
  const PeerId relay_peer = id(0xA0);
  auto r = relay(relay_peer);
  // One relay is given three roles: it carries an open route, it has been asked for a route to
  // another peer, and it has been asked to assist a connect. Its departure must clear all three.
  open_route(target, relay_peer, 9);
  const PeerId waiting = id(0xC7);
  const PendingJoin join{hub, core::Bytes(96, 3)};
  ASSERT_TRUE(request_relay_route(*node, shared, waiting, join, kNow));
  ASSERT_TRUE(send(waiting, net::PeerMessage::EventNotice{}));
  ASSERT_TRUE(request_relay_assisted_connect(shared, id(0xC8), std::nullopt, {}, kNow));
  auto departure = shared.with([&](SupervisorShared& s) {
    auto out = s.forget_peer(relay_peer, kNow);
    // The id 1 is the one the fixture gave to the first link of this test. Creating another link
    // before the relay's would change it.
    s.unregister_connection(relay_peer, 1);
    return out;
  });
  ASSERT_EQ(departure.rejected_joins.size(), 1u);
  EXPECT_EQ(departure.rejected_joins[0].first, waiting);
  shared.with([&](SupervisorShared& s) {
    EXPECT_FALSE(s.relay.routes.contains(target));
    EXPECT_TRUE(s.relay.route_relays.empty());
    EXPECT_TRUE(s.relay.pending_routes.empty());
    EXPECT_FALSE(s.relay.queued.contains(waiting));
    EXPECT_TRUE(s.relay.connect_attempts.empty());
    EXPECT_FALSE(s.relay.capable_peers.contains(relay_peer));
  });
}

TEST_F(RelaySend, ForgettingAnEndOfRelayedCircuitsTellsTheOtherEnd) {
  const PeerId p = id(0xB0);
  const PeerId q = id(0xB1);
  auto lq = link(q);
  shared.with([&](SupervisorShared& s) {
    // Circuits 1 and 2 join p and q in either direction, and circuit 3 doesn't involve p.
    // Forgetting p must therefore close the first two and leave the third.
    ASSERT_FALSE(s.relay.circuits.open(p, q, 1, kNow));
    ASSERT_FALSE(s.relay.circuits.open(q, p, 2, kNow));
    ASSERT_FALSE(s.relay.circuits.open(q, id(0xB2), 3, kNow));
  });
  auto departure = shared.with([&](SupervisorShared& s) { return s.forget_peer(p, kNow); });
  ASSERT_EQ(departure.relay_closes.size(), 2u);
  // The departure hands back the senders with their circuit ids, so the close messages are posted
  // after the call on the shared state has returned.
  for (auto& [sender, circuit] : departure.relay_closes) {
    EXPECT_EQ(sender.try_send(net::PeerMessage::RelayClose{circuit}), PostResult::Posted);
  }
  EXPECT_EQ(lq.drain().size(), 2u);
  shared.with([&](SupervisorShared& s) {
    EXPECT_EQ(s.relay.circuits.size(), 1u);
    EXPECT_EQ(s.relay.circuits.circuits_of(q), std::vector<std::uint64_t>{3});
  });
}

TEST_F(RelaySend, SettlingADepartureClosesCircuitsAndReportsTheRejectedJoin) {
  const PeerId relay_peer = id(0xA0);
  auto r = relay(relay_peer);
  const PeerId q = id(0xB1);
  auto lq = link(q);
  // The departing peer is both an end of circuit 1 and the relay asked for the join below, so a
  // single departure carries a close and a rejected join.
  shared.with([&](SupervisorShared& s) { ASSERT_FALSE(s.relay.circuits.open(relay_peer, q, 1, kNow)); });
  ASSERT_TRUE(request_relay_route(*node, shared, target, PendingJoin{hub, core::Bytes(96, 3)}, kNow));
  auto departure = shared.with([&](SupervisorShared& s) { return s.forget_peer(relay_peer, kNow); });
  auto [events_tx, events_rx] = make_channel<NodeEvent>(io.get_executor(), 8);
  asio::co_spawn(io, settle_departure(std::move(departure), events_tx), asio::detached);
  // Returns once the spawned coroutine has finished and no work is left, so both queues can then
  // be read without waiting.
  io.run();
  auto close = lq.drain();
  ASSERT_EQ(close.size(), 1u);
  EXPECT_EQ(close[0], net::PeerMessage(net::PeerMessage::RelayClose{1}));
  auto event = events_rx.try_receive();
  ASSERT_TRUE(event.has_value());
  const auto* rejected = std::get_if<NodeEvent::HubJoinRejected>(&event->value);
  ASSERT_NE(rejected, nullptr);
  EXPECT_EQ(rejected->reason, "relay route rejected");
}

TEST_F(RelaySend, ForgettingATargetDropsItsPendingRequestQueueAndJoin) {
  auto r = relay(id(0xA0));
  ASSERT_TRUE(send(target, net::PeerMessage::EventNotice{}));
  // Parks a join directly beside the request that the send opened. Here the target itself leaves,
  // so the join is dropped without being reported as rejected, unlike when the relay in between
  // leaves.
  shared.with([&](SupervisorShared& s) { s.joins.pending_joins[target] = PendingJoin{hub, {}}; });
  auto departure = shared.with([&](SupervisorShared& s) { return s.forget_peer(target, kNow); });
  EXPECT_TRUE(departure.rejected_joins.empty());
  shared.with([&](SupervisorShared& s) {
    EXPECT_TRUE(s.relay.pending_routes.empty());
    EXPECT_FALSE(s.relay.queued.contains(target));
    EXPECT_FALSE(s.joins.pending_joins.contains(target));
  });
  // A peer no table names changes nothing.
  auto nothing = shared.with([&](SupervisorShared& s) { return s.forget_peer(id(0xEE), kNow); });
  EXPECT_TRUE(nothing.relay_closes.empty() && nothing.rejected_joins.empty() && nothing.lost_routes.empty());
}

TEST_F(RelaySend, ForgettingAPeerRemovesTheHolePunchesThatNameIt) {
  const PeerId p = id(0xB0);
  const PeerId local = node->identity_id();
  shared.with([&](SupervisorShared& s) {
    auto& punches = s.relay.forwarding.hole_punch;
    // Entries are looked up by a pair of peers. The departing peer is second in one and first in
    // another, so clean-up has to check both positions.
    punches.entry(local, p, 1, kNow);
    punches.entry(p, id(0xB1), 2, kNow);
    punches.entry(local, id(0xB1), 3, kNow);
    static_cast<void>(s.forget_peer(p, kNow));
    EXPECT_EQ(punches.get(local, p), nullptr);
    EXPECT_EQ(punches.get(p, id(0xB1)), nullptr);
    EXPECT_NE(punches.get(local, id(0xB1)), nullptr) << "another peer's entry stays";
    EXPECT_EQ(punches.size(), 1u);
  });
}

TEST_F(RelaySend, AnAbusiveMarkSurvivesDepartureAndExpiresAfterTenMinutes) {
  const PeerId p = id(0xB0);
  shared.with([&](SupervisorShared& s) {
    s.admission.relay.mark_abusive(p, kNow);
    s.admission.dht.mark_abusive(p, kNow);
    static_cast<void>(s.forget_peer(p, kNow));
    // The mark lasts 600,000 ms and the end is exclusive: it holds at 599,999 and is gone at
    // 600,000. Because forgetting the peer leaves it in place, reconnecting doesn't clear it
    // early.
    EXPECT_TRUE(s.admission.relay.is_abusive(p, kNow + 599'999));
    EXPECT_TRUE(s.admission.dht.is_abusive(p, kNow + 599'999));
    EXPECT_FALSE(s.admission.relay.is_abusive(p, kNow + 600'000));
  });
}

}  // namespace
}  // namespace vovere::relays
