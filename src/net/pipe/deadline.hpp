#pragma once
// Races an operation against a timer: its result, or nullopt when the time ran out first (the
// operation is then cancelled and has ended by the time this returns).

#include <chrono>
#include <optional>
#include <utility>
#include <variant>

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "net/pipe/ws_stream.hpp"

namespace vovere::net {

namespace deadline_detail {
inline asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(ws_use_tuple);
}
}  // namespace deadline_detail

template <typename T>
asio::awaitable<std::optional<T>> with_deadline(asio::awaitable<T> operation,
                                                std::chrono::milliseconds duration) {
  using namespace asio::experimental::awaitable_operators;
  auto outcome = co_await (std::move(operation) || deadline_detail::sleep_for(duration));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::nullopt;
}

}  // namespace vovere::net
