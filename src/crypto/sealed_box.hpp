#pragma once
// Sealed boxes: 24-byte random nonce, XChaCha20-Poly1305 ciphertext, 16-byte tag, with the
// caller's label bytes as associated data. And the counter-nonce form of media packets,
// whose nonce is rebuilt from two packet counters instead of travelling.

#include <cstdint>

#include "core/bytes.hpp"
#include "crypto/crypto_error.hpp"
#include "crypto/secret.hpp"

namespace vovere::crypto {

inline constexpr std::size_t kSealedBoxOverhead = 40;

[[nodiscard]] CryptoResult<core::Bytes> seal_with_label(KeyView key, core::ByteView plaintext,
                                                        core::ByteView label);
[[nodiscard]] inline CryptoResult<core::Bytes> seal_with_label(KeyView key,
                                                               core::ByteView plaintext,
                                                               std::string_view label) {
  return seal_with_label(key, plaintext, core::as_bytes(label));
}

// DecryptionFailed for an input under 40 bytes, a wrong key or label, or any altered byte.
[[nodiscard]] CryptoResult<core::Bytes> open_with_label(KeyView key, core::ByteView sealed,
                                                        core::ByteView label);
[[nodiscard]] inline CryptoResult<core::Bytes> open_with_label(KeyView key, core::ByteView sealed,
                                                               std::string_view label) {
  return open_with_label(key, sealed, core::as_bytes(label));
}

// Ciphertext then tag; nonce = word1 (u32 LE) || word2 (u32 LE) || 16 zero bytes, no
// associated data.
[[nodiscard]] core::Bytes seal_with_counter_nonce(KeyView key, core::ByteView plaintext,
                                                  std::uint32_t word1, std::uint32_t word2);
[[nodiscard]] CryptoResult<core::Bytes> open_with_counter_nonce(KeyView key,
                                                                core::ByteView ciphertext,
                                                                std::uint32_t word1,
                                                                std::uint32_t word2);

}  // namespace vovere::crypto
