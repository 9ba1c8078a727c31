#pragma once
// select_first_ok: runs attempts at once inside the awaiting task and returns the first
// success. Each pass walks the attempts still alive in list order: a success ends the race (so
// of attempts that finished together the one nearer the front wins), a failure is replaced by
// the last attempt of the list, which is looked at next in the same pass. An empty list fails
// at once. The losers are cancelled and awaited before it returns, also when the awaiting task
// is cancelled itself. The executor must be single-threaded or a strand.

#include <memory>
#include <optional>
#include <vector>

#include <asio.hpp>

#include "net/runtime.hpp"

namespace vovere::net::discovery {

namespace select_detail {

template <typename T>
struct Slot {
  bool done = false;
  std::optional<T> outcome;
  asio::cancellation_signal cancel;
};

template <typename T>
struct State {
  State(asio::any_io_executor ex, std::size_t n)
      : wake(ex, asio::steady_timer::time_point::max()), slots(n) {}
  asio::steady_timer wake;
  std::vector<Slot<T>> slots;
  std::size_t running = 0;
};

template <typename T>
asio::awaitable<void> run_attempt(asio::awaitable<std::optional<T>> attempt,
                                  std::shared_ptr<State<T>> state, std::size_t index) {
  auto outcome = co_await std::move(attempt);
  state->slots[index].outcome = std::move(outcome);
  state->slots[index].done = true;
  --state->running;
  state->wake.cancel();
}

}  // namespace select_detail

template <typename T>
asio::awaitable<std::optional<T>> select_first_ok(
    std::vector<asio::awaitable<std::optional<T>>> attempts) {
  if (attempts.empty()) co_return std::nullopt;
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<select_detail::State<T>>(executor, attempts.size());
  // Alive attempts in polling order, as indexes into the slots.
  std::vector<std::size_t> alive(attempts.size());
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    alive[i] = i;
    ++state->running;
    asio::co_spawn(executor, select_detail::run_attempt<T>(std::move(attempts[i]), state, i),
                   asio::bind_cancellation_slot(state->slots[i].cancel.slot(), asio::detached));
  }

  std::optional<T> winner;
  bool cancelled = false;
  for (;;) {
    std::size_t index = 0;
    while (index < alive.size() && !winner) {
      auto& slot = state->slots[alive[index]];
      if (!slot.done) {
        ++index;
      } else if (slot.outcome) {
        winner = std::move(slot.outcome);
      } else {
        alive[index] = alive.back();
        alive.pop_back();
      }
    }
    if (winner || alive.empty()) break;
    state->wake.expires_at(asio::steady_timer::time_point::max());
    co_await state->wake.async_wait(use_tuple);
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      cancelled = true;
      break;
    }
  }

  if (state->running > 0) {
    co_await asio::this_coro::reset_cancellation_state();
    for (auto& slot : state->slots) {
      if (!slot.done) slot.cancel.emit(asio::cancellation_type::all);
    }
    while (state->running > 0) {
      state->wake.expires_at(asio::steady_timer::time_point::max());
      co_await state->wake.async_wait(use_tuple);
    }
  }
  if (cancelled) co_return std::nullopt;
  co_return winner;
}

}  // namespace vovere::net::discovery
