// The pass's steps over plain tables: the NAT punch retries over the arms' punch list, the
// DHT upkeep under the lock and the section timers.

#include <gtest/gtest.h>

#include "establish/pass.hpp"
#include "net/discovery/invite_links.hpp"
#include "net/discovery/lan_beacon.hpp"
#include "supervisor/fixture.hpp"

namespace vovere::establish {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
namespace discovery = net::discovery;

// Addresses differ in the last byte and the port alone, so a case can name a candidate by two
// numbers.
core::SocketAddr v4(std::uint8_t last, std::uint16_t port) {
  return core::SocketAddr::v4({198, 51, 100, last}, port);
}
PeerId id(std::uint8_t b) {
  PeerId out{};
  out.fill(b);
  return out;
}

// Lies far above the clock's epoch, so the times a few seconds before it that the cases use stay
// positive.
const Steady::time_point t0 = Steady::time_point{} + 1000h;

NatPunchEntry target(std::vector<core::SocketAddr> addresses) {
  NatPunchEntry e;
  e.addresses = std::move(addresses);
  e.address = v4(99, 9);
  e.peer = id(7);
  e.started = t0;
  // As StartNatPunch leaves it: the first retry is due at once.
  e.last_attempt = t0 - 2s;
  return e;
}

TEST(NatPunchStep, WalksTheCandidatesEveryTwoSecondsAndStopsAtItsLimits) {
  struct Case {
    const char* name;
    std::vector<core::SocketAddr> addresses;
    // Runs parallel to due: the pass at index i must yield the punch at index i, or none where
    // that is empty.
    std::vector<std::chrono::milliseconds> passes;  // after t0
    std::vector<std::optional<core::SocketAddr>> due;
    std::size_t left;
  };
  const auto a = v4(1, 1), b = v4(2, 2), c = v4(3, 3);
  // In the first case the punches fall at 0, 2, 4 and 6 seconds, and the fourth wraps round to the
  // first candidate; the passes at 1 and 3 seconds come too early. Age is cut to whole seconds, so
  // 60,999 ms counts as 60 and still punches, while 61 seconds removes the entry without a punch.
  const std::vector<Case> cases = {
      {"three candidates in turn", {a, b, c}, {0ms, 1s, 2s, 3s, 4s, 6s}, {a, {}, b, {}, c, a}, 1},
      {"no candidates: the primary", {}, {0ms, 2s}, {v4(99, 9), v4(99, 9)}, 1},
      {"a clock that reads earlier is not due", {a}, {-5s}, {std::nullopt}, 1},
      {"kept below 61 whole seconds", {a}, {60'999ms}, {a}, 1},
      {"dropped at 61 seconds", {a}, {61s}, {std::nullopt}, 0},
  };
  for (const auto& c_ : cases) {
    SCOPED_TRACE(c_.name);
    // A fresh list for each case, since the step changes the entries' attempt state and erases
    // those that are finished.
    std::vector<NatPunchEntry> list{target(c_.addresses)};
    for (std::size_t i = 0; i < c_.passes.size(); ++i) {
      auto due = nat_punch_step(list, t0 + c_.passes[i]);
      if (c_.due[i]) {
        ASSERT_EQ(due.size(), 1u) << "pass " << i;
        EXPECT_EQ(due[0].addr, *c_.due[i]) << "pass " << i;
        EXPECT_EQ(due[0].peer, id(7));
      } else {
        EXPECT_TRUE(due.empty()) << "pass " << i;
      }
    }
    EXPECT_EQ(list.size(), c_.left);
  }
}

// The limit is checked before sending. With 29 attempts made, the pass at t0 sends the thirtieth
// and keeps the entry; the next due pass removes it and sends nothing.
TEST(NatPunchStep, TheThirtiethAttemptIsTheLast) {
  std::vector<NatPunchEntry> list{target({v4(1, 1)})};
  list[0].attempts = 29;
  EXPECT_EQ(nat_punch_step(list, t0).size(), 1u);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].attempts, 30u);
  EXPECT_TRUE(nat_punch_step(list, t0 + 2s).empty());
  EXPECT_TRUE(list.empty());
}

TEST(IntervalDue, AbsentIsDueAndWholeSecondsCount) {
  struct Case {
    std::optional<std::uint64_t> last;
    std::uint64_t now;
    bool due;
  };
  // With a last run at 1,000, the time 15,999 is 14,999 ms later and too early, while 16,000 is
  // due. A clock behind the last run must not be due either, which a plain unsigned subtraction
  // would get wrong by wrapping round.
  const Case cases[] = {
      {std::nullopt, 0, true},  {1000, 15'999, false}, {1000, 16'000, true},
      {20'000, 19'999, false},  {0, 14'999, false},    {0, 15'000, true},
  };
  for (const auto& c : cases) EXPECT_EQ(interval_due(c.last, c.now, 15'000), c.due) << c.now;
}

// Holds one node's shared state and a single hub. The member own is declared before shared because
// members are initialised in that order and shared is built from it.
struct UpkeepFixture {
  PeerId own = id(1);
  HubId hub = id(0xAB);
  SupervisorShared shared{own};
  // Both candidates have the same address and differ in transport and priority, so comparing the
  // decoded list also checks those two fields.
  std::vector<net::EndpointCandidate> candidates{
      {core::SocketAddr::v4({203, 0, 113, 5}, 4000), net::TransportKind::Quic, 200},
      {core::SocketAddr::v4({203, 0, 113, 5}, 4000), net::TransportKind::Tcp, 100}};
  std::uint64_t now_ms = 1'700'000'000'000;

  // Files a record under the hub's key as if it had come from another node, with a lifetime of 300
  // seconds. Publication times are in seconds, while now_ms is in milliseconds. A failed assertion
  // here leaves this helper but not the calling test.
  void store(const PeerId& publisher, core::Bytes value, std::uint64_t published_secs) {
    net::DhtRecord record{hub, std::move(value), publisher, published_secs, 300};
    ASSERT_NE(shared.discovery.records.put_received(record, now_ms / 1000),
              discovery::DhtPutOutcome::RefusedFuture);
  }
  void connect(const PeerId& peer, ChannelSender<net::PeerMessage> sender) {
    shared.register_connection(peer, 1, std::move(sender));
  }
};

TEST(DhtUpkeep, PublishesThePresenceUnderTheOwnIdAndEachHub) {
  UpkeepFixture f;
  auto upkeep = dht_upkeep_step(f.shared, {f.hub}, f.candidates, f.now_ms);
  EXPECT_TRUE(upkeep.dials.empty());
  for (const auto& key : {f.own, f.hub}) {
    auto records = f.shared.discovery.records.get(key);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].publisher, f.own);
    EXPECT_EQ(records[0].ttl_secs, 300u);
    // The record carries whole seconds, while the presence value inside it keeps the milliseconds.
    EXPECT_EQ(records[0].published_at, f.now_ms / 1000);
    auto value = discovery::decode_presence_value(records[0].value);
    ASSERT_TRUE(value);
    EXPECT_EQ(value->candidates, f.candidates);
    EXPECT_EQ(value->unix_ms, f.now_ms);
  }
}

TEST(DhtUpkeep, DialsHubMembersOfTheStoreWithAtMostEightAddressesARecord) {
  UpkeepFixture f;
  std::vector<net::EndpointCandidate> many;
  // Twenty addresses in one record, of which eight may be dialled.
  for (std::uint8_t i = 1; i <= 20; ++i) many.push_back({v4(i, 4000), net::TransportKind::Tcp, 100});
  f.store(id(2), discovery::encode_presence_value(many, f.now_ms), f.now_ms / 1000);
  // The single-text form stands for one Tcp candidate.
  core::Bytes single;
  discovery::write_addr_text(single, v4(7, 40000));
  f.store(id(3), single, f.now_ms / 1000);
  // A connected publisher is not dialled.
  f.store(id(4), discovery::encode_presence_value(many, f.now_ms), f.now_ms / 1000);
  auto [tx, rx] = make_channel<net::PeerMessage>(asio::system_executor(), 16);
  f.connect(id(4), tx);

  auto upkeep = dht_upkeep_step(f.shared, {f.hub}, f.candidates, f.now_ms);
  // Dials are counted by publisher, so the limit is seen to apply to a record and not to the pass
  // as a whole.
  std::size_t from2 = 0, from3 = 0;
  for (const auto& [addr, peer] : upkeep.dials) {
    EXPECT_NE(peer, id(4));
    if (peer == id(2)) ++from2;
    if (peer == id(3)) {
      ++from3;
      EXPECT_EQ(addr, v4(7, 40000));
    }
  }
  EXPECT_EQ(from2, 8u);
  EXPECT_EQ(from3, 1u);
}

TEST(DhtUpkeep, RecordsNamingNoRemoteHostOrThisNodeAreNotDialledAndAPassDialsAtMost32) {
  UpkeepFixture f;
  // The node's own addresses are kept in two lists, and a record naming an entry of either must be
  // ignored.
  f.shared.own_addresses.push_back(core::SocketAddr::v4({203, 0, 113, 7}, 5000));
  f.shared.known_own_addresses.push_back(core::SocketAddr::v4({203, 0, 113, 8}, 5001));
  std::array<std::uint8_t, 16> v6_loopback{};
  v6_loopback[15] = 1;
  // In order: loopback, unspecified, multicast, broadcast, port zero, IPv6 loopback, then an
  // address this node advertises and one from each of its own lists.
  const core::SocketAddr refused[] = {
      core::SocketAddr::v4({127, 0, 0, 1}, 4000),       core::SocketAddr::v4({0, 0, 0, 0}, 4000),
      core::SocketAddr::v4({224, 0, 0, 1}, 4000),       core::SocketAddr::v4({255, 255, 255, 255}, 4000),
      core::SocketAddr::v4({198, 51, 100, 9}, 0),       core::SocketAddr::v6(v6_loopback, 4000),
      f.candidates[0].addr,                             f.shared.own_addresses[0],
      f.shared.known_own_addresses[0],
  };
  // The nine addresses take publisher ids 0x40 to 0x48, clear of the 0x60 to 0x69 used further
  // down.
  std::uint8_t publisher = 0x40;
  for (const auto& addr : refused) {
    SCOPED_TRACE(addr.to_string());
    f.store(id(publisher++), discovery::encode_presence_value({{addr, net::TransportKind::Tcp, 100}}, f.now_ms),
            f.now_ms / 1000);
  }
  EXPECT_TRUE(dht_upkeep_step(f.shared, {f.hub}, f.candidates, f.now_ms).dials.empty());
  // Ten publishers of eight usable addresses each: one pass dials 32 of them.
  for (std::uint8_t p = 0; p < 10; ++p) {
    std::vector<net::EndpointCandidate> many;
    for (std::uint8_t i = 1; i <= 8; ++i)
      many.push_back({core::SocketAddr::v4({198, 51, static_cast<std::uint8_t>(p + 1), i}, 4000),
                      net::TransportKind::Tcp, 100});
    // The third and fourth address bytes vary with publisher and index, so the 80 addresses are
    // distinct and the limit of 32 is what cuts them down, not the removal of duplicates.
    f.store(id(static_cast<std::uint8_t>(0x60 + p)), discovery::encode_presence_value(many, f.now_ms),
            f.now_ms / 1000);
  }
  EXPECT_EQ(dht_upkeep_step(f.shared, {f.hub}, f.candidates, f.now_ms).dials.size(), 32u);
}

TEST(DhtUpkeep, ExpiresOldRecordsAndSendsLookupsThenStoresToEveryConnectedPeer) {
  UpkeepFixture f;
  // Published 301 seconds ago with a lifetime of 300, so it is one second past its end when the
  // step runs.
  f.store(id(2), discovery::encode_presence_value(f.candidates, f.now_ms), f.now_ms / 1000 - 301);
  auto [tx, rx] = make_channel<net::PeerMessage>(asio::system_executor(), 16);
  f.connect(id(5), tx);
  auto upkeep = dht_upkeep_step(f.shared, {f.hub}, f.candidates, f.now_ms);
  for (const auto& record : f.shared.discovery.records.get(f.hub)) EXPECT_NE(record.publisher, id(2));
  ASSERT_EQ(upkeep.sends.size(), 1u);
  const auto& messages = upkeep.sends[0].second;
  // Two lookups followed by two stores, in the same key order: the own id, then the hub. Hence the
  // message at i + 2 is the store that matches the lookup at i.
  ASSERT_EQ(messages.size(), 4u);
  const std::vector<core::Id32> keys{f.own, f.hub};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto* dht = messages[i].get_if<net::PeerMessage::Dht>();
    ASSERT_TRUE(dht);
    const auto* find = std::get_if<net::dht_message::FindValue>(&dht->message.value);
    ASSERT_TRUE(find);
    EXPECT_EQ(find->key, keys[i]);
    const auto* stored = messages[i + 2].get_if<net::PeerMessage::Dht>();
    ASSERT_TRUE(stored);
    const auto* store = std::get_if<net::dht_message::Store>(&stored->message.value);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->record.key, keys[i]);
    EXPECT_EQ(store->record.publisher, f.own);
  }
}

