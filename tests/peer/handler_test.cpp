// The connection handler behind a real supervisor on loopback, driven by a scripted peer that
// owns the other end of the link and its own identity keys.

#include <gtest/gtest.h>

#include "crypto/handshake.hpp"
#include "crypto/media_keys.hpp"
#include "crypto/random.hpp"
#include "net/framing.hpp"
#include "net/quic/quic_link.hpp"
#include "net/tcp_dialer.hpp"
#include "peer/connection.hpp"
#include "supervisor/fixture.hpp"
#include "support/minimal_handler.hpp"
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
using testing::TempDir;

// The peer keeps the node waiting for its Hello, then expects a fixed opening: HelloAck, presence,
// records request. The second half closes the peer's end and checks that the entries seen after
// registration are gone again, so a new table filled at registration belongs in both halves.
TEST(Handshake, AnAcceptedLinkAnswersHelloAckFirstAndRegistersThePeer) {
  LogCapture::get().clear();
  HandlerNode node;
  ScriptedPeer peer;
  ASSERT_TRUE(peer.dial(node.node));
  ASSERT_TRUE(peer.send(node.node, net::PeerMessage::Hello{peer.hello()}));
  // The read can also end because the link closed or the wait ran out, so the size is asserted
  // again before the first three messages are indexed.
  peer.read_until(node.node, [&] { return peer.received.size() >= 3; });
  ASSERT_GE(peer.received.size(), 3u);
  const auto* ack = peer.received[0].get_if<net::PeerMessage::HelloAck>();
  ASSERT_NE(ack, nullptr) << peer.received[0].name();
  // Finishing the exchange from the peer's side shows that the binding in the ack matches the
  // certificate hash the peer saw when it dialled. The pending state is moved out, so this can be
  // done once per Hello.
  EXPECT_TRUE(crypto::handshake_finish(std::move(*peer.pending), ack->payload.binding,
                                       peer.node_hash));
  EXPECT_TRUE(peer.received[1].is<net::PeerMessage::PresenceUpdate>());
  EXPECT_TRUE(peer.received[2].is<net::PeerMessage::PeerRecordsRequest>());

  // The event is awaited before the shared tables are read, so the registration is complete by the
  // time they are inspected.
  auto connected = node.wait_event<NodeEvent::PeerConnected>();
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->peer, peer.id());
  EXPECT_FALSE(connected->first_flag);  // not a pipe
  EXPECT_TRUE(connected->second_flag);  // a TLS stream
  // Kept outside the lambda because the session and media root tables are keyed by link id, and
  // the connection entry that holds the id is gone by the time the second check needs it.
  std::uint64_t link_id = 0;
  node.shared([&](SupervisorShared& s) {
    ASSERT_TRUE(s.connections.contains(peer.id()));
    link_id = s.connections.at(peer.id()).link_id;
    EXPECT_TRUE(s.peer_records.contains(peer.id()));
    // The lookup goes in two steps: the peer id gives the link id, and the link id gives the
    // sessions, which are in turn searched by peer id. Both steps have to agree with the
    // connection entry.
    EXPECT_EQ(s.direct.peer_links.at(peer.id()), link_id);
    ASSERT_TRUE(s.direct.link_sessions.contains(link_id));
    EXPECT_NE(s.direct.link_sessions.at(link_id).find(peer.id()), nullptr);
    EXPECT_TRUE(s.media_roots.link_media_roots.contains(link_id));
    ASSERT_TRUE(s.peer_state.presence.contains(peer.id()));
    EXPECT_EQ(s.peer_state.presence.at(peer.id()).status, 0) << "online from the handshake";
  });

  // The node's end closes when the peer goes; the peer's state goes with it.
  peer.write->close();
  auto gone = node.wait_event<NodeEvent::PeerDisconnected>();
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->peer, peer.id());
  // The link id saved earlier is used here to show that nothing is left under it, in addition to
  // the tables keyed by peer id.
  node.shared([&](SupervisorShared& s) {
    EXPECT_FALSE(s.connections.contains(peer.id()));
    EXPECT_FALSE(s.peer_records.contains(peer.id()));
    EXPECT_FALSE(s.direct.link_sessions.contains(link_id));
    EXPECT_FALSE(s.media_roots.link_media_roots.contains(link_id));
    EXPECT_FALSE(s.peer_state.presence.contains(peer.id())) << "it shares no hub with the node";
  });
  EXPECT_EQ(LogCapture::get().count("peer disconnected"), 1u);
}

