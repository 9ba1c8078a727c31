#pragma once
// A QUIC endpoint on one UDP socket (ngtcp2 with GnuTLS): it accepts inbound connections with
// its server configuration and dials outbound ones with its default client configuration.
//
// Every call and every coroutine of an endpoint and of its connections runs on the endpoint's
// executor (single-threaded or a strand). Results are values; nothing throws.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/bytes.hpp"
#include "core/socket_addr.hpp"
#include "net/net_error.hpp"
#include "net/quic/quic_tls.hpp"

namespace vovere::net {

// Monotonic time in nanoseconds, the engine's clock.
using QuicClock = std::function<std::uint64_t()>;
QuicClock quic_steady_clock();

struct QuicSettings {
  std::chrono::milliseconds keep_alive_interval{5000};
  std::chrono::milliseconds idle_timeout{20000};
  // Streams the peer may have open at once; one more is granted as each one finishes.
  std::uint64_t max_concurrent_bidi_streams = 128;
  // Room for a whole 16 MiB frame on one stream, and a little more on the connection.
  std::uint64_t stream_receive_window = (16u << 20) + (64u << 10);
  std::uint64_t connection_receive_window = 24u << 20;
  // Inbound attempts waiting for accept(); more are dropped.
  std::size_t max_pending_incoming = 256;

  // Admission of inbound connections. A connection counts as half-open from its first
  // Initial until its handshake completes or it is gone; each holds some 100 KB.
  // Initials beyond either cap are dropped.
  std::size_t max_half_open = 256;
  std::size_t max_half_open_per_source = 16;  // per source IP address, any port
  // Beyond either threshold a new Initial without a valid token is answered with a Retry and
  // given no state, so only an address that receives what it is sent can come back.
  std::size_t retry_above_half_open = 32;
  std::size_t retry_above_half_open_per_source = 4;
  std::chrono::milliseconds retry_token_lifetime{10000};
  // A half-open inbound connection is dropped this long after its first Initial.
  std::chrono::milliseconds server_handshake_timeout{5000};
  // A closing connection repeats its close for at most this many arriving datagrams.
  unsigned max_close_answers = 3;
  // Batches of datagrams are segmented by the kernel (UDP GSO) and received coalesced
  // (UDP GRO) where it can; otherwise, or when false, they go through sendmmsg/recvmmsg.
  bool udp_offload = true;
};

namespace quic_detail {
class Endpoint;
class Connection;
struct ConnectionUse;
}  // namespace quic_detail

using QuicStreamId = std::int64_t;

// A handle to one connection; copies reach the same connection. When the last handle goes,
// the connection is closed.
class QuicConnection {
 public:
  QuicConnection() = default;
  explicit operator bool() const { return use_ != nullptr; }

  core::SocketAddr remote_addr() const;
  bool is_closed() const;
  // Why the connection ended ("timed out", "closed by peer: error 0", ...); empty while open.
  std::string close_reason() const;
  // DER certificates the peer presented, leaf first; nullopt when it presented none.
  std::optional<std::vector<core::Bytes>> peer_certificates() const;

  // Opens a bidirectional stream, waiting for stream credit. Error: the connection's reason.
  asio::awaitable<std::expected<QuicStreamId, std::string>> open_bi() const;
  // The next bidirectional stream the peer opened, in stream-id order.
  asio::awaitable<std::expected<QuicStreamId, std::string>> accept_bi() const;

  // Queues data on the stream and waits until flow control let all of it out.
  asio::awaitable<std::expected<void, QuicWriteError>> write(QuicStreamId id,
                                                             core::Bytes data) const;
  // Ends the sending direction (FIN after the queued data).
  asio::awaitable<std::expected<void, QuicWriteError>> finish(QuicStreamId id) const;
  // Queues the parts in order and the FIN as one write, so they leave in as few packets as
  // they fill; waits until flow control let all of it out.
  asio::awaitable<std::expected<void, QuicWriteError>> write_and_finish(
      QuicStreamId id, std::vector<core::Bytes> parts) const;
  // Reads exactly out.size() bytes; FinishedEarly carries the bytes this call obtained.
  asio::awaitable<std::expected<void, QuicReadError>> read_exact(QuicStreamId id,
                                                                 std::span<std::uint8_t> out) const;
  // A copy of `data` to hand to write(), made in a buffer the endpoint kept from data the
  // peer acknowledged when one fits.
  core::Bytes copy_for_send(core::ByteView data) const;
  // Done with both directions: unread data is dropped, the unused directions are stopped.
  void release(QuicStreamId id) const;

  // Closes with an application error code; pending operations fail with ConnectionLost.
  void close(std::uint64_t code = 0) const;
  // Waits until the connection has closed (for any reason).
  asio::awaitable<void> wait_closed() const;

 private:
  friend class QuicEndpoint;
  friend class QuicIncoming;
  explicit QuicConnection(std::shared_ptr<quic_detail::ConnectionUse> use) : use_(std::move(use)) {}
  std::shared_ptr<quic_detail::ConnectionUse> use_;
};

// An inbound connection attempt; dropping it refuses the connection.
class QuicIncoming {
 public:
  core::SocketAddr remote_addr() const { return connection_.remote_addr(); }
  // Waits for the handshake. Failure: ConnectionFailed { "unknown", the transport's text }.
  asio::awaitable<NetResult<QuicConnection>> accept();

 private:
  friend class QuicEndpoint;
  explicit QuicIncoming(QuicConnection connection) : connection_(std::move(connection)) {}
  QuicConnection connection_;
};

class QuicEndpoint {
 public:
  // Binds a UDP socket to `local`. A null server configuration makes a client-only endpoint.
  static NetResult<QuicEndpoint> bind(asio::any_io_executor executor, const core::SocketAddr& local,
                                      std::shared_ptr<const QuicTlsConfig> server,
                                      std::shared_ptr<const QuicTlsConfig> client,
                                      QuicSettings settings = {}, QuicClock clock = {});

  QuicEndpoint() = default;
  QuicEndpoint(QuicEndpoint&&) noexcept = default;
  QuicEndpoint& operator=(QuicEndpoint&&) noexcept;
  ~QuicEndpoint();

  core::SocketAddr local_addr() const;

  // The next inbound connection attempt. Error: TransportError "endpoint closed".
  asio::awaitable<NetResult<QuicIncoming>> accept() const;
  // Dials `addr` and waits until the handshake is confirmed.
  // Failure: ConnectionFailed { addr, the transport's text }.
  asio::awaitable<NetResult<QuicConnection>> connect(const core::SocketAddr& addr) const;
  asio::awaitable<NetResult<QuicConnection>> connect(
      const core::SocketAddr& addr, std::shared_ptr<const QuicTlsConfig> client) const;

  // Number of connections the endpoint still tracks (open, closing or draining).
  std::size_t connection_count() const;
  // Inbound connections whose handshake has not completed (see QuicSettings).
  std::size_t half_open_count() const;

  // Closes every connection and the socket.
  void close();

 private:
  explicit QuicEndpoint(std::shared_ptr<quic_detail::Endpoint> core) : core_(std::move(core)) {}
  std::shared_ptr<quic_detail::Endpoint> core_;
};

}  // namespace vovere::net