TEST(UdpLanSocket, ReadsWhatIsQueuedWithoutWaitingAndWaitsAtMostItsLimit) {
  asio::io_context io;
  // Port zero lets the system choose a free port, so parallel runs do not collide.
  asio::ip::udp::socket lan(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::udp::socket sender(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto socket = udp_lan_socket(lan);
  // With nothing queued the read returns empty at once instead of waiting.
  EXPECT_FALSE(socket->try_receive());
  const std::string junk = "junk", more = "more";
  sender.send_to(asio::buffer(junk), lan.local_endpoint());
  sender.send_to(asio::buffer(more), lan.local_endpoint());
  // Waits until a datagram has arrived, as try_receive would otherwise come back empty.
  ASSERT_TRUE(test::run_until(io, [&] { return lan.available() > 0; }, 2s));
  auto first = socket->try_receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::string(first->bytes.begin(), first->bytes.end()), junk);
  EXPECT_EQ(first->source, core::SocketAddr::v4({127, 0, 0, 1}, sender.local_endpoint().port()));
  // The first read took one datagram and left the second queued, so this one has something to
  // return before its limit.
  auto second = test::run_task(io, socket->receive_for(50ms));
  ASSERT_TRUE(second);
  EXPECT_EQ(std::string(second->bytes.begin(), second->bytes.end()), more);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(test::run_task(io, socket->receive_for(50ms)));
  // The limit is 50 ms; the bound of a second leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

}  // namespace
}  // namespace vovere::establish
