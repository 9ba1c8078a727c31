// Commands per second through the supervisor loop (an arm that does nothing, logging off),
// in turns with the same count through a bare command channel served the same way; small-message
// round trips over a TCP+TLS link with and without TCP_NODELAY on both sockets;
// accepted links per second and idle memory per peer (TCP+TLS and QUIC) against bare links;
// a normal peer's connect and identify during a flood of silent connections against before.
#include <malloc.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/log.hpp"
#include "crypto/handshake.hpp"
#include "crypto/identity.hpp"
#include "crypto/random.hpp"
#include "links_floor.hpp"
#include "net/framing.hpp"
#include "net/quic/quic_endpoint.hpp"
#include "net/quic/quic_link.hpp"
#include "net/quic/quic_tls.hpp"
#include "net/runtime.hpp"
#include "net/tcp_dialer.hpp"
#include "net/tls/tls_stream.hpp"
#include "peer/connection.hpp"
#include "platform/platform.hpp"
#include "running_node.hpp"
#include "supervisor/supervisor.hpp"
#include "support/minimal_handler.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace vovere;
using namespace vovere::supervisor;

constexpr int kCommandsPerRound = 10'000;

SupervisorCommand bench_command() {
  return SupervisorCommand::LoadDirectMessages{};
}

void produce(const CommandSender& sender, int producers) {
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&, share = kCommandsPerRound / producers] {
      for (int i = 0; i < share; ++i) {
        vovere::bench::wait_until(
            [&] { return sender.try_post(bench_command()) != PostResult::Full; },
            "room in the command channel");
      }
    });
  }
  for (auto& t : threads) t.join();
}

// False when `count` has not reached `target` within a minute.
bool wait_for(const std::atomic<std::uint64_t>& count, std::uint64_t target) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (count.load(std::memory_order_acquire) < target) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::yield();
  }
  return true;
}

// The loop with an arm that only counts.
struct CountingNode {
  std::atomic<std::uint64_t> handled{0};
  vovere::bench::RunningNode node{
      {}, [this](Supervisor& s) {
        s.install_arm(bench_command().tag(),
                      [this](Supervisor&, SupervisorCommand&) -> asio::awaitable<void> {
                        handled.fetch_add(1, std::memory_order_release);
                        co_return;
                      });
      }};
};

// A bare command channel served the way the loop serves its own: drain, then wait for the
// waker.
struct BareChannel {
  asio::io_context io;
  std::shared_ptr<Waker> waker = std::make_shared<Waker>(io.get_executor());
  std::atomic<std::uint64_t> handled{0};
  std::atomic<bool> stop{false};
  std::optional<CommandSender> sender;
  std::thread runner;

  BareChannel() {
    auto [tx, rx] = make_channel<SupervisorCommand>(io.get_executor(), kCommandCapacity, waker);
    asio::co_spawn(
        io,
        [this, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
          while (!stop.load()) {
            bool any = false;
            while (auto command = rx.try_receive()) {
              handled.fetch_add(1, std::memory_order_release);
              any = true;
            }
            if (!any) co_await waker->wait();
          }
        },
        asio::detached);
    sender.emplace(tx);
    runner = std::thread([this] { io.run(); });
  }
  ~BareChannel() {
    stop = true;
    waker->notify();
    io.stop();
    runner.join();
  }
};

// Rounds of commands through the loop and through the bare channel, in turns; the argument is
// the number of producer threads. loop_vs_bare is the loop's rate over the bare channel's.
void BM_CommandsThroughLoopAgainstBareChannel(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  CountingNode counting;
  BareChannel bare;
  const CommandSender loop_sender = counting.node.supervisor->command_sender();
  std::uint64_t loop_target = 0, bare_target = 0;
  double loop_s = 0, bare_s = 0;
  std::vector<double> ratios;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    loop_target += kCommandsPerRound;
    produce(loop_sender, producers);
    if (!wait_for(counting.handled, loop_target)) {
      state.SkipWithError("the loop did not serve every command");
      break;
    }
    auto t1 = std::chrono::steady_clock::now();
    bare_target += kCommandsPerRound;
    produce(*bare.sender, producers);
    if (!wait_for(bare.handled, bare_target)) {
      state.SkipWithError("the bare channel did not serve every command");
      break;
    }
    auto t2 = std::chrono::steady_clock::now();
    const double l = std::chrono::duration<double>(t1 - t0).count();
    const double b = std::chrono::duration<double>(t2 - t1).count();
    loop_s += l;
    bare_s += b;
    ratios.push_back(b / l);
  }
  std::sort(ratios.begin(), ratios.end());
  state.SetItemsProcessed(static_cast<std::int64_t>(loop_target + bare_target));
  state.counters["loop_cmds/s"] = static_cast<double>(loop_target) / loop_s;
  state.counters["bare_cmds/s"] = static_cast<double>(bare_target) / bare_s;
  state.counters["loop_vs_bare"] = bare_s / loop_s;
  state.counters["loop_vs_bare_p50"] = vovere::bench::median(ratios);
}
BENCHMARK(BM_CommandsThroughLoopAgainstBareChannel)->Arg(1)->Arg(4)->UseRealTime();

}  // namespace

