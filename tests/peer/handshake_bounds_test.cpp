// What a peer's Hello can make this node keep, write and dial.
#include <sys/inotify.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "net/quic/quic_link.hpp"
#include "net/quic/quic_tls.hpp"
#include "peer/connection.hpp"
#include "storage/local_secrets.hpp"
#include "support/scripted_peer.hpp"

namespace vovere::peer {
namespace {

using namespace std::chrono_literals;
using supervisor::SupervisorShared;
using supervisor::test::LogCapture;

// The parse result is dereferenced unchecked, so the text has to be a well-formed address with a
// port, with IPv6 in brackets as in "[::1]:5".
core::SocketAddr at(const char* text) {
  return *core::SocketAddr::parse(text);
}

// Candidates differ only in their address, so the outcome of a test depends on the addresses and
// on their order in the Hello.
net::EndpointCandidate candidate(core::SocketAddr addr) {
  return net::EndpointCandidate{addr, net::TransportKind::Quic, 100};
}

TEST(OfferedAddresses, UnusableCandidatesAreSkippedAndAtMostEightKept) {
  struct Case {
    const char* name;
    std::vector<const char*> candidates;
    const char* advertised;  // or null
    bool loopback_link;
    // The order counts: usable candidates in the order of the Hello, then the advertised address.
    std::vector<const char*> kept;
  };
  const std::vector<Case> cases{
      {"unspecified, multicast, broadcast and port 0 go",
       {"0.0.0.0:5", "[::]:5", "224.0.0.251:5", "239.1.2.3:5", "[ff02::1]:5", "255.255.255.255:5",
        "198.51.100.1:0", "198.51.100.2:7"},
       nullptr,
       false,
       {"198.51.100.2:7"}},
      {"loopback only on a loopback link",
       {"127.0.0.1:5", "[::1]:5", "10.0.0.1:5"},
       nullptr,
       false,
       {"10.0.0.1:5"}},
      {"loopback kept on a loopback link",
       {"127.0.0.1:5", "[::1]:5"},
       nullptr,
       true,
       {"127.0.0.1:5", "[::1]:5"}},
      {"the first eight usable, the advertised address after them",
       {"0.0.0.0:1", "10.0.0.1:1", "10.0.0.2:1", "10.0.0.3:1", "10.0.0.4:1", "10.0.0.5:1",
        "10.0.0.6:1", "10.0.0.7:1", "10.0.0.8:1", "10.0.0.9:1"},
       "203.0.113.5:9",
       false,
       {"10.0.0.1:1", "10.0.0.2:1", "10.0.0.3:1", "10.0.0.4:1", "10.0.0.5:1", "10.0.0.6:1",
        "10.0.0.7:1", "10.0.0.8:1", "203.0.113.5:9"}},
      {"an advertised address already listed is not added again",
       {"10.0.0.1:1", "203.0.113.5:9"},
       "203.0.113.5:9",
       false,
       {"10.0.0.1:1", "203.0.113.5:9"}},
      {"an advertised address with port 0 is not added",
       {"10.0.0.1:1"},
       "203.0.113.5:0",
       false,
       {"10.0.0.1:1"}},
      {"a repeated candidate counts once",
       {"10.0.0.1:1", "10.0.0.1:1", "10.0.0.2:1"},
       nullptr,
       false,
       {"10.0.0.1:1", "10.0.0.2:1"}},
  };
  for (const auto& c : cases) {
    net::HelloPayload hello;
    for (const char* text : c.candidates) hello.candidates.push_back(candidate(at(text)));
    if (c.advertised) hello.advertised_addr = at(c.advertised);
    std::vector<core::SocketAddr> expected;
    for (const char* text : c.kept) expected.push_back(at(text));
    // Comparing whole vectors checks the order, the count and the absence of duplicates at once.
    EXPECT_EQ(offered_addresses(hello, c.loopback_link), expected) << c.name;
  }
}

// A node that shares hubs with the scripted peer, so that the handshake records the peer's
// addresses for each of them.
struct SharedHubLink : ::testing::Test {
  // The hubs and the peer's membership in them have to exist before a test dials, because the
  // handshake records addresses for the hubs both sides share. Checks here are EXPECT, since
  // GoogleTest's fatal assertions cannot be used in a constructor.
  explicit SharedHubLink(std::uint32_t count = 1) {
    LogCapture::get().clear();
    auto n = node.node.supervisor->node();
    for (std::uint32_t i = 0; i < count; ++i) {
      hubs.push_back(n->create_hub(fmt::format("hub {}", i)).value());
      core::Id32 invite{0x1a};
      // The second byte tells the invites apart. It holds 256 values, so a count above that would
      // repeat invite ids.
      invite[1] = static_cast<std::uint8_t>(i);
      EXPECT_TRUE(n->create_invite(hubs.back(), invite, std::nullopt, std::nullopt));
      EXPECT_TRUE(n->accept_invite(hubs.back(), invite, peer.id()));
    }
  }
  // An empty result can mean that there are no secrets, no contact for the peer, or a contact
  // without addresses. Tests therefore compare with a list that is not empty.
  std::vector<core::SocketAddr> recorded_addresses(const core::HubId& hub) {
    auto secrets = node.node.supervisor->node()->local_secrets();
    if (!secrets) return {};
    for (const auto& contact : secrets->hub_contacts[hub])
      if (contact.peer_id == peer.id()) return contact.addresses;
    return {};
  }