// The presence table would grow with each passing identity if departures left a record for
// everyone. Of the 21 peers that come and go here, 20 share no hub and must leave nothing, while
// the one member leaves a single offline record.
TEST(Handshake, ADepartedPeerLeavesAnOfflineRecordOnlyWhenItSharesAHub) {
  supervisor::test::LogCapture::get().clear();
  HandlerNode node;
  const auto n = node.node.supervisor->node();
  const auto hub = *n->create_hub("kept");
  ASSERT_TRUE(n->create_invite(hub, core::Id32{0x51}, std::nullopt, std::nullopt));
  ScriptedPeer member;
  // Membership is set up in the node's own hub before the member links, so it already counts when
  // the link ends and the node decides whether to keep the record.
  ASSERT_TRUE(n->accept_invite(hub, core::Id32{0x51}, member.id()));
  // Many fresh identities that connect and hang up, and one hub member among them.
  std::vector<ScriptedPeer> strangers(20);
  // Waiting for the disconnect inside the round makes the peers come one after another, so the
  // event taken belongs to the peer that just left. A failed assertion in here returns from the
  // lambda and not from the test.
  const auto round_trip = [&](ScriptedPeer& peer) {
    ASSERT_TRUE(identify(peer, node));
    peer.write->close();
    ASSERT_TRUE(node.wait_event<NodeEvent::PeerDisconnected>());
  };
  for (auto& stranger : strangers) round_trip(stranger);
  round_trip(member);
  node.shared([&](SupervisorShared& s) {
    EXPECT_EQ(s.peer_state.presence.size(), 1u);
    ASSERT_TRUE(s.peer_state.presence.contains(member.id()));
    EXPECT_EQ(s.peer_state.presence.at(member.id()).status, 3) << "offline once the link ended";
  });
}

// The two versions are the direct neighbours of 11, one on either side, so the check must be for
// equality and must also tell older from newer in the text it reports.
TEST(Handshake, VersionsOtherThanElevenAreRefusedWithTheirText) {
  struct Case {
    std::uint16_t version;
    const char* text;
  };
  for (const Case& c : {Case{10, "an older"}, Case{12, "a newer"}}) {
    HandlerNode node;
    ScriptedPeer peer;
    ASSERT_TRUE(peer.dial(node.node));
    ASSERT_TRUE(peer.send(node.node, net::PeerMessage::Hello{peer.hello(c.version)}));
    auto status = node.wait_event<NodeEvent::StatusText>();
    ASSERT_TRUE(status) << c.version;
    EXPECT_NE(status->text.find(c.text), std::string::npos) << status->text;
    // The condition is constantly false, so the read goes on until the link closes or the wait
    // runs out. The closed flag then tells which of the two happened, and the empty list shows
    // that no HelloAck went out first.
    peer.read_until(node.node, [] { return false; });
    EXPECT_TRUE(peer.closed);
    EXPECT_TRUE(peer.received.empty());
  }
  EXPECT_EQ(version_mismatch_text(10),
            "A peer running an older VOVERE tried to connect. Both sides need the same version "
            "(this one is 0.5.1).");
}

// The Hello is built correctly and its node id replaced afterwards, so the one thing wrong with it
// is that the id no longer belongs to the signing key.
TEST(Handshake, AHelloWhoseNodeIdIsNotItsSigningKeyIsRefused) {
  LogCapture::get().clear();
  HandlerNode node;
  ScriptedPeer peer;
  ASSERT_TRUE(peer.dial(node.node));
  auto hello = peer.hello();
  hello.node_id = core::Id32{0x42};
  ASSERT_TRUE(peer.send(node.node, net::PeerMessage::Hello{hello}));
  peer.read_until(node.node, [] { return false; });
  EXPECT_TRUE(peer.closed);
  EXPECT_EQ(LogCapture::get().count("rejecting hello with mismatched signed identity"), 1u);
}