namespace {

void BM_SmallMessageRoundTrip(benchmark::State& state) {
  const bool nodelay = state.range(0) != 0;
  asio::io_context io;
  vovere::bench::BareTlsPair pair;
  if (!pair.open(io, nodelay)) {
    state.SkipWithError("no link");
    return;
  }
  // The server answers each message with two small frames, written one after the other.
  pair.serve_pongs(io, 2);
  for (auto _ : state) pair.ping(io, 1, 2);
  pair.close(io);
}
BENCHMARK(BM_SmallMessageRoundTrip)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

// Inbound TCP+TLS links: through the supervisor's accept tasks, connection gate and the
// stand-in handler, against a bare accept loop running the TLS step and the same Hello answer,
// in turns within one run. Then the memory those links hold while idle.
namespace {

using Steady = std::chrono::steady_clock;

// One io_context on its own thread.
struct IoThread {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  void join() {
    work.reset();
    io.stop();
    if (thread.joinable()) thread.join();
  }
  ~IoThread() { join(); }
};

// Runs `task` on `io` and blocks the calling thread until it ends.
template <typename T>
T run_on(asio::io_context& io, asio::awaitable<T> task) {
  std::promise<T> done;
  auto result = done.get_future();
  asio::co_spawn(io, std::move(task),
                 [&](std::exception_ptr, T value) { done.set_value(std::move(value)); });
  if (result.wait_for(vovere::bench::kWaitLimit) != std::future_status::ready)
    vovere::bench::wait_over_limit("a task on the link's thread");
  return result.get();
}

// A QUIC endpoint on 127.0.0.1, bound on `io`'s thread; with `tls.server` null it only dials.
std::shared_ptr<net::QuicEndpoint> bind_quic_endpoint(asio::io_context& io,
                                                      const net::QuicTlsConfigs& tls,
                                                      bool serves = true) {
  return run_on(io, [&]() -> asio::awaitable<std::shared_ptr<net::QuicEndpoint>> {
    auto executor = co_await asio::this_coro::executor;
    auto server = serves ? tls.server : nullptr;
    auto bound = net::QuicEndpoint::bind(executor, core::SocketAddr::v4({127, 0, 0, 1}, 0),
                                         std::move(server), tls.client);
    if (!bound) std::abort();
    co_return std::make_shared<net::QuicEndpoint>(std::move(*bound));
  }());
}

// The Hello answer on an accepted link, then reading until the link ends; `served` counts
// the links past their Hello and not yet ended.
asio::awaitable<void> hold_bare_link(net::PeerLink link, net::CertificateHash peer_hash,
                                     const crypto::IdentityKeys& keys,
                                     const net::CertificateHash& own_hash,
                                     std::atomic<std::size_t>& served) {
  auto [read, write] = net::split_tls_stream(std::move(link));
  auto hello = co_await net::recv_message(read);
  if (!hello) co_return;
  const auto* first = hello->get_if<net::PeerMessage::Hello>();
  if (first == nullptr) co_return;
  auto answer = crypto::handshake_respond(first->payload.binding, peer_hash, keys.signing_key,
                                          keys.encryption_secret, keys.encryption_public, own_hash);
  if (!answer) co_return;
  net::PeerMessage ack =
      net::PeerMessage::HelloAck{testing::hello_payload(answer->binding, keys.peer_id())};
  if (!co_await net::tcp_send_message_split(write, ack)) co_return;
  served.fetch_add(1);
  while (co_await net::recv_message(read)) {
  }
  served.fetch_sub(1);
}

// The bare side: accept, the TLS step, the Hello answer, then reading until the link ends.
struct BareServer {
  IoThread thread;
  crypto::IdentityKeys keys = crypto::derive_identity_keys(crypto::random_array<32>());
  std::shared_ptr<net::TcpTlsConfigs> tls =
      std::make_shared<net::TcpTlsConfigs>(*net::tcp_tls_setup());
  asio::ip::tcp::acceptor acceptor{thread.io, {asio::ip::make_address("127.0.0.1"), 0}};
  core::SocketAddr addr = net::from_endpoint(acceptor.local_endpoint());
  // Links past their Hello and not yet ended.
  std::atomic<std::size_t> served{0};

