#pragma once
// The smoke run (VOVERE_BENCH_SMOKE=1, `make bench-smoke`): every case once, one iteration and
// one repetition, whatever its registration asks, so that the whole binary ends in minutes and
// shows each case still runs to its end. Included ahead of every benchmark source: it
// registers through BENCHMARK as usual, with the counts of the smoke run put in place of the
// registration's own. Bodies that run for a time of their own shorten it through smoke().
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

namespace vovere::bench {

inline bool smoke() {
  static const bool on = [] {
    const char* v = std::getenv("VOVERE_BENCH_SMOKE");
    return v != nullptr && *v != '\0' && *v != '0';
  }();
  return on;
}

// `full` in a normal run, `short_value` in the smoke run.
template <typename T>
T smoke_or(T full, T short_value) {
  return smoke() ? short_value : full;
}

// A registration's chain of settings, passed through; in the smoke run the counts stay at one.
class Registration {
 public:
  explicit Registration(benchmark::internal::Benchmark* b) : b_(b) {
    if (smoke()) b_->Iterations(1)->Repetitions(1);
  }
  Registration* Iterations(benchmark::IterationCount n) {
    if (!smoke()) b_->Iterations(n);
    return this;
  }
  Registration* Repetitions(int n) {
    if (!smoke()) b_->Repetitions(n);
    return this;
  }
  Registration* MinTime(double t) {
    if (!smoke()) b_->MinTime(t);
    return this;
  }
#define VOVERE_BENCH_PASS(name)      \
  template <typename... A>           \
  Registration* name(A&&... a) {     \
    b_->name(std::forward<A>(a)...); \
    return this;                     \
  }
  // Braced lists name their type: a template would not take them.
  Registration* Args(const std::vector<std::int64_t>& args) {
    b_->Args(args);
    return this;
  }
  Registration* ArgNames(const std::vector<std::string>& names) {
    b_->ArgNames(names);
    return this;
  }
  Registration* ArgsProduct(const std::vector<std::vector<std::int64_t>>& lists) {
    b_->ArgsProduct(lists);
    return this;
  }
  Registration* Ranges(const std::vector<std::pair<std::int64_t, std::int64_t>>& ranges) {
    b_->Ranges(ranges);
    return this;
  }
  VOVERE_BENCH_PASS(Arg)
  VOVERE_BENCH_PASS(ArgName)
  VOVERE_BENCH_PASS(ArgPair)
  VOVERE_BENCH_PASS(Range)
  VOVERE_BENCH_PASS(RangeMultiplier)
  VOVERE_BENCH_PASS(DenseRange)
  VOVERE_BENCH_PASS(Apply)
  VOVERE_BENCH_PASS(Unit)
  VOVERE_BENCH_PASS(UseRealTime)
  VOVERE_BENCH_PASS(UseManualTime)
  VOVERE_BENCH_PASS(MeasureProcessCPUTime)
  VOVERE_BENCH_PASS(ReportAggregatesOnly)
  VOVERE_BENCH_PASS(DisplayAggregatesOnly)
  VOVERE_BENCH_PASS(Threads)
  VOVERE_BENCH_PASS(Setup)
  VOVERE_BENCH_PASS(Teardown)
#undef VOVERE_BENCH_PASS

 private:
  benchmark::internal::Benchmark* b_;
};

}  // namespace vovere::bench

#undef BENCHMARK
#define BENCHMARK(...)                                                                         \
  static ::vovere::bench::Registration* BENCHMARK_PRIVATE_NAME(_benchmark_) BENCHMARK_UNUSED = \
      (new ::vovere::bench::Registration(::benchmark::internal::RegisterBenchmarkInternal(     \
          new ::benchmark::internal::FunctionBenchmark(#__VA_ARGS__, &__VA_ARGS__))))