TEST(Handshake, AHelloBoundToAnotherCertificateIsRefusedAndRegistersNothing) {
  LogCapture::get().clear();
  HandlerNode node;
  ScriptedPeer peer;
  ASSERT_TRUE(peer.dial(node.node));
  // The binding names a certificate other than the one the link presented.
  peer.own_hash[0] ^= 0xff;
  // The Hello is built after the hash was altered, because the binding is made from the hash the
  // peer holds at that moment. Building it earlier would give a valid Hello and the test would
  // prove nothing.
  ASSERT_TRUE(peer.send(node.node, net::PeerMessage::Hello{peer.hello()}));
  peer.read_until(node.node, [] { return false; });
  EXPECT_TRUE(peer.closed);
  EXPECT_TRUE(peer.received.empty());
  EXPECT_EQ(LogCapture::get().count("handshake response failed"), 1u);
  // The refusal has to come before registration: neither a connection nor a link session may exist
  // for a peer whose binding did not hold.
  node.shared([&](SupervisorShared& s) {
    EXPECT_TRUE(s.connections.empty());
    EXPECT_TRUE(s.direct.link_sessions.empty());
  });
}

// A link carries one identity for its whole life. A second Hello ends the link, and the cleanup
// must run for the identity that was registered, not for the one in the new Hello.
TEST(Handshake, ASecondHelloOnAnIdentifiedLinkEndsItAndCleansTheFirstIdentity) {
  IdentifiedLink link;
  ASSERT_TRUE(link.identified);
  auto& node = link.node;
  auto& peer = link.peer;
  ScriptedPeer other;
  // The second identity takes over the hash of the certificate this link presented, so its Hello
  // is correctly bound. The refusal is then due to its being the second one and not to a failed
  // binding.
  other.own_hash = peer.own_hash;
  ASSERT_TRUE(peer.send(node.node, net::PeerMessage::Hello{other.hello()}));
  auto gone = node.wait_event<NodeEvent::PeerDisconnected>();
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->peer, peer.id());
  EXPECT_EQ(LogCapture::get().count("unexpected second handshake message"), 1u);
  node.shared([&](SupervisorShared& s) {
    EXPECT_TRUE(s.connections.empty());
    EXPECT_TRUE(s.direct.link_sessions.empty());
  });
}

TEST(BeforeHandshake, OnlyPingAndTheJoinRefusalAreAnsweredAndNothingChanges) {
  LogCapture::get().clear();
  HandlerNode node;
  ScriptedPeer peer;
  ASSERT_TRUE(peer.dial(node.node));
  // The order matters: the five messages that are dropped come first and the two that are answered
  // come last. Once the Pong and the refusal have arrived, the five before them have been handled
  // and can be counted.
  const std::vector<net::PeerMessage> inputs = {
      net::PeerMessage::PeerRecordsRequest{},
      net::PeerMessage::ChannelMessage{},
      net::PeerMessage::DirectMessage{},
      net::PeerMessage::EventRequest{},
      net::PeerMessage::HubJoinAnswer{true, std::nullopt},
      net::PeerMessage::Ping{7},
      net::PeerMessage::HubJoinRequest{core::Id32{1}, std::nullopt},
  };
  for (const auto& message : inputs) ASSERT_TRUE(peer.send(node.node, message));
  peer.read_until(node.node, [&] { return peer.received.size() >= 2; });
  ASSERT_EQ(peer.received.size(), 2u);
  const auto* pong = peer.received[0].get_if<net::PeerMessage::Pong>();
  ASSERT_NE(pong, nullptr);
  EXPECT_EQ(pong->nonce, 7u);
  const auto* refusal = peer.received[1].get_if<net::PeerMessage::HubJoinAnswer>();
  ASSERT_NE(refusal, nullptr);
  EXPECT_FALSE(refusal->accepted);
  EXPECT_EQ(refusal->reason, std::optional<std::string>("handshake not complete"));
  // Seven messages went in and two were answered, which leaves five dropped. They cost the sender
  // nothing either, as the empty score table below shows.
  EXPECT_EQ(LogCapture::get().count("dropping message before handshake"), 5u);
  node.shared([&](SupervisorShared& s) {
    EXPECT_TRUE(s.connections.empty());
    EXPECT_EQ(s.peer_records.size(), 0u);
    EXPECT_TRUE(s.direct.link_sessions.empty());
    EXPECT_EQ(s.admission.scores.size(), 0u);
  });
  // The node reports no event for a link that has not identified itself, so the rest of the
  // program does not learn of it.
  EXPECT_TRUE(node.drain_events().empty());
}

