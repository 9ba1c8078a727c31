/*
 * Renders a CryptoError as text in two forms picked by its kind: a readable phrase, and the
 * enumerator's name with the carried text in quoted form. The two kinds that carry no text give
 * fixed strings.
 */
#include "crypto/crypto_error.hpp"

#include <fmt/format.h>

namespace vovere::crypto {

std::string CryptoError::display() const {
  switch (kind_) {
    case CryptoErrorKind::DecryptionFailed:
      return "decryption failed";
    case CryptoErrorKind::InvalidSignature:
      return "invalid signature";
    case CryptoErrorKind::InvalidKey:
      return fmt::format("invalid key: {}", text_);
    case CryptoErrorKind::KeyDerivationFailed:
      return fmt::format("key derivation failed: {}", text_);
    case CryptoErrorKind::HandshakeFailed:
      return fmt::format("handshake failed: {}", text_);
  }
  // A value outside the enumerators ends here as an empty string, so a new kind needs a case both
  // here and in debug().
  return {};
}

namespace {

// The text as a quoted string literal, with quotes and backslashes escaped.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    // For example, the three characters a"b come out as "a\"b" with the outer quotes. Line breaks
    // and other control characters pass through unchanged.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::string CryptoError::debug() const {
  switch (kind_) {
    case CryptoErrorKind::DecryptionFailed:
      return "DecryptionFailed";
    case CryptoErrorKind::InvalidSignature:
      return "InvalidSignature";
    case CryptoErrorKind::InvalidKey:
      return "InvalidKey(" + quoted(text_) + ")";
    case CryptoErrorKind::KeyDerivationFailed:
      return "KeyDerivationFailed(" + quoted(text_) + ")";
    case CryptoErrorKind::HandshakeFailed:
      return "HandshakeFailed(" + quoted(text_) + ")";
  }
  return {};
}

}  // namespace vovere::crypto
