#pragma once
// The error of the node's cryptography: sealed boxes, identity keys, handshakes, sessions,
// ratchets and media keys.

#include <cstdint>
#include <expected>
#include <string>

namespace vovere::crypto {

enum class CryptoErrorKind : std::uint8_t {
  DecryptionFailed,
  InvalidSignature,
  InvalidKey,
  KeyDerivationFailed,
  HandshakeFailed,
};

class [[nodiscard]] CryptoError {
 public:
  static CryptoError decryption_failed() { return {CryptoErrorKind::DecryptionFailed, {}}; }
  static CryptoError invalid_signature() { return {CryptoErrorKind::InvalidSignature, {}}; }
  static CryptoError invalid_key(std::string text) {
    return {CryptoErrorKind::InvalidKey, std::move(text)};
  }
  static CryptoError key_derivation_failed(std::string text) {
    return {CryptoErrorKind::KeyDerivationFailed, std::move(text)};
  }
  static CryptoError handshake_failed(std::string text) {
    return {CryptoErrorKind::HandshakeFailed, std::move(text)};
  }

  CryptoErrorKind kind() const { return kind_; }
  // The carried text of InvalidKey, KeyDerivationFailed and HandshakeFailed; empty otherwise.
  const std::string& text() const { return text_; }

  // "decryption failed", "invalid key: {}", ...
  std::string display() const;
  // DecryptionFailed, HandshakeFailed("...").
  std::string debug() const;

  bool operator==(const CryptoError&) const = default;

 private:
  CryptoError(CryptoErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  CryptoErrorKind kind_;
  std::string text_;
};

template <typename T>
using CryptoResult = std::expected<T, CryptoError>;

inline std::unexpected<CryptoError> crypto_fail(CryptoError error) {
  return std::unexpected(std::move(error));
}

}  // namespace vovere::crypto