// Writes a bare frame prefix announcing `length` bytes.
asio::awaitable<bool> announce(net::LinkWriteHalf& half, std::uint32_t length) {
  // The prefix is a local of the coroutine and so stays alive across the awaits that use its
  // buffer. A plain pointer into a temporary would not.
  const auto prefix = net::encode_frame_length(length);
  auto wrote = co_await half.tls_stream()->write_all(asio::buffer(prefix));
  auto flushed = co_await half.tls_stream()->flush();
  // The write yields a tuple whose first element is the error, the flush yields the error itself.
  // The result is true when neither is set.
  co_return !std::get<0>(wrote) && !flushed;
}

TEST(BeforeHandshake, AFrameLongerThanTheUnidentifiedLimitClosesTheLinkUnread) {
  LogCapture::get().clear();
  HandlerNode node;
  ScriptedPeer peer;
  ASSERT_TRUE(peer.dial(node.node));
  // 262,145 is 256 KiB plus one byte. No body follows the prefix, so the close must come from the
  // announced length alone; a handler that waited for the body first would leave the link open
  // here.
  ASSERT_TRUE(run_task(node.node.io, announce(*peer.write, 262'145)));
  peer.read_until(node.node, [] { return false; });
  EXPECT_TRUE(peer.closed);
  EXPECT_EQ(LogCapture::get().count("connection closed"), 1u);
}

// The same probe after identification, where the larger frame limit applies. One byte above it is
// enough, and since this peer was registered the close must also be reported as a disconnect.
TEST(Frames, AnIdentifiedPeersFrameLongerThanTheFrameLimitClosesTheLinkUnread) {
  IdentifiedLink link;
  ASSERT_TRUE(link.identified);
  ASSERT_TRUE(run_task(link.node.node.io, announce(*link.peer.write, net::kMaxFrameSize + 1)));
  link.peer.read_until(link.node.node, [] { return false; });
  EXPECT_TRUE(link.peer.closed);
  EXPECT_EQ(LogCapture::get().count("connection closed"), 1u);
  EXPECT_TRUE(link.node.wait_event<NodeEvent::PeerDisconnected>());
}

// Answering pings before the Hello must not push the deadline back, otherwise a peer could hold an
// unidentified link open for as long as it liked to ping.
TEST(BeforeHandshake, PingsWithoutAHelloDoNotKeepTheLinkPastTheHandshakeDeadline) {
  LogCapture::get().clear();
  HandlerSettings settings;
  settings.handshake_deadline = 400ms;
  HandlerNode node(settings);
  ScriptedPeer peer;
  ASSERT_TRUE(peer.dial(node.node));
  const auto start = std::chrono::steady_clock::now();
  // Twenty rounds with a pause of 100 ms take at least two seconds, so a link that pings kept
  // alive would fail the time bound below. With a deadline of 400 ms the close is expected after
  // roughly four rounds.
  for (int i = 0; i < 20 && !peer.closed; ++i) {
    // The link may close between two rounds, in which case the failed send is the expected outcome
    // and not an error.
    ASSERT_TRUE(peer.send(node.node, net::PeerMessage::Ping{static_cast<std::uint64_t>(i)}) ||
                peer.closed);
    // The count is taken after the send so that the read waits for one more message, the Pong of
    // this round, or for the close.
    const auto before = peer.received.size();
    peer.read_until(node.node, [&] { return peer.received.size() > before; }, 1s);
    run_until(node.node.io, [] { return false; }, 100ms);
  }
  EXPECT_TRUE(peer.closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The log text is fixed and says 40 s even though the deadline was shortened to 400 ms for this
  // test. The idle test below relies on its own fixed text in the same way.
  EXPECT_EQ(LogCapture::get().count("no handshake within 40 s; closing"), 1u);
}

// The peer identifies itself and then sends nothing. The idle time is cut to 300 ms to keep the
// test short; the default is covered by the test that follows.
TEST(Idle, ALinkWithNoFrameForTheIdleTimeIsClosed) {
  HandlerSettings settings;
  settings.idle = 300ms;
  IdentifiedLink link(settings);
  ASSERT_TRUE(link.identified);
  auto& node = link.node;
  ASSERT_TRUE(node.wait_event<NodeEvent::PeerDisconnected>(3s));
  EXPECT_EQ(LogCapture::get().count("nothing from the peer for 40 s; closing"), 1u);
}

// The one test of the real idle time: a silent identified peer keeps its link for 40 s.
TEST(Idle, TheRealIdleRuleClosesASilentLinkAfterFortySeconds) {
  IdentifiedLink link;
  ASSERT_TRUE(link.identified);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(link.node.wait_event<NodeEvent::PeerDisconnected>(50s));
  const auto held = std::chrono::steady_clock::now() - start;
  // The idle time runs from the last frame received, which came shortly before the start was
  // taken, so the measured span can fall slightly short of 40 s. One second of slack covers that.
  EXPECT_GE(held, 39s);
  EXPECT_EQ(LogCapture::get().count("nothing from the peer for 40 s; closing"), 1u);
}

// A ban has to do more than close the link: the peer must also be taken out of calls. The join is
// recorded directly in the shared state, so the test does not depend on the peer being allowed to
// join.
TEST(Admission, ABannedPeerLeavesTheCallsItJoined) {
  // The clock stands still, so the general bucket does not refill while the messages arrive,
  // however slow the machine is.
  IdentifiedLink link({}, [] { return std::uint64_t{1'700'000'000'000}; });
  ASSERT_TRUE(link.identified);
  auto& node = link.node;
  auto& peer = link.peer;
  const auto call = crypto::VoiceTarget::hub_channel(core::Id32{1}, core::Id32{2});
  node.shared([&](SupervisorShared& s) { ASSERT_TRUE(s.calls.record_call_join(call, peer.id())); });
  // With a burst of 30, messages 31 to 35 are refused, and the fifth refusal brings the ban.
  for (int i = 0; i < 35; ++i) ASSERT_TRUE(peer.send(node.node, net::PeerMessage::PeerRecordsRequest{}));
  ASSERT_TRUE(node.wait_event<NodeEvent::PeerDisconnected>(60s));
  node.shared([&](SupervisorShared& s) {
    // Asserted first, because an ordinary disconnect could also end the membership and the next
    // line would then say nothing about bans.
    ASSERT_TRUE(s.admission.scores.is_banned(peer.id()));
    EXPECT_FALSE(s.calls.joined(call, peer.id()));
  });
}

TEST(Admission, GeneralKindsAreLimitedAndBanWhileHubTrafficIsNot) {
  // One millisecond for the whole run: no bucket refills.
  IdentifiedLink link({}, [] { return std::uint64_t{1'700'000'000'000}; });
  ASSERT_TRUE(link.identified);
  auto& node = link.node;
  auto& peer = link.peer;
  // 3,000 typing updates (hub traffic) at once from a member, for a channel this node does not
  // have: no limiter refusal, no penalty.
  auto n = node.node.supervisor->node();
  const auto hub = n->create_hub("Talk").value();
  const core::Id32 invite{0x1b};
  ASSERT_TRUE(n->create_invite(hub, invite, std::nullopt, std::nullopt));
  ASSERT_TRUE(n->accept_invite(hub, invite, peer.id()));
  net::PeerMessage::TypingUpdate typing;
  typing.hub_id = hub;
  // The typing updates go first on purpose. If they drew on the general bucket or cost a penalty,
  // the ban would come early and the exact log counts below would not hold.
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(peer.send(node.node, typing));
  // 30 general messages pass; the next five are refused and the fifth bans. The refusals'
  // warning is throttled: the first is logged.
  for (int i = 0; i < 35; ++i) ASSERT_TRUE(peer.send(node.node, net::PeerMessage::PeerRecordsRequest{}));
  auto gone = node.wait_event<NodeEvent::PeerDisconnected>(60s);
  ASSERT_TRUE(gone);
  // Five messages were refused but one line is expected. The count also covers the 3,000 typing
  // updates, which must not have added a line of their own.
  EXPECT_EQ(LogCapture::get().count("rate limited"), 1u);
  EXPECT_EQ(LogCapture::get().count("banning peer"), 1u);
  node.shared([&](SupervisorShared& s) {
    EXPECT_TRUE(s.admission.scores.is_banned(peer.id()));
    EXPECT_FALSE(s.connections.contains(peer.id()));
  });
}

TEST(Presence, UpdatesReachTheGuiAndHubUpdatesFromStrangersAreRefused) {
  IdentifiedLink link;
  ASSERT_TRUE(link.identified);
  auto& node = link.node;
  auto& peer = link.peer;
  ASSERT_TRUE(peer.send(node.node, net::PeerMessage::PresenceUpdate{net::PresenceStatus::DoNotDisturb,
                                                                    std::string("out"), 5}));
  // The registration's own Online change may come first: wait for the announced one.
  std::optional<NodeEvent::PresenceChanged> changed;
  // The condition drains the event queue on each poll and keeps the first change that is not
  // Online. Waiting for just the next presence event could pick up the one from the registration
  // instead.
  run_until(node.node.io, [&] {
    while (auto e = node.node.events->try_receive()) {
      const auto* hit = e->get_if<NodeEvent::PresenceChanged>();
      if (hit && !changed && hit->status != net::PresenceStatus::Online) changed = *hit;
    }
    return changed.has_value();
  }, 5s);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->status, net::PresenceStatus::DoNotDisturb);
  EXPECT_EQ(changed->status_text, std::optional<std::string>("out"));
  // The shared state holds the status as a number: 2 here for DoNotDisturb, next to 0 for online,
  // 1 for idle and 3 for offline in the other tests.
  node.shared(
      [&](SupervisorShared& s) { EXPECT_EQ(s.peer_state.presence.at(peer.id()).status, 2); });
  // Typing updates with fresh channel ids from a peer of no shared hub leave no entry; each
  // costs the peer, so the flood ends in a ban.
  for (std::uint8_t i = 0; i < 50; ++i) {
    net::PeerMessage::TypingUpdate typing;
    // Both ids change with the counter, so the updates are all distinct and an entry per channel
    // would show up in the pair count at the end.
    typing.update_id = core::Id32{i, 1};
    typing.hub_id = core::Id32{9};
    typing.channel_id = core::Id32{i};
    typing.typing = true;
    // Once the ban has closed the link a send fails, which is the expected way out of the loop
    // before its 50 rounds are over.
    if (!peer.send(node.node, typing)) break;
  }
  ASSERT_TRUE(node.wait_event<NodeEvent::PeerDisconnected>(10s));
  EXPECT_EQ(LogCapture::get().count("dropping typing update from unauthorized peer"), 1u);
  node.shared([&](SupervisorShared& s) { EXPECT_EQ(s.peer_state.typing.pair_count(), 0u); });
}

// Refused traffic from a peer with no part in the hub or call costs it as a limiter refusal
// does, and a flood of it writes one warning line, not one per message.
TEST(Admission, RefusedTrafficFromAStrangerEndsInABanWithOneWarning) {
  using M = net::PeerMessage;
  const auto target = crypto::VoiceTarget::hub_channel(core::Id32{9}, core::Id32{8});
  M::ChannelMessage channel_message;
  channel_message.message_id = core::Id32{3};
  channel_message.hub_id = core::Id32{9};
  channel_message.signature = core::Bytes(64, 0);
  M::TypingUpdate typing;
  typing.hub_id = core::Id32{9};
  typing.typing = true;
  M::ReadReceipt receipt;
  receipt.hub_id = core::Id32{9};
  struct Case {
    const char* warning;
    M message;
  };
  // The cases cover different message kinds that reach the same rule: the sender has no part in
  // hub 9 or its call, so the message is dropped with its own warning and charged to the sender.
  const Case cases[] = {
      {"dropping voice data from unauthorized peer",
       M::VoiceData{target, {}, 1, 0, 0, core::Bytes(40, 1)}},
      {"dropping video keyframe request from unauthorized peer",
       M::VideoKeyframeRequest{target, {}}},
      {"dropping voice join from unauthorized peer", M::VoiceJoin{target, {}, 0}},
      {"dropping typing update from unauthorized peer", typing},
      {"dropping read receipt from unauthorized peer", receipt},
      {"dropping channel message from unauthorized peer", channel_message},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning);
    // One millisecond for the whole run: nothing refills and nothing is repeated for time.
    IdentifiedLink link({}, [] { return std::uint64_t{1'700'000'000'000}; });
    ASSERT_TRUE(link.identified);
    auto& node = link.node;
    auto& peer = link.peer;
    // A copy is changed because the sender of a channel message must be the identity of this
    // case's link, which does not exist yet when the table is built.
    M message = c.message;
    if (auto* m = std::get_if<M::ChannelMessage>(&message.value)) m->sender = peer.id();
    // 500 is far more than a ban needs. The loop leaves early when the node has closed the link
    // and a send fails.
    for (int i = 0; i < 500; ++i)
      if (!peer.send(node.node, message)) break;
    ASSERT_TRUE(node.wait_event<NodeEvent::PeerDisconnected>(10s));
    EXPECT_EQ(LogCapture::get().count(c.warning), 1u);
    EXPECT_EQ(LogCapture::get().count("banning peer"), 1u);
    // No limiter refusal may appear, which shows that the ban came from the charged refusals alone
    // and not from an empty bucket.
    EXPECT_EQ(LogCapture::get().count("rate limited"), 0u);
    node.shared([&](SupervisorShared& s) {
      EXPECT_TRUE(s.admission.scores.is_banned(peer.id()));
      EXPECT_FALSE(s.connections.contains(peer.id()));
      ASSERT_NE(s.admission.scores.entry(peer.id()), nullptr);
      // The fifth violation bans, and messages still on their way at that point are not counted on
      // top, so the number stays at exactly five.
      EXPECT_EQ(s.admission.scores.entry(peer.id())->violation_count, 5u);
    });
  }
}

// Traffic shows that a peer is there, but it must not turn an announced Idle back into online.
// Both the stored status and the shown one are checked, since they are read separately.
TEST(Presence, AnAnnouncedIdleStaysIdleThroughLaterTraffic) {
  IdentifiedLink link;
  ASSERT_TRUE(link.identified);
  auto& node = link.node;
  auto& peer = link.peer;
  ASSERT_TRUE(peer.send(node.node, net::PeerMessage::PresenceUpdate{net::PresenceStatus::Idle,
                                                                    std::string("lunch"), 5}));
  // Traffic after the announcement; the pong tells that the ping was handled.
  peer.received.clear();
  ASSERT_TRUE(peer.send(node.node, net::PeerMessage::Ping{7}));
  // The tag is taken from a constructed Pong, so the test does not depend on its number. Clearing
  // the received messages beforehand makes sure that the Pong counted is the answer to this ping.
  peer.read_until(node.node, [&] { return peer.count(net::PeerMessage(net::PeerMessage::Pong{7}).tag()) > 0; });
  ASSERT_GT(peer.count(net::PeerMessage(net::PeerMessage::Pong{7}).tag()), 0u);
  node.shared([&](SupervisorShared& s) {
    const auto& record = s.peer_state.presence.at(peer.id());
    EXPECT_EQ(record.status, 1);
    EXPECT_EQ(record.shown_status(), 1);
  });
}

// Three messages fail at three different points: a recipient that is not connected, a sender other
// than the link's peer, and a ciphertext that does not open.
TEST(DirectMessages, AStrangerRecipientOrAForeignSenderGetsNothingOpenedOrRouted) {
  IdentifiedLink link;
  ASSERT_TRUE(link.identified);
  auto& node = link.node;
  auto& peer = link.peer;
  const PeerId local = node.node.supervisor->shared()->with([](SupervisorShared& s) { return s.local_id; });
  net::PeerMessage::DirectMessage stranger;
  stranger.sender = peer.id();
  stranger.recipient = core::Id32{0x5a};
  net::PeerMessage::DirectMessage forged;
  forged.sender = core::Id32{0x77};
  forged.recipient = local;
  net::PeerMessage::DirectMessage garbage;
  garbage.sender = peer.id();
  garbage.recipient = local;
  garbage.ciphertext = core::Bytes(40, 1);
  // The undecryptable message goes last, so once its log line appears the other two have been
  // handled and their lines can be counted without further waiting.
  for (const auto& dm : {stranger, forged, garbage}) ASSERT_TRUE(peer.send(node.node, dm));
  ASSERT_TRUE(run_until(node.node.io, [] {
    return LogCapture::get().count("dropping undecryptable DM") == 1;
  }));
  EXPECT_EQ(LogCapture::get().count("DM recipient not connected"), 1u);
  EXPECT_EQ(LogCapture::get().count("dropping DM whose sender is not the link's peer"), 1u);
  // The message to the unconnected recipient must not leave a route behind that waits for it.
  node.shared([&](SupervisorShared& s) { EXPECT_TRUE(s.relay.pending_routes.empty()); });
}

TEST(ChannelMessages, AMessageFromANonMemberIsNeitherMarkedHeldNorForwarded) {
  IdentifiedLink link;
  ASSERT_TRUE(link.identified);
  auto& node = link.node;
  auto& peer = link.peer;
  net::PeerMessage::ChannelMessage message;
  message.sender = peer.id();
  message.message_id = core::Id32{3};
  message.hub_id = core::Id32{4};
  message.signature = core::Bytes(64, 0);
  ASSERT_TRUE(peer.send(node.node, message));
  ASSERT_TRUE(run_until(node.node.io, [] {
    return LogCapture::get().count("dropping channel message from unauthorized peer") == 1;
  }));
  node.shared([&](SupervisorShared& s) {
    // The membership check has to come before both steps: a refused message leaves neither its id
    // among the seen ones nor bytes in the store for absent recipients.
    EXPECT_FALSE(s.seen_ids.messages.contains(message.message_id));
    EXPECT_EQ(s.store_forward.total_bytes, 0u);
  });
}

TEST(Writer, AnOversizedQueuedMessageIsDroppedAndTheLinkStaysUp) {
  IdentifiedLink link;
  ASSERT_TRUE(link.identified);
  auto& node = link.node;
  auto& peer = link.peer;
  net::PeerMessage::ChannelMessage huge;
  // The content alone is one byte over the frame limit, so the encoded message is certain to
  // exceed it whatever the other fields add.
  huge.ciphertext = core::Bytes(net::kMaxFrameSize + 1, 7);
  node.shared([&](SupervisorShared& s) {
    // Queueing succeeds even for the oversized message, because its size is judged by the writer
    // and not by the sender. A caller cannot take true to mean that the message went out.
    EXPECT_TRUE(s.send_direct(peer.id(), huge, 1));
    // Queued behind the oversized message, so its arrival shows that the writer dropped one
    // message and carried on with the next.
    EXPECT_TRUE(s.send_direct(peer.id(), net::PeerMessage::Ping{99}, 1));
  });
  peer.read_until(node.node, [&] { return peer.count(24) == 1; });
  EXPECT_EQ(peer.count(24), 1u);
  EXPECT_FALSE(peer.closed);
  EXPECT_EQ(LogCapture::get().count("dropping oversized message"), 1u);
}

// The class decides which bucket a message kind draws on, so moving a tag to the other list
// changes what floods lead to a ban. Tag 24, the Ping counted in the test above, is a general
// kind.
TEST(Admission, KindsByLimiter) {
  for (std::size_t tag : {0u, 2u, 4u, 9u, 11u, 14u, 24u, 27u})
    EXPECT_EQ(admission_class(tag), AdmissionClass::General) << tag;
  for (std::size_t tag : {10u, 15u, 17u, 23u, 28u, 30u, 44u})
    EXPECT_EQ(admission_class(tag), AdmissionClass::Media) << tag;
  // The short form is the first four bytes in hex: 0x01 keeps its leading zero and the fifth byte,
  // 0xff, is left out.
  EXPECT_EQ(short_hex(core::Id32{0xab, 0x01, 0x02, 0x03, 0xff}), "ab010203");
}

}  // namespace
}  // namespace vovere::peer
