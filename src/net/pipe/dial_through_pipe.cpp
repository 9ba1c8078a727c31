/*
 * Opens a pipe, runs one TLS handshake over its byte stream and wraps the outcome as a PeerLink.
 * The pairing and TLS limits run one after the other, not together. Errors from either stage are
 * flattened to text for the caller.
 */
#include "net/pipe/dial_through_pipe.hpp"

#include "core/socket_addr.hpp"
#include "net/pipe/deadline.hpp"
#include "net/tls/tls_stream.hpp"

namespace vovere::net {

namespace {

// Takes its arguments by value, so they live in this coroutine's frame until the handshake ends.
asio::awaitable<NetResult<TlsStreamResult>> tls_step(DuplexStream stream, TcpTlsConfigs tls,
                                                     bool tls_client) {
  if (tls_client) co_return co_await tls_connect_stream(std::move(stream), *tls.client);
  co_return co_await tls_accept_stream(std::move(stream), *tls.server,
                                       core::SocketAddr::unspecified_v4());
}

}  // namespace

asio::awaitable<std::expected<PipeLink, std::string>> dial_through_pipe(std::string pipe_url,
                                                                        std::string token,
                                                                        TcpTlsConfigs tls,
                                                                        bool tls_client,
                                                                        PipeSettings settings) {
  const auto pairing_timeout = settings.pairing_timeout;
  // `settings` is copied, not moved, because tls_timeout is still read from it below.
  auto stream =
      co_await open_pipe(std::move(pipe_url), std::move(token), pairing_timeout, settings);
  if (!stream) co_return std::unexpected(stream.error().display());
  // Copied out first, since the next statement moves `tls` away.
  const auto own_hash = tls.certificate_hash;
  auto done = co_await with_deadline(tls_step(std::move(*stream), std::move(tls), tls_client),
                                     settings.tls_timeout);
  // Two layers: an empty optional means the timer won, while an error inside it is the handshake's
  // own.
  if (!done) co_return std::unexpected(std::string(kPipeTlsTimedOut));
  if (!*done) co_return std::unexpected(done->error().display());
  auto& result = **done;
  co_return PipeLink{PeerLink::tls(std::move(result.stream), core::SocketAddr::unspecified_v4()),
                     result.peer_certificate_hash, own_hash};
}

}  // namespace vovere::net
