/*
 * Opens a TCP connection and runs the TLS client handshake on it, handing back the link with the
 * hash of the peer's certificate; a failing step ends the coroutine with an error value.
 */
#include "net/tcp_dialer.hpp"

#include "net/runtime.hpp"
#include "net/tls/tls_stream.hpp"

namespace vovere::net {

asio::awaitable<NetResult<EstablishedLink>> tcp_connect_tls(const TcpTlsConfigs& tcp,
                                                            core::SocketAddr addr) {
  // The coroutine's own reference keeps the configuration alive across the suspensions below,
  // whatever becomes of `tcp`.
  const std::shared_ptr<const TlsClientConfig> client = tcp.client;
  if (!client) co_return std::unexpected(NetError::certificate("no TCP client configuration"));
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(to_tcp_endpoint(addr), use_tuple);
  if (ec) co_return std::unexpected(NetError::transport("TCP connect failed: " + ec.message()));
  tls_detail::set_tcp_no_delay(socket);
  auto tls = co_await tls_connect_stream(std::move(socket), *client);
  if (!tls) co_return std::unexpected(std::move(tls.error()));
  co_return EstablishedLink{PeerLink::tls(std::move(tls->stream), addr),
                            tls->peer_certificate_hash};
}

}  // namespace vovere::net
