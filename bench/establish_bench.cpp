// Connection establishment:
// - the direct race over 8 loopback addresses where only the last answers (TCP+TLS), in turns
//   with a one-address race to that address (counter: the 8-address race over the single one);
// - one LAN and NAT-punch pass of a real supervisor with 4 beacons waiting, 64 hole-punch
//   entries and 4,096 DHT records, beside a pass with nothing to do (the four 50 ms LAN waits
//   are real waits in both);
// - the DHT upkeep pass of a node in 128 hubs holding 4,096 peer records (32 a hub, 8 usable
//   addresses each) in turns with the same node holding 20 (counters: the ratio, dials made).
#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <random>

#include <asio.hpp>
#include <benchmark/benchmark.h>

#include "core/log.hpp"
#include "establish/direct.hpp"
#include "establish/pass.hpp"
#include "establish/seams.hpp"
#include "io_steps.hpp"
#include "links_floor.hpp"
#include "net/discovery/dht.hpp"
#include "net/discovery/lan_beacon.hpp"
#include "net/runtime.hpp"
#include "net/tls/provider.hpp"
#include "net/tls/tls_config.hpp"
#include "net/tls/tls_stream.hpp"
#include "supervisor/supervisor.hpp"
#include "support/temp_dir.hpp"

namespace vovere::establish {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using bench::run_until_done;
using bench::settle;

// A free loopback port with nothing listening on it (a connect is refused at once).
std::uint16_t closed_port(asio::io_context& io) {
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

// A TCP+TLS listener on loopback that completes every handshake; no QUIC.
struct TlsListener {
  asio::io_context& io;
  net::TcpTlsConfigs tls;
  asio::ip::tcp::acceptor acceptor;
  explicit TlsListener(asio::io_context& context)
      : io(context),
        tls(std::move(*net::tcp_tls_setup())),
        acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io, accept(), asio::detached);
  }
  core::SocketAddr addr() const {
    return core::SocketAddr::v4({127, 0, 0, 1}, acceptor.local_endpoint().port());
  }
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(net::use_tuple);
      if (ec) co_return;
      asio::co_spawn(
          io,
          [](asio::ip::tcp::socket s, const net::TcpTlsConfigs* tls) -> asio::awaitable<void> {
            std::error_code rec;
            const auto endpoint = s.remote_endpoint(rec);
            const auto remote =
                core::SocketAddr::v4(endpoint.address().to_v4().to_bytes(), endpoint.port());
            (void)co_await net::tls_accept_stream(std::move(s), *tls->server, remote);
          }(std::move(socket), &tls),
          asio::detached);
    }
  }
};

void BM_DirectRaceEightAddressesOnlyTheLastAnswers(benchmark::State& state) {
  net::ensure_tls_crypto_provider();
  log::set_filter("off");
  asio::io_context io;
  TlsListener peer(io);
  auto client = net::tcp_tls_setup();
  if (!client) {
    state.SkipWithError("TLS set-up failed");
    return;
  }
  std::vector<core::SocketAddr> eight;
  for (int i = 0; i < 7; ++i)
    eight.push_back(core::SocketAddr::v4({127, 0, 0, 1}, closed_port(io)));
  eight.push_back(peer.addr());
  const DirectDialers dialers{{}, &*client, false};  // no QUIC endpoint: its attempt ends at once
  Clock::duration eight_total{}, one_total{};
  std::int64_t failures = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    {
      auto link = run_until_done(io, race_direct_paths({peer.addr()}, dialers));
      one_total += Clock::now() - t0;
      failures += link ? 0 : 1;
    }
    settle(io);
    t0 = Clock::now();
    {
      auto link = run_until_done(io, race_direct_paths(eight, dialers));
      const auto took = Clock::now() - t0;
      eight_total += took;
      failures += link ? 0 : 1;
      state.SetIterationTime(std::chrono::duration<double>(took).count());
    }
    settle(io);
  }
  state.counters["eight_over_one"] = std::chrono::duration<double>(eight_total).count() /
                                     std::chrono::duration<double>(one_total).count();
  state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_DirectRaceEightAddressesOnlyTheLastAnswers)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200);