  BareServer() {
    acceptor.listen(128);
    asio::co_spawn(thread.io, accept_loop(), asio::detached);
  }
  ~BareServer() {
    run_on(thread.io, [this]() -> asio::awaitable<int> {
      acceptor.close();
      co_return 0;
    }());
    thread.join();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(net::use_tuple);
      if (ec) co_return;
      asio::co_spawn(thread.io, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
    const auto remote = net::from_endpoint(socket.remote_endpoint());
    auto accepted = co_await net::tls_accept_stream(std::move(socket), *tls->server, remote);
    if (!accepted) co_return;
    co_await hold_bare_link(net::PeerLink::tls(std::move(accepted->stream), remote),
                            accepted->peer_certificate_hash, keys, tls->certificate_hash, served);
  }
};

// The bare QUIC side: the endpoint's accept, the link step, then as BareServer.
struct BareQuicServer {
  IoThread thread;
  crypto::IdentityKeys keys = crypto::derive_identity_keys(crypto::random_array<32>());
  net::QuicTlsConfigs tls = *net::quic_tls_setup();
  std::shared_ptr<net::QuicEndpoint> endpoint;
  core::SocketAddr addr;
  std::atomic<std::size_t> served{0};

  BareQuicServer() {
    // The endpoint is made and used on its own executor only.
    endpoint = bind_quic_endpoint(thread.io, tls);
    addr = run_on(thread.io, [this]() -> asio::awaitable<core::SocketAddr> {
      co_return endpoint->local_addr();
    }());
    asio::co_spawn(thread.io, accept_loop(), asio::detached);
  }
  ~BareQuicServer() {
    run_on(thread.io, [this]() -> asio::awaitable<int> {
      endpoint->close();
      co_return 0;
    }());
    thread.join();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto incoming = co_await endpoint->accept();
      if (!incoming) co_return;
      asio::co_spawn(thread.io, serve(std::move(*incoming)), asio::detached);
    }
  }

  asio::awaitable<void> serve(net::QuicIncoming incoming) {
    auto accepted = co_await net::quic_accept_link(std::move(incoming));
    if (!accepted) co_return;
    co_await hold_bare_link(std::move(accepted->link), accepted->peer_certificate_hash, keys,
                            tls.certificate_hash, served);
  }
};

// The supervisor side, with the stand-in handler and a drained node-event channel.
struct SupervisorServer {
  IoThread thread;
  vovere::testing::TempDir dir;
  WatchSender<bool> shutdown{false};
  std::unique_ptr<Supervisor> supervisor;
  std::atomic<bool> finished{false};