  // Members are destroyed in reverse order, so the peer goes first, while the node still exists.
  HandlerNode node;
  ScriptedPeer peer;
  std::vector<core::HubId> hubs;
};

struct FortySharedHubs : SharedHubLink {
  // TEST_F builds its fixture without arguments, so the count of 40 is fixed in a type of its own.
  FortySharedHubs() : SharedHubLink(40) {}
};

// Counts the times a file in a folder is replaced (written aside, then renamed over it).
struct FileReplacements {
  // Non-blocking, so that count() can empty the queue and return instead of waiting for the next
  // event.
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  std::string name;
  // A running total over all calls of count(), not the number since the last one.
  int seen = 0;
  FileReplacements(const std::filesystem::path& dir, std::string file) : name(std::move(file)) {
    // The watch is on the folder because a rename puts a new file under the name, which a watch on
    // the old file would not follow. IN_MOVED_TO reports the rename and IN_CLOSE_WRITE a write
    // made in place. A file written aside under another name is reported too, but count() passes
    // over it.
    inotify_add_watch(fd, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
  }
  ~FileReplacements() { close(fd); }
  // Reads whatever events are queued, adds the matching ones to the total and returns it at once,
  // so it can be polled as a condition.
  int count() {
    // The kernel fills the buffer with inotify_event records that are read in place, so it needs
    // their alignment.
    alignas(inotify_event) char buffer[8192];
    for (;;) {
      const auto n = read(fd, buffer, sizeof buffer);
      // With a non-blocking descriptor an empty queue makes read fail with EAGAIN, which is the
      // normal way out of the loop.
      if (n <= 0) return seen;
      for (char* at = buffer; at < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        // An event about the folder itself carries no name and has a len of 0. Otherwise the name
        // is padded with null bytes, and comparing it as a C string stops at the first of them.
        if (event->len > 0 && name == event->name) ++seen;
        // len includes the padding of the name, so this lands exactly on the next record.
        at += sizeof(inotify_event) + event->len;
      }
    }
  }
};

TEST_F(SharedHubLink, AHelloWithFiveThousandCandidatesLeavesEightRecorded) {
  ASSERT_TRUE(peer.dial(node.node));
  auto hello = peer.hello();
  for (std::uint32_t i = 0; i < 5000; ++i)
    hello.candidates.push_back(candidate(core::SocketAddr::v4(
        {127, static_cast<std::uint8_t>(1 + i / 250), static_cast<std::uint8_t>(i % 250), 1},
        static_cast<std::uint16_t>(1000 + i))));
  // Taken before the Hello is moved into the message below.
  std::vector<core::SocketAddr> first;
  for (std::size_t i = 0; i < 8; ++i) first.push_back(hello.candidates[i].addr);
  ASSERT_TRUE(peer.send(node.node, net::PeerMessage::Hello{std::move(hello)}));
  ASSERT_TRUE(node.wait_event<supervisor::NodeEvent::PeerConnected>());
  EXPECT_EQ(recorded_addresses(hubs.front()), first);
}

TEST_F(FortySharedHubs, TheHandshakeRecordsEveryHubAndWritesTheSecretsFileOnce) {
  const auto dir = node.node.supervisor->node()->data_dir();
  // The watch starts after the fixture has set up its hubs, so replacements that were finished by
  // then are not counted.
  FileReplacements writes(dir, std::string(storage::kLocalSecretsFileName));
  ASSERT_TRUE(peer.dial(node.node));
  auto hello = peer.hello();
  hello.candidates.push_back(candidate(at("127.0.0.1:4000")));
  ASSERT_TRUE(peer.send(node.node, net::PeerMessage::Hello{std::move(hello)}));
  ASSERT_TRUE(node.wait_event<supervisor::NodeEvent::PeerConnected>());
  // This looks at what the node holds in memory; the file is checked separately further down.
  for (const auto& hub : hubs)
    EXPECT_EQ(recorded_addresses(hub), std::vector<core::SocketAddr>{at("127.0.0.1:4000")});
  // The write is made off the link's executor: wait for it, then give a second one time to
  // show up.
  supervisor::test::run_until(
      node.node.io, [&] { return writes.count() >= 1; }, 5s);
  // The condition never holds, so this runs the loop for the full 300 ms, and a second write in
  // that time would raise the count to 2.
  supervisor::test::run_until(
      node.node.io, [] { return false; }, 300ms);
  EXPECT_EQ(writes.count(), 1);
  // What was written is what the node holds.
  const auto& keys = node.node.supervisor->node()->identity_keys();
  // The file is read back from disk with the node's own storage key, independently of the state
  // the node has in memory.
  auto saved = storage::load_local_secrets(dir, keys.storage_key.copy(), 0);
  ASSERT_TRUE(saved) << saved.error();
  for (const auto& hub : hubs) {
    // Each hub has exactly one contact, the peer, so neither the node itself nor a duplicate was
    // saved.
    ASSERT_EQ(saved->hub_contacts[hub].size(), 1u);
    EXPECT_EQ(saved->hub_contacts[hub].front().peer_id, peer.id());
  }
}

// Links that finish TLS and never say Hello would hold their places until the handshake
// deadline: once they fill the places, each newer link takes the place of the oldest, and a
// real peer still gets in at once.
TEST(HelloWait, SilentLinksAfterTlsGiveTheirPlacesToNewerOnesAndAPeerThatSaysHelloGetsIn) {
  LogCapture::get().clear();
  HandlerNode node({}, {}, {}, {}, [](supervisor::SupervisorConfig& config) {
    // A small limit lets a few links fill the places.
    config.settings.hello_wait.max_pending = 4;
  });
  // Four of the six links fit. The fifth then pushes out silent[0] and the sixth silent[1].
  std::vector<ScriptedPeer> silent(6);
  for (auto& s : silent) ASSERT_TRUE(s.dial(node.node));
  const auto none = [] { return false; };
  for (std::size_t i = 0; i < silent.size(); ++i) {
    SCOPED_TRACE(i);
    // The two links that must close get up to 5 s for it to arrive. The others are watched for 300
    // ms to see that they stay open.
    silent[i].read_until(node.node, none, i < 2 ? 5s : 300ms);
    EXPECT_EQ(silent[i].closed, i < 2) << "the two oldest gave their places up";
  }
  ScriptedPeer real;
  // The real peer's link needs a place as well until its Hello is handled, and silent[2] is the
  // oldest holder by now.
  ASSERT_TRUE(identify(real, node));
  silent[2].read_until(node.node, none, 5s);
  EXPECT_TRUE(silent[2].closed) << "the real peer took the oldest place left";
  for (std::size_t i = 3; i < silent.size(); ++i) {
    silent[i].read_until(node.node, none, 200ms);
    EXPECT_FALSE(silent[i].closed) << i;
  }
  // Three in all: two for the fifth and sixth silent links and one for the real peer.
  EXPECT_EQ(LogCapture::get().count("evicting a pending connection"), 3u);
  EXPECT_EQ(LogCapture::get().count("closing a link that gave its place to a newer one"), 3u);
  // The identified peer's place is free again: one more link takes it without evicting.
  ScriptedPeer late;
  ASSERT_TRUE(late.dial(node.node));
  // silent[3] is now the oldest, so it would be the one to close if the late link had found no
  // free place. With silent[3] to silent[5] and the late link, exactly four places are taken.
  silent[3].read_until(node.node, none, 300ms);
  EXPECT_FALSE(silent[3].closed);
  EXPECT_EQ(LogCapture::get().count("evicting a pending connection"), 3u);
  node.shared([&](SupervisorShared& s) { EXPECT_TRUE(s.connections.contains(real.id())); });
  for (auto& s : silent) s.hang_up(node.node);
  late.hang_up(node.node);
  real.hang_up(node.node);
}

// A QUIC link that finishes its handshake and never says Hello holds a place among the links
// waiting for their Hello, as a TCP one does: silent TCP links then take the oldest places.
TEST(HelloWait, SilentQuicLinksHoldPlacesAsTcpOnesDo) {
  auto& logs = LogCapture::get();
  logs.clear();
  HandlerNode node({}, {}, {}, {}, [](supervisor::SupervisorConfig& config) {
    config.settings.hello_wait.max_pending = 4;
  });
  auto quic_tls = net::quic_tls_setup();
  ASSERT_TRUE(quic_tls);
  // Port 0 lets the system pick a free port, and the endpoint runs on the node's own io context,
  // so run_task drives both ends.
  auto endpoint = net::QuicEndpoint::bind(node.node.io.get_executor(),
                                          core::SocketAddr::v4({127, 0, 0, 1}, 0), nullptr,
                                          quic_tls->client);
  ASSERT_TRUE(endpoint);
  // Holds the links for the rest of the test, so that none of them is destroyed when its loop turn
  // ends.
  std::vector<net::EstablishedLink> quic;
  for (int i = 0; i < 4; ++i) {
    auto dialed = supervisor::test::run_task(
        node.node.io, net::quic_connect_link(*endpoint, node.node.supervisor->quic_addr()));
    ASSERT_TRUE(dialed) << dialed.error().display();
    quic.push_back(std::move(*dialed));
  }
  // A finished dial only shows the client's side. The TCP links may start only once the node has
  // accepted all four QUIC links, or the order of age would not be certain.
  ASSERT_TRUE(supervisor::test::run_until(
      node.node.io, [&] { return logs.count("inbound QUIC connection accepted") == 4; }, 5s));
  // Four links fill the four places exactly, so nothing has had to give way yet.
  EXPECT_EQ(logs.count("evicting a pending connection"), 0u);
  // Each of the two TCP links finds the places full, which makes two evictions.
  std::vector<ScriptedPeer> silent(2);
  for (auto& s : silent) ASSERT_TRUE(s.dial(node.node));
  EXPECT_TRUE(supervisor::test::run_until(
      node.node.io,
      [&] { return logs.count("closing a link that gave its place to a newer one") == 2; }, 5s));
  EXPECT_EQ(logs.count("evicting a pending connection"), 2u);
  for (auto& s : silent) s.hang_up(node.node);
  for (auto& link : quic) link.link.quic_connection()->close();
  endpoint->close();
}

TEST(DhtEntry, IsTheAdvertisedAddressAndNeverTheLinksSourceAddress) {
  struct Case {
    const char* name;
    const char* advertised;  // or null
    const char* entry;       // or null: no entry
  };
  const std::vector<Case> cases{
      {"an advertised address", "203.0.113.7:4433", "203.0.113.7:4433"},
      {"no advertised address", nullptr, nullptr},
      {"an advertised address with port 0", "203.0.113.7:0", nullptr},
      {"an unspecified advertised address", "0.0.0.0:4433", nullptr},
  };
  // A new node and peer for every row, so that no routing entry carries over from the row before.
  for (const auto& c : cases) {
    HandlerNode node;
    ScriptedPeer peer;
    ASSERT_TRUE(peer.dial(node.node)) << c.name;
    auto hello = peer.hello();
    if (c.advertised) hello.advertised_addr = at(c.advertised);
    ASSERT_TRUE(peer.send(node.node, net::PeerMessage::Hello{std::move(hello)})) << c.name;
    ASSERT_TRUE(node.wait_event<supervisor::NodeEvent::PeerConnected>()) << c.name;
    // The peer is connected from a real source address in every row, so a missing entry shows that
    // this address was not used in place of the advertised one.
    node.shared([&](SupervisorShared& s) {
      const auto* entry = s.discovery.routing.find(peer.id());
      if (!c.entry) {
        // The streamed text is evaluated only when the check fails, which is when entry is not
        // null, so reading entry->addr here is valid.
        EXPECT_EQ(entry, nullptr) << c.name << ": " << entry->addr.to_string();
      } else {
        ASSERT_NE(entry, nullptr) << c.name;
        EXPECT_EQ(entry->addr, at(c.entry)) << c.name;
      }
    });
    peer.hang_up(node.node);
  }
}

// The reason of the first route answer the peer has received since `from`.
std::optional<std::string> route_answer(ScriptedPeer& peer, HandlerNode& node, std::size_t from) {
  // The scan starts at `from`, so an answer to an earlier request does not end the wait.
  const auto answered = [&] {
    for (std::size_t i = from; i < peer.received.size(); ++i)
      if (peer.received[i].is<net::PeerMessage::RelayRouteResponse>()) return true;
    return false;
  };
  peer.read_until(node.node, answered);
  for (std::size_t i = from; i < peer.received.size(); ++i)
    if (const auto* r = peer.received[i].get_if<net::PeerMessage::RelayRouteResponse>())
      return r->reason.value_or("");
  return std::nullopt;
}

TEST(RelayFlag, ALiveLinkAnnouncesAndActsOnTheFlagOfEachTurn) {
  // The node's advertised address is not global: it starts without relaying.
  HandlerNode node;
  ASSERT_FALSE(node.node.supervisor->relay());
  ScriptedPeer peer;
  ASSERT_TRUE(peer.dial(node.node));
  // The link is up before the flag changes; its HelloAck carries the flag of that turn.
  node.node.supervisor->set_relay(true);
  ASSERT_TRUE(peer.send(node.node, net::PeerMessage::Hello{peer.hello()}));
  peer.read_until(node.node, [&] { return !peer.received.empty(); });
  ASSERT_FALSE(peer.received.empty());
  // The HelloAck has to be the very first message the peer receives.
  const auto* ack = peer.received.front().get_if<net::PeerMessage::HelloAck>();
  ASSERT_NE(ack, nullptr);
  // Masked, so that other capability bits do not affect the check.
  EXPECT_EQ(ack->payload.capabilities & net::kCapabilityRelay, net::kCapabilityRelay);

  // An identity made from a fresh random seed, so no link to it exists and a relaying node has to
  // refuse the route.
  const PeerId absent = crypto::derive_identity_keys(crypto::random_array<32>()).peer_id();
  struct Step {
    bool relay;
    const char* reason;
  };
  // Off and then on again over the same link: a flag read once when the link came up would fail
  // the second or the third step.
  const std::vector<Step> steps{
      {true, "target is not connected to this relay"},
      {false, "relay capability is disabled on this peer"},
      {true, "target is not connected to this relay"},
  };
  std::uint64_t circuit = 1;
  for (const auto& step : steps) {
    node.node.supervisor->set_relay(step.relay);
    // Taken before the request is sent, so that only the answer to this step is looked at.
    const std::size_t from = peer.received.size();
    ASSERT_TRUE(
        peer.send(node.node, net::PeerMessage::RelayRouteRequest{peer.id(), absent, circuit++}));
    // Comparing optionals makes a missing answer fail too, instead of passing for an empty reason.
    EXPECT_EQ(route_answer(peer, node, from), std::optional<std::string>(step.reason))
        << "relay " << step.relay;
  }
}

}  // namespace
}  // namespace vovere::peer
