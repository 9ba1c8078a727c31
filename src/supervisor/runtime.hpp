#pragma once
// The supervisor's runtime pieces: bounded multi-producer channels whose senders wake their
// consumer, a watch of one value, and the lock around the shared network state.
//
// Channels sit on Asio's concurrent channels. A consumer that serves several channels takes
// ready items with try_receive and otherwise waits on one Waker, which every sender notifies
// after queuing an item; a notification made while nobody waits is kept for the next wait.
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "net/runtime.hpp"

namespace vovere::supervisor {

// One pending wake-up at most; waits end early when one is pending.
class Waker {
 public:
  explicit Waker(asio::any_io_executor executor) : channel_(std::move(executor), 1) {}
  void notify() { channel_.try_send(std::error_code{}, true); }
  // Ends at the next notification (at once when one is pending) or when closed.
  asio::awaitable<void> wait() { co_await channel_.async_receive(net::use_tuple); }
  void close() { channel_.close(); }

 private:
  asio::experimental::concurrent_channel<void(std::error_code, bool)> channel_;
};

enum class PostResult : std::uint8_t { Posted, Full, Closed };

template <typename T>
class ChannelSender;
template <typename T>
class ChannelReceiver;

namespace channel_detail {
template <typename T>
struct Core {
  Core(asio::any_io_executor executor, std::size_t capacity) : raw(std::move(executor), capacity) {}
  // Items travel as optionals, so that types without a default value can be carried.
  asio::experimental::concurrent_channel<void(std::error_code, std::optional<T>)> raw;
  std::shared_ptr<Waker> waker;  // the consumer's, when it serves several sources
};
}  // namespace channel_detail

// A bounded channel: one receiver, any number of senders (copies).
template <typename T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(asio::any_io_executor executor,
                                                             std::size_t capacity,
                                                             std::shared_ptr<Waker> waker = {}) {
  auto core = std::make_shared<channel_detail::Core<T>>(std::move(executor), capacity);
  core->waker = std::move(waker);
  return {ChannelSender<T>(core), ChannelReceiver<T>(core)};
}

template <typename T>
class ChannelSender {
 public:
  ChannelSender() = default;

  // Queues without waiting: Full when the channel holds its capacity, Closed when the
  // receiver is gone; the value is dropped in both cases.
  PostResult try_send(T value) const {
    if (!core_ || !core_->raw.is_open()) return PostResult::Closed;
    if (!core_->raw.try_send(std::error_code{}, std::optional<T>(std::move(value))))
      return core_->raw.is_open() ? PostResult::Full : PostResult::Closed;
    if (core_->waker) core_->waker->notify();
    return PostResult::Posted;
  }

  // Waits for room; false (value dropped) only when the receiver is gone.
  asio::awaitable<bool> send(T value) const {
    if (!core_ || !core_->raw.is_open()) co_return false;
    // The operand is built before the await (g++ 12 mishandles temporaries in co_await
    // arguments).
    std::optional<T> item(std::move(value));
    auto sending = core_->raw.async_send(std::error_code{}, std::move(item), net::use_tuple);
    auto [ec] = co_await std::move(sending);
    if (ec) co_return false;
    if (core_->waker) core_->waker->notify();
    co_return true;
  }

  bool is_closed() const { return !core_ || !core_->raw.is_open(); }
  // Closes the channel for every sender and its receiver (a link's writer then ends).
  void close() const {
    if (core_) core_->raw.close();
  }
  explicit operator bool() const { return core_ != nullptr; }

 private:
  friend std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel<T>(asio::any_io_executor,
                                                                         std::size_t,
                                                                         std::shared_ptr<Waker>);
  explicit ChannelSender(std::shared_ptr<channel_detail::Core<T>> core) : core_(std::move(core)) {}
  std::shared_ptr<channel_detail::Core<T>> core_;
};

template <typename T>
class ChannelReceiver {
 public:
  ChannelReceiver() = default;
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    close();
    core_ = std::move(other.core_);
    return *this;
  }
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  // Dropping the receiver closes the channel: later sends fail at once.
  ~ChannelReceiver() { close(); }

  // The next queued item, without waiting.
  std::optional<T> try_receive() {
    std::optional<T> out;
    if (!core_) return out;
    core_->raw.try_receive([&](std::error_code ec, std::optional<T> value) {
      if (!ec && value) out.emplace(std::move(*value));
    });
    return out;
  }

  // Waits for the next item; none once the channel is closed. For consumers of one channel.
  asio::awaitable<std::optional<T>> receive() {
    if (!core_) co_return std::nullopt;
    auto [ec, value] = co_await core_->raw.async_receive(net::use_tuple);
    if (ec) co_return std::nullopt;
    co_return std::move(value);
  }

  void close() {
    if (core_) core_->raw.close();
  }
  explicit operator bool() const { return core_ != nullptr; }

 private:
  friend std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel<T>(asio::any_io_executor,
                                                                         std::size_t,
                                                                         std::shared_ptr<Waker>);
  explicit ChannelReceiver(std::shared_ptr<channel_detail::Core<T>> core)
      : core_(std::move(core)) {}
  std::shared_ptr<channel_detail::Core<T>> core_;
};

