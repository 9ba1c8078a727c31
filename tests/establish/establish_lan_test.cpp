/*
 * Drives LAN discovery passes with a scripted socket and a clock given by the test, so no real
 * network or waiting is involved. Pass::run performs one pass, which sends a beacon when due,
 * takes datagrams already queued and then waits for more. The discovery state, routes and
 * connections persist between runs, and results are read from the recorded sends, the routing map
 * and the command channel.
 */
#include <deque>

#include <gtest/gtest.h>

#include "establish/lan.hpp"
#include "supervisor/fixture.hpp"

namespace vovere::establish {
namespace {

using namespace std::chrono_literals;
using net::discovery::LanBeacon;
using test::run_void;

// Filling the whole id with one byte makes ids compare like their bytes, so id(0x10) is smaller
// than id(0x20).
PeerId id(std::uint8_t b) {
  PeerId out;
  out.fill(b);
  return out;
}

core::SocketAddr at(std::string_view t) { return core::SocketAddr::parse(t).value(); }

// Datagrams queued now, then one per wait; sends recorded.
class ScriptedSocket final : public LanSocket {
 public:
  std::deque<Datagram> queued;
  std::deque<Datagram> arriving;
  std::vector<std::pair<core::Bytes, core::SocketAddr>> sent;
  bool fail_send = false;
  int waits = 0;

  std::expected<void, std::string> send_to(core::ByteView bytes, const core::SocketAddr& to) override {
    // A failing send returns before recording, so sent holds successful sends only.
    if (fail_send) return std::unexpected(std::string("network unreachable"));
    sent.emplace_back(core::Bytes(bytes.begin(), bytes.end()), to);
    return {};
  }
  std::optional<Datagram> try_receive() override {
    if (queued.empty()) return std::nullopt;
    auto d = std::move(queued.front());
    queued.pop_front();
    return d;
  }
  // Returns at once instead of sleeping; an empty result stands for a timeout. The wait is counted
  // before the script is looked at, so timed-out waits count too.
  asio::awaitable<std::optional<Datagram>> receive_for(std::chrono::milliseconds limit) override {
    EXPECT_LE(limit, 50ms);
    ++waits;
    if (arriving.empty()) co_return std::nullopt;
    auto d = std::move(arriving.front());
    arriving.pop_front();
    co_return d;
  }
};

Datagram beacon_from(std::uint8_t node, std::optional<std::uint16_t> tcp, std::string_view source,
                     std::vector<HubId> hubs = {}, std::uint64_t relay = 0) {
  LanBeacon b{id(node), 40000, tcp, std::move(hubs), relay, 1};
  return Datagram{net::discovery::encode_lan_beacon(b), at(source)};
}

struct Pass {
  asio::io_context io;
  // Borrowed from lan.socket, which owns it, so that tests can script the socket after handing it
  // over.
  ScriptedSocket* socket = nullptr;
  LanDiscovery lan;
  std::set<PeerId> connected;
  std::map<PeerId, core::SocketAddr> routing;
  std::map<PeerId, std::uint64_t> relay_values;
  ChannelSender<SupervisorCommand> tx;
  std::optional<ChannelReceiver<SupervisorCommand>> rx;

