#pragma once
// Driving a benchmark's io_context by hand: a task to its end, and the work it left behind.
#include <optional>
#include <utility>

#include <asio.hpp>

#include "bounded_wait.hpp"

namespace vovere::bench {

// Runs `task` to its end (for results that have no default value).
template <typename T>
T run_until_done(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  auto store = [&](asio::awaitable<T> t) -> asio::awaitable<void> { out.emplace(co_await std::move(t)); };
  asio::co_spawn(io, store(std::move(task)), asio::detached);
  io.restart();
  const auto deadline = wait_deadline();
  while (!out) {
    if (std::chrono::steady_clock::now() > deadline) wait_over_limit("a task to end");
    if (io.run_one_for(std::chrono::milliseconds(100)) == 0 && io.stopped()) io.restart();
  }
  return std::move(*out);
}

// Lets closes and cancelled attempts finish before the next round.
inline void settle(asio::io_context& io) {
  io.restart();
  for (int i = 0; i < 64 && io.poll() > 0; ++i) {
  }
  io.restart();
}

}  // namespace vovere::bench
