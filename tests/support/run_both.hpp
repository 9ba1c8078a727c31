#pragma once
// Runs two coroutines on the current executor at once and waits for both.

#include <optional>
#include <utility>

#include <asio.hpp>

#include "net/runtime.hpp"

namespace vovere::testing {

using net::use_tuple;

// Runs both tasks concurrently and returns both results.
template <typename A, typename B>
asio::awaitable<std::pair<A, B>> both(asio::awaitable<A> a, asio::awaitable<B> b) {
  auto ex = co_await asio::this_coro::executor;
  std::optional<A> ra;
  std::optional<B> rb;
  asio::steady_timer wake(ex, asio::steady_timer::time_point::max());
  int left = 2;
  auto one = [&](auto task, auto& out) -> asio::awaitable<void> {
    out.emplace(co_await std::move(task));
    if (--left == 0) wake.cancel();
  };
  asio::co_spawn(ex, one(std::move(a), ra), asio::detached);
  asio::co_spawn(ex, one(std::move(b), rb), asio::detached);
  while (left > 0) co_await wake.async_wait(use_tuple);
  co_return std::pair<A, B>{std::move(*ra), std::move(*rb)};
}

}  // namespace vovere::testing
