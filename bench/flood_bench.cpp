// A normal peer's connect (dial, Hello, HelloAck) against a running node, quiet and during
// two floods from many loopback addresses: QUIC attempts that answer the node's Retry and then
// go silent, and identity churn (connect, Hello, hang up, a new identity each time). The
// connect times are compared with the quiet node's; the node's log lines during each run are
// counted.
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <spdlog/sinks/base_sink.h>

#include "links_floor.hpp"
#include "running_node.hpp"
#include "crypto/handshake.hpp"
#include "crypto/random.hpp"
#include "net/framing.hpp"
#include "net/quic/quic_link.hpp"
#include "net/quic/quic_tls.hpp"
#include "net/runtime.hpp"
#include "net/tcp_dialer.hpp"
#include "peer/connection.hpp"
#include "platform/platform.hpp"
#include "support/minimal_handler.hpp"

namespace vovere {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using udp = asio::ip::udp;

// Counts what the node logs at info and above while a run lasts.
class CountingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::atomic<std::uint64_t> lines{0};
  std::atomic<std::uint64_t> bytes{0};

 protected:
  // base_sink calls this with its mutex held, but the benchmark reads the counters from its own
  // thread without that lock, hence the atomics. A line counts as its payload plus a flat 40
  // bytes, so a 60-byte message adds 100.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines.fetch_add(1);
    bytes.fetch_add(msg.payload.size() + 40);
  }
  void flush_() override {}
};

// The static creates and registers the sink on the first call only, so repeated runs share one
// sink and a line is not counted twice. The counters are not reset between runs; a run has to take
// the difference of two readings.
std::shared_ptr<CountingSink> counting_sink() {
  static auto sink = [] {
    auto made = std::make_shared<CountingSink>();
    log::add_sink(made);
    return made;
  }();
  return sink;
}

// The Hello and the node's HelloAck over a fresh link: the connect a peer makes.
asio::awaitable<bool> identify_over(net::EstablishedLink dialed, net::CertificateHash own_hash) {
  // The random seed gives each call a peer id of its own, which is what turns the churn flood into
  // a stream of new identities. own_hash goes into the binding, so the caller passes the hash of
  // the certificate it dialled with.
  const auto keys = crypto::derive_identity_keys(crypto::random_array<32>());
  auto start = crypto::handshake_initiate(keys.signing_key, keys.encryption_secret,
                                          keys.encryption_public, own_hash);
  net::PeerMessage hello =
      net::PeerMessage::Hello{vovere::testing::hello_payload(start.binding, keys.peer_id())};
  if (!co_await net::tcp_send_message(dialed.link, hello)) co_return false;
  // The link is moved from here, so only the two halves may be used below. A failed receive, or a
  // first message other than HelloAck, makes the result false.
  auto [read, write] = net::split_tls_stream(std::move(dialed.link));
  auto ack = co_await net::recv_message(read);
  const bool ok = ack && ack->is<net::PeerMessage::HelloAck>();
  write.close();
  co_return ok;
}

// A flood on threads of its own.
struct Flood {
  // Declared first so that it is destroyed last: the sockets and endpoints held by the cleanup
  // functions go before the context they are bound to.
  asio::io_context io;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  std::vector<std::function<void()>> cleanup;
  // The order matters: the flag ends the loops that poll it, the cleanups run on the flood's own
  // threads, and the 100 ms gives both time before io.stop() cuts off what is left. The joins come
  // last because destroying a joinable std::thread terminates the program.
  ~Flood() {
    stop = true;
    for (auto& c : cleanup) asio::post(io, c);
    std::this_thread::sleep_for(100ms);
    io.stop();
    for (auto& t : threads) t.join();
  }
  void run(unsigned n) {
    for (unsigned i = 0; i < n; ++i) threads.emplace_back([this] {
        // Without the guard run() would return as soon as the context had no pending work, and the
        // thread would be gone.
        auto guard = asio::make_work_guard(io);
        io.run();
      });
  }
};

