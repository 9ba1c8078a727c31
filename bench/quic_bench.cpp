// One peer link over loopback, QUIC beside TCP+TLS in the same run: throughput of 1 MiB
// frames (eight in flight per iteration) and the round trip of a 32-byte frame echoed back.
// The *OverTls cases run both transports in turns in one loop, so both see the same machine
// load; their counters are the ratios.
#include <chrono>
#include <memory>
#include <optional>

#include <asio.hpp>
#include <benchmark/benchmark.h>

#include "net/framing.hpp"
#include "net/peer_link.hpp"
#include "net/quic/quic_endpoint.hpp"
#include "net/quic/quic_link.hpp"
#include "net/quic/quic_tls.hpp"
#include "net/runtime.hpp"
#include "net/tcp_dialer.hpp"
#include "net/tls/provider.hpp"
#include "net/tls/tls_stream.hpp"
#include "support/run_both.hpp"

namespace vovere::net {
namespace {

using testing::both;

constexpr std::size_t kLargeFrame = 1 << 20;
constexpr int kInFlight = 8;

// Drives `io` on the calling thread until `task` has finished, so coroutines spawned on it earlier
// advance too. The pair constructors rely on this to let an accept proceed during a dial. `out`
// and `store` are locals the coroutine refers to, and they stay valid because the loop cannot end
// before the result is stored.
template <typename T>
std::optional<T> run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  auto store = [&](asio::awaitable<T> t) -> asio::awaitable<void> {
    out.emplace(co_await std::move(t));
  };
  asio::co_spawn(io, store(std::move(task)), asio::detached);
  while (!out) {
    // A return of 0 means the context has stopped, for example because it ran out of work. Without
    // `restart()` each later `run_one()` would return at once.
    if (io.run_one() == 0) io.restart();
  }
  return out;
}

// Both ends of one link, split.
struct LinkEnds {
  // Optional because the halves exist only after the handshakes. `a` is the dialing end and `b`
  // the accepting end in both pairs.
  std::optional<LinkReadHalf> a_read, b_read;
  std::optional<LinkWriteHalf> a_write, b_write;

  void set(PeerLink a, PeerLink b) {
    auto [ar, aw] = split_tls_stream(std::move(a));
    auto [br, bw] = split_tls_stream(std::move(b));
    a_read.emplace(std::move(ar));
    a_write.emplace(std::move(aw));
    b_read.emplace(std::move(br));
    b_write.emplace(std::move(bw));
  }
};

// A connected QUIC link whose two ends share one `io`, so a single thread does the work of both.
// It offers the same `io` and `ends` members as the TLS pair, which is what the templates below
// use.
class QuicPair {
 public:
  QuicPair() {
    auto a = quic_tls_setup();
    auto b = quic_tls_setup();
    // Port 0 lets the system pick a free port; the dial below reads the real one from
    // `local_addr()`.
    auto ea = QuicEndpoint::bind(io.get_executor(), core::SocketAddr::v4({127, 0, 0, 1}, 0),
                                 a->server, a->client);
    auto eb = QuicEndpoint::bind(io.get_executor(), core::SocketAddr::v4({127, 0, 0, 1}, 0),
                                 b->server, b->client);
    client = std::move(*ea);
    server = std::move(*eb);
    // Shared with the coroutine, which stores the accepted link here while the constructor polls
    // for it.
    auto accepted = std::make_shared<std::optional<NetResult<EstablishedLink>>>();
    // Spawned before the dial: the handshake needs both sides, and the `run` below then drives
    // them together.
    asio::co_spawn(
        io,
        [this, accepted]() -> asio::awaitable<void> {
          auto incoming = co_await server.accept();
          if (incoming) accepted->emplace(co_await quic_accept_link(std::move(*incoming)));
        },
        asio::detached);
    // The dialer may finish first, so the loop after this keeps running handlers until the
    // accepting side has its link as well.
    auto dialed = run(io, quic_connect_link(client, server.local_addr()));
    while (!*accepted) io.run_one();
    ends.set(std::move((*dialed)->link), std::move((**accepted)->link));
  }
  ~QuicPair() {
    // The link halves go before the endpoints that carry them are closed.
    ends = {};
    client.close();
    server.close();
  }

