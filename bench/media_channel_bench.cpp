// A control command's time from post to its arm with the media channel idle against kept full
// by a producer of voice frames (a call in full flow): control is served first, so the two
// should be close. full_vs_idle_p50 is the full run's median over the idle run's.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "running_node.hpp"

namespace {

using namespace vovere;
using namespace vovere::supervisor;
using Clock = std::chrono::steady_clock;

// The arms run on the node's side and capture this, while the benchmark's thread reads the results
// through the atomics. The atomics are declared before the node so that they are destroyed after
// it.
struct TimedNode {
  std::atomic<std::uint64_t> handled{0};
  std::atomic<std::int64_t> handled_at{0};
  std::atomic<std::uint64_t> frames{0};
  vovere::bench::RunningNode node{
      {}, [this](Supervisor& s) {
        s.install_arm(SupervisorCommand(SupervisorCommand::LoadDirectMessages{}).tag(),
                      [this](Supervisor&, SupervisorCommand&) -> asio::awaitable<void> {
                        // The time is stored before the release increment, so a reader that sees
                        // the new count with an acquire load also sees the time that belongs to
                        // it.
                        handled_at.store(Clock::now().time_since_epoch().count(),
                                         std::memory_order_relaxed);
                        handled.fetch_add(1, std::memory_order_release);
                        co_return;
                      });
        s.install_arm(SupervisorCommand(SupervisorCommand::SendVoiceFrame{}).tag(),
                      [this](Supervisor&, SupervisorCommand&) -> asio::awaitable<void> {
                        // About what sealing and queueing a frame for a few peers costs, so
                        // that the producer keeps the channel full.
                        const auto until = Clock::now() + std::chrono::microseconds(20);
                        // The loop spins without a suspension point, so each frame holds its
                        // thread for the full 20 µs.
                        while (Clock::now() < until) {
                        }
                        frames.fetch_add(1, std::memory_order_relaxed);
                        co_return;
                      });
      }};
};

// Keeps one command in flight at a time, so handled_at can't be overwritten before it is read.
// Returns microseconds in ascending order.
std::vector<double> control_latencies(TimedNode& timed, int rounds) {
  std::vector<double> out;
  const CommandSender& commands = timed.node.supervisor->command_sender();
  for (int i = 0; i < rounds; ++i) {
    const std::uint64_t before = timed.handled.load(std::memory_order_acquire);
    // The clock starts before the first attempt, so retries on a full control channel count
    // towards the latency.
    const auto t0 = Clock::now();
    while (commands.try_post(SupervisorCommand::LoadDirectMessages{}) == PostResult::Full)
      std::this_thread::yield();
    while (timed.handled.load(std::memory_order_acquire) == before) std::this_thread::yield();
    const auto at =
        Clock::time_point(Clock::duration(timed.handled_at.load(std::memory_order_relaxed)));
    out.push_back(std::chrono::duration<double, std::micro>(at - t0).count());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Expects ascending input and gives 0 for none. With 1000 values, 0.99 reads index 990; the cap
// matters for a fraction of 1, which would otherwise read index 1000, one past the end.
double at_fraction(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1,
                         static_cast<std::size_t>(q * static_cast<double>(sorted.size())))];
}

void BM_ControlCommandBesideAFullMediaChannel(benchmark::State& state) {
  TimedNode timed;
  const MediaSender media = timed.node.supervisor->media_sender();
  std::atomic<bool> flooding{false};
  std::atomic<bool> stop{false};
  std::thread producer([&] {
    std::uint32_t sequence = 0;
    while (!stop.load()) {
      // Between floods the producer sleeps in short steps, so it notices the flag within about 200
      // µs and starting a thread is never part of a measurement.
      if (!flooding.load()) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      SupervisorCommand::SendVoiceFrame frame;
      frame.sequence = sequence++;
      frame.payload.assign(80, 1);
      // Yields only when the channel is full, so any free slot is soon taken again. A refused
      // frame still uses up its sequence number.
      if (media.try_post(std::move(frame)) == PostResult::Full) std::this_thread::yield();
    }
  });
  std::vector<double> idle, full;
  for (auto _ : state) {
    flooding = false;
    // The pause gives frames left from the previous iteration's flood time to be served before the
    // idle run; the later pause lets the channel fill.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto a = control_latencies(timed, 200);
    flooding = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto b = control_latencies(timed, 200);
    idle.insert(idle.end(), a.begin(), a.end());
    full.insert(full.end(), b.begin(), b.end());
  }
  stop = true;
  // The producer uses this function's locals by reference, so it must end before they go.
  producer.join();
  // The pooled values are several sorted runs of 200 placed end to end, so they need sorting again
  // before at_fraction can read them.
  std::sort(idle.begin(), idle.end());
  std::sort(full.begin(), full.end());
  state.counters["idle_p50_us"] = at_fraction(idle, 0.5);
  state.counters["idle_p99_us"] = at_fraction(idle, 0.99);
  state.counters["full_p50_us"] = at_fraction(full, 0.5);
  state.counters["full_p99_us"] = at_fraction(full, 0.99);
  const double idle_p50 = at_fraction(idle, 0.5);
  state.counters["full_vs_idle_p50"] = idle_p50 > 0 ? at_fraction(full, 0.5) / idle_p50 : 0;
  state.counters["frames_served"] = static_cast<double>(timed.frames.load());
  state.counters["frames_dropped"] = static_cast<double>(media.dropped());
}
BENCHMARK(BM_ControlCommandBesideAFullMediaChannel)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