// Passes a QUIC client's datagrams on to the node from its own address, and of the node's
// answers only its Retry packets back: the attempt answers the Retry, then goes silent.
struct RetryThenSilent {
  udp::socket socket;
  udp::endpoint node;
  udp::endpoint client;
  std::array<std::uint8_t, 2048> buffer{};
  RetryThenSilent(asio::io_context& io, const asio::ip::address_v4& own, std::uint16_t port)
      : socket(io, udp::endpoint(own, 0)), node(asio::ip::make_address_v4("127.0.0.1"), port) {}
  // One loop serves both directions and tells them apart by the sender. The client's address is
  // learnt from its latest datagram, which is forwarded before the node has anything to answer, so
  // it is set by the time a Retry comes back.
  asio::awaitable<void> forward() {
    udp::endpoint from;
    for (;;) {
      auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), from, net::use_tuple);
      if (ec == asio::error::operation_aborted || !socket.is_open()) co_return;
      if (ec || n == 0) continue;
      if (from == node) {
        // The mask keeps the header form, the fixed bit and the two type bits. An Initial starting
        // with 0xc3 gives 0xc0 and is dropped, as is a short header; in QUIC version 1 only a
        // Retry gives 0xf0.
        const bool retry = (buffer[0] & 0xf0) == 0xf0;  // long header, type Retry
        if (retry) (void)co_await socket.async_send_to(asio::buffer(buffer.data(), n), client, net::use_tuple);
        continue;
      }
      client = from;
      (void)co_await socket.async_send_to(asio::buffer(buffer.data(), n), node, net::use_tuple);
    }
  }
};

void start_quic_flood(Flood& flood, std::uint16_t quic_port) {
  auto tls = std::make_shared<net::QuicTlsConfigs>(*net::quic_tls_setup());
  constexpr int kAddresses = 64;
  for (int i = 0; i < kAddresses; ++i) {
    // With 64 addresses i / 200 stays 0, so the third octet is 10 and the last runs from 1 to 64.
    // The division matters only above 200 addresses, where the last octet would otherwise pass
    // 255.
    const auto own = asio::ip::make_address_v4(fmt::format("127.0.{}.{}", 10 + i / 200, 1 + i % 200));
    auto relay = std::make_shared<RetryThenSilent>(flood.io, own, quic_port);
    asio::co_spawn(flood.io, relay->forward(), asio::detached);
    auto endpoint = std::make_shared<net::QuicEndpoint>(*net::QuicEndpoint::bind(
        flood.io.get_executor(), core::SocketAddr::v4({127, 0, 0, 1}, 0), nullptr, tls->client));
    const auto bytes = own.to_bytes();
    const auto to = core::SocketAddr::v4({bytes[0], bytes[1], bytes[2], bytes[3]},
                                         relay->socket.local_endpoint().port());
    asio::co_spawn(
        flood.io,
        [&flood, endpoint, to]() -> asio::awaitable<void> {
          asio::steady_timer pace(co_await asio::this_coro::executor);
          while (!flood.stop) {
            // Spawned on its own rather than awaited, because an attempt that falls silent would
            // hold up the loop. One start per 5 ms on 64 addresses gives at most about 12,800
            // attempts a second.
            asio::co_spawn(co_await asio::this_coro::executor, endpoint->connect(to), asio::detached);
            pace.expires_after(5ms);
            (void)co_await pace.async_wait(net::use_tuple);
          }
        },
        asio::detached);
    // These captures also own the relay: forward() runs on a plain this pointer, so the object
    // must outlive its coroutine.
    flood.cleanup.push_back([relay, endpoint, tls] {
      endpoint->close();
      std::error_code ignored;
      relay->socket.close(ignored);
    });
  }
  flood.run(2);
}

void start_churn_flood(Flood& flood, core::SocketAddr tcp_addr) {
  auto tcp = std::make_shared<net::TcpTlsConfigs>(*net::tcp_tls_setup());
  for (int worker = 0; worker < 4; ++worker)
    asio::co_spawn(
        flood.io,
        [&flood, tcp, tcp_addr]() -> asio::awaitable<void> {
          // Each worker finishes one exchange before it dials again, so at most four churn
          // connections are in progress at once.
          while (!flood.stop) {
            auto dialed = co_await net::tcp_connect_tls(*tcp, tcp_addr);
            if (!dialed) continue;
            net::EstablishedLink link = std::move(*dialed);
            const net::CertificateHash own = tcp->certificate_hash;
            (void)co_await identify_over(std::move(link), own);
          }
        },
        asio::detached);
  flood.run(2);
}

// Unscoped so that the values convert to the integer benchmark arguments and can be cast back from
// state.range(0).
enum FloodKind { kQuiet = 0, kSilentQuic = 1, kIdentityChurn = 2 };

