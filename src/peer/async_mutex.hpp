#pragma once
// An asynchronous mutex: one token in a channel of capacity 1. Waiting for it never blocks a
// thread, and a coroutine destroyed while holding it gives it back through the guard.

#include <memory>
#include <system_error>

#include <asio.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "net/runtime.hpp"

namespace vovere::peer {

class AsyncMutex {
 public:
  explicit AsyncMutex(asio::any_io_executor executor) : tokens_(std::move(executor), 1) {
    tokens_.try_send(std::error_code{}, true);
  }

  class Guard {
   public:
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    Guard(Guard&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_) owner_->tokens_.try_send(std::error_code{}, true);
    }

   private:
    AsyncMutex* owner_;
  };

  // Waits for the token; false when the mutex was closed.
  asio::awaitable<std::optional<Guard>> lock() {
    // A free token is taken at once, without a trip through the executor: while the token
    // sits in the channel nobody is waiting for it.
    bool taken = false;
    tokens_.try_receive([&](std::error_code ec, bool) { taken = !ec; });
    if (taken) co_return Guard(this);
    auto [ec, token] = co_await tokens_.async_receive(net::use_tuple);
    if (ec) co_return std::nullopt;
    co_return Guard(this);
  }
  void close() { tokens_.close(); }

 private:
  asio::experimental::concurrent_channel<void(std::error_code, bool)> tokens_;
};

}  // namespace vovere::peer
