// TLS peer links over loopback: throughput of 1 MiB frames against a bare TLS stream writing
// the same bytes without framing (the link should keep at least 0.9 of it), and the round
// trip of a small frame (p50, p99).
//
// Argument nodelay: 0 keeps the system's socket options, as links do; loopback's large
// segments then make Nagle's algorithm wait for a delayed acknowledgement about once per
// message on both sides, which hides the cost of framing. 1 sets TCP_NODELAY on both sides
// of both benchmarks, which measures the framing and boxing overhead itself.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "net/framing.hpp"
#include "net/runtime.hpp"
#include "net/tcp_dialer.hpp"
#include "net/tls/provider.hpp"
#include "net/tls/tls_stream.hpp"

namespace vovere::net {
namespace {

constexpr std::size_t kMessage = 1 << 20;

template <typename F>
void spawn(asio::io_context& io, F&& f) {
  asio::co_spawn(io, std::forward<F>(f), asio::detached);
}

using TcpTls = asio::ssl::stream<asio::ip::tcp::socket>;

void set_nodelay(TcpTls& stream, bool on) {
  stream.lowest_layer().set_option(asio::ip::tcp::no_delay(on));
}

void set_nodelay(const PeerLink& link, bool on) {
  if (auto* box = dynamic_cast<AsioByteStream<TcpTls>*>(link.tls_stream()))
    set_nodelay(box->stream(), on);
}

struct LinkPair {
  std::optional<EstablishedLink> dialed;
  std::optional<EstablishedLink> accepted;
};

LinkPair make_link_pair(asio::io_context& io, const TcpTlsConfigs& a, const TcpTlsConfigs& b) {
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  const auto addr = from_endpoint(acceptor.local_endpoint());
  LinkPair pair;
  spawn(io, [&]() -> asio::awaitable<void> {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec) co_return;
    auto tls = co_await tls_accept_stream(std::move(socket), *b.server, addr);
    if (tls)
      pair.accepted.emplace(
          EstablishedLink{PeerLink::tls(std::move(tls->stream), addr), tls->peer_certificate_hash});
  });
  spawn(io, [&]() -> asio::awaitable<void> {
    auto link = co_await tcp_connect_tls(a, addr);
    if (link) pair.dialed.emplace(std::move(*link));
  });
  io.run();
  io.restart();
  return pair;
}

// A link between two fresh identities, TCP_NODELAY on both ends as the nodelay argument
// says, both ends split. The setups live as long as the halves.
struct SplitLinks {
  NetResult<TcpTlsConfigs> a;
  NetResult<TcpTlsConfigs> b;
  LinkReadHalf a_read;
  LinkWriteHalf a_write;
  LinkReadHalf b_read;
  LinkWriteHalf b_write;
};

std::optional<SplitLinks> make_split_links(asio::io_context& io, bool nodelay) {
  ensure_tls_crypto_provider();
  auto a = tcp_tls_setup();
  auto b = tcp_tls_setup();
  auto pair = make_link_pair(io, *a, *b);
  if (!pair.dialed || !pair.accepted) return std::nullopt;
  set_nodelay(pair.dialed->link, nodelay);
  set_nodelay(pair.accepted->link, nodelay);
  auto [a_read, a_write] = split_tls_stream(std::move(pair.dialed->link));
  auto [b_read, b_write] = split_tls_stream(std::move(pair.accepted->link));
  return SplitLinks{std::move(a),       std::move(b),      std::move(a_read),
                    std::move(a_write), std::move(b_read), std::move(b_write)};
}

void BM_TlsLinkFrames1MiB(benchmark::State& state) {
  asio::io_context io;
  auto links = make_split_links(io, state.range(0) != 0);
  if (!links) return state.SkipWithError("no link");
  const core::Bytes message(kMessage, 0xa5);
  for (auto _ : state) {
    bool ok = true;
    spawn(io, [&]() -> asio::awaitable<void> {
      if (!co_await tcp_send_frame_split(links->a_write, message)) ok = false;
    });
    spawn(io, [&]() -> asio::awaitable<void> {
      auto frame = co_await recv_frame_view(links->b_read);
      if (!frame) ok = false;
      benchmark::DoNotOptimize(frame);
    });
    io.run();
    io.restart();
    if (!ok) return state.SkipWithError("link failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMessage));
}
BENCHMARK(BM_TlsLinkFrames1MiB)
    ->ArgName("nodelay")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Whole PeerMessages (a 1 MiB relay payload): encoding and decoding on top of the frames.
void BM_TlsLinkMessages1MiB(benchmark::State& state) {
  asio::io_context io;
  auto links = make_split_links(io, state.range(0) != 0);
  if (!links) return state.SkipWithError("no link");
  const PeerMessage message(peer_message::RelayData{1, core::Bytes(kMessage - 16, 0xa5)});
  const auto encoded = static_cast<std::int64_t>(encode_peer_message(message).size());
  for (auto _ : state) {
    bool ok = true;
    spawn(io, [&]() -> asio::awaitable<void> {
      if (!co_await tcp_send_message_split(links->a_write, message)) ok = false;
    });
    spawn(io, [&]() -> asio::awaitable<void> {
      auto got = co_await recv_message(links->b_read);
      if (!got) ok = false;
      benchmark::DoNotOptimize(got);
    });
    io.run();
    io.restart();
    if (!ok) return state.SkipWithError("link failed");
  }
  state.SetBytesProcessed(state.iterations() * encoded);
}
BENCHMARK(BM_TlsLinkMessages1MiB)
    ->ArgName("nodelay")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Two bare asio::ssl streams over loopback between fresh identities, handshake done.
struct BarePair {
  NetResult<TcpTlsConfigs> a = tcp_tls_setup();
  NetResult<TcpTlsConfigs> b = tcp_tls_setup();
  std::optional<TcpTls> client;
  std::optional<TcpTls> server;
};

std::unique_ptr<BarePair> make_bare_pair(asio::io_context& io, bool nodelay) {
  ensure_tls_crypto_provider();
  auto pair = std::make_unique<BarePair>();
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  pair->client.emplace(io, pair->a->client->context());
  pair->server.emplace(io, pair->b->server->context());
  TcpTls& client = *pair->client;
  TcpTls& server = *pair->server;
  bool ready = true;
  spawn(io, [&]() -> asio::awaitable<void> {
    auto [ec] = co_await acceptor.async_accept(server.next_layer(), use_tuple);
    if (!ec) std::tie(ec) = co_await server.async_handshake(TcpTls::server, use_tuple);
    if (ec) ready = false;
  });
  spawn(io, [&]() -> asio::awaitable<void> {
    auto [ec] = co_await client.next_layer().async_connect(acceptor.local_endpoint(), use_tuple);
    if (!ec) std::tie(ec) = co_await client.async_handshake(TcpTls::client, use_tuple);
    if (ec) ready = false;
  });
  io.run();
  io.restart();
  if (!ready) return nullptr;
  set_nodelay(client, nodelay);
  set_nodelay(server, nodelay);
  return pair;
}

// One pass of `message` from client to server over the bare streams; false on failure.
bool bare_pass(asio::io_context& io, BarePair& pair, const core::Bytes& message,
               core::Bytes& received) {
  bool ok = true;
  spawn(io, [&]() -> asio::awaitable<void> {
    auto [ec, n] = co_await asio::async_write(*pair.client, asio::buffer(message), use_tuple);
    if (ec) ok = false;
  });
  spawn(io, [&]() -> asio::awaitable<void> {
    auto [ec, n] = co_await asio::async_read(*pair.server, asio::buffer(received), use_tuple);
    if (ec) ok = false;
  });
  io.run();
  io.restart();
  return ok;
}

// The same bytes over bare asio::ssl streams, no framing, no boxing.
void BM_BareTlsStream1MiB(benchmark::State& state) {
  asio::io_context io;
  auto pair = make_bare_pair(io, state.range(0) != 0);
  if (!pair) return state.SkipWithError("no stream");
  const core::Bytes message(kMessage, 0xa5);
  core::Bytes received(kMessage);
  for (auto _ : state) {
    if (!bare_pass(io, *pair, message, received)) return state.SkipWithError("stream failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMessage));
}
BENCHMARK(BM_BareTlsStream1MiB)
    ->ArgName("nodelay")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Link against bare stream in turns, TCP_NODELAY on every end: each iteration moves one 1 MiB
// frame (messages:0) or one whole PeerMessage of 1 MiB encoded (messages:1) over a link, then
// the same number of bytes over the bare streams. link_over_bare is the bare time over the
// link time (1: the link costs nothing on top of TLS). The iteration time is the link's.
void BM_TlsLinkAgainstBare1MiB(benchmark::State& state) {
  asio::io_context io;
  auto links = make_split_links(io, true);
  auto bare = make_bare_pair(io, true);
  if (!links || !bare) return state.SkipWithError("no link");
  const bool messages = state.range(0) != 0;
  const PeerMessage message(peer_message::RelayData{1, core::Bytes(kMessage - 16, 0xa5)});
  const core::Bytes frame(kMessage, 0xa5);
  const std::size_t bytes = messages ? encode_peer_message(message).size() : frame.size();
  const core::Bytes bare_message(bytes, 0xa5);
  core::Bytes received(bytes);
  using Clock = std::chrono::steady_clock;
  std::chrono::duration<double> link_time{0}, bare_time{0};
  for (auto _ : state) {
    bool ok = true;
    const auto t0 = Clock::now();
    spawn(io, [&]() -> asio::awaitable<void> {
      NetResult<void> sent;
      if (messages) {
        sent = co_await tcp_send_message_split(links->a_write, message);
      } else {
        sent = co_await tcp_send_frame_split(links->a_write, frame);
      }
      if (!sent) ok = false;
    });
    spawn(io, [&]() -> asio::awaitable<void> {
      if (messages) {
        auto got = co_await recv_message(links->b_read);
        if (!got) ok = false;
        benchmark::DoNotOptimize(got);
      } else {
        auto got = co_await recv_frame_view(links->b_read);
        if (!got) ok = false;
        benchmark::DoNotOptimize(got);
      }
    });
    io.run();
    io.restart();
    const auto t1 = Clock::now();
    if (!bare_pass(io, *bare, bare_message, received)) ok = false;
    const auto t2 = Clock::now();
    if (!ok) return state.SkipWithError("link failed");
    link_time += t1 - t0;
    bare_time += t2 - t1;
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  if (link_time.count() > 0) state.counters["link_over_bare"] = bare_time / link_time;
}
BENCHMARK(BM_TlsLinkAgainstBare1MiB)
    ->ArgName("messages")
    ->Arg(0)
    ->Arg(1)
    ->MinTime(1.0)  // shorter runs are still warming the allocator up
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A burst of eight large frames of uneven size, then a small answer from the receiver, as a
// sync response or a file transfer followed by a request; per burst, with and without
// TCP_NODELAY on both ends (set explicitly either way, so the argument holds whatever the
// links do by default).
void BM_TlsLinkBurstThenAnswer(benchmark::State& state) {
  asio::io_context io;
  auto links = make_split_links(io, state.range(0) != 0);
  if (!links) return state.SkipWithError("no link");
  const core::Bytes big((256 << 10) + 1000, 0x5a);
  const core::Bytes answer(64, 0x3c);
  constexpr int kBurst = 8;
  std::vector<double> samples;
  for (auto _ : state) {
    bool ok = true;
    const auto start = std::chrono::steady_clock::now();
    spawn(io, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kBurst; ++i) {
        if (!co_await tcp_send_frame_split(links->a_write, big)) ok = false;
      }
      if (!co_await recv_frame_view(links->a_read)) ok = false;
    });
    spawn(io, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kBurst; ++i) {
        if (!co_await recv_frame_view(links->b_read)) ok = false;
      }
      if (!co_await tcp_send_frame_split(links->b_write, answer)) ok = false;
    });
    io.run();
    io.restart();
    samples.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
    if (!ok) return state.SkipWithError("link failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBurst * big.size()));
  // Bursts held back by a delayed acknowledgement take tens of milliseconds longer.
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) {
    state.counters["p50_ms"] = samples[samples.size() / 2];
    state.counters["p99_ms"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    const auto stalled = std::count_if(samples.begin(), samples.end(),
                                       [&](double ms) { return ms > samples.front() + 30; });
    state.counters["stalled_share"] =
        static_cast<double>(stalled) / static_cast<double>(samples.size());
  }
}
BENCHMARK(BM_TlsLinkBurstThenAnswer)
    ->ArgName("nodelay")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One small frame there and its echo back, per iteration; p50 and p99 in microseconds.
void BM_TlsLinkRoundTrip64B(benchmark::State& state) {
  asio::io_context io;
  auto links = make_split_links(io, state.range(0) != 0);
  if (!links) return state.SkipWithError("no link");
  const core::Bytes message(64, 0x3c);
  std::vector<double> samples;
  for (auto _ : state) {
    bool ok = true;
    const auto start = std::chrono::steady_clock::now();
    spawn(io, [&]() -> asio::awaitable<void> {
      auto frame = co_await recv_frame(links->b_read);
      if (!frame || !co_await tcp_send_frame_split(links->b_write, *frame)) ok = false;
    });
    spawn(io, [&]() -> asio::awaitable<void> {
      if (!co_await tcp_send_frame_split(links->a_write, message) ||
          !co_await recv_frame(links->a_read))
        ok = false;
    });
    io.run();
    io.restart();
    samples.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    if (!ok) return state.SkipWithError("link failed");
  }
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) {
    state.counters["p50_us"] = samples[samples.size() / 2];
    state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  }
}
BENCHMARK(BM_TlsLinkRoundTrip64B)
    ->ArgName("nodelay")
    ->Arg(0)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
}  // namespace vovere::net
