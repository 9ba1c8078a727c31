#pragma once
// Every wait of a benchmark has a limit: a case that stops making progress ends the run with
// what it waited for, instead of hanging it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace vovere::bench {

// Longer than any case's slowest honest wait on a loaded machine.
inline constexpr std::chrono::seconds kWaitLimit{120};

[[noreturn]] inline void wait_over_limit(const char* what) {
  std::fprintf(stderr, "benchmark: gave up waiting for %s after %lld s\n", what,
               static_cast<long long>(kWaitLimit.count()));
  std::fflush(stderr);
  std::abort();
}

// Yields until `done()` holds; past the limit the run ends.
template <typename Done>
void wait_until(Done&& done, const char* what,
                std::chrono::steady_clock::duration limit = kWaitLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) wait_over_limit(what);
    std::this_thread::yield();
  }
}

// The limit's deadline from now, for loops that check it themselves.
inline std::chrono::steady_clock::time_point wait_deadline(
    std::chrono::steady_clock::duration limit = kWaitLimit) {
  return std::chrono::steady_clock::now() + limit;
}

}  // namespace vovere::bench
