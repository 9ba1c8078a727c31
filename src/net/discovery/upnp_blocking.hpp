#pragma once
// run_blocking: a blocking call on its own thread, its result posted back to the caller's
// executor, the caller waiting no longer than a limit.

#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "net/runtime.hpp"

namespace vovere::net::discovery {

template <typename T>
asio::awaitable<std::optional<T>> run_blocking(std::function<T()> fn,
                                               std::chrono::milliseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  struct Shared {
    std::optional<T> result;
    asio::steady_timer timer;
    explicit Shared(asio::any_io_executor ex) : timer(std::move(ex)) {}
  };
  auto shared = std::make_shared<Shared>(executor);
  shared->timer.expires_after(limit);
  // The work guard keeps the context running until the worker has posted. The worker hands
  // every Asio object over to the posted handler, so after posting it holds none.
  std::thread([fn = std::move(fn), shared, work = asio::make_work_guard(executor)]() mutable {
    T value = fn();
    auto target = work.get_executor();
    asio::post(target, [shared = std::move(shared), work = std::move(work),
                        value = std::move(value)]() mutable {
      shared->result.emplace(std::move(value));
      shared->timer.cancel();
      work.reset();
    });
  }).detach();
  while (!shared->result) {
    auto [ec] = co_await shared->timer.async_wait(use_tuple);
    if (!ec && !shared->result) co_return std::nullopt;  // the limit passed
  }
  co_return std::move(shared->result);
}

}  // namespace vovere::net::discovery