  explicit Pass(std::uint8_t own) {
    auto s = std::make_unique<ScriptedSocket>();
    socket = s.get();
    lan.socket = std::move(s);
    lan.node_id = id(own);
    lan.quic_port = 5000;
    lan.tcp_port = 5000;
    // Nobody reads commands while a pass runs, so the channel must have room for those of a whole
    // pass.
    auto [t, r] = make_channel<SupervisorCommand>(io.get_executor(), 16);
    tx = t;
    rx.emplace(std::move(r));
  }
  void run(std::uint64_t now_ms) {
    LanPassInputs in;
    in.hubs = {id(0xe0)};
    in.now_ms = now_ms;
    in.commands = CommandSender(tx);
    in.shared = [this](const PeerId& n, const std::optional<core::SocketAddr>& d, std::uint64_t relay) {
      // The sighting is taken before the route is written. In the other order, a first beacon with
      // an address would report a peer whose route was already known.
      LanSighting s{connected.contains(n), routing.contains(n)};
      if (d) routing[n] = *d;
      if (s.connected) relay_values[n] = relay;
      return s;
    };
    run_void(io, lan_discovery_section(lan, std::move(in)));
  }
  // Empties the channel, so a later call returns only newer commands. A command of another type
  // makes std::get throw and fails the test.
  std::vector<command::ConnectToAddress> connects() {
    std::vector<command::ConnectToAddress> out;
    while (auto c = rx->try_receive()) out.push_back(std::get<command::ConnectToAddress>(c->value));
    return out;
  }
};

TEST(LanSection, BeaconScheduleAndFailure) {
  Pass p(0x10);
  p.run(1000);
  ASSERT_EQ(p.socket->sent.size(), 1u);
  EXPECT_EQ(p.socket->sent[0].second, at("255.255.255.255:19384"));
  auto beacon = net::discovery::decode_lan_beacon(p.socket->sent[0].first);
  ASSERT_TRUE(beacon);
  EXPECT_EQ(beacon->hubs, std::vector<HubId>{id(0xe0)});
  EXPECT_EQ(beacon->tcp_port, 5000);
  // Only 9,999 ms after the first beacon, it is too early for another. In the pass at 500, a plain
  // unsigned 500 - 1000 would wrap to a huge age and send one.
  p.run(10'999);
  p.run(500);  // a clock that reads earlier
  EXPECT_EQ(p.socket->sent.size(), 1u);
  p.socket->fail_send = true;
  p.run(11'000);
  EXPECT_EQ(p.lan.last_beacon_at_ms, 1000u) << "a failed send leaves the time";
  p.socket->fail_send = false;
  // Had the failed send at 11,000 been recorded as the last beacon, this pass 1 ms later would
  // send nothing.
  p.run(11'001);
  EXPECT_EQ(p.socket->sent.size(), 2u);
  EXPECT_EQ(p.lan.last_beacon_at_ms, 11'001u);
}

TEST(LanSection, FirstSightingsDialOnlyFromTheSmallerId) {
  Pass smaller(0x10);
  smaller.socket->arriving.push_back(beacon_from(0x20, 6000, "192.0.2.20:19384"));
  smaller.run(1000);
  auto c = smaller.connects();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].addr, at("192.0.2.20:6000"));
  EXPECT_EQ(c[0].peer, id(0x20));
  EXPECT_EQ(c[0].flag, 1) << "fallbacks set";
  EXPECT_EQ(c[0].path, storage::PeerPathKind::Lan);

  // The larger id stays passive but still learns the route, so two nodes that hear each other do
  // not both dial.
  Pass larger(0x20);
  larger.socket->arriving.push_back(beacon_from(0x10, 6000, "192.0.2.10:19384"));
  larger.run(1000);
  EXPECT_TRUE(larger.connects().empty());
  EXPECT_EQ(larger.routing.at(id(0x10)), at("192.0.2.10:6000"));

  // A second beacon: refreshed, not dialled again.
  smaller.socket->arriving.push_back(beacon_from(0x20, 6001, "192.0.2.21:19384"));
  smaller.run(2000);
  EXPECT_TRUE(smaller.connects().empty());
  EXPECT_EQ(smaller.routing.at(id(0x20)), at("192.0.2.21:6001"));
  EXPECT_EQ(smaller.lan.peers.get(id(0x20))->source, at("192.0.2.21:19384"));
}

TEST(LanSection, NoTcpPortConnectedPeerAndHubs) {
  Pass p(0x10);
  p.connected.insert(id(0x30));
  // Without a TCP port there is no address to route to or dial, yet the peer and its hubs are
  // still remembered.
  p.socket->arriving.push_back(beacon_from(0x20, std::nullopt, "192.0.2.20:19384", {id(0xe1)}));
  // This peer has a port and a larger id, so being connected is what prevents a dial; its relay
  // value is passed on instead.
  p.socket->arriving.push_back(beacon_from(0x30, 6000, "192.0.2.30:19384", {}, 1));
  p.run(1000);
  EXPECT_TRUE(p.connects().empty());
  EXPECT_FALSE(p.routing.contains(id(0x20)));
  ASSERT_NE(p.lan.peers.get(id(0x20)), nullptr);
  EXPECT_EQ(p.lan.peers.get(id(0x20))->beacon.hubs, std::vector<HubId>{id(0xe1)});
  EXPECT_EQ(p.relay_values.at(id(0x30)), 1u);
}

TEST(LanSection, OwnBeaconAndJunkAreSkipped) {
  Pass p(0x10);
  p.run(1000);  // sends its own beacon
  const auto own = p.socket->sent.at(0).first;
  p.socket->queued.push_back(Datagram{own, at("192.0.2.10:19384")});
  p.socket->queued.push_back(Datagram{core::Bytes{1, 2, 3}, at("192.0.2.66:19384")});
  // Placed after the node's own beacon and the junk to show that skipping those does not end the
  // reading.
  p.socket->queued.push_back(beacon_from(0x20, 6000, "192.0.2.20:19384"));
  p.run(2000);
  EXPECT_EQ(p.connects().size(), 1u);
  EXPECT_EQ(p.socket->waits, 2) << "one wait that timed out in each pass";

  // A flood is read 64 at a time, without waiting.
  Pass flood(0x10);
  for (int i = 0; i < 100; ++i) flood.socket->queued.push_back(Datagram{core::Bytes{9}, at("192.0.2.66:1")});
  flood.run(1000);
  // Junk counts towards the limit too: 100 - 64 leaves 36, and a pass that reaches the limit does
  // not go on to wait.
  EXPECT_EQ(flood.socket->queued.size(), 36u);
  EXPECT_EQ(flood.socket->waits, 0);
}

TEST(LanSection, FourWaitsAtMost) {
  Pass p(0x10);
  // Eight beacons arrive one per wait, so four are handled and four remain for a later pass. With
  // each wait limited to 50 ms, a pass waits 200 ms at most.
  for (std::uint8_t n = 0x20; n < 0x28; ++n) p.socket->arriving.push_back(beacon_from(n, 6000, "192.0.2.20:1"));
  p.run(1000);
  EXPECT_EQ(p.socket->waits, 4);
  EXPECT_EQ(p.connects().size(), 4u);
  EXPECT_EQ(p.socket->arriving.size(), 4u);
}

}  // namespace
}  // namespace vovere::establish