  // `real_handler`: the program's connection handler (idle and handshake limits far out of
  // reach, admission limits raised), else the test fixture's minimal one.
  explicit SupervisorServer(bool real_handler = false) {
    SupervisorConfig config;
    config.data_dir = dir.path;
    config.identity_password = "bench";
    config.listen_addr = core::SocketAddr::v4({127, 0, 0, 1}, 0);
    // A configured public address: links do not wait for address discovery.
    config.advertise_addr = core::SocketAddr::v4({203, 0, 113, 9}, 0);
    config.settings.lan_port = 0;
    config.settings.env = [](std::string_view) { return std::optional<std::string>(); };
    config.shutdown = shutdown.subscribe(thread.io.get_executor());
    SupervisorSeams seams;
    if (real_handler) {
      peer::HandlerSettings settings;
      settings.idle = std::chrono::minutes(10);
      settings.handshake_deadline = std::chrono::minutes(10);
      seams.handle_connection = peer::make_connection_handler(settings);
    } else {
      seams.handle_connection = testing::minimal_handler();
    }
    auto created = run_on(thread.io, Supervisor::create(thread.io.get_executor(), std::move(config),
                                                        std::move(seams)));
    if (!created) std::abort();
    supervisor = std::move(*created);
    auto events =
        std::make_shared<ChannelReceiver<NodeEvent>>(std::move(*supervisor->event_receiver()));
    asio::co_spawn(
        thread.io,
        [events]() -> asio::awaitable<void> {
          while (co_await events->receive()) {
          }
        },
        asio::detached);
    asio::co_spawn(thread.io, supervisor->run(), [this](std::exception_ptr) { finished = true; });
  }
  ~SupervisorServer() {
    asio::post(thread.io, [this] { shutdown.send(true); });
    vovere::bench::wait_until([this] { return finished.load(); }, "the supervisor's loop to end");
    thread.join();
  }
  core::SocketAddr addr() const { return supervisor->bind_addr(); }
};

using Halves = std::pair<net::LinkReadHalf, net::LinkWriteHalf>;

// How a client opens links: the transport's connect and the certificate its Hello binds.
struct Dialer {
  std::function<asio::awaitable<net::NetResult<net::EstablishedLink>>(core::SocketAddr)> connect;
  net::CertificateHash own_hash;
};

Dialer tcp_dialer(const net::TcpTlsConfigs& tls) {
  return {[&tls](core::SocketAddr addr) { return net::tcp_connect_tls(tls, addr); },
          tls.certificate_hash};
}

// `endpoint` runs on the executor the links are dialed from.
Dialer quic_dialer(const net::QuicEndpoint& endpoint, const net::CertificateHash& own_hash) {
  return {[&endpoint](core::SocketAddr addr) { return net::quic_connect_link(endpoint, addr); },
          own_hash};
}

// Dials `count` links to `addr`, `parallel` at a time, each through its transport and the
// Hello exchange under the next identity of `keys`; the finished links are kept in `held`
// when given, else closed at once.
asio::awaitable<std::size_t> dial_links(const Dialer& dialer,
                                        std::span<const crypto::IdentityKeys> keys,
                                        core::SocketAddr addr, std::size_t count,
                                        std::size_t parallel, std::vector<Halves>* held) {
  auto executor = co_await asio::this_coro::executor;
  std::size_t started = 0, ended = 0, good = 0;
  // Every dial has its own time-out; the whole set has the benchmarks' limit.
  asio::steady_timer all_done(executor, vovere::bench::wait_deadline());
  auto one = [&]() -> asio::awaitable<void> {
    while (started < count) {
      const auto& identity = keys[started++ % keys.size()];
      auto link = co_await dialer.connect(addr);
      if (link) {
        auto halves =
            co_await testing::dial_minimal_hello(std::move(*link), identity, dialer.own_hash);
        if (halves) {
          ++good;
          if (held) {
            held->push_back(std::move(*halves));
          } else {
            halves->second.close();
          }
        }
      }
    }
    if (++ended == parallel) all_done.cancel();
  };
  for (std::size_t i = 0; i < parallel; ++i) asio::co_spawn(executor, one(), asio::detached);
  co_await all_done.async_wait(net::use_tuple);
  if (ended != parallel) vovere::bench::wait_over_limit("a set of dials");
  co_return good;
}

void BM_AcceptedTcpLinksAgainstBare(benchmark::State& state) {
  log::set_filter("off");
  constexpr std::size_t kLinksPerTurn = 200, kParallel = 16;
  SupervisorServer supervised;
  BareServer bare;
  IoThread client;
  const auto tls = *net::tcp_tls_setup();
  const Dialer dialer = tcp_dialer(tls);
  const std::vector<crypto::IdentityKeys> keys = {
      crypto::derive_identity_keys(crypto::random_array<32>())};
  double supervised_s = 0, bare_s = 0;
  std::size_t supervised_links = 0, bare_links = 0;
  for (auto _ : state) {
    auto start = Steady::now();
    supervised_links += run_on(
        client.io, dial_links(dialer, keys, supervised.addr(), kLinksPerTurn, kParallel, nullptr));
    auto mid = Steady::now();
    bare_links +=
        run_on(client.io, dial_links(dialer, keys, bare.addr, kLinksPerTurn, kParallel, nullptr));
    auto end = Steady::now();
    supervised_s += std::chrono::duration<double>(mid - start).count();
    bare_s += std::chrono::duration<double>(end - mid).count();
  }
  const double supervised_rate = static_cast<double>(supervised_links) / supervised_s;
  const double bare_rate = static_cast<double>(bare_links) / bare_s;
  state.counters["supervisor_links/s"] = supervised_rate;
  state.counters["bare_links/s"] = bare_rate;
  state.counters["supervisor_vs_bare"] = supervised_rate / bare_rate;
}
BENCHMARK(BM_AcceptedTcpLinksAgainstBare)
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

std::size_t heap_in_use() {
  return mallinfo2().uordblks;
}

// Heap bytes per link held by `keys.size()` idle links to `addr`, one identity each, both
// ends in this process; `served(n)` tells when the server holds n of them.
double held_bytes_per_link(IoThread& client, const Dialer& dialer,
                           std::span<const crypto::IdentityKeys> keys, core::SocketAddr addr,
                           std::size_t parallel, const std::function<bool(std::size_t)>& served) {
  std::vector<Halves> held;
  held.reserve(keys.size());
  const std::size_t before = heap_in_use();
  const std::size_t good =
      run_on(client.io, dial_links(dialer, keys, addr, keys.size(), parallel, &held));
  const auto until = Steady::now() + std::chrono::minutes(1);
  while (!served(good) && Steady::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double bytes = static_cast<double>(heap_in_use()) - static_cast<double>(before);
  run_on(client.io, [&]() -> asio::awaitable<int> {
    for (auto& halves : held) halves.second.close();
    held.clear();
    co_return 0;
  }());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return good == 0 ? 0 : bytes / static_cast<double>(good);
}

std::vector<crypto::IdentityKeys> identities(std::size_t count) {
  std::vector<crypto::IdentityKeys> keys;
  for (std::size_t i = 0; i < count; ++i)
    keys.push_back(crypto::derive_identity_keys(crypto::random_array<32>()));
  return keys;
}

bool supervisor_holds(SupervisorServer& server, std::size_t n) {
  return server.supervisor->shared()->with(
             [](SupervisorShared& s) { return s.connections.size(); }) >= n;
}

// Admission far out of reach: the benchmark measures the memory, not the limits.
void raise_limits(SupervisorServer& server) {
  server.supervisor->shared()->with([](SupervisorShared& s) {
    RateLimiterSettings wide;
    wide.general_rate = wide.media_rate = 1e9;
    wide.general_burst = wide.media_burst = 1u << 30;
    s.admission.limiters = PeerRateLimiters(wide);
  });
}

void report_link_memory(benchmark::State& state, double supervised_bytes, double bare_bytes) {
  // The client ends are the same in both runs, so the difference is the supervisor's own
  // (with the program's handler: the supervisor's and the handler's).
  state.counters["bare_bytes/link_both_ends"] = bare_bytes;
  state.counters["supervisor_bytes/link_both_ends"] = supervised_bytes;
  state.counters["supervisor_extra_bytes/peer"] = supervised_bytes - bare_bytes;
}

// range(1): 0 the test fixture's minimal handler (the supervisor's own share), 1 the program's
// connection handler.
void BM_IdleTcpLinkMemory(benchmark::State& state) {
  log::set_filter("off");
  const auto count = static_cast<std::size_t>(state.range(0));
  const bool real_handler = state.range(1) != 0;
  SupervisorServer supervised(real_handler);
  if (real_handler) raise_limits(supervised);
  BareServer bare;
  IoThread client;
  const auto tls = *net::tcp_tls_setup();
  const Dialer dialer = tcp_dialer(tls);
  const auto keys = identities(count);
  double supervised_bytes = 0, bare_bytes = 0;
  for (auto _ : state) {
    bare_bytes = held_bytes_per_link(client, dialer, keys, bare.addr, 16,
                                     [&](std::size_t n) { return bare.served.load() >= n; });
    supervised_bytes =
        held_bytes_per_link(client, dialer, keys, supervised.addr(), 16,
                            [&](std::size_t n) { return supervisor_holds(supervised, n); });
  }
  report_link_memory(state, supervised_bytes, bare_bytes);
}
// The smoke run holds a tenth of the links.
const std::int64_t kIdleTcpLinks = vovere::bench::smoke_or<std::int64_t>(1000, 100);
const std::int64_t kIdleQuicLinks = vovere::bench::smoke_or<std::int64_t>(200, 20);
BENCHMARK(BM_IdleTcpLinkMemory)
    ->ArgNames({"links", "handler"})
    ->Args({kIdleTcpLinks, 0})
    ->Args({kIdleTcpLinks, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same over QUIC, all links from one client endpoint. Four handshakes at a time stay
// under the endpoints' per-source retry threshold, so no link pays a retry round trip.
void BM_IdleQuicLinkMemory(benchmark::State& state) {
  log::set_filter("off");
  const auto count = static_cast<std::size_t>(state.range(0));
  const bool real_handler = state.range(1) != 0;
  SupervisorServer supervised(real_handler);
  if (real_handler) raise_limits(supervised);
  BareQuicServer bare;
  IoThread client;
  const auto tls = *net::quic_tls_setup();
  auto endpoint = bind_quic_endpoint(client.io, tls, false);
  const Dialer dialer = quic_dialer(*endpoint, tls.certificate_hash);
  const auto keys = identities(count);
  double supervised_bytes = 0, bare_bytes = 0;
  for (auto _ : state) {
    bare_bytes = held_bytes_per_link(client, dialer, keys, bare.addr, 4,
                                     [&](std::size_t n) { return bare.served.load() >= n; });
    supervised_bytes =
        held_bytes_per_link(client, dialer, keys, supervised.supervisor->quic_addr(), 4,
                            [&](std::size_t n) { return supervisor_holds(supervised, n); });
  }
  run_on(client.io, [&]() -> asio::awaitable<int> {
    endpoint->close();
    endpoint.reset();
    co_return 0;
  }());
  report_link_memory(state, supervised_bytes, bare_bytes);
}
BENCHMARK(BM_IdleQuicLinkMemory)
    ->ArgNames({"links", "handler"})
    ->Args({kIdleQuicLinks, 0})
    ->Args({kIdleQuicLinks, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Silent connections from many loopback addresses (16 from each, the per-address cap): plain
// TCP connections that never start TLS, and connections that finish TLS and never send a Hello.
// Each batch comes from addresses of its own; the oldest ones are closed on this side once the
// server has had newer ones take their places.
class SilentFlood {
 public:
  SilentFlood(IoThread& client, const net::TcpTlsConfigs& tls, core::SocketAddr server)
      : client_(client), tls_(tls), server_(server) {}
  ~SilentFlood() {
    run_on(client_.io, [this]() -> asio::awaitable<int> {
      tcp_.clear();
      tls_links_.clear();
      co_return 0;
    }());
  }
  // Opens `count` connections of one kind; returns how many got through (TCP connected, or TLS
  // done).
  std::size_t open(bool tls, std::size_t count) {
    return run_on(client_.io, [this, tls, count]() -> asio::awaitable<std::size_t> {
      auto executor = co_await asio::this_coro::executor;
      std::size_t ok = 0, ended = 0;
      asio::steady_timer all_done(executor, vovere::bench::wait_deadline());
      auto one = [&](std::size_t n) -> asio::awaitable<void> {
        asio::ip::tcp::socket socket(executor);
        const std::size_t group = next_group_ + n / 16;
        const asio::ip::address_v4::bytes_type source{127, static_cast<std::uint8_t>(tls ? 2 : 1),
                                                      static_cast<std::uint8_t>(group / 250),
                                                      static_cast<std::uint8_t>(group % 250 + 1)};
        asio::error_code ec;
        socket.open(asio::ip::tcp::v4(), ec);
        if (!ec) socket.bind({asio::ip::address_v4(source), 0}, ec);
        if (!ec)
          std::tie(ec) =
              co_await socket.async_connect(net::to_tcp_endpoint(server_), net::use_tuple);
        if (!ec) {
          if (!tls) {
            ++ok;
            tcp_.push_back(std::move(socket));
          } else if (auto done =
                         co_await net::tls_connect_stream(std::move(socket), *tls_.client)) {
            ++ok;
            tls_links_.push_back(std::move(*done));
          }
        }
        if (++ended == count) all_done.cancel();
      };
      for (std::size_t n = 0; n < count; ++n) asio::co_spawn(executor, one(n), asio::detached);
      co_await all_done.async_wait(net::use_tuple);
      if (ended != count) vovere::bench::wait_over_limit("a set of connections");
      next_group_ += (count + 15) / 16;
      co_return ok;
    }());
  }
  // Closes the oldest until at most `keep` of each kind are open here.
  void trim(std::size_t keep) {
    run_on(client_.io, [this, keep]() -> asio::awaitable<int> {
      while (tcp_.size() > keep) tcp_.pop_front();
      while (tls_links_.size() > keep) tls_links_.pop_front();
      co_return 0;
    }());
  }

 private:
  IoThread& client_;
  const net::TcpTlsConfigs& tls_;
  core::SocketAddr server_;
  std::size_t next_group_ = 0;
  std::deque<asio::ip::tcp::socket> tcp_;
  std::deque<net::TlsStreamResult> tls_links_;
};

// Seconds from a normal peer's TCP connect to its Hello answered, or a negative value.
double timed_identify(IoThread& client, const Dialer& dialer, const crypto::IdentityKeys& keys,
                      core::SocketAddr addr) {
  const auto t0 = Steady::now();
  const std::size_t good =
      run_on(client.io, dial_links(dialer, std::span(&keys, 1), addr, 1, 1, nullptr));
  return good == 1 ? std::chrono::duration<double>(Steady::now() - t0).count() : -1;
}

// A normal peer's connect and identify to a node whose two pending stages (before TLS, and
// between TLS and the Hello) are both full of silent connections from many addresses and
// take 32 newer ones of each before every turn, against the same to a node with none; turn
// about. Both nodes run the program's connection handler. Goal: at most 3x.
void BM_IdentifyDuringSilentFlood(benchmark::State& state) {
  log::set_filter("off");
  constexpr std::size_t kFlood = 320, kBatch = 32;  // above the 256 places of each stage
  (void)platform::raise_open_file_limit();
  SupervisorServer quiet(true), flooded(true);
  raise_limits(quiet);
  raise_limits(flooded);
  IoThread client, attacker;
  const auto tls = *net::tcp_tls_setup();
  const Dialer dialer = tcp_dialer(tls);
  const auto keys = identities(2 * static_cast<std::size_t>(state.max_iterations));
  SilentFlood flood(attacker, tls, flooded.addr());
  // The links that finished TLS first (their TLS needs a place before TLS), then the plain ones.
  const std::size_t tls_open = flood.open(true, kFlood);
  const std::size_t tcp_open = flood.open(false, kFlood);
  // A failure is reported after the loop, which always runs all its iterations: repetitions
  // are summed up only when each ran as many.
  const char* failure = nullptr;
  if (tcp_open < kFlood || tls_open < kFlood) failure = "the flood did not get in";
  std::vector<double> before, during;
  std::size_t k = 0, fresh_tls = 0;
  for (auto _ : state) {
    if (failure != nullptr) continue;
    fresh_tls += flood.open(true, kBatch);
    (void)flood.open(false, kBatch);
    flood.trim(kFlood);
    const double t_quiet = timed_identify(client, dialer, keys[k++], quiet.addr());
    const double t_flood = timed_identify(client, dialer, keys[k++], flooded.addr());
    if (t_quiet < 0 || t_flood < 0) {
      failure = "the normal peer was not identified";
      continue;
    }
    before.push_back(t_quiet);
    during.push_back(t_flood);
  }
  if (failure != nullptr) return state.SkipWithError(failure);
  const double p50_before = bench::median(before), p50_during = bench::median(during);
  std::sort(during.begin(), during.end());
  state.counters["before_p50_ms"] = p50_before * 1e3;
  state.counters["flood_p50_ms"] = p50_during * 1e3;
  state.counters["flood_max_ms"] = during.back() * 1e3;
  state.counters["flood_vs_before"] = p50_during / p50_before;
  state.counters["fresh_tls_per_turn"] =
      static_cast<double>(fresh_tls) / static_cast<double>(during.size());
}
BENCHMARK(BM_IdentifyDuringSilentFlood)
    ->Iterations(30)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