// ---- Watch ----
//
// One value with a version. A receiver remembers the version it last saw: a change made
// while it was not waiting is seen by its next wait. The value stays when no receiver
// exists; waits end when the sender is gone.
template <typename T>
class WatchSender;
template <typename T>
class WatchReceiver;

namespace watch_detail {
template <typename T>
struct State {
  explicit State(T initial) : value(std::move(initial)) {}
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  std::vector<std::weak_ptr<Waker>> waiters;

  void wake_all() {
    std::vector<std::shared_ptr<Waker>> live;
    {
      std::lock_guard lock(mutex);
      std::erase_if(waiters, [&](const std::weak_ptr<Waker>& w) {
        auto waker = w.lock();
        if (!waker) return true;
        live.push_back(std::move(waker));
        return false;
      });
    }
    for (auto& waker : live) waker->notify();
  }
};
}  // namespace watch_detail

template <typename T>
class WatchSender {
 public:
  explicit WatchSender(T initial)
      : state_(std::make_shared<watch_detail::State<T>>(std::move(initial))) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    release();
    state_ = std::move(other.state_);
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { release(); }

  // Stores the value and wakes every receiver (also when the value is unchanged).
  void send(T value) {
    {
      std::lock_guard lock(state_->mutex);
      state_->value = std::move(value);
      ++state_->version;
    }
    state_->wake_all();
  }
  // Stores the value only when it differs; true when it changed.
  bool send_if_changed(T value) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->value == value) return false;
      state_->value = std::move(value);
      ++state_->version;
    }
    state_->wake_all();
    return true;
  }
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  // A receiver that has seen the current value; its waits complete on `executor`.
  WatchReceiver<T> subscribe(asio::any_io_executor executor) const {
    return WatchReceiver<T>(state_, std::move(executor));
  }

 private:
  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_alive = false;
    }
    state_->wake_all();
    state_.reset();
  }
  std::shared_ptr<watch_detail::State<T>> state_;
};

template <typename T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  // A copy has seen what this one has seen; it waits on its own executor's waker.
  WatchReceiver(const WatchReceiver& other)
      : state_(other.state_), executor_(other.executor_), seen_(other.seen_) {}
  WatchReceiver& operator=(const WatchReceiver& other) {
    state_ = other.state_;
    executor_ = other.executor_;
    waker_.reset();
    seen_ = other.seen_;
    return *this;
  }
  WatchReceiver(WatchReceiver&&) noexcept = default;
  WatchReceiver& operator=(WatchReceiver&&) noexcept = default;

  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  // Marks the current value as seen and returns it.
  T borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }
  // True when a value was sent since this receiver last looked.
  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }
  bool sender_gone() const {
    std::lock_guard lock(state_->mutex);
    return !state_->sender_alive;
  }
  // One look for a consumer's turn: whether a value was sent since the last look, or the
  // sender is gone.
  bool changed_or_gone() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_ || !state_->sender_alive;
  }
  // Waits for a value newer than the one last seen and marks it seen: true; false when the
  // sender is gone (a change sent before it went still gives true first).
  asio::awaitable<bool> changed() {
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (state_->version != seen_) {
          seen_ = state_->version;
          co_return true;
        }
        if (!state_->sender_alive) co_return false;
        if (!waker_) {
          waker_ = std::make_shared<Waker>(executor_);
          state_->waiters.push_back(waker_);
        }
      }
      co_await waker_->wait();
    }
  }
  // Registers `waker` to be notified at every change and when the sender goes; for a
  // consumer that serves several sources with one waker.
  void notify_on_change(const std::shared_ptr<Waker>& waker) {
    std::lock_guard lock(state_->mutex);
    state_->waiters.push_back(waker);
  }

 private:
  friend class WatchSender<T>;
  WatchReceiver(std::shared_ptr<watch_detail::State<T>> state, asio::any_io_executor executor)
      : state_(std::move(state)), executor_(std::move(executor)) {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
  }
  std::shared_ptr<watch_detail::State<T>> state_;
  asio::any_io_executor executor_;
  std::shared_ptr<Waker> waker_;
  std::uint64_t seen_ = 0;
};

// ---- the shared-state lock ----
//
// A value behind a plain mutex, reached only through with(step): the step runs under the
// lock and cannot be a coroutine, so nothing awaits while holding it.
template <typename T>
class Shared {
 public:
  template <typename... Args>
  explicit Shared(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  template <typename F>
  requires std::invocable<F, T&>
  decltype(auto) with(F&& step) {
    using R = std::invoke_result_t<F, T&>;
    static_assert(!IsAwaitable<std::remove_cvref_t<R>>::value,
                  "a step under the shared-state lock must not await");
    std::lock_guard lock(mutex_);
    return std::forward<F>(step)(value_);
  }

 private:
  template <typename U>
  struct IsAwaitable : std::false_type {};
  template <typename U, typename E>
  struct IsAwaitable<asio::awaitable<U, E>> : std::true_type {};

  std::mutex mutex_;
  T value_;
};

}  // namespace vovere::supervisor
