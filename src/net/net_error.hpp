#pragma once
// The transport error of peer links: framing, TLS, certificates, dialers and the peer table.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

#include "core/compact.hpp"

namespace vovere::net {

enum class NetErrorKind : std::uint8_t {
  TransportError,
  ConnectionFailed,
  HandshakeFailed,
  ProtocolError,
  PeerNotFound,
  MaxPeersReached,
  MessageTooLarge,
  Timeout,
  IoError,
  CertificateError,
  SerializationError,
};

class [[nodiscard]] NetError {
 public:
  static NetError transport(std::string text) { return {NetErrorKind::TransportError, std::move(text)}; }
  static NetError connection_failed(std::string addr, std::string reason);
  static NetError handshake_failed(std::string text) { return {NetErrorKind::HandshakeFailed, std::move(text)}; }
  static NetError protocol(std::string text) { return {NetErrorKind::ProtocolError, std::move(text)}; }
  static NetError peer_not_found(std::string text) { return {NetErrorKind::PeerNotFound, std::move(text)}; }
  static NetError max_peers_reached(std::size_t limit);
  static NetError message_too_large(std::size_t size, std::size_t max);
  static NetError timeout() { return {NetErrorKind::Timeout, {}}; }
  static NetError io(std::error_code code);
  static NetError certificate(std::string text) { return {NetErrorKind::CertificateError, std::move(text)}; }
  static NetError serialization(std::string text) { return {NetErrorKind::SerializationError, std::move(text)}; }
  // A decode failure, as framing reports it.
  static NetError from_decode(const core::DecodeError& error);

  // Why a connection ended when it was no fault of the peer's: it gave its place to a newer
  // one, or its dialler gave it up (the loser of a QUIC/TCP race). Callers judge the error by
  // this, never by its text.
  enum class Cause : std::uint8_t { None, Evicted, GivenUp };
  Cause cause() const { return cause_; }
  NetError with_cause(Cause cause) && {
    cause_ = cause;
    return std::move(*this);
  }

  NetErrorKind kind() const { return kind_; }
  // The text of the text variants (and the address of ConnectionFailed).
  const std::string& text() const { return text_; }
  const std::string& addr() const { return text_; }
  const std::string& reason() const { return reason_; }
  std::size_t limit() const { return first_; }
  std::size_t size() const { return first_; }
  std::size_t max() const { return second_; }
  std::error_code io_error() const { return io_; }

  // "transport error: {}", "message too large: {} bytes (max: {})", ...
  std::string display() const;
  // The variant name and its fields: TransportError("x"), MessageTooLarge { size: 1, max: 2 }.
  std::string debug() const;

  bool operator==(const NetError&) const = default;

 private:
  NetError(NetErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  NetErrorKind kind_;
  std::string text_;
  std::string reason_;
  std::size_t first_ = 0;
  std::size_t second_ = 0;
  std::error_code io_;
  Cause cause_ = Cause::None;
};

template <typename T>
using NetResult = std::expected<T, NetError>;

// QUIC stream failures as the transport reports them.
struct QuicWriteError {
  enum class Kind : std::uint8_t { Stopped, ConnectionLost, ClosedStream, ZeroRttRejected };
  Kind kind;
  std::uint64_t code = 0;  // application error code of Stopped
};

struct QuicReadError {
  enum class Kind : std::uint8_t {
    FinishedEarly,
    Reset,
    ConnectionLost,
    ClosedStream,
    IllegalOrderedRead,
    ZeroRttRejected,
  };
  Kind kind;
  std::uint64_t value = 0;  // bytes read for FinishedEarly, error code for Reset
};

// TransportError values with the fixed texts of QUIC stream errors.
NetError quic_write_error_text(const QuicWriteError& error);
NetError quic_read_error_text(const QuicReadError& error);

}  // namespace vovere::net
