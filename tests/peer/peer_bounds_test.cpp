// Bounds a peer cannot step around: what it announces of itself and what it asks a node to
// hold for others, on a real node with a scripted peer.
#include <gtest/gtest.h>

#include "support/scripted_peer.hpp"

namespace vovere::peer {
namespace {

using namespace std::chrono_literals;
using supervisor::SupervisorShared;

// Sends oversized, misdated, repeated or unfinished input to a node and checks how much of it the
// node keeps. Where a node is involved, the link tests identify scripted peers first, then send
// the input, then read the node's tables through node.shared or its events. Sending does not wait
// for handling, so a ping goes out behind the input and its pong marks the moment when the state
// may be inspected. The text cut and the presence sweep are also tested directly, without a node.
net::PeerMessage ping(std::uint64_t nonce) {
  return net::PeerMessage::Ping{nonce};
}

// Sends a ping and reads until its pong: every message sent before it has been handled.
bool settle(ScriptedPeer& peer, HandlerNode& node, std::uint64_t nonce) {
  const std::size_t pong = net::PeerMessage(net::PeerMessage::Pong{nonce}).tag();
  // Pongs are counted by tag and the nonce is not compared, so the count has to be taken before
  // the ping leaves. Taken later, it could already include the answer and the wait would run out.
  const std::size_t before = peer.count(pong);
  if (!peer.send(node.node, ping(nonce))) return false;
  peer.read_until(node.node, [&] { return peer.count(pong) > before; });
  return peer.count(pong) > before;
}

bool valid_utf8(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte's high bits give the length: 0xc3 >> 5 is 6, so 2 bytes; 0xe2 >> 4 is 14, so
    // 3; 0xf0 >> 3 is 30, so 4. A continuation byte in lead position gets 0 and is rejected.
    const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // A character cut short at the end of the text fails here, which is how a cut inside a
    // character would show up.
    if (len == 0 || i + len > text.size()) return false;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return false;
    i += len;
  }
  return true;
}

TEST(StatusText, IsCutToAtMost256BytesAtACharacterBoundary) {
  const std::string e_acute = "\xc3\xa9";       // 2 bytes
  const std::string euro = "\xe2\x82\xac";      // 3 bytes
  const std::string smile = "\xf0\x9f\x98\x80";  // 4 bytes
  auto times = [](const std::string& piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  // kept_bytes is the largest whole-character length up to 256. With "a" and 2-byte characters, 1
  // + 127 * 2 = 255 and the next one would end at 257. For 3-byte characters 85 * 3 = 255, for
  // 4-byte ones 64 * 4 = 256, and with "ab" in front 2 + 63 * 4 = 254.
  const struct {
    const char* name;
    std::optional<std::string> text;
    std::size_t kept_bytes;
  } cases[] = {
      {"none", std::nullopt, 0},
      {"short", std::string("lunch"), 5},
      {"exactly 256", std::string(256, 'a'), 256},
      {"257 ASCII", std::string(257, 'a'), 256},
      {"8 MB", std::string(8u << 20, 'a'), 256},
      {"a 2-byte character across byte 256", "a" + times(e_acute, 200), 255},
      {"3-byte characters", times(euro, 100), 255},
      {"4-byte characters", times(smile, 100), 256},
      {"a 4-byte character across byte 256", "ab" + times(smile, 100), 254},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto kept = supervisor::bounded_status_text(c.text);
    // An absent text must stay absent rather than become an empty one; the "none" row ends here,
    // so its kept_bytes is not compared.
    ASSERT_EQ(kept.has_value(), c.text.has_value());
    if (!kept) continue;
    EXPECT_EQ(kept->size(), c.kept_bytes);
    EXPECT_TRUE(valid_utf8(*kept));
    EXPECT_EQ(c.text->compare(0, kept->size(), *kept), 0) << "a prefix of the text";
  }
}

TEST(Presence, AStatusTextIsHeldAndShownWithinItsBoundAndTheTimeIsThisNodes) {
  std::atomic<std::uint64_t> clock{1'700'000'000'000};
  IdentifiedLink link({}, [&] { return clock.load(); });
  ASSERT_TRUE(link.identified);
  auto& node = link.node;
  auto& peer = link.peer;
  // A long text of 2-byte characters, dated by the peer far in the future and then at 0.
  std::string long_text;
  for (int i = 0; i < 300'000; ++i) long_text += "\xc3\xa9";
  for (const std::uint64_t claimed : {std::numeric_limits<std::uint64_t>::max(), std::uint64_t{0}}) {
    SCOPED_TRACE(claimed);
    // The clock moves only here, so the record's time can be compared exactly: 1'700'000'001'000
    // after the first message and 1'700'000'002'000 after the second. Without the step, a time
    // left over from the first message would pass in the second round.
    clock += 1000;
    ASSERT_TRUE(peer.send(node.node, net::PeerMessage::PresenceUpdate{
                                         net::PresenceStatus::Online, long_text, claimed}));
    ASSERT_TRUE(settle(peer, node, claimed == 0 ? 1 : 2));
    node.shared([&](SupervisorShared& s) {
      const auto& record = s.peer_state.presence.at(peer.id());
      ASSERT_TRUE(record.text);
      EXPECT_LE(record.text->size(), supervisor::kMaxStatusTextBytes);
      EXPECT_TRUE(valid_utf8(*record.text));
      EXPECT_EQ(record.time, clock.load()) << "the time the node heard it";
    });
  }
  std::size_t shown = 0;
  run_until(node.node.io, [&] {
    // Drains whatever is queued before testing the count, so a surplus event already waiting makes
    // the exact check below fail. The two updates carry the same text, and each still has to
    // produce an event.
    while (auto e = node.node.events->try_receive())
      if (const auto* hit = e->get_if<NodeEvent::PresenceChanged>(); hit && hit->status_text) {
        EXPECT_LE(hit->status_text->size(), supervisor::kMaxStatusTextBytes);
        ++shown;
      }
    return shown >= 2;
  }, 5s);
  EXPECT_EQ(shown, 2u);
  // The sweep marks it away by this node's time: 300 s of silence after the last message.
  node.shared([&](SupervisorShared& s) {
    // The limit is exclusive: a silence of exactly 300'000 ms leaves the peer present, and one
    // millisecond more marks it away. The clock has not moved since the last message, so the
    // silence is exactly the amount added.
    s.peer_state.mark_silent_idle(clock.load() + 300'000, 300'000);
    EXPECT_FALSE(s.peer_state.presence.at(peer.id()).away);
    s.peer_state.mark_silent_idle(clock.load() + 300'001, 300'000);
    EXPECT_TRUE(s.peer_state.presence.at(peer.id()).away);
  });
}

TEST(Presence, TheSweepWalksOnlyTheOnlineRecordsNotYetAway) {
  supervisor::PresenceState state;
  constexpr std::uint64_t kNow = 1'000'000'000;
  for (std::uint32_t i = 0; i < 4000; ++i) {
    core::PeerId peer{};
    // The index is spread over two bytes because 4000 ids do not fit in one; with the low byte
    // alone they would repeat after 256 and overwrite each other.
    peer[0] = static_cast<std::uint8_t>(i);
    peer[1] = static_cast<std::uint8_t>(i >> 8);
    // Ten records get status 0, which counts as awake, and the other 3990 get status 3, which does
    // not. The count of 10 below therefore shows that the sweep has ten records to visit, not
    // 4000.
    const std::uint8_t status = i < 10 ? 0 : 3;
    state.set_presence(peer, supervisor::PresenceRecord{status, std::nullopt, kNow});
  }
  EXPECT_EQ(state.awake_count(), 10u);
  state.mark_silent_idle(kNow + 300'001, 300'000);
  EXPECT_EQ(state.awake_count(), 0u);
  core::PeerId first{};
  EXPECT_TRUE(state.presence.at(first).away);
  // A message from a peer marked away clears the mark and puts it back in the awake count, so a
  // later sweep can find it again. Erasing it must take it out of that count too.
  state.heard_from(first, kNow + 400'000);
  EXPECT_EQ(state.awake_count(), 1u);
  EXPECT_FALSE(state.presence.at(first).away);
  state.erase(first);
  EXPECT_EQ(state.awake_count(), 0u);
}

TEST(RouteRequests, ARelayLinkHoldsAtMostItsShareOfRequestersEvenIfItNeverClosesThem) {
  supervisor::test::LogCapture::get().clear();
  HandlerNode node;
  ScriptedPeer relay;
  ASSERT_TRUE(relay.dial(node.node));
  auto hello = relay.hello();
  hello.capabilities = net::kCapabilityRelay;
  ASSERT_TRUE(relay.send(node.node, net::PeerMessage::Hello{hello}));
  ASSERT_TRUE(node.wait_event<NodeEvent::PeerConnected>());
  const PeerId local = node.shared([](SupervisorShared& s) {
    // The test sends cap + 60 requests in one burst. The raised limits keep the general rate
    // limiter from dropping them first, so that the requester cap is what decides the result.
    supervisor::RateLimiterSettings raised;
    raised.general_rate = 10'000;
    raised.general_burst = 10'000;
    s.admission.limiters = supervisor::PeerRateLimiters(raised);
    return s.local_id;
  });
  const std::size_t cap = supervisor::kMaxRouteRequestersPerRelay;
  std::uint64_t circuit = 1000;
  // One requester asking again and again holds one route; many requesters at most the cap.
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(relay.send(node.node, net::PeerMessage::RelayRouteRequest{
                                          core::Id32{0xee}, local, circuit++}));
  for (std::size_t i = 0; i < cap + 40; ++i) {
    core::Id32 requester{0x10};
    requester[1] = static_cast<std::uint8_t>(i);
    requester[2] = static_cast<std::uint8_t>(i >> 8);
    ASSERT_TRUE(relay.send(node.node,
                           net::PeerMessage::RelayRouteRequest{requester, local, circuit++}));
  }
  // The ping travels behind the requests on the same link, so its pong means they have been
  // handled and the counts below are final.
  ASSERT_TRUE(settle(relay, node, 9));
  node.shared([&](SupervisorShared& s) {
    std::size_t through = 0;
    for (const auto& [id, via] : s.relay.route_relays)
      if (via == relay.id()) ++through;
    // The 20 repeats from 0xee take one place, which leaves cap - 1 for the cap + 40 other
    // requesters. Finding 0xee still present shows that the newcomers did not push out the route
    // held before them.
    EXPECT_EQ(through, cap);
    EXPECT_EQ(s.relay.route_targets.size(), cap);
    EXPECT_TRUE(s.relay.routes.contains(core::Id32{0xee}));
  });
}

// Writes a frame's length and only the first `sent` bytes of its body.
bool send_partial_frame(ScriptedPeer& peer, HandlerNode& node, std::uint32_t announced,
                        std::size_t sent) {
  // Four bytes of length prefix, then `sent` zero bytes. Writing straight to the TLS stream allows
  // an announced length that the body never reaches, which a normal send would not produce.
  core::Bytes bytes(4 + sent, 0);
  const auto prefix = net::encode_frame_length(announced);
  std::copy(prefix.begin(), prefix.end(), bytes.begin());
  auto* stream = peer.write->tls_stream();
  if (!stream) return false;
  auto [ec, n] = run_task(node.node.io, stream->write_all(asio::buffer(bytes)));
  return !ec && n == bytes.size();
}

TEST(FrameBudget, UnfinishedFramesOfManyLinksStayWithinTheNodesBudget) {
  constexpr std::size_t kBudget = 4u << 20;
  HandlerNode node({}, {}, {}, {}, [](supervisor::SupervisorConfig& config) {
    config.settings.frame_budget = kBudget;
  });
  const auto& budget = node.node.supervisor->frame_budget();
  ASSERT_TRUE(budget);
  std::vector<ScriptedPeer> peers(8);
  for (auto& p : peers) ASSERT_TRUE(identify(p, node));
  // Each announces 16 MiB and sends 1 MiB of it, then nothing more.
  // A link the budget closes fails its write.
  for (auto& p : peers) (void)send_partial_frame(p, node, 16u << 20, 1u << 20);
  (void)run_until(node.node.io, [] { return false; }, 1s);
  // Eight links offer 1 MiB each against a budget of 4 MiB, so at least four have to go for the
  // rest to fit. The upper bound on closed links checks that the node does not simply drop them
  // all.
  EXPECT_LE(budget->held(), kBudget);
  std::size_t closed = 0;
  for (auto& p : peers) {
    // The condition is never true, so this just gives the peer 100 ms to notice that its link was
    // closed.
    p.read_until(node.node, [] { return false; }, 100ms);
    if (p.closed) ++closed;
  }
  EXPECT_GE(closed, 4u) << "the links holding the most were closed";
  EXPECT_LT(closed, peers.size());
  // A peer's whole 512 KiB message is still taken: a link holding more gives way to it.
  ScriptedPeer later;
  ASSERT_TRUE(identify(later, node));
  ASSERT_TRUE(later.send(node.node, net::PeerMessage::PresenceUpdate{
                                        net::PresenceStatus::Idle, std::string(512u << 10, 'z'), 1}));
  // The ping follows the large message on the same link, so a pong shows that the whole message
  // was read and the link outlived it.
  ASSERT_TRUE(later.send(node.node, ping(5)));
  const std::size_t pong = net::PeerMessage(net::PeerMessage::Pong{5}).tag();
  later.read_until(node.node, [&] { return later.count(pong) > 0; });
  EXPECT_EQ(later.count(pong), 1u);
  EXPECT_LE(budget->held(), kBudget);
  for (auto& p : peers) p.hang_up(node.node);
  later.hang_up(node.node);
}

TEST(IdentifiedLinks, ThePeerTablesRefusalAndThePerAddressCapEndTheLink) {
  struct Case {
    const char* name;
    std::size_t per_address;
    bool fill_table;
  };
  // Each row leaves one limit in reach. With 100 links per address only the full table can refuse
  // the fourth peer; with 3 per address and no filling, only the address cap can.
  const Case cases[] = {
      {"a full peer table", 100, true},
      {"three identified links from this address already", 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    supervisor::test::LogCapture::get().clear();
    HandlerNode node({}, {}, {}, {}, [&](supervisor::SupervisorConfig& config) {
      config.settings.identified_per_address = c.per_address;
    });
    std::vector<ScriptedPeer> first(3);
    for (auto& p : first) ASSERT_TRUE(identify(p, node));
    if (c.fill_table)
      node.shared([](SupervisorShared& s) {
        // Tops the table up to its maximum, counting what it already holds. The index in two id
        // bytes keeps the records distinct. A failed ASSERT here leaves the lambda, not the test.
        for (std::uint32_t i = 0; s.peer_records.size() < s.peer_records.max_peers(); ++i) {
          supervisor::PeerRecord r;
          r.peer_id = core::Id32{0xf0, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)};
          r.address = core::SocketAddr::v4({198, 51, 100, 1}, 7000);
          ASSERT_TRUE(s.peer_records.insert(std::move(r)));
        }
      });
    ScriptedPeer refused;
    ASSERT_TRUE(refused.dial(node.node));
    // The dial itself must succeed: the refusal comes after the hello, once the peer has said who
    // it is.
    ASSERT_TRUE(refused.send(node.node, net::PeerMessage::Hello{refused.hello()}));
    refused.read_until(node.node, [] { return false; }, 5s);
    EXPECT_TRUE(refused.closed);
    node.shared([&](SupervisorShared& s) {
      EXPECT_FALSE(s.connections.contains(refused.id()));
      EXPECT_FALSE(s.peer_records.contains(refused.id()));
    });
    EXPECT_EQ(supervisor::test::LogCapture::get().count("refusing an identified link"), 1u);
    // Once one of the first leaves, a place is free again.
    first[0].hang_up(node.node);
    // The place is free only once the node has processed the departure; dialling before this event
    // could meet the same refusal again.
    ASSERT_TRUE(node.wait_event<NodeEvent::PeerDisconnected>());
    ScriptedPeer again;
    EXPECT_TRUE(identify(again, node));
    again.hang_up(node.node);
    for (auto& p : first) p.hang_up(node.node);
  }
}

}  // namespace
}  // namespace vovere::peer
