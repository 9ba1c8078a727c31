// Relay forwarding at R between two ends A and B held in one process: the budget's pacing of
// a sender at full speed, and the cost of one forwarded message with the budget out of reach.
#include <benchmark/benchmark.h>

#include <chrono>

#include "peer/relay_fixture.hpp"

namespace {

using namespace vovere;
using namespace vovere::peer::testing;

struct Circuit {
  RelayNet net;
  TestNode& a = net.add(1);
  TestNode& r = net.add(2);
  TestNode& b = net.add(3);
  Circuit() {
    net.link(a, r);
    net.link(r, b);
    r.with([&](SupervisorShared& s) { (void)s.relay.circuits.open(a.id, b.id, 1, 0); });
  }
};

// 64 MiB A->R->B at full speed under the default budget; rate_vs_budget is the sustained
// rate over the budget's 4,194,304 B/s.
void BM_RelayBudgetPacing(benchmark::State& state) {
  const std::size_t chunk_size = static_cast<std::size_t>(state.range(0));
  const std::size_t total = 64u << 20;
  double ratio = 0;
  std::int64_t closed = 0;
  for (auto _ : state) {
    Circuit c;
    const vovere::core::Bytes chunk(chunk_size, 1);
    std::size_t arrived = 0;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t sent = 0; sent < total; sent += chunk_size) {
      (void)c.net.handle(c.r, c.a.id, Msg{Msg::RelayData{1, chunk}});
      for (auto& m : c.net.take(c.r.id, c.b.id))
        if (auto* d = m.get_if<Msg::RelayData>()) arrived += d->payload.size();
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The first full bucket passes at once; the rest is paced.
    ratio = static_cast<double>(arrived - 4'194'304) / secs / 4'194'304.0;
    closed += c.r.with([](SupervisorShared& s) { return s.relay.circuits.size() == 0 ? 1 : 0; });
    benchmark::DoNotOptimize(arrived);
  }
  state.counters["rate_vs_budget"] = ratio;
  state.counters["circuits_closed"] = static_cast<double>(closed);
}
BENCHMARK(BM_RelayBudgetPacing)->Arg(4096)->Arg(256 * 1024)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// One forwarded 1 KiB message with a budget that never runs dry.
void BM_RelayForwardOne(benchmark::State& state) {
  Circuit c;
  c.r.with([](SupervisorShared& s) {
    s.relay.forwarding.settings.burst = 1u << 30;
    s.relay.forwarding.settings.ceiling = ~0ull;
  });
  const vovere::core::Bytes chunk(1024, 1);
  std::size_t n = 0;
  for (auto _ : state) {
    (void)c.net.handle(c.r, c.a.id, Msg{Msg::RelayData{1, chunk}});
    if (++n % 1024 == 0) c.net.take(c.r.id, c.b.id);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
}
BENCHMARK(BM_RelayForwardOne);

}  // namespace
