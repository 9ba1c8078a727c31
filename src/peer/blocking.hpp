#pragma once
// A small pool for blocking work (SQLite, journal writes after an ingest), so that a slow
// disk never stalls a link's executor.
#include <type_traits>
#include <utility>

#include <asio.hpp>

namespace vovere::peer {

asio::thread_pool& blocking_pool();

// Runs `work` on the blocking pool and resumes on the caller's executor with its result.
template <typename F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F work) {
  using R = std::invoke_result_t<F>;
  auto executor = co_await asio::this_coro::executor;
  co_return co_await asio::co_spawn(
      blocking_pool(), [work = std::move(work)]() mutable -> asio::awaitable<R> { co_return work(); },
      asio::bind_executor(executor, asio::use_awaitable));
}

}  // namespace vovere::peer
