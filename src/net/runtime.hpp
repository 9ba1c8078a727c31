#pragma once
// Shared helpers of the asynchronous network code (standalone Asio, C++20 coroutines).
//
// Conventions for every coroutine in net/:
// - Asynchronous operations complete with `use_tuple`, so errors come back as values
//   (`auto [ec, n] = co_await sock.async_read_some(buf, use_tuple);`) and no exception
//   leaves the library.
// - A link's coroutines (its reader, its writer and the steps that made it) run on one
//   executor that is single-threaded or a strand: the TLS state of a link is not locked.
//   Make the strand with `asio::make_strand(io_context)` and create the socket with it.

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include "core/socket_addr.hpp"

namespace vovere::net {

// Completion token: coroutine result as a tuple (error_code first), never a throw.
inline constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Conversions between the project's socket address and Asio endpoints.
asio::ip::address to_asio_address(const core::SocketAddr& addr);
asio::ip::tcp::endpoint to_tcp_endpoint(const core::SocketAddr& addr);
asio::ip::udp::endpoint to_udp_endpoint(const core::SocketAddr& addr);
core::SocketAddr from_asio_address(const asio::ip::address& ip, std::uint16_t port);
core::SocketAddr from_endpoint(const asio::ip::tcp::endpoint& endpoint);
core::SocketAddr from_endpoint(const asio::ip::udp::endpoint& endpoint);

}  // namespace vovere::net