  // Declared first and so destroyed last, after the endpoints and halves that work on it.
  asio::io_context io;
  QuicEndpoint client, server;
  LinkEnds ends;
};

class TlsPair {
 public:
  // The acceptor listens from here on, so the dial can connect even before the accept coroutine
  // has run.
  TlsPair() : acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    ensure_tls_crypto_provider();
    auto a = tcp_tls_setup();
    auto b = tcp_tls_setup();
    client_tls = std::move(*a);
    server_tls = std::move(*b);
    std::optional<PeerLink> accepted;
    // Capturing locals by reference works because the constructor does not go on until this
    // coroutine has filled `accepted`.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
          if (ec) co_return;
          // Read before the socket is moved into the TLS handshake; the address is needed both
          // there and for the link.
          const auto remote = from_endpoint(socket.remote_endpoint(ec));
          auto tls = co_await tls_accept_stream(std::move(socket), *server_tls.server, remote);
          if (tls) accepted.emplace(PeerLink::tls(std::move(tls->stream), remote));
        },
        asio::detached);
    auto dialed = run(io, tcp_connect_tls(client_tls, from_endpoint(acceptor.local_endpoint())));
    while (!accepted) io.run_one();
    ends.set(std::move((*dialed)->link), std::move(*accepted));
  }

  // Declared before the acceptor, which is built from it.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor;
  TcpTlsConfigs client_tls, server_tls;
  LinkEnds ends;
};

// Eight 1 MiB frames from one end to the other.
template <typename Pair>
bool transfer(Pair& pair, const core::Bytes& body) {
  auto send = [&]() -> asio::awaitable<bool> {
    bool sent = true;
    for (int i = 0; i < kInFlight; ++i) {
      // The short circuit stops further sends after the first failure.
      sent = sent && co_await tcp_send_frame_split(*pair.ends.a_write, body);
    }
    co_return sent;
  };
  auto receive = [&]() -> asio::awaitable<bool> {
    bool received = true;
    for (int i = 0; i < kInFlight; ++i) {
      auto got = co_await recv_frame(*pair.ends.b_read);
      // Only the length is compared, which keeps a 1 MiB content comparison out of the measured
      // time.
      received = received && got && got->size() == body.size();
    }
    co_return received;
  };
  // Sending and receiving are driven together: 8 x 1,048,576 = 8,388,608 bytes can exceed what the
  // transport buffers, and a sender then waits until the other end reads.
  auto done = run(pair.io, both(send(), receive()));
  return done && done->first && done->second;
}

// A small frame there and back.
template <typename Pair>
bool echo(Pair& pair, const core::Bytes& ping) {
  // The closure is a temporary, yet the coroutine may use its captures: it lives until the end of
  // this full expression, by which time `run` has returned.
  auto ok = run(pair.io, [&]() -> asio::awaitable<bool> {
    if (!co_await tcp_send_frame_split(*pair.ends.a_write, ping)) co_return false;
    auto got = co_await recv_frame(*pair.ends.b_read);
    // Sends back the bytes received rather than `ping`, so the final comparison covers both
    // directions.
    if (!got || !co_await tcp_send_frame_split(*pair.ends.b_write, *got)) co_return false;
    auto back = co_await recv_frame(*pair.ends.a_read);
    co_return back&&* back == ping;
  }());
  return ok && *ok;
}

template <typename Pair>
void throughput(benchmark::State& state) {
  // Connected outside the loop, so the handshake is not timed.
  Pair pair;
  const core::Bytes body(kLargeFrame, 0x5a);
  for (auto _ : state) {
    if (!transfer(pair, body)) {
      state.SkipWithError("transfer failed");
      break;
    }
  }
  // Ten iterations, for example, count 10 x 8 x 1,048,576 = 83,886,080 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kInFlight *
                          static_cast<std::int64_t>(kLargeFrame));
}

