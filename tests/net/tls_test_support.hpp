#pragma once
// Helpers of the TLS link tests: run coroutines to completion, a loopback TLS link pair.

#include <exception>
#include <optional>
#include <utility>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "net/framing.hpp"
#include "net/runtime.hpp"
#include "net/tcp_dialer.hpp"
#include "net/tls/provider.hpp"
#include "net/tls/tls_stream.hpp"

namespace vovere::net::test {

template <typename T>
asio::awaitable<void> store_result(asio::awaitable<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}

// Starts `task` on `io`; the result lands in `out` once io runs.
template <typename T>
void spawn(asio::io_context& io, asio::awaitable<T> task, std::optional<T>& out) {
  asio::co_spawn(io, store_result(std::move(task), out), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

inline void spawn(asio::io_context& io, asio::awaitable<void> task) {
  asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

template <typename T>
T run_one(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  spawn(io, std::move(task), out);
  io.run();
  return std::move(*out);
}

inline core::SocketAddr loopback_v4(std::uint16_t port) {
  return core::SocketAddr::v4({127, 0, 0, 1}, port);
}

// Accepts one TCP connection and runs the TLS server step on it.
inline asio::awaitable<NetResult<EstablishedLink>> accept_tls(asio::ip::tcp::acceptor& acceptor,
                                                              const TcpTlsConfigs& tcp) {
  auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
  if (ec) co_return std::unexpected(NetError::transport("accept failed: " + ec.message()));
  const auto remote = from_endpoint(socket.remote_endpoint(ec));
  auto tls = co_await tls_accept_stream(std::move(socket), *tcp.server, remote);
  if (!tls) co_return std::unexpected(tls.error());
  co_return EstablishedLink{PeerLink::tls(std::move(tls->stream), remote),
                            tls->peer_certificate_hash};
}

class TlsLinkFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ensure_tls_crypto_provider(); }

  void SetUp() override {
    auto server = tcp_tls_setup();
    auto client = tcp_tls_setup();
    ASSERT_TRUE(server && client);
    server_tls_ = std::move(*server);
    client_tls_ = std::move(*client);
  }

  // A listener on the loopback address of the given family, port chosen by the system.
  asio::ip::tcp::acceptor listen(const asio::ip::address& ip) {
    asio::ip::tcp::acceptor acceptor(io_, asio::ip::tcp::endpoint(ip, 0));
    return acceptor;
  }

  // Dials and accepts one link over loopback; both results.
  std::pair<NetResult<EstablishedLink>, NetResult<EstablishedLink>> connect_pair(
      const asio::ip::address& ip = asio::ip::address_v4::loopback()) {
    auto acceptor = listen(ip);
    const auto addr = from_endpoint(acceptor.local_endpoint());
    std::optional<NetResult<EstablishedLink>> accepted, dialed;
    spawn(io_, accept_tls(acceptor, server_tls_), accepted);
    spawn(io_, tcp_connect_tls(client_tls_, addr), dialed);
    io_.run();
    io_.restart();
    return {std::move(*dialed), std::move(*accepted)};
  }

  asio::io_context io_;
  TcpTlsConfigs server_tls_;
  TcpTlsConfigs client_tls_;
};

}  // namespace vovere::net::test
