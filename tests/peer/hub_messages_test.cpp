// Hub replication and joins on a real link: a scripted peer against the handler of a real
// supervisor, with the node's hubs in real journals.
#include "peer/hub_messages.hpp"

#include <gtest/gtest.h>

#include "peer/hub_steps.hpp"
#include "supervisor/fixture.hpp"
#include "support/channel_message.hpp"
#include "support/scripted_peer.hpp"

namespace vovere::peer {
namespace {

using namespace std::chrono_literals;
using supervisor::NodeEvent;
using supervisor::SupervisorShared;
using supervisor::test::LogCapture;
using supervisor::test::NodeUnderTest;
using supervisor::test::run_task;
using supervisor::test::run_until;
using vovere::testing::TempDir;
using Msg = net::PeerMessage;
using supervisor::HubId;
using events::EventId;

// One repeated byte serves both as an id and as a token: filled(0x11) has the same bytes as
// core::Bytes(32, 0x11), which is how the join request below matches its invite.
core::Id32 filled(std::uint8_t byte) {
  core::Id32 out;
  out.fill(byte);
  return out;
}

// Topological order puts parents before children, so the first event is the hub's genesis. Tests
// rely on this when they take front() or history[1].
std::vector<events::EventEnvelope> all_events(app::Node& node, const HubId& hub) {
  return node
      .with_hub_ledger(hub,
                       [](sync::HubLedger& ledger) {
                         std::vector<events::EventEnvelope> out;
                         for (const auto& e : ledger.dag.topological_order()) out.push_back(e);
                         return out;
                       })
      .value();
}

// Returns copies in order of arrival, taken from everything the peer has received since it was
// created, so counts are totals and not news since the last call.
template <typename T>
std::vector<T> received_of(const ScriptedPeer& peer) {
  std::vector<T> out;
  for (const auto& m : peer.received)
    if (const auto* hit = m.get_if<T>()) out.push_back(*hit);
  return out;
}

// A link whose scripted peer is identified.
struct Linked {
  HandlerNode node;
  ScriptedPeer peer;
  std::shared_ptr<app::Node> local = node.node.supervisor->node();

