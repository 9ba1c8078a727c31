/*
 * Builds the errors whose payload is more than a single text and turns errors into strings in two
 * forms, a readable sentence and the variant with its fields. The factories put their values in a
 * few shared slots, and display() and debug() choose the slots to read from the kind alone, so a
 * factory and both switches must agree on what each slot holds. Neither form prints the cause.
 * QUIC stream failures become TransportError values here, so afterwards their text is what tells
 * them apart.
 */
#include "net/net_error.hpp"

#include <fmt/format.h>

namespace vovere::net {

NetError NetError::connection_failed(std::string addr, std::string reason) {
  // The address takes the slot that other kinds use for their text, so text() and addr() return
  // the same string; the reason needs its own field.
  NetError e{NetErrorKind::ConnectionFailed, std::move(addr)};
  e.reason_ = std::move(reason);
  return e;
}

NetError NetError::max_peers_reached(std::size_t limit) {
  NetError e{NetErrorKind::MaxPeersReached, {}};
  // The limit shares its slot with the size of MessageTooLarge, so limit() and size() read the
  // same number and the kind tells which is meant.
  e.first_ = limit;
  return e;
}

NetError NetError::message_too_large(std::size_t size, std::size_t max) {
  NetError e{NetErrorKind::MessageTooLarge, {}};
  e.first_ = size;
  e.second_ = max;
  return e;
}

NetError NetError::io(std::error_code code) {
  NetError e{NetErrorKind::IoError, {}};
  // Keeps the code rather than its message, so comparison works on the code and the message is
  // looked up when the error is printed.
  e.io_ = code;
  return e;
}

NetError NetError::from_decode(const core::DecodeError& error) {
  return serialization(std::string(error.text()));
}

std::string NetError::display() const {
  switch (kind_) {
    case NetErrorKind::TransportError:
      return fmt::format("transport error: {}", text_);
    case NetErrorKind::ConnectionFailed:
      return fmt::format("connection to {} failed: {}", text_, reason_);
    case NetErrorKind::HandshakeFailed:
      return fmt::format("handshake failed: {}", text_);
    case NetErrorKind::ProtocolError:
      return fmt::format("protocol error: {}", text_);
    case NetErrorKind::PeerNotFound:
      return fmt::format("peer not found: {}", text_);
    case NetErrorKind::MaxPeersReached:
      return fmt::format("maximum peers reached (limit: {})", first_);
    case NetErrorKind::MessageTooLarge:
      return fmt::format("message too large: {} bytes (max: {})", first_, second_);
    case NetErrorKind::Timeout:
      return "operation timed out";
    case NetErrorKind::IoError:
      return fmt::format("I/O error: {}", io_.message());
    case NetErrorKind::CertificateError:
      return fmt::format("certificate error: {}", text_);
    case NetErrorKind::SerializationError:
      return fmt::format("serialization error: {}", text_);
  }
  // Each enumerator returns above, so this is reached only if kind_ holds some other value.
  // Without a default label, compilers can warn when a new kind is missing from the switch.
  return "transport error";
}

namespace {
// Puts a backslash before each quote and backslash, so the closing quote stays unambiguous: a"b
// becomes "a\"b". Other characters, newlines included, pass through as they are.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}
}  // namespace

std::string NetError::debug() const {
  switch (kind_) {
    case NetErrorKind::TransportError:
      return fmt::format("TransportError({})", quoted(text_));
    case NetErrorKind::ConnectionFailed:
      // Doubled braces are the fmt escape for one literal brace, giving ConnectionFailed { addr:
      // "a", reason: "b" }.
      return fmt::format("ConnectionFailed {{ addr: {}, reason: {} }}", quoted(text_), quoted(reason_));
    case NetErrorKind::HandshakeFailed:
      return fmt::format("HandshakeFailed({})", quoted(text_));
    case NetErrorKind::ProtocolError:
      return fmt::format("ProtocolError({})", quoted(text_));
    case NetErrorKind::PeerNotFound:
      return fmt::format("PeerNotFound({})", quoted(text_));
    case NetErrorKind::MaxPeersReached:
      return fmt::format("MaxPeersReached({})", first_);
    case NetErrorKind::MessageTooLarge:
      return fmt::format("MessageTooLarge {{ size: {}, max: {} }}", first_, second_);
    case NetErrorKind::Timeout:
      return "Timeout";
    case NetErrorKind::IoError:
      return fmt::format("IoError({})", quoted(io_.message()));
    case NetErrorKind::CertificateError:
      return fmt::format("CertificateError({})", quoted(text_));
    case NetErrorKind::SerializationError:
      return fmt::format("SerializationError({})", quoted(text_));
  }
  return "NetError";
}

NetError quic_write_error_text(const QuicWriteError& error) {
  switch (error.kind) {
    case QuicWriteError::Kind::Stopped:
      // The code is printed for this kind only; a code set with another kind is dropped.
      return NetError::transport(fmt::format("sending stopped by peer: error {}", error.code));
    case QuicWriteError::Kind::ConnectionLost:
      return NetError::transport("connection lost");
    case QuicWriteError::Kind::ClosedStream:
      return NetError::transport("closed stream");
    case QuicWriteError::Kind::ZeroRttRejected:
      return NetError::transport("0-RTT rejected");
  }
  // A kind outside the enumerators reads as a lost connection.
  return NetError::transport("connection lost");
}

NetError quic_read_error_text(const QuicReadError& error) {
  switch (error.kind) {
    case QuicReadError::Kind::FinishedEarly:
      // The same field is printed as a byte count here and as an error code for Reset, so the two
      // cases can't share a text.
      return NetError::transport(fmt::format("stream finished early ({} bytes read)", error.value));
    case QuicReadError::Kind::Reset:
      return NetError::transport(fmt::format("stream reset by peer: error {}", error.value));
    case QuicReadError::Kind::ConnectionLost:
      return NetError::transport("connection lost");
    case QuicReadError::Kind::ClosedStream:
      return NetError::transport("closed stream");
    case QuicReadError::Kind::IllegalOrderedRead:
      return NetError::transport("ordered read after unordered read");
    case QuicReadError::Kind::ZeroRttRejected:
      return NetError::transport("0-RTT rejected");
  }
  return NetError::transport("connection lost");
}

}  // namespace vovere::net
