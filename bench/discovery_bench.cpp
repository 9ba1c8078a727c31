// DHT tables: closest on a table of 512 nodes and on one as full as ids allow (20 in every
// bucket that has room for 20), insert into a full bucket, get from a store of 4,096 records;
// each beside the same call on a table of 20 entries.
// The connection race to a loopback peer that answers QUIC and TCP+TLS, in turns with a plain
// QUIC connect to the same peer (counter: the race's time over the connect's).
// Public-address discovery through a NAT router to coturn in network namespaces, in turns
// with one raw Binding round trip from a plain socket (counter: discovery over raw).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <thread>

#include <asio.hpp>
#include <benchmark/benchmark.h>

#include "discovery/nat_lab.hpp"
#include "io_steps.hpp"
#include "net/discovery/cascade.hpp"
#include "net/discovery/dht.hpp"
#include "net/discovery/stun.hpp"
#include "net/quic/quic_endpoint.hpp"
#include "net/quic/quic_link.hpp"
#include "net/quic/quic_tls.hpp"
#include "net/runtime.hpp"
#include "net/tls/provider.hpp"
#include "net/tls/tls_stream.hpp"

namespace vovere::net::discovery {
namespace {

core::Id32 random_id(std::mt19937_64& rng) {
  core::Id32 out;
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// An id that shares exactly `bucket` leading bits with `own`; the bits after are random.
core::Id32 id_in_bucket(const core::Id32& own, std::size_t bucket, std::mt19937_64& rng) {
  core::Id32 out = random_id(rng);
  for (std::size_t bit = 0; bit <= bucket; ++bit) {
    const std::uint8_t mask = static_cast<std::uint8_t>(0x80 >> (bit % 8));
    const bool own_bit = (own[bit / 8] & mask) != 0;
    const bool want = bit == bucket ? !own_bit : own_bit;
    out[bit / 8] = static_cast<std::uint8_t>(want ? out[bit / 8] | mask : out[bit / 8] & ~mask);
  }
  return out;
}

// A table of `nodes` nodes, bucket 3 filled first, then the buckets in turn; 0: as full as ids
// allow (bucket k holds at most 2^(255-k) ids).
DhtRoutingTable table_of(std::size_t nodes, std::mt19937_64& rng) {
  DhtRoutingTable table(random_id(rng));
  const auto addr = *core::SocketAddr::parse("10.0.0.1:4433");
  const std::size_t want = nodes == 0 ? std::numeric_limits<std::size_t>::max() : nodes;
  for (int tries = 0; tries < 200 && table.size() < want && table.bucket(3).size() < kDhtBucketSize;
       ++tries) {
    table.insert(id_in_bucket(table.own_id(), 3, rng), addr);
  }
  for (std::size_t b = 0; b < kDhtBucketCount && table.size() < want; ++b) {
    for (int tries = 0;
         tries < 200 && table.size() < want && table.bucket(b).size() < kDhtBucketSize; ++tries) {
      table.insert(id_in_bucket(table.own_id(), b, rng), addr);
    }
  }
  return table;
}

void BM_DhtClosest(benchmark::State& state) {
  std::mt19937_64 rng(1);
  const auto table = table_of(static_cast<std::size_t>(state.range(0)), rng);
  std::vector<core::Id32> targets;
  for (int i = 0; i < 64; ++i) targets.push_back(random_id(rng));
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(table.closest(targets[i++ % targets.size()]));
  state.counters["nodes"] = static_cast<double>(table.size());
}
// 0: the full table.
BENCHMARK(BM_DhtClosest)->Arg(512)->Arg(0);

void BM_DhtInsertIntoFullBucket(benchmark::State& state) {
  std::mt19937_64 rng(2);
  auto table = table_of(static_cast<std::size_t>(state.range(0)), rng);
  const auto addr = *core::SocketAddr::parse("10.0.0.2:4433");
  // New ids for the (full) bucket 3, dropped by the insert.
  std::vector<core::Id32> ids;
  for (int i = 0; i < 64; ++i) ids.push_back(id_in_bucket(table.own_id(), 3, rng));
  std::size_t i = 0;
  for (auto _ : state) table.insert(ids[i++ % ids.size()], addr);
  state.counters["nodes"] = static_cast<double>(table.size());
}
// 20: one full bucket only; 0: the full table.
BENCHMARK(BM_DhtInsertIntoFullBucket)->Arg(20)->Arg(0);

void BM_DhtRecordGet(benchmark::State& state) {
  std::mt19937_64 rng(3);
  DhtRecordStore store(random_id(rng));
  std::vector<core::Id32> keys;
  const auto records = static_cast<std::size_t>(state.range(0));
  for (std::size_t i = 0; i < records; ++i) {
    DhtRecord r{random_id(rng), core::Bytes(64, 1), random_id(rng), 1000, 300};
    keys.push_back(r.key);
    (void)store.put_received(r, 1000);
  }
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(store.get(keys[i++ % keys.size()]));
  state.counters["records"] = static_cast<double>(store.size());
}
BENCHMARK(BM_DhtRecordGet)->Arg(20)->Arg(4096);

using Clock = std::chrono::steady_clock;

using bench::run_until_done;
using bench::settle;

// A peer on one loopback port that completes every QUIC and every TCP+TLS handshake.
struct RacePeer {
  asio::io_context& io;
  QuicTlsConfigs quic_tls;
  TcpTlsConfigs tcp_tls;
  QuicEndpoint quic;
  std::optional<asio::ip::tcp::acceptor> tcp;
  core::SocketAddr addr;
  std::vector<EstablishedLink> quic_links;

  explicit RacePeer(asio::io_context& context) : io(context) {
    quic_tls = std::move(*quic_tls_setup());
    tcp_tls = std::move(*tcp_tls_setup());
    for (int i = 0; i < 20 && !tcp; ++i) {
      asio::ip::udp::socket probe(io, {asio::ip::make_address("127.0.0.1"), 0});
      const auto port = probe.local_endpoint().port();
      probe.close();
      addr = core::SocketAddr::v4({127, 0, 0, 1}, port);
      std::error_code ec;
      asio::ip::tcp::acceptor acceptor(io);
      acceptor.open(asio::ip::tcp::v4(), ec);
      if (!ec) acceptor.bind({asio::ip::make_address("127.0.0.1"), port}, ec);
      if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
      if (ec) continue;
      auto endpoint = QuicEndpoint::bind(io.get_executor(), addr, quic_tls.server, quic_tls.client);
      if (!endpoint) continue;
      quic = std::move(*endpoint);
      tcp.emplace(std::move(acceptor));
    }
    asio::co_spawn(io, accept_quic(), asio::detached);
    asio::co_spawn(io, accept_tcp(), asio::detached);
  }
  ~RacePeer() {
    quic_links.clear();
    quic.close();
    if (tcp) tcp->close();
    settle(io);
  }

  asio::awaitable<void> accept_quic() {
    for (;;) {
      auto incoming = co_await quic.accept();
      if (!incoming) co_return;
      // Each link is kept until the peer goes: closing it at once would end the dialer's
      // handshake before its side has completed.
      asio::co_spawn(
          io,
          [](QuicIncoming in, std::vector<EstablishedLink>* kept) -> asio::awaitable<void> {
            auto link = co_await quic_accept_link(std::move(in));
            if (link) kept->push_back(std::move(*link));
          }(std::move(*incoming), &quic_links),
          asio::detached);
    }
  }
  asio::awaitable<void> accept_tcp() {
    for (;;) {
      auto [ec, socket] = co_await tcp->async_accept(use_tuple);
      if (ec) co_return;
      asio::co_spawn(
          io,
          [](asio::ip::tcp::socket s, const TcpTlsConfigs* tls) -> asio::awaitable<void> {
            std::error_code rec;
            const auto remote = from_endpoint(s.remote_endpoint(rec));
            (void)co_await tls_accept_stream(std::move(s), *tls->server, remote);
          }(std::move(socket), &tcp_tls),
          asio::detached);
    }
  }
};

void BM_CascadeRaceAgainstQuicConnect(benchmark::State& state) {
  ensure_tls_crypto_provider();
  asio::io_context io;
  RacePeer peer(io);
  auto client_tls = quic_tls_setup();
  auto tcp_client = tcp_tls_setup();
  auto client = QuicEndpoint::bind(io.get_executor(), core::SocketAddr::v4({127, 0, 0, 1}, 0), nullptr,
                                   client_tls->client);
  if (!peer.tcp || !client || !tcp_client) {
    state.SkipWithError("loopback set-up failed");
    return;
  }
  const discovery::QuicDialer dialer{&*client, io.get_executor()};
  Clock::duration race_total{}, quic_total{};
  std::int64_t failures = 0;
  std::string first_error;
  for (auto _ : state) {
    auto t0 = Clock::now();
    {
      auto link = run_until_done(io, quic_connect_link(*client, peer.addr));
      quic_total += Clock::now() - t0;
      failures += link ? 0 : 1;
      if (!link && first_error.empty()) first_error = link.error().display();
    }
    settle(io);
    t0 = Clock::now();
    {
      auto link = run_until_done(io, cascade_race(peer.addr, std::chrono::milliseconds(1500),
                                       std::chrono::milliseconds(4000), dialer, *tcp_client));
      const auto took = Clock::now() - t0;
      race_total += took;
      failures += link ? 0 : 1;
      state.SetIterationTime(std::chrono::duration<double>(took).count());
    }
    settle(io);
  }
  state.counters["race_over_quic_connect"] =
      std::chrono::duration<double>(race_total).count() / std::chrono::duration<double>(quic_total).count();
  state.counters["failures"] = static_cast<double>(failures);
  if (!first_error.empty()) state.SetLabel(first_error);
  client->close();
  settle(io);
}
BENCHMARK(BM_CascadeRaceAgainstQuicConnect)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

// Moves the calling thread into a network namespace for its lifetime, then back.
class InNamespace {
 public:
  explicit InNamespace(const std::string& ns) {
    home_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    ok_ = home_ >= 0 && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
  }
  ~InNamespace() {
    if (home_ >= 0) {
      (void)::setns(home_, CLONE_NEWNET);
      ::close(home_);
    }
  }
  bool ok() const { return ok_; }

 private:
  int home_ = -1;
  bool ok_ = false;
};

// One Binding round trip from a plain blocking socket; false on any failure.
bool raw_binding(const std::string& ip, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  timeval limit{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
  const auto request = discovery::stun_binding_request({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  std::array<std::uint8_t, 512> answer{};
  const bool ok = ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == 20 &&
                  ::recv(fd, answer.data(), answer.size(), 0) >= 20;
  ::close(fd);
  return ok;
}

// A host behind a masquerading router; coturn on the public segment.
void BM_StunThroughNatAgainstRawBinding(benchmark::State& state) {
  if (auto why = testing::NetnsLab::unavailable()) {
    state.SkipWithError(("network namespaces: " + *why).c_str());
    return;
  }
  if (testing::run_shell("command -v turnserver && command -v nft") != 0) {
    state.SkipWithError("turnserver or nft is not installed");
    return;
  }
  std::optional<test_support::NatLab> nat;
  try {
    nat.emplace();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  nat->start_coturn(nat->pub, "45.76.20.2");
  {
    InNamespace inside(nat->host);
    bool ready = false;
    for (int i = 0; inside.ok() && i < 50 && !(ready = raw_binding("45.76.20.2", 3478)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!ready) {
      state.SkipWithError("coturn did not answer through the router");
    } else {
      discovery::PublicAddressSettings settings;
      settings.stun_servers = {"45.76.20.2:3478"};
      settings.echo_services.clear();
      asio::io_context io;
      Clock::duration discover_total{}, raw_total{};
      std::int64_t failures = 0;
      for (auto _ : state) {
        auto t0 = Clock::now();
        failures += raw_binding("45.76.20.2", 3478) ? 0 : 1;
        raw_total += Clock::now() - t0;
        t0 = Clock::now();
        auto found = run_until_done(io, discovery::discover_public_address(40000, settings));
        const auto took = Clock::now() - t0;
        discover_total += took;
        failures += found ? 0 : 1;
        state.SetIterationTime(std::chrono::duration<double>(took).count());
      }
      state.counters["discover_over_raw"] = std::chrono::duration<double>(discover_total).count() /
                                            std::chrono::duration<double>(raw_total).count();
      state.counters["failures"] = static_cast<double>(failures);
    }
  }
}
BENCHMARK(BM_StunThroughNatAgainstRawBinding)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace
}  // namespace vovere::net::discovery
