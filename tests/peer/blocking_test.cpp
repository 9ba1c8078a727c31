#include "peer/blocking.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace vovere::peer {
namespace {

using namespace std::chrono_literals;

// Tasks still running, and tasks still queued behind them, have ended when a drain returns:
// a context torn down after it gets no hand-back from any of them.
TEST(BlockingPool, ADrainReturnsOnceEveryTaskHandedOverBeforeItHasEnded) {
  struct Case {
    const char* name;
    int tasks;
  };
  const Case cases[] = {{"one task", 1}, {"a task per thread", 2}, {"tasks queued behind", 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> ended{0};
    for (int i = 0; i < c.tasks; ++i)
      asio::post(blocking_pool(), [&ended] {
        std::this_thread::sleep_for(50ms);
        ended.fetch_add(1);
      });
    drain_blocking_pool();
    EXPECT_EQ(ended.load(), c.tasks);
  }
}

// On a thread of the pool a drain returns at once instead of waiting for itself.
TEST(BlockingPool, ADrainOnAThreadOfThePoolReturnsAtOnce) {
  std::atomic<bool> returned{false};
  asio::post(blocking_pool(), [&returned] {
    drain_blocking_pool();
    returned = true;
  });
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!returned && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(returned);
  drain_blocking_pool();
}

}  // namespace
}  // namespace vovere::peer