// Datagrams handed out as queued; waits are real timers.
class ScriptedLan final : public LanSocket {
 public:
  std::deque<Datagram> queued;
  std::expected<void, std::string> send_to(core::ByteView, const core::SocketAddr&) override {
    return {};
  }
  std::optional<Datagram> try_receive() override {
    if (queued.empty()) return std::nullopt;
    auto d = std::move(queued.front());
    queued.pop_front();
    return d;
  }
  asio::awaitable<std::optional<Datagram>> receive_for(std::chrono::milliseconds limit) override {
    if (auto d = try_receive()) co_return d;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    (void)co_await timer.async_wait(net::use_tuple);
    co_return std::nullopt;
  }
};

core::Id32 random_id(std::mt19937_64& rng) {
  core::Id32 out;
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// Arg 1: 4 beacons, 64 hole-punch entries with known candidates, 4,096 DHT records and every
// timer due; arg 0: the same supervisor with nothing waiting.
void BM_LanAndPunchPass(benchmark::State& state) {
  const bool full = state.range(0) != 0;
  log::set_filter("off");
  asio::io_context io;
  vovere::testing::TempDir dir;
  SupervisorConfig config;
  config.data_dir = dir.path;
  config.identity_password = "bench";
  config.listen_addr = core::SocketAddr::v4({127, 0, 0, 1}, 0);
  config.advertise_addr = core::SocketAddr::v4({203, 0, 113, 9}, 0);
  config.settings.lan_port = 0;
  config.settings.env = [](std::string_view) { return std::optional<std::string>(); };
  SupervisorSeams seams;
  auto establish = install_establish_seams(seams);
  auto created = run_until_done(
      io, Supervisor::create(io.get_executor(), std::move(config), std::move(seams)));
  if (!created) {
    state.SkipWithError(created.error().c_str());
    return;
  }
  auto& s = **created;
  auto lan_socket = std::make_unique<ScriptedLan>();
  auto* lan = lan_socket.get();
  establish->lan_opened = true;
  establish->lan.emplace();
  establish->lan->socket = std::move(lan_socket);
  establish->lan->node_id = s.local_id();
  establish->lan->tcp_port = s.bind_addr().port;

  std::mt19937_64 rng(7);
  std::vector<core::Id32> beacon_ids, punch_peers;
  for (int i = 0; i < 4; ++i) beacon_ids.push_back(random_id(rng));
  for (int i = 0; i < 64; ++i) punch_peers.push_back(random_id(rng));
  if (full) {
    s.shared()->with([&](SupervisorShared& sh) {
      for (int i = 0; i < 4096; ++i) {
        net::DhtRecord record{random_id(rng), core::Bytes(48, 1), random_id(rng), 1,
                              1'000'000'000'000};
        sh.discovery.records.put(record);
      }
    });
  }
  auto refill = [&] {
    establish->lan->last_beacon_at_ms.reset();
    establish->last_dht_upkeep_ms.reset();
    establish->last_peer_records_ms.reset();
    if (!full) return;
    lan->queued.clear();
    for (std::size_t i = 0; i < beacon_ids.size(); ++i) {
      net::discovery::LanBeacon beacon{beacon_ids[i], 40000, std::uint16_t(40000), {}, 0, 1};
      lan->queued.push_back({net::discovery::encode_lan_beacon(beacon),
                             core::SocketAddr::v4({10, 0, 0, std::uint8_t(10 + i)}, 19384)});
    }
    const auto now = s.settings().clock();
    s.shared()->with([&](SupervisorShared& sh) {
      auto& table = sh.relay.forwarding.hole_punch;
      for (std::size_t i = 0; i < punch_peers.size(); ++i) {
        auto& entry = table.entry(sh.local_id, punch_peers[i], i + 1, now);
        entry.sort_local();
        entry.set_remote({{core::SocketAddr::v4({198, 51, 100, std::uint8_t(i)}, 4000), 100, true},
                          {core::SocketAddr::v4({10, 1, 0, std::uint8_t(i)}, 4000), 50, false}});
      }
    });
  };
  std::int64_t passes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    refill();
    state.ResumeTiming();
    run_until_done(io, [&]() -> asio::awaitable<bool> {
      co_await s.seams().lan_beacon_and_punch_pass(s);
      co_return true;
    }());
    ++passes;
  }
  state.counters["dropped_commands"] =
      static_cast<double>(s.dropped_commands()) / static_cast<double>(passes);
  created->reset();
  settle(io);
}
BENCHMARK(BM_LanAndPunchPass)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(20);

