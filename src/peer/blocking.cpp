#include "peer/blocking.hpp"

#include <atomic>
#include <latch>
#include <memory>

namespace vovere::peer {

namespace {
constexpr std::ptrdiff_t kBlockingThreads = 2;
// Set once the pool exists: a drain never starts its threads.
std::atomic<bool> pool_made{false};
}  // namespace

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(kBlockingThreads);
  pool_made.store(true, std::memory_order_release);
  return pool;
}

void drain_blocking_pool() {
  // Nothing was ever handed to a pool that does not exist; a thread of the pool would wait
  // for itself.
  if (!pool_made.load(std::memory_order_acquire)) return;
  if (blocking_pool().get_executor().running_in_this_thread()) return;
  // One task per thread, each held until all have started: the pool takes tasks in order, so
  // once every thread holds one of these, every task queued before them has ended.
  auto started = std::make_shared<std::latch>(kBlockingThreads);
  auto ended = std::make_shared<std::latch>(kBlockingThreads);
  for (std::ptrdiff_t i = 0; i < kBlockingThreads; ++i)
    asio::post(blocking_pool(), [started, ended] {
      started->arrive_and_wait();
      ended->count_down();
    });
  ended->wait();
}

}  // namespace vovere::peer
