#pragma once
// PeerLink: an established, authenticated connection to one peer, as dialers and acceptors
// hand it over (together with the peer's certificate hash, which framing does not use).
//
// Two kinds:
// - Tls: a TLS session over a duplex byte stream (a TCP socket or a pipe's byte stream),
//   boxed as one ByteStream, with the peer's socket address (0.0.0.0:0 for a pipe link).
// - Quic: a handle to a QUIC connection (shared: every copy reaches the same connection). The
//   QUIC transport implements QuicLinkConnection; framing calls it with frame bodies.
//
// Before use a link is split with split_tls_stream into a read half (one receive loop) and a
// write half (put behind the caller's async mutex: one frame at a time). A Tls link's halves
// share the stream, and one read and one write may be pending at the same time.
// The link ends when both halves are dropped.

#include <memory>
#include <utility>
#include <variant>

#include <asio.hpp>

#include "core/bytes.hpp"
#include "core/socket_addr.hpp"
#include "net/byte_stream.hpp"
#include "net/net_error.hpp"

namespace vovere::net {

class LinkReadHalf;
class LinkWriteHalf;
class FrameHold;

// The QUIC side of a link, implemented by the QUIC transport.
class QuicLinkConnection {
 public:
  virtual ~QuicLinkConnection() = default;
  // Sends one frame (4-byte big-endian length, then `body`) on a fresh bidirectional stream.
  // The body has been checked against kMaxFrameSize already.
  virtual asio::awaitable<NetResult<void>> send_frame(core::ByteView body) = 0;
  // Takes the next peer-opened stream and returns the body of its frame; the length is
  // checked with check_frame_size (against `limit`) before any body byte is read.
  virtual asio::awaitable<NetResult<core::Bytes>> recv_frame(std::size_t limit) = 0;
  // The same, with the body's buffer held in `hold` while it grows (none: not held).
  virtual asio::awaitable<NetResult<core::Bytes>> recv_frame(std::size_t limit, FrameHold* hold) {
    (void)hold;
    return recv_frame(limit);
  }
  asio::awaitable<NetResult<core::Bytes>> recv_frame() { return recv_frame(kMaxQuicFrame); }
  virtual core::SocketAddr remote_addr() const = 0;
  // Closes the connection at once; pending and later sends and receives fail.
  virtual void close() = 0;

  static constexpr std::size_t kMaxQuicFrame = 16'777'216;
};

enum class LinkKind : std::uint8_t { Quic, Tls };

class PeerLink {
 public:
  static PeerLink tls(std::unique_ptr<ByteStream> stream, core::SocketAddr peer_addr);
  static PeerLink quic(std::shared_ptr<QuicLinkConnection> connection);

  PeerLink(PeerLink&&) noexcept = default;
  PeerLink& operator=(PeerLink&&) noexcept = default;

  LinkKind kind() const {
    return std::holds_alternative<Tls>(state_) ? LinkKind::Tls : LinkKind::Quic;
  }
  core::SocketAddr peer_addr() const;
  // The boxed stream of a Tls link, null for a Quic link.
  ByteStream* tls_stream() const;
  // The connection of a Quic link, null for a Tls link.
  const std::shared_ptr<QuicLinkConnection>& quic_connection() const;

 private:
  friend std::pair<LinkReadHalf, LinkWriteHalf> split_tls_stream(PeerLink link);
  struct Tls {
    std::shared_ptr<ByteStream> stream;
    core::SocketAddr peer_addr;
  };
  struct Quic {
    std::shared_ptr<QuicLinkConnection> connection;
  };
  explicit PeerLink(std::variant<Tls, Quic> state) : state_(std::move(state)) {}

  std::variant<Tls, Quic> state_;
};

// Both halves of a split link. Each records its kind; for Tls both hold the shared stream,
// for Quic both hold the connection.
class LinkHalf {
 public:
  LinkKind kind() const { return stream_ ? LinkKind::Tls : LinkKind::Quic; }
  ByteStream* tls_stream() const { return stream_.get(); }
  const std::shared_ptr<QuicLinkConnection>& quic_connection() const { return quic_; }
  // Closes the link's transport at once (both halves see it).
  void close() const {
    if (stream_) stream_->close();
    if (quic_) quic_->close();
  }

 protected:
  LinkHalf(std::shared_ptr<ByteStream> stream, std::shared_ptr<QuicLinkConnection> quic)
      : stream_(std::move(stream)), quic_(std::move(quic)) {}

 private:
  std::shared_ptr<ByteStream> stream_;
  std::shared_ptr<QuicLinkConnection> quic_;
};

class LinkReadHalf : public LinkHalf {
 public:
  // Receive buffer of a Tls half, reused from frame to frame (framing.hpp).
  core::Bytes& frame_buffer() { return buffer_; }
  // Bytes read from a Tls half's stream ahead of the frame being taken: bytes[begin, end)
  // are not yet consumed (framing.hpp).
  struct ReadAhead {
    core::Bytes bytes;
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  ReadAhead& read_ahead() { return ahead_; }
  // The node's budget for unfinished frames, held by this half's reads (frame_budget.hpp).
  void set_frame_hold(std::shared_ptr<FrameHold> hold) { hold_ = std::move(hold); }
  FrameHold* frame_hold() const { return hold_.get(); }

 private:
  core::Bytes buffer_;
  ReadAhead ahead_;
  std::shared_ptr<FrameHold> hold_;

  friend std::pair<LinkReadHalf, LinkWriteHalf> split_tls_stream(PeerLink link);
  LinkReadHalf(std::shared_ptr<ByteStream> stream, std::shared_ptr<QuicLinkConnection> quic)
      : LinkHalf(std::move(stream), std::move(quic)) {}
};

class LinkWriteHalf : public LinkHalf {
 private:
  friend std::pair<LinkReadHalf, LinkWriteHalf> split_tls_stream(PeerLink link);
  LinkWriteHalf(std::shared_ptr<ByteStream> stream, std::shared_ptr<QuicLinkConnection> quic)
      : LinkHalf(std::move(stream), std::move(quic)) {}
};

// Consumes the link; cannot fail.
std::pair<LinkReadHalf, LinkWriteHalf> split_tls_stream(PeerLink link);

}  // namespace vovere::net