// One node's DHT state for the upkeep pass: `records` peer records spread over `hubs` hub keys
// (at most 32 a key), each naming 8 addresses that yield no dial (loopback ones: a peer-fed
// record may not make the node dial its own host), and 4 connected peers to send to. With no
// dial the walk reaches the dial cap never and goes through every record.
struct UpkeepNode {
  SupervisorShared shared;
  std::vector<HubId> hubs;
  std::vector<ChannelReceiver<net::PeerMessage>> links;

  UpkeepNode(const PeerId& own, const std::vector<HubId>& hub_keys, std::size_t records,
             std::uint64_t now_ms, std::mt19937_64& rng)
      : shared(own), hubs(hub_keys) {
    for (std::size_t i = 0; i < records; ++i) {
      std::vector<net::EndpointCandidate> addrs;
      for (std::uint8_t a = 1; a <= 8; ++a)
        addrs.push_back({core::SocketAddr::v4({127, 51, static_cast<std::uint8_t>(i % 251), a},
                                              static_cast<std::uint16_t>(4000 + i / 251)),
                         net::TransportKind::Tcp, 100});
      net::DhtRecord record{hubs[i / net::discovery::kDhtRecordsPerKey % hubs.size()],
                            net::discovery::encode_presence_value(addrs, now_ms), random_id(rng),
                            now_ms / 1000, 300};
      (void)shared.discovery.records.put_received(std::move(record), now_ms / 1000);
    }
    for (std::uint8_t p = 0; p < 4; ++p) {
      auto [tx, rx] = make_channel<net::PeerMessage>(asio::system_executor(), 16);
      shared.register_connection(random_id(rng), p + 1u, std::move(tx));
      links.push_back(std::move(rx));
    }
  }
};

// The DHT upkeep pass (publish under the own id and each hub, collect the hub members to
// dial, expire, build the lookups and stores for the connected peers) with 4,096 peer records
// against 20, none of them dialable, turn about on two nodes of the same 128 hubs. Goal: at
// most 2x.
void BM_DhtUpkeepPass4096AgainstTwenty(benchmark::State& state) {
  std::mt19937_64 rng(11);
  const std::uint64_t now_ms = 1'700'000'000'000;
  std::vector<HubId> hubs;
  for (int i = 0; i < 128; ++i) hubs.push_back(random_id(rng));
  const std::vector<net::EndpointCandidate> own{
      {core::SocketAddr::v4({203, 0, 113, 9}, 4000), net::TransportKind::Quic, 200},
      {core::SocketAddr::v4({203, 0, 113, 9}, 4000), net::TransportKind::Tcp, 100}};
  UpkeepNode few(random_id(rng), hubs, 20, now_ms, rng);
  UpkeepNode many(random_id(rng), hubs, 4096, now_ms, rng);
  if (many.shared.discovery.records.size() != 4096 || few.shared.discovery.records.size() != 20) {
    state.SkipWithError("records not stored");
    return;
  }
  std::vector<double> t_few, t_many;
  std::size_t dials_few = 0, dials_many = 0;
  for (auto _ : state) {
    for (auto* node : {&few, &many}) {
      const auto t0 = Clock::now();
      auto upkeep = dht_upkeep_step(node->shared, node->hubs, own, now_ms);
      const double took = std::chrono::duration<double>(Clock::now() - t0).count();
      benchmark::DoNotOptimize(upkeep);
      (node == &few ? t_few : t_many).push_back(took);
      (node == &few ? dials_few : dials_many) = upkeep.dials.size();
    }
  }
  const double p50_few = bench::median(t_few), p50_many = bench::median(t_many);
  state.counters["records20_p50_us"] = p50_few * 1e6;
  state.counters["records4096_p50_us"] = p50_many * 1e6;
  state.counters["records4096_vs_20"] = p50_many / p50_few;
  state.counters["dials20"] = static_cast<double>(dials_few);
  state.counters["dials4096"] = static_cast<double>(dials_many);
}
BENCHMARK(BM_DhtUpkeepPass4096AgainstTwenty)->Iterations(400)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vovere::establish
