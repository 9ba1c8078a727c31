// The race to a loopback peer that answers QUIC and TCP+TLS on one port, beside a plain QUIC
// dial to the same peer in the same run: what the race adds when QUIC answers.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>

#include <asio.hpp>

#include "net/discovery/cascade.hpp"
#include "net/quic/quic_link.hpp"
#include "net/quic/quic_tls.hpp"
#include "net/runtime.hpp"
#include "net/tls/provider.hpp"
#include "net/tls/tls_stream.hpp"

namespace vovere::net::discovery {
namespace {

template <typename T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  auto store = [&](asio::awaitable<T> t) -> asio::awaitable<void> {
    out.emplace(co_await std::move(t));
  };
  asio::co_spawn(io, store(std::move(task)), asio::detached);
  while (!out) {
    if (io.run_one() == 0) io.restart();
  }
  return std::move(*out);
}

// A peer on one port for QUIC and TCP+TLS that accepts and drops every link.
struct DualPeer {
  DualPeer() : acceptor(io) {
    ensure_tls_crypto_provider();
    auto quic_server = quic_tls_setup();
    auto quic_client = quic_tls_setup();
    auto tcp_server = tcp_tls_setup();
    auto tcp_client = tcp_tls_setup();
    tcp_server_tls = std::move(*tcp_server);
    tcp_client_tls = std::move(*tcp_client);
    auto s = QuicEndpoint::bind(io.get_executor(), core::SocketAddr::v4({127, 0, 0, 1}, 0),
                                quic_server->server, quic_server->client);
    server = std::move(*s);
    addr = server.local_addr();
    acceptor.open(asio::ip::tcp::v4());
    acceptor.bind({asio::ip::address_v4::loopback(), addr.port});
    acceptor.listen();
    auto c = QuicEndpoint::bind(io.get_executor(), core::SocketAddr::v4({127, 0, 0, 1}, 0), nullptr,
                                quic_client->client);
    client = std::move(*c);
    asio::co_spawn(
        io,
        [this]() -> asio::awaitable<void> {
          for (;;) {
            auto incoming = co_await server.accept();
            if (!incoming) co_return;
            asio::co_spawn(
                io,
                [](QuicIncoming in) -> asio::awaitable<void> {
                  (void)co_await quic_accept_link(std::move(in));
                }(std::move(*incoming)),
                asio::detached);
          }
        }(),
        asio::detached);
    asio::co_spawn(
        io,
        [this]() -> asio::awaitable<void> {
          for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
            if (ec) co_return;
            asio::co_spawn(
                io,
                [](asio::ip::tcp::socket s, const TcpTlsConfigs* tls) -> asio::awaitable<void> {
                  std::error_code ignored;
                  const auto remote = from_endpoint(s.remote_endpoint(ignored));
                  (void)co_await tls_accept_stream(std::move(s), *tls->server, remote);
                }(std::move(socket), &tcp_server_tls),
                asio::detached);
          }
        }(),
        asio::detached);
  }
  ~DualPeer() {
    client.close();
    server.close();
    acceptor.close();
  }

  asio::io_context io;
  QuicEndpoint server, client;
  asio::ip::tcp::acceptor acceptor;
  TcpTlsConfigs tcp_server_tls, tcp_client_tls;
  core::SocketAddr addr;
};

void BM_CascadeRaceLoopback(benchmark::State& state) {
  DualPeer peer;
  for (auto _ : state) {
    auto link =
        run(peer.io, cascade_race(peer.addr, std::chrono::milliseconds(1500),
                                  std::chrono::milliseconds(4000),
                                  {&peer.client, peer.io.get_executor()}, peer.tcp_client_tls));
    if (!link) state.SkipWithError("race failed");
  }
}
BENCHMARK(BM_CascadeRaceLoopback)->UseRealTime();

void BM_QuicConnectLinkLoopback(benchmark::State& state) {
  DualPeer peer;
  for (auto _ : state) {
    auto link = run(peer.io, quic_connect_link(peer.client, peer.addr));
    if (!link) state.SkipWithError("dial failed");
  }
}
BENCHMARK(BM_QuicConnectLinkLoopback)->UseRealTime();

}  // namespace
}  // namespace vovere::net::discovery
