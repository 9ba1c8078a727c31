/*
 * Pins the exact strings that NetError values and the QUIC stream error converters give, so a
 * change of wording or punctuation fails here. The first test runs a table of errors through
 * display() and debug(), then one I/O error through display() alone. The second builds
 * QuicReadError and QuicWriteError values by hand and compares what the converters make of them.
 */
#include "net/net_error.hpp"

#include <gtest/gtest.h>

namespace vovere::net {
namespace {

TEST(NetError, DisplayAndDebugTexts) {
  // Each row holds an error, its sentence form and its structural form. In the structural form
  // strings are quoted and numbers are bare.
  const std::tuple<NetError, const char*, const char*> cases[] = {
      {NetError::transport("TLS connect failed: x"), "transport error: TLS connect failed: x",
       "TransportError(\"TLS connect failed: x\")"},
      {NetError::connection_failed("unknown", "timed out"),
       "connection to unknown failed: timed out",
       "ConnectionFailed { addr: \"unknown\", reason: \"timed out\" }"},
      {NetError::max_peers_reached(128), "maximum peers reached (limit: 128)",
       "MaxPeersReached(128)"},
      {NetError::message_too_large(16777217, 16777216),
       "message too large: 16777217 bytes (max: 16777216)",
       "MessageTooLarge { size: 16777217, max: 16777216 }"},
      {NetError::timeout(), "operation timed out", "Timeout"},
      {NetError::certificate("bad"), "certificate error: bad", "CertificateError(\"bad\")"},
      {NetError::from_decode(core::DecodeError{core::DecodeErrorKind::Truncated}),
       "serialization error: Hit the end of buffer, expected more data",
       "SerializationError(\"Hit the end of buffer, expected more data\")"},
  };
  for (const auto& [error, display, debug] : cases) {
    EXPECT_EQ(error.display(), display);
    EXPECT_EQ(error.debug(), debug);
  }
  // The words after the prefix are the platform's own message for the error code.
  EXPECT_EQ(NetError::io(std::make_error_code(std::errc::connection_refused)).display(),
            "I/O error: Connection refused");
}

TEST(NetError, QuicStreamErrorTexts) {
  using R = QuicReadError::Kind;
  using W = QuicWriteError::Kind;
  // display() carries the "transport error: " prefix and text() leaves it out, so the expected
  // strings below differ by accessor.
  EXPECT_EQ(quic_read_error_text({R::Reset, 0}).display(),
            "transport error: stream reset by peer: error 0");
  EXPECT_EQ(quic_read_error_text({R::FinishedEarly, 3}).display(),
            "transport error: stream finished early (3 bytes read)");
  EXPECT_EQ(quic_read_error_text({R::IllegalOrderedRead}).text(),
            "ordered read after unordered read");
  EXPECT_EQ(quic_read_error_text({R::ConnectionLost}).text(), "connection lost");
  EXPECT_EQ(quic_write_error_text({W::Stopped, 7}).text(), "sending stopped by peer: error 7");
  EXPECT_EQ(quic_write_error_text({W::ClosedStream}).text(), "closed stream");
  EXPECT_EQ(quic_write_error_text({W::ZeroRttRejected}).text(), "0-RTT rejected");
  EXPECT_EQ(quic_write_error_text({W::Stopped, 7}).kind(), NetErrorKind::TransportError);
}

}  // namespace
}  // namespace vovere::net
