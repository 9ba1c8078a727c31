#include "peer/async_mutex.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vovere::peer {
namespace {

// Holders that each take the lock, note their turn, give up the executor while they hold it,
// and note its release. No two holds may overlap, and the waiters are served in arrival order.
TEST(AsyncMutex, HoldsNeverOverlapAndWaitersGetTheLockInArrivalOrder) {
  struct Case {
    const char* name;
    int holders;
    int yields_while_held;
  };
  const Case cases[] = {
      {"one holder", 1, 1},
      {"free lock taken again at once", 3, 0},
      {"waiters queued behind a holder that yields", 5, 3},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    AsyncMutex mutex(io.get_executor());
    std::vector<std::string> log;
    int inside = 0, most_inside = 0;
    for (int i = 0; i < c.holders; ++i)
      asio::co_spawn(
          io,
          [&, i]() -> asio::awaitable<void> {
            auto guard = co_await mutex.lock();
            if (!guard) co_return;
            most_inside = std::max(most_inside, ++inside);
            log.push_back("in " + std::to_string(i));
            for (int y = 0; y < c.yields_while_held; ++y)
              co_await asio::post(io, asio::use_awaitable);
            --inside;
            log.push_back("out " + std::to_string(i));
          },
          asio::detached);
    io.run();
    std::vector<std::string> expected;
    for (int i = 0; i < c.holders; ++i) {
      expected.push_back("in " + std::to_string(i));
      expected.push_back("out " + std::to_string(i));
    }
    EXPECT_EQ(log, expected) << c.name;
    EXPECT_EQ(most_inside, 1) << c.name;
  }
}

TEST(AsyncMutex, AWaiterOfAClosedMutexGetsNoGuard) {
  asio::io_context io;
  AsyncMutex mutex(io.get_executor());
  std::vector<bool> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto first = co_await mutex.lock();
        got.push_back(first.has_value());
        // Held: the next lock waits, and the close ends that wait without a guard.
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
              auto second = co_await mutex.lock();
              got.push_back(second.has_value());
            },
            asio::detached);
        co_await asio::post(io, asio::use_awaitable);
        mutex.close();
      },
      asio::detached);
  io.run();
  EXPECT_EQ(got, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace vovere::peer