void BM_ConnectDuringFlood(benchmark::State& state) {
  (void)platform::raise_open_file_limit();
  supervisor::SupervisorSeams seams;
  seams.handle_connection = peer::make_connection_handler();
  auto sink = counting_sink();
  bench::RunningNode node(std::move(seams), {}, {}, 2);
  log::set_filter("info");
  const auto tcp_addr = node.supervisor->bind_addr();
  const auto quic_addr = node.supervisor->quic_addr();
  const auto kind = static_cast<FloodKind>(state.range(0));

  asio::io_context io;
  auto tcp = net::tcp_tls_setup();
  auto quic_tls = net::quic_tls_setup();
  auto endpoint = net::QuicEndpoint::bind(io.get_executor(), core::SocketAddr::v4({127, 0, 0, 1}, 0),
                                          nullptr, quic_tls->client);
  if (!tcp || !quic_tls || !endpoint) {
    state.SkipWithError("no client");
    return;
  }
  auto connect = [&](bool quic) {
    bool ok = false;
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // Named steps: g++ 12 mishandles temporaries and conditionals around co_await.
          net::NetResult<net::EstablishedLink> dialed =
              std::unexpected(net::NetError::transport("not dialled"));
          if (quic)
            dialed = co_await net::quic_connect_link(*endpoint, quic_addr);
          else
            dialed = co_await net::tcp_connect_tls(*tcp, tcp_addr);
          if (dialed) {
            // The two transports have separate TLS setups, so the hash must come from the one that
            // was dialled.
            const net::CertificateHash own = quic ? quic_tls->certificate_hash : tcp->certificate_hash;
            net::EstablishedLink link = std::move(*dialed);
            ok = co_await identify_over(std::move(link), own);
          }
          done = true;
        },
        asio::detached);
    const auto deadline = Steady::now() + 20s;
    while (!done && Steady::now() < deadline) {
      // run_for leaves the context stopped when it runs out of work, and a stopped context returns
      // at once until it is restarted.
      io.restart();
      io.run_for(1ms);
    }
    return ok;
  };

  // An optional lets reset() end the flood and join its threads at a chosen point, after the last
  // readings and before the client endpoint closes.
  std::optional<Flood> flood;
  flood.emplace();
  if (kind == kSilentQuic) start_quic_flood(*flood, quic_addr.port);
  if (kind == kIdentityChurn) start_churn_flood(*flood, tcp_addr);
  // The flood reaches its pace before the first connect.
  std::this_thread::sleep_for(kind == kQuiet ? 100ms : 2s);
  // Read after the warm-up, so lines from the node's start and the flood's first two seconds stay
  // out of the rates.
  const auto lines_before = sink->lines.load();
  const auto bytes_before = sink->bytes.load();
  const auto flood_start = Steady::now();
  std::vector<double> tcp_s, quic_s;
  std::size_t failed = 0;
  for (auto _ : state) {
    // TCP and QUIC take turns within an iteration, so both meet the same state of the flood.
    // Twenty iterations give 20 samples of each.
    for (const bool quic : {false, true}) {
      const auto t0 = Steady::now();
      // A failed connect is counted and its time is recorded too, so failures show up in the
      // median and the maximum.
      if (!connect(quic)) ++failed;
      (quic ? quic_s : tcp_s).push_back(std::chrono::duration<double>(Steady::now() - t0).count());
    }
    std::this_thread::sleep_for(50ms);
  }
  const double seconds = std::chrono::duration<double>(Steady::now() - flood_start).count();
  const auto lines = sink->lines.load() - lines_before;
  const auto bytes = sink->bytes.load() - bytes_before;
  flood.reset();
  endpoint->close();
  log::set_filter("off");
  // Ascending order is what makes back() the slowest connect.
  std::sort(tcp_s.begin(), tcp_s.end());
  std::sort(quic_s.begin(), quic_s.end());
  state.counters["tcp_p50_ms"] = bench::median(tcp_s) * 1e3;
  state.counters["tcp_max_ms"] = tcp_s.back() * 1e3;
  state.counters["quic_p50_ms"] = bench::median(quic_s) * 1e3;
  state.counters["quic_max_ms"] = quic_s.back() * 1e3;
  state.counters["failed"] = static_cast<double>(failed);
  state.counters["log_lines_per_s"] = static_cast<double>(lines) / seconds;
  state.counters["log_kb_per_s"] = static_cast<double>(bytes) / seconds / 1e3;
  state.SetLabel(kind == kQuiet ? "quiet" : kind == kSilentQuic ? "silent QUIC" : "identity churn");
}
BENCHMARK(BM_ConnectDuringFlood)
    ->Arg(kQuiet)
    ->Arg(kSilentQuic)
    ->Arg(kIdentityChurn)
    ->Iterations(20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vovere
