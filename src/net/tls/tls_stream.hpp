#pragma once
// The TLS steps of TCP and pipe links, over any Asio-style async byte stream (a TCP socket,
// a pipe's in-memory stream, ...): the stream type needs get_executor(), async_read_some()
// and async_write_some(); it is moved into the TLS session.
//
//   auto tls = co_await tls_connect_stream(std::move(socket), *configs.client);
//   if (!tls) ...;  // NetError: TransportError "TLS connect failed: {}", CertificateError
//   PeerLink link = PeerLink::tls(std::move(tls->stream), peer_addr);
//
// Each step is one attempt. The connect step and the plain accept step have no time-out of
// their own: callers bound them (for instance with asio::experimental::awaitable_operators and
// a timer); dropping the step closes the stream. The accept step on sockets from a listener
// takes AcceptLimits and a HandshakeGate instead (accept_limits.hpp).

#include <chrono>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <asio.hpp>
#include <asio/ssl.hpp>

#include "core/socket_addr.hpp"
#include "net/byte_stream.hpp"
#include "net/net_error.hpp"
#include "net/runtime.hpp"
#include "net/tls/accept_limits.hpp"
#include "net/tls/certificate.hpp"
#include "net/tls/tls_config.hpp"

namespace vovere::net {

struct TlsStreamResult {
  std::unique_ptr<ByteStream> stream;     // the TLS session, boxed
  CertificateHash peer_certificate_hash;  // SHA-256 of the peer's leaf certificate
};

namespace tls_detail {

// Gives a stream without lowest_layer() the shape asio::ssl::stream expects of its next layer.
template <typename S>
class NextLayer {
 public:
  using executor_type = typename S::executor_type;
  using lowest_layer_type = NextLayer;

  explicit NextLayer(S stream) : stream_(std::move(stream)) {}
  NextLayer(NextLayer&&) = default;

  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }
  executor_type get_executor() { return stream_.get_executor(); }
  S& inner() { return stream_; }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return stream_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return stream_.async_write_some(buffers, std::forward<Token>(token));
  }
  void close(std::error_code& ec) {
    ec = {};
    stream_detail::close_lowest(stream_);
  }

 private:
  S stream_;
};

template <typename S>
using next_layer_t = std::conditional_t < requires {
  typename S::lowest_layer_type;
}
, S, NextLayer < S >> ;

template <typename S>
using TlsBox = AsioByteStream<asio::ssl::stream<next_layer_t<S>>>;

// The boxed TLS session over `stream`, or the text of the exception that prevented it.
template <typename S>
auto make_tls_box(S stream, asio::ssl::context& context) {
  using Result = std::expected<std::unique_ptr<TlsBox<S>>, std::string>;
  try {
    return Result(std::make_unique<TlsBox<S>>(next_layer_t<S>(std::move(stream)), context));
  } catch (const std::exception& e) {
    return Result(std::unexpect, e.what());
  }
}

// TCP peer links send without Nagle's delay: a frame's last segment would otherwise wait for
// the acknowledgement that the peer delays, about 40 ms per burst. Other streams are left alone;
// a refused option leaves the socket as it was.
template <typename S>
void set_tcp_no_delay(S& stream) {
  if constexpr (std::is_same_v<S, asio::ip::tcp::socket>) {
    std::error_code ignored;
    stream.set_option(asio::ip::tcp::no_delay(true), ignored);
  }
}

enum class PeerRole { Server, Client };

// Sets the server name sent in the ClientHello; an error text on failure.
std::string set_server_name(SSL* ssl, std::string_view name);
// SHA-256 of the peer's leaf certificate, or the CertificateError of a missing one.
NetResult<CertificateHash> peer_certificate_hash(SSL* ssl, PeerRole peer);
void log_accepted(const core::SocketAddr& remote_addr);
NetError gate_refusal(HandshakeGate::Refusal refusal);

// Closes a TLS box's transport when its deadline passes first; inert once disarmed.
class HandshakeDeadline {
 public:
  template <typename Box>
  HandshakeDeadline(const asio::any_io_executor& executor, std::chrono::milliseconds after,
                    Box& box)
      : state_(std::make_shared<State>()), executor_(executor), timer_(executor, after) {
    state_->close = [box = &box] { box->close(); };
    timer_.async_wait([state = state_](const std::error_code& ec) {
      if (ec || state->disarmed) return;
      state->fired = true;
      state->close();
    });
  }
  HandshakeDeadline(const HandshakeDeadline&) = delete;
  HandshakeDeadline& operator=(const HandshakeDeadline&) = delete;
  ~HandshakeDeadline() { disarm(); }

  // Stops the timer; true when it had already closed the transport.
  bool disarm() {
    state_->disarmed = true;
    timer_.cancel();
    return state_->fired;
  }
  // Closes the transport at once, as the deadline would, from any thread: the close runs on
  // the executor and does nothing once the deadline is disarmed.
  std::function<void()> evictor() const {
    return [state = state_, executor = executor_] {
      asio::post(executor, [state] {
        if (state->disarmed || state->fired) return;
        state->fired = true;
        state->evicted = true;
        state->close();
      });
    };
  }
  bool evicted() const { return state_->evicted; }

