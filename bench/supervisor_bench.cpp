// Commands per second through the supervisor loop (an arm that does nothing, logging off),
// beside the same count through a bare command channel served the same way; small-message
// round trips over a TCP+TLS link with and without TCP_NODELAY on the accepted socket.
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/log.hpp"
#include "net/framing.hpp"
#include "net/tcp_dialer.hpp"
#include "net/tls/tls_stream.hpp"
#include "running_node.hpp"
#include "supervisor/supervisor.hpp"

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
        while (sender.try_post(bench_command()) == PostResult::Full) std::this_thread::yield();
      }
    });
  }
  for (auto& t : threads) t.join();
}

void wait_for(const std::atomic<std::uint64_t>& count, std::uint64_t target) {
  while (count.load(std::memory_order_acquire) < target) std::this_thread::yield();
}

// The loop with an arm that only counts.
struct CountingNode {
  std::atomic<std::uint64_t> handled{0};
  vovere::bench::RunningNode node{{}, [this](Supervisor& s) {
                                    s.install_arm(bench_command().tag(),
                                                  [this](Supervisor&, SupervisorCommand&) -> asio::awaitable<void> {
                                                    handled.fetch_add(1, std::memory_order_release);
                                                    co_return;
                                                  });
                                  }};
};

void BM_CommandsThroughLoop(benchmark::State& state) {
  CountingNode counting;
  const CommandSender sender = counting.node.supervisor->command_sender();
  std::uint64_t target = 0;
  for (auto _ : state) {
    target += kCommandsPerRound;
    produce(sender, static_cast<int>(state.range(0)));
    wait_for(counting.handled, target);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(target));
}
BENCHMARK(BM_CommandsThroughLoop)->Arg(1)->Arg(4)->UseRealTime();

void BM_CommandsThroughBareChannel(benchmark::State& state) {
  asio::io_context io;
  auto waker = std::make_shared<Waker>(io.get_executor());
  auto [tx, rx] = make_channel<SupervisorCommand>(io.get_executor(), kCommandCapacity, waker);
  std::atomic<std::uint64_t> handled{0};
  std::atomic<bool> stop{false};
  asio::co_spawn(
      io,
      [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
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
  std::thread runner([&] { io.run(); });
  const CommandSender sender(tx);
  std::uint64_t target = 0;
  for (auto _ : state) {
    target += kCommandsPerRound;
    produce(sender, static_cast<int>(state.range(0)));
    wait_for(handled, target);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(target));
  stop = true;
  waker->notify();
  io.stop();
  runner.join();
}
BENCHMARK(BM_CommandsThroughBareChannel)->Arg(1)->Arg(4)->UseRealTime();

}  // namespace

namespace {

void BM_SmallMessageRoundTrip(benchmark::State& state) {
  const bool nodelay = state.range(0) != 0;
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  auto server_tls = net::tcp_tls_setup();
  auto client_tls = net::tcp_tls_setup();
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto addr = net::from_endpoint(acceptor.local_endpoint());
  std::optional<net::LinkReadHalf> server_read;
  std::optional<net::LinkWriteHalf> server_write;
  std::optional<net::EstablishedLink> client;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [ec, socket] = co_await acceptor.async_accept(net::use_tuple);
        if (ec) co_return;
        socket.set_option(asio::ip::tcp::no_delay(nodelay));
        auto tls = co_await net::tls_accept_stream(std::move(socket), *server_tls->server, addr);
        if (!tls) co_return;
        auto halves = net::split_tls_stream(net::PeerLink::tls(std::move(tls->stream), addr));
        server_read.emplace(std::move(halves.first));
        server_write.emplace(std::move(halves.second));
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto link = co_await net::tcp_connect_tls(*client_tls, addr);
        if (link) client.emplace(std::move(*link));
      },
      asio::detached);
  while (!(server_read && client)) io.run_one();
  auto halves = net::split_tls_stream(std::move(client->link));
  // The server answers each message with two small frames, written one after the other.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto message = co_await net::recv_message(*server_read);
          if (!message) co_return;
          const net::PeerMessage pong = net::PeerMessage::Pong{1};
          if (!co_await net::tcp_send_message_split(*server_write, pong)) co_return;
          if (!co_await net::tcp_send_message_split(*server_write, pong)) co_return;
        }
      },
      asio::detached);
  for (auto _ : state) {
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          const net::PeerMessage ping = net::PeerMessage::Ping{1};
          co_await net::tcp_send_message_split(halves.second, ping);
          co_await net::recv_message(halves.first);
          co_await net::recv_message(halves.first);
          done = true;
        },
        asio::detached);
    while (!done) io.run_one();
  }
  halves.second.close();
  server_write->close();
  io.run_for(std::chrono::milliseconds(50));
}
BENCHMARK(BM_SmallMessageRoundTrip)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
