#pragma once
// A small pool for blocking work (SQLite, journal writes after an ingest), so that a slow
// disk never stalls a link's executor.
#include <type_traits>
#include <utility>

#include <asio.hpp>

namespace vovere::peer {

asio::thread_pool& blocking_pool();

// Returns once every task handed to the blocking pool before the call has ended, and with it
// its hand-back to the caller's executor: called before an io_context goes, so that no
// finished task posts to it afterwards. On a thread of the pool it returns at once.
void drain_blocking_pool();

// Runs `work` on the blocking pool and resumes on the caller's executor with its result.
// Callers pass a named callable: a temporary lambda inside the co_await is what g++ 12
// destroys twice.
template <typename F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F work) {
  using R = std::invoke_result_t<F>;
  auto executor = co_await asio::this_coro::executor;
  // Named, not a temporary inside the co_await: g++ 12 may destroy such a temporary twice.
  auto task = [work = std::move(work)]() mutable -> asio::awaitable<R> { co_return work(); };
  R result = co_await asio::co_spawn(blocking_pool(), std::move(task), asio::bind_executor(executor, asio::use_awaitable));
  co_return result;
}

}  // namespace vovere::peer