 private:
  struct State {
    bool disarmed = false;
    bool fired = false;
    bool evicted = false;
    std::function<void()> close;
  };
  std::shared_ptr<State> state_;
  asio::any_io_executor executor_;
  asio::steady_timer timer_;
};

}  // namespace tls_detail

// Client side: server name "vovere.local", the client configuration (own certificate offered,
// server chain accepted, signatures verified). Errors: TransportError "invalid server name: {}"
// and "TLS connect failed: {}"; CertificateError "peer did not present a server certificate"
// and "peer server certificate chain was empty".
template <typename Stream>
asio::awaitable<NetResult<TlsStreamResult>> tls_connect_stream(Stream stream,
                                                               const TlsClientConfig& config) {
  auto made = tls_detail::make_tls_box(std::move(stream), config.context());
  if (!made) co_return std::unexpected(NetError::transport("TLS connect failed: " + made.error()));
  auto box = std::move(*made);
  SSL* ssl = box->stream().native_handle();
  if (auto text = tls_detail::set_server_name(ssl, kTcpCertificateName); !text.empty())
    co_return std::unexpected(NetError::transport("invalid server name: " + text));
  auto [ec] = co_await box->stream().async_handshake(asio::ssl::stream_base::client, use_tuple);
  if (ec) co_return std::unexpected(NetError::transport("TLS connect failed: " + ec.message()));
  auto hash = tls_detail::peer_certificate_hash(ssl, tls_detail::PeerRole::Server);
  if (!hash) co_return std::unexpected(std::move(hash.error()));
  co_return TlsStreamResult{std::move(box), *hash};
}

// Server side with the server configuration (client certificate required). Errors:
// TransportError "TLS handshake failed: {}" (also for a client without a certificate);
// CertificateError "peer did not present a client certificate" and "peer client certificate
// chain was empty". Logs "TCP connection accepted" (debug) with remote_addr. A TCP socket gets
// TCP_NODELAY.
template <typename Stream>
asio::awaitable<NetResult<TlsStreamResult>> tls_accept_stream(Stream stream,
                                                              const TlsServerConfig& config,
                                                              core::SocketAddr remote_addr) {
  tls_detail::set_tcp_no_delay(stream);
  auto made = tls_detail::make_tls_box(std::move(stream), config.context());
  if (!made)
    co_return std::unexpected(NetError::transport("TLS handshake failed: " + made.error()));
  auto box = std::move(*made);
  auto [ec] = co_await box->stream().async_handshake(asio::ssl::stream_base::server, use_tuple);
  if (ec) co_return std::unexpected(NetError::transport("TLS handshake failed: " + ec.message()));
  auto hash = tls_detail::peer_certificate_hash(box->stream().native_handle(),
                                                tls_detail::PeerRole::Client);
  if (!hash) co_return std::unexpected(std::move(hash.error()));
  tls_detail::log_accepted(remote_addr);
  co_return TlsStreamResult{std::move(box), *hash};
}

// The server step on a socket from a listener, bounded: refused at once (stream closed,
// TransportError "TLS handshake failed: too many handshakes in flight" or "... from this
// address") when `gate` holds limits.max_pending handshakes, or max_pending_per_address from
// remote_addr's IP address; the transport closed and Timeout returned when the handshake has
// not finished by limits.handshake_deadline. Otherwise as the step above. The place in the
// gate is held until the handshake ends.
template <typename Stream>
asio::awaitable<NetResult<TlsStreamResult>> tls_accept_stream(Stream stream,
                                                              const TlsServerConfig& config,
                                                              core::SocketAddr remote_addr,
                                                              const AcceptLimits& limits,
                                                              HandshakeGate& gate) {
  tls_detail::set_tcp_no_delay(stream);
  auto made = tls_detail::make_tls_box(std::move(stream), config.context());
  if (!made)
    co_return std::unexpected(NetError::transport("TLS handshake failed: " + made.error()));
  auto box = std::move(*made);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  tls_detail::HandshakeDeadline deadline(executor, limits.handshake_deadline, *box);
  auto [ticket, refusal] = gate.try_enter(remote_addr, limits, deadline.evictor());
  if (!ticket) {
    deadline.disarm();
    box->close();
    co_return std::unexpected(tls_detail::gate_refusal(refusal));
  }
  auto [ec] = co_await box->stream().async_handshake(asio::ssl::stream_base::server, use_tuple);
  const bool timed_out = deadline.disarm();
  ticket.release();
  if (deadline.evicted())
    co_return std::unexpected(
        NetError::transport("TLS handshake failed: evicted for a newer connection")
            .with_cause(NetError::Cause::Evicted));
  if (timed_out) co_return std::unexpected(NetError::timeout());
  if (ec) co_return std::unexpected(NetError::transport("TLS handshake failed: " + ec.message()));
  auto hash = tls_detail::peer_certificate_hash(box->stream().native_handle(),
                                                tls_detail::PeerRole::Client);
  if (!hash) co_return std::unexpected(std::move(hash.error()));
  tls_detail::log_accepted(remote_addr);
  co_return TlsStreamResult{std::move(box), *hash};
}

}  // namespace vovere::net
