#pragma once
// Small helpers of the discovery tests: running a coroutine to its end, socket addresses.

#include <optional>
#include <string_view>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "core/socket_addr.hpp"

namespace vovere::core {
inline void PrintTo(const SocketAddr& addr, std::ostream* out) {
  *out << addr.to_string();
}
}  // namespace vovere::core

namespace vovere::net::discovery::test_support {

inline core::SocketAddr addr(std::string_view text) {
  auto parsed = core::SocketAddr::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(core::SocketAddr{});
}

// Runs `task` (and whatever else was spawned on `io`) until `task` ends.
template <typename T>
T run_until_done(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(value));
    io.stop();
  });
  io.restart();
  io.run();
  return std::move(*out);
}

}  // namespace vovere::net::discovery::test_support
