// Commands per second through the supervisor loop (an arm that does nothing, logging off),
// beside the same count through a bare command channel served the same way.
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/log.hpp"
#include "support/temp_dir.hpp"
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

struct RunningNode {
  asio::io_context io;
  vovere::testing::TempDir dir;
  WatchSender<bool> shutdown{false};
  std::unique_ptr<Supervisor> supervisor;
  std::atomic<std::uint64_t> handled{0};
  std::atomic<bool> finished{false};
  std::thread runner;

  RunningNode() {
    log::set_filter("off");
    SupervisorConfig config;
    config.data_dir = dir.path;
    config.identity_password = "bench";
    config.listen_addr = core::SocketAddr::v4({127, 0, 0, 1}, 0);
    config.settings.lan_port = 0;
    config.settings.env = [](std::string_view) { return std::optional<std::string>(); };
    config.shutdown = shutdown.subscribe(io.get_executor());
    bool made = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto created = co_await Supervisor::create(io.get_executor(), std::move(config));
      if (created) supervisor = std::move(*created);
      made = true;
    }, asio::detached);
    while (!made) io.run_one();
    supervisor->install_arm(bench_command().tag(),
                            [this](Supervisor&, SupervisorCommand&) -> asio::awaitable<void> {
                              handled.fetch_add(1, std::memory_order_release);
                              co_return;
                            });
    asio::co_spawn(io, supervisor->run(), [this](std::exception_ptr) { finished = true; });
    runner = std::thread([this] { io.run(); });
  }
  ~RunningNode() {
    shutdown.send(true);
    while (!finished.load()) std::this_thread::yield();
    io.stop();
    runner.join();
  }
};

void BM_CommandsThroughLoop(benchmark::State& state) {
  RunningNode node;
  const CommandSender sender = node.supervisor->command_sender();
  std::uint64_t target = 0;
  for (auto _ : state) {
    target += kCommandsPerRound;
    produce(sender, static_cast<int>(state.range(0)));
    wait_for(node.handled, target);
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
  asio::co_spawn(io, [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
    while (!stop.load()) {
      bool any = false;
      while (auto command = rx.try_receive()) {
        handled.fetch_add(1, std::memory_order_release);
        any = true;
      }
      if (!any) co_await waker->wait();
    }
  }, asio::detached);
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