  // A seed gives the peer the same identity as an app::Node built from that seed, so a test can
  // prepare real hub events there and send them over the link. The keys have to be set before
  // connect(), which builds the Hello.
  explicit Linked(std::optional<std::array<std::uint8_t, 32>> seed = std::nullopt) {
    if (seed) peer.keys = crypto::derive_identity_keys(*seed);
  }
  // With an advertised address the node enters the peer in its DHT routing table.
  void connect(std::optional<core::SocketAddr> advertised = std::nullopt) {
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(peer.dial(node.node));
    auto hello = peer.hello();
    if (advertised) hello.advertised_addr = *advertised;
    ASSERT_TRUE(peer.send(node.node, Msg::Hello{std::move(hello)}));
    ASSERT_TRUE(node.wait_event<NodeEvent::PeerConnected>());
  }
  template <typename T>
  std::vector<T> read_until_count(std::size_t n) {
    peer.read_until(node.node, [&] { return received_of<T>(peer).size() >= n; });
    return received_of<T>(peer);
  }
};

TEST(HubLinkState, HoldsChannelMessagesOnlyWhileTheirHubsSyncIsPendingAndWithinItsBounds) {
  // The state is told the time by its caller, so the test moves the clock through arguments and
  // never sleeps.
  constexpr std::uint64_t kT0 = 1'700'000'000'000;
  const auto hub = [](std::uint8_t b) {
    HubId h;
    h.fill(b);
    return h;
  };
  // The counter identifies a message in the later checks, and size sets the length of its
  // ciphertext.
  const auto message = [](const HubId& h, std::uint32_t n, std::size_t size) {
    Msg::ChannelMessage m;
    m.hub_id = h;
    m.counter = n;
    m.ciphertext.assign(size, 1);
    m.signature.assign(64, 2);
    return m;
  };
  HubLinkState state;
  EXPECT_FALSE(state.hold(message(hub(1), 0, 10))) << "no sync pending";

  // From here on the hub has a pending sync, which is what allows hold() to take its messages.
  state.sync_requested(hub(1), kT0);
  // At 10 bytes each the messages stay far below the byte limit, so it is the count that stops the
  // next one.
  for (std::uint32_t n = 0; n < HubLinkState::kHeldPerHub; ++n)
    ASSERT_TRUE(state.hold(message(hub(1), n, 10)));
  EXPECT_FALSE(state.hold(message(hub(1), 999, 10))) << "the count is bounded";
  EXPECT_FALSE(state.hold(message(hub(2), 0, 10))) << "another hub has no pending sync";

  // Three messages of 1 MiB fit the 4 MiB of a hub, a fourth does not.
  state.sync_pending(hub(2), kT0 + 5'000);
  // Four such ciphertexts alone come to exactly 4 MiB, so the fourth is refused already at that
  // size.
  for (std::uint32_t n = 0; n < 3; ++n)
    ASSERT_TRUE(state.hold(message(hub(2), n, std::size_t{1} << 20)));
  EXPECT_FALSE(state.hold(message(hub(2), 3, std::size_t{1} << 20))) << "the bytes are bounded";
  // A refusal does not end the hold: a smaller message that still fits is taken afterwards.
  EXPECT_TRUE(state.hold(message(hub(2), 4, 100)));

  // A later ask keeps the first time; the hold ends 30 s after it.
  state.sync_pending(hub(1), kT0 + 20'000);
  // The hold of hub 1 counts from kT0, not from the second ask at 20 s, so it is still open after
  // 29,999 ms and ends at 30,000. Hub 2 began at 5 s and would run until 35 s, which is why it is
  // still pending below.
  EXPECT_TRUE(state.expired(kT0 + 29'999).empty());
  const auto late = state.expired(kT0 + 30'000);
  // Only the messages that were taken come back; the refused one with counter 999 is not among
  // them.
  ASSERT_EQ(late.size(), HubLinkState::kHeldPerHub);
  for (std::uint32_t n = 0; n < late.size(); ++n)
    EXPECT_EQ(late[n].counter, n) << "in arrival order";
  EXPECT_FALSE(state.is_sync_pending(hub(1)));
  EXPECT_TRUE(state.is_sync_pending(hub(2)));

  const auto answered = state.sync_answered(hub(2));
  // Three large messages and the small one. The refused counter 3 is missing, so the last counter
  // is 4.
  ASSERT_EQ(answered.size(), 4u);
  EXPECT_EQ(answered.back().counter, 4u);
  EXPECT_FALSE(state.is_sync_pending(hub(2)));
  EXPECT_FALSE(state.hold(message(hub(2), 5, 10))) << "nothing is held once the sync is answered";
  // The first answer handed the messages over and cleared them, so a repeated answer yields
  // nothing twice.
  EXPECT_TRUE(state.sync_answered(hub(2)).empty());

  // A clock that went back does not end a pending sync.
  state.sync_pending(hub(3), kT0 + 100);
  // The clock reads 100 ms before the start of the sync. These times are unsigned, so a plain
  // subtraction would wrap around to a huge age and end the hold.
  EXPECT_TRUE(state.expired(kT0).empty());
  EXPECT_TRUE(state.is_sync_pending(hub(3)));
}

TEST(HubSync, OnlyRequestedSyncDataIsAppliedToAJoinedPlaceholder) {
  LogCapture::get().clear();
  // The link's peer and the owner below share this seed, so events signed by the owner come from
  // the same identity as the link.
  const auto seed = crypto::random_array<32>();
  Linked link(seed);
  // The peer owns a hub that the node joined and holds only as an empty placeholder.
  TempDir owner_dir;
  app::Node owner(owner_dir.path, crypto::derive_identity_keys(seed));
  const HubId hub = owner.create_hub("Far").value();
  ASSERT_TRUE(owner.create_invite(hub, filled(0x21), std::nullopt, std::nullopt));
  // The node's membership exists only in the owner's history; the node's own copy of the hub has
  // no events yet.
  ASSERT_TRUE(owner.accept_invite(hub, filled(0x21), link.local->identity_id()));
  link.local->ensure_placeholder_hub(hub, PeerId{});
  link.connect();
  // Taken after the invite was accepted, so it holds the node's membership as well as the genesis.
  const auto history = all_events(owner, hub);
  const auto owner_tips = peer::hub_tips(owner, hub).value();

  // Neither a batch nor a sync response that nobody asked for is applied.
  ASSERT_TRUE(link.peer.send(link.node.node, Msg::EventBatch{history}));
  ASSERT_TRUE(link.peer.send(link.node.node, Msg::SyncResponse{hub, history, false, {}, {}}));
  // One log line for each of the two messages. Waiting for both ensures that they have been
  // handled before the tips are checked.
  ASSERT_TRUE(run_until(link.node.node.io, [] { return LogCapture::get().count("dropping unrequested events") == 2; }));
  EXPECT_TRUE(peer::hub_tips(*link.local, hub)->empty());

  // A noticed event is asked for and then taken from a non-member.
  const auto genesis = history.front();
  // A notice carries only the id. The node has to ask for the event, and that request is what
  // makes the next batch acceptable.
  ASSERT_TRUE(link.peer.send(link.node.node, Msg::EventNotice{genesis.id()}));
  auto requests = link.read_until_count<Msg::EventRequest>(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].event_ids, std::vector<EventId>{genesis.id()});
  ASSERT_TRUE(link.peer.send(link.node.node, Msg::EventBatch{{genesis}}));
  ASSERT_TRUE(link.node.wait_event<NodeEvent::HubsChanged>());
  // With one event applied, the genesis is the node's only tip.
  EXPECT_EQ(peer::hub_tips(*link.local, hub), std::vector<EventId>{genesis.id()});

  // The owner's frontier makes the node ask for the rest, which it then applies.
  ASSERT_TRUE(link.peer.send(link.node.node, Msg::FrontierExchange{hub, owner_tips}));
  auto syncs = link.read_until_count<Msg::SyncRequest>(1);
  ASSERT_EQ(syncs.size(), 1u);
  // The request tells the owner what the node has, and extra_ids names the tips it saw in the
  // frontier and lacks.
  EXPECT_EQ(syncs[0].known_tips, std::vector<EventId>{genesis.id()});
  EXPECT_EQ(syncs[0].extra_ids, owner_tips);
  // Built from the tips the node reported, so it starts after the genesis. The remaining history
  // fits in a single response.
  auto rest = peer::sync_responses_for(owner, hub, syncs[0].known_tips).value();
  ASSERT_EQ(rest.size(), 1u);
  ASSERT_TRUE(link.peer.send(link.node.node, rest[0]));
  ASSERT_TRUE(link.node.wait_event<NodeEvent::HubsChanged>());
  EXPECT_EQ(peer::hub_tips(*link.local, hub), owner_tips);
  // Only the sync response counts here; the batch with the genesis did not log this line.
  EXPECT_EQ(LogCapture::get().count("sync applied"), 1u);
}

TEST(HubJoin, ARequestIsCheckedAndAnAcceptedJoinerGetsTheAnswerThenTheFrontier) {
  LogCapture::get().clear();
  Linked link;
  const HubId hub = link.local->create_hub("Garden").value();
  ASSERT_TRUE(link.local->create_invite(hub, filled(0x11), std::nullopt, std::nullopt));
  link.connect();
  // One byte short of an invite id, so it has to be refused even though its bytes match the start
  // of a valid invite.
  ASSERT_TRUE(link.peer.send(link.node.node, Msg::HubJoinRequest{hub, core::Bytes(31, 0x11)}));
  // The full 32 bytes equal the invite created above.
  ASSERT_TRUE(link.peer.send(link.node.node, Msg::HubJoinRequest{hub, core::Bytes(32, 0x11)}));
  // The frontier of the hub follows the accepting answer.
  auto frontier_after_accept = [&] {
    auto& got = link.peer.received;
    auto accepted = std::find_if(got.begin(), got.end(), [](const Msg& m) {
      const auto* a = m.get_if<Msg::HubJoinAnswer>();
      return a && a->accepted;
    });
    if (accepted == got.end()) return got.end();
    return std::find_if(accepted + 1, got.end(), [&](const Msg& m) {
      const auto* f = m.get_if<Msg::FrontierExchange>();
      return f && f->hub_id == hub;
    });
  };
  link.peer.read_until(link.node.node, [&] { return frontier_after_accept() != link.peer.received.end(); });
  const auto answers = received_of<Msg::HubJoinAnswer>(link.peer);
  // The answers arrive in the order of the requests: the short token is refused, the full one
  // accepted.
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], (Msg::HubJoinAnswer{false, std::string(peer::kJoinInvalidInvite)}));
  EXPECT_EQ(answers[1], (Msg::HubJoinAnswer{true, std::nullopt}));
  auto next = frontier_after_accept();
  ASSERT_NE(next, link.peer.received.end());
  const auto* frontier = next->get_if<Msg::FrontierExchange>();
  // The tips are those after the join was recorded, so the joiner learns of its own membership
  // from them.
  EXPECT_EQ(frontier->tips, peer::hub_tips(*link.local, hub).value());
  EXPECT_TRUE(link.local->is_active_member(hub, link.peer.id()));
  // The link is also entered among the hub's peers, not only in the member list.
  link.node.shared([&](SupervisorShared& s) {
    EXPECT_TRUE(s.hub_peers.peers(events::PeerScope::hub(hub)).contains(link.peer.id()));
  });
  // Only the short token leaves this line, not the accepted one.
  EXPECT_EQ(LogCapture::get().count("no invite token provided or too short"), 1u);
}

TEST(HubJoin, AnAnswerNobodyAskedForShowsNothing) {
  LogCapture::get().clear();
  Linked link;
  link.connect();
  (void)link.node.drain_events();
  // Both kinds of answer are tried, since a refusal and an acceptance would each raise an event of
  // their own.
  ASSERT_TRUE(link.peer.send(link.node.node, Msg::HubJoinAnswer{false, std::string("you are banned from this hub")}));
  ASSERT_TRUE(link.peer.send(link.node.node, Msg::HubJoinAnswer{true, std::nullopt}));
  ASSERT_TRUE(run_until(link.node.node.io, [] {
    return LogCapture::get().count("ignoring unrequested hub join answer") == 2;
  }));
  // Drained only after both answers were logged as ignored, so an event they caused would be in
  // this list.
  for (const auto& e : link.node.drain_events()) {
    EXPECT_EQ(e.get_if<NodeEvent::HubJoinRejected>(), nullptr);
    EXPECT_EQ(e.get_if<NodeEvent::HubJoined>(), nullptr);
  }
  EXPECT_EQ(LogCapture::get().count("hub join rejected"), 0u);
}

TEST(HubEvents, AHugeRequestIsLookedAtUpToItsFirstIdsAndTheLinkStaysUp) {
  Linked link;
  const HubId hub = link.local->create_hub("Garden").value();
  ASSERT_TRUE(link.local->create_invite(hub, filled(0x11), std::nullopt, std::nullopt));
  ASSERT_TRUE(link.local->accept_invite(hub, filled(0x11), link.peer.id()));
  link.connect();
  const auto history = all_events(*link.local, hub);
  // Half a million ids that the node does not know. Only two places hold real ones: the first, and
  // the one at index kMaxRequestedEventIds, which is the first beyond the limit.
  std::vector<EventId> ids(500'000, EventId{filled(0xee)});
  ids[0] = history[1].id();
  ids[peer::kMaxRequestedEventIds] = history[0].id();
  ASSERT_TRUE(link.peer.send(link.node.node, Msg::EventRequest{std::move(ids)}));
  // The Pong shows that the link still answers after the huge request.
  ASSERT_TRUE(link.peer.send(link.node.node, Msg::Ping{7}));
  link.peer.read_until(link.node.node, [&] { return !received_of<Msg::Pong>(link.peer).empty(); }, 30s);
  const auto batches = received_of<Msg::EventBatch>(link.peer);
  // The greeting's identity batch, if any, comes first: the last one is the answer.
  ASSERT_GE(batches.size(), 1u);
  // Only history[1] comes back. The genesis exists on the node as well, so its absence shows that
  // the id beyond the limit was not looked at.
  ASSERT_EQ(batches.back().events.size(), 1u);
  EXPECT_EQ(batches.back().events[0].id(), history[1].id());
  EXPECT_FALSE(link.peer.closed);
}

TEST(HubDht, AStoreForAnotherPublisherIsRefusedOnTheLink) {
  Linked link;
  link.connect(core::SocketAddr::v4({127, 0, 0, 1}, 45001));
  const core::Id32 key = filled(0x31);
  // First a publisher other than the peer, then the peer itself, with the same key, so that only
  // the publisher decides the outcome.
  for (const PeerId& publisher : {filled(0x32), link.peer.id()}) {
    const auto now_secs = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    net::DhtRecord record{key, core::Bytes{1}, publisher, now_secs, 300};
    ASSERT_TRUE(link.peer.send(link.node.node, Msg::Dht{net::DhtMessage::Store{record}}));
  }
  link.peer.read_until(link.node.node, [&] { return received_of<Msg::Dht>(link.peer).size() >= 2; });
  const auto answers = received_of<Msg::Dht>(link.peer);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].message, net::DhtMessage(net::DhtMessage::StoreAck{false}));
  EXPECT_EQ(answers[1].message, net::DhtMessage(net::DhtMessage::StoreAck{true}));
  link.node.shared([&](SupervisorShared& s) {
    // One record under the key: the refused one left nothing behind.
    ASSERT_EQ(s.discovery.records.get(key).size(), 1u);
    EXPECT_EQ(s.discovery.records.get(key)[0].publisher, link.peer.id());
    // The refusal does not cost the peer its routing entry, which it got from the advertised
    // address in connect().
    EXPECT_NE(s.discovery.routing.find(link.peer.id()), nullptr);
  });
}


TEST(HubTeardown, APeersThrottleEntriesAndRoutingEntryGoWithItsLink) {
  Linked link;
  const HubId hub = link.local->create_hub("Garden").value();
  ASSERT_TRUE(link.local->create_invite(hub, filled(0x11), std::nullopt, std::nullopt));
  ASSERT_TRUE(link.local->accept_invite(hub, filled(0x11), link.peer.id()));
  // The advertised address is needed here: without it there would be no routing entry whose
  // removal could be checked.
  link.connect(core::SocketAddr::v4({127, 0, 0, 1}, 45001));
  const auto history = all_events(*link.local, hub);
  // The peer is behind: the node replies with its frontier and keeps a throttle entry.
  ASSERT_TRUE(link.peer.send(link.node.node, Msg::FrontierExchange{hub, {history.front().id()}}));
  ASSERT_TRUE(run_until(link.node.node.io, [&] {
    return link.node.shared([](SupervisorShared& s) { return s.frontier_replies.peer_count() == 1; });
  }));
  // Checked while the link is up, so that the missing entry at the end means it was removed and
  // not that it was never made.
  link.node.shared([&](SupervisorShared& s) { EXPECT_NE(s.discovery.routing.find(link.peer.id()), nullptr); });
  link.peer.write->close();
  // The node clears its state when it notices the closed link, so the checks wait for this event.
  ASSERT_TRUE(link.node.wait_event<NodeEvent::PeerDisconnected>());
  link.node.shared([&](SupervisorShared& s) {
    EXPECT_EQ(s.frontier_replies.peer_count(), 0u);
    EXPECT_EQ(s.discovery.routing.find(link.peer.id()), nullptr);
  });
}

// The inviter may reach the joiner on two links at once (each side dialled): what it sends on
// either before the join's sync is answered is shown once the sync is applied.
TEST(JoinSync, TheInvitersMessagesBeforeTheSyncAreShownOnceItIsAppliedOnEitherLink) {
  struct Case {
    const char* name;
    bool second_link;
  };
  const Case cases[] = {
      {"on the link of the join", false},
      {"on a second link", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new node for each case, so no membership or held message carries over.
    HandlerNode node;
    const auto seed = crypto::random_array<32>();
    ScriptedPeer first, second;
    // Both peers use the inviter's seed: to the node they are one identity reached over two links.
    first.keys = crypto::derive_identity_keys(seed);
    second.keys = crypto::derive_identity_keys(seed);
    TempDir inviter_dir;
    app::Node inviter(inviter_dir.path, crypto::derive_identity_keys(seed));
    const HubId hub = inviter.create_hub("Garden").value();
    const auto channel =
        inviter.create_channel(hub, "general", hub_rules::ChannelType::Text)->first;
    const app::InviteId invite = filled(0x31);
    ASSERT_TRUE(inviter.create_invite(hub, invite, std::nullopt, std::nullopt));
    auto& joiner = *node.node.supervisor->node();
    ASSERT_TRUE(inviter.accept_invite(hub, invite, joiner.identity_id()));
    // As the window does, the joiner keeps the invite's secret before it joins.
    ASSERT_TRUE(joiner.set_hub_secret(hub, inviter.hub_secret(hub).value()));
    // Stored before the first link is identified, so that the node sends its join request to this
    // peer once it is. The token has the same bytes as the invite filled(0x31).
    node.shared([&](SupervisorShared& s) {
      s.joins.pending_joins[first.id()] = supervisor::PendingJoin{hub, core::Bytes(32, 0x31)};
    });
    ASSERT_TRUE(identify(first, node));
    first.read_until(node.node, [&] { return !received_of<Msg::HubJoinRequest>(first).empty(); });
    ASSERT_TRUE(first.send(node.node, Msg::HubJoinAnswer{true, std::nullopt}));
    ASSERT_TRUE(node.wait_event<NodeEvent::HubJoined>());
    auto& carrier = c.second_link ? second : first;
    // The second link comes up only after the join was answered, so the request and its answer
    // both went over the first.
    if (c.second_link) {
      ASSERT_TRUE(identify(second, node));
    }

    const std::string text = "welcome";
    auto fields = inviter.seal_channel_message(hub, channel, filled(0x41),
                                               core::Bytes(text.begin(), text.end()));
    ASSERT_TRUE(fields);
    ASSERT_TRUE(carrier.send(node.node, vovere::testing::channel_message_of(*fields)));
    // No event within 300 ms: the message is held back because the hub's sync has not been
    // answered.
    EXPECT_FALSE(node.wait_event<NodeEvent::ChannelMessage>(300ms)) << "shown before the sync";

    // The frontier and the sync go over the first link in both cases. In the second case the
    // message is held for one link and released by the sync on another.
    ASSERT_TRUE(first.send(node.node, Msg::FrontierExchange{hub, hub_tips(inviter, hub).value()}));
    first.read_until(node.node, [&] { return !received_of<Msg::SyncRequest>(first).empty(); });
    ASSERT_FALSE(received_of<Msg::SyncRequest>(first).empty());
    // With no known tips the response starts from the beginning of the hub's history, which the
    // joiner lacks entirely.
    ASSERT_TRUE(first.send(node.node, sync_responses_for(inviter, hub, {}).value().front()));
    const auto shown = node.wait_event<NodeEvent::ChannelMessage>();
    ASSERT_TRUE(shown) << "the message was lost";
    EXPECT_EQ(shown->content, text);
    // With two links to the same identity, a held message could be released once for each; a
    // second event within 300 ms would show that.
    EXPECT_FALSE(node.wait_event<NodeEvent::ChannelMessage>(300ms)) << "shown twice";
    // Called in both cases, although the second peer dials only in one of them.
    second.hang_up(node.node);
    first.hang_up(node.node);
  }
}

}  // namespace
}  // namespace vovere::peer