template <typename Pair>
void round_trip(benchmark::State& state) {
  Pair pair;
  const core::Bytes ping(32, 1);
  for (auto _ : state) {
    if (!echo(pair, ping)) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  // One item is one full round trip.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

using Clock = std::chrono::steady_clock;

// Runs `quic_pass` and `tls_pass` in turns; returns the QUIC and TLS times, or nullopt when a
// pass failed.
template <typename QuicPass, typename TlsPass>
std::optional<std::pair<double, double>> in_turns(benchmark::State& state, QuicPass quic_pass,
                                                  TlsPass tls_pass) {
  Clock::duration quic{}, tls{};
  for (auto _ : state) {
    // Three clock readings bound two passes: `t1` ends the QUIC pass and starts the TLS one,
    // leaving no gap between them.
    const auto t0 = Clock::now();
    const bool quic_ok = quic_pass();
    const auto t1 = Clock::now();
    const bool tls_ok = tls_pass();
    const auto t2 = Clock::now();
    if (!quic_ok || !tls_ok) {
      // When both passes fail, the QUIC failure is the one reported.
      state.SkipWithError(quic_ok ? "TLS pass failed" : "QUIC pass failed");
      return std::nullopt;
    }
    quic += t1 - t0;
    tls += t2 - t1;
  }
  return std::pair{std::chrono::duration<double>(quic).count(),
                   std::chrono::duration<double>(tls).count()};
}

// Counter quic_over_tls: QUIC's throughput over TLS's (goal: at least 0.5).
void BM_QuicOverTlsThroughput1MiB(benchmark::State& state) {
  QuicPair quic;
  TlsPair tls;
  const core::Bytes body(kLargeFrame, 0x5a);
  auto times = in_turns(
      state, [&] { return transfer(quic, body); }, [&] { return transfer(tls, body); });
  if (!times) return;
  const double bytes = static_cast<double>(state.iterations()) * kInFlight * kLargeFrame;
  // Both passes move the same bytes, so the throughput ratio is the inverse of the time ratio: 2 s
  // for QUIC and 1 s for TLS give 0.5.
  state.counters["quic_over_tls"] = times->second / times->first;
  state.counters["quic_MBps"] = bytes / times->first / 1e6;
  state.counters["tls_MBps"] = bytes / times->second / 1e6;
}

// Counter quic_over_tls: QUIC's round trip over TLS's (goal: at most 2).
void BM_QuicOverTlsSmallRoundTrip(benchmark::State& state) {
  QuicPair quic;
  TlsPair tls;
  const core::Bytes ping(32, 1);
  auto times = in_turns(
      state, [&] { return echo(quic, ping); }, [&] { return echo(tls, ping); });
  if (!times) return;
  const double n = static_cast<double>(state.iterations());
  // Here the times are divided directly, so lower is better: 200 us against 100 us gives 2.
  state.counters["quic_over_tls"] = times->first / times->second;
  state.counters["quic_us"] = times->first / n * 1e6;
  state.counters["tls_us"] = times->second / n * 1e6;
}

void BM_QuicThroughput1MiB(benchmark::State& state) {
  throughput<QuicPair>(state);
}
void BM_TlsThroughput1MiB(benchmark::State& state) {
  throughput<TlsPair>(state);
}
void BM_QuicSmallRoundTrip(benchmark::State& state) {
  round_trip<QuicPair>(state);
}
void BM_TlsSmallRoundTrip(benchmark::State& state) {
  round_trip<TlsPair>(state);
}

// Wall time is used because a pass can wait on the sockets, which CPU time would leave out. For
// the two paired cases the reported time covers both transports; their counters separate them.
BENCHMARK(BM_QuicThroughput1MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TlsThroughput1MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QuicSmallRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_TlsSmallRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_QuicOverTlsThroughput1MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QuicOverTlsSmallRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace vovere::net
