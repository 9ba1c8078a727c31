#pragma once
// The AEADs, X25519 and Argon2id the node uses, over libsodium and libargon2.

#include <cstdint>
#include <span>

#include "core/bytes.hpp"
#include "crypto/crypto_error.hpp"
#include "crypto/secret.hpp"

namespace vovere::crypto {

inline constexpr std::size_t kAeadTagBytes = 16;
inline constexpr std::size_t kXChaChaNonceBytes = 24;
inline constexpr std::size_t kChaChaNonceBytes = 12;
// Longest plaintext either AEAD takes: 2^38 - 64 bytes are refused.
inline constexpr std::uint64_t kAeadMaxPlaintext = (std::uint64_t{1} << 38) - 65;

using XChaChaNonce = core::ByteArray<kXChaChaNonceBytes>;
using ChaChaNonce = core::ByteArray<kChaChaNonceBytes>;

// XChaCha20-Poly1305 (IETF). `out` holds plaintext.size() + 16 bytes and may be the
// plaintext's own buffer. False only when the plaintext is too long.
bool xchacha20poly1305_encrypt(KeyView key, const XChaChaNonce& nonce, core::ByteView plaintext,
                               core::ByteView aad, std::uint8_t* out);
// `out` holds ciphertext.size() - 16 bytes. False on a short input or tag mismatch.
bool xchacha20poly1305_decrypt(KeyView key, const XChaChaNonce& nonce, core::ByteView ciphertext,
                               core::ByteView aad, std::uint8_t* out);

// XChaCha20-Poly1305 (IETF) sealed piece by piece, in place: the ciphertext and tag are the
// bytes xchacha20poly1305_encrypt gives for the whole. Every piece but the last is a multiple
// of 64 bytes; the total stays within kAeadMaxPlaintext (the caller checks).
class XChaCha20Poly1305Sealer {
 public:
  XChaCha20Poly1305Sealer(KeyView key, const XChaChaNonce& nonce, core::ByteView aad);
  ~XChaCha20Poly1305Sealer();
  XChaCha20Poly1305Sealer(const XChaCha20Poly1305Sealer&) = delete;
  XChaCha20Poly1305Sealer& operator=(const XChaCha20Poly1305Sealer&) = delete;

  void update(std::span<std::uint8_t> piece);
  core::ByteArray<kAeadTagBytes> finish();

 private:
  alignas(16) std::uint8_t mac_state_[256];
  SecretKey subkey_;
  ChaChaNonce nonce_{};
  std::uint64_t length_ = 0;
  std::uint64_t aad_length_ = 0;
};

// The opening side of the same, piece by piece in place: each piece is authenticated as
// ciphertext, then decrypted. Nothing of the plaintext may be used unless finish() accepts
// the tag; the pieces follow the sealer's rule.
class XChaCha20Poly1305Opener {
 public:
  XChaCha20Poly1305Opener(KeyView key, const XChaChaNonce& nonce, core::ByteView aad);
  ~XChaCha20Poly1305Opener();
  XChaCha20Poly1305Opener(const XChaCha20Poly1305Opener&) = delete;
  XChaCha20Poly1305Opener& operator=(const XChaCha20Poly1305Opener&) = delete;

  void update(std::span<std::uint8_t> piece);
  [[nodiscard]] bool finish(core::ByteView tag);

 private:
  alignas(16) std::uint8_t mac_state_[256];
  SecretKey subkey_;
  ChaChaNonce nonce_{};
  std::uint64_t length_ = 0;
  std::uint64_t aad_length_ = 0;
};

// ChaCha20-Poly1305 of RFC 8439 (12-byte nonce), same conventions.
bool chacha20poly1305_encrypt(KeyView key, const ChaChaNonce& nonce, core::ByteView plaintext,
                              core::ByteView aad, std::uint8_t* out);
bool chacha20poly1305_decrypt(KeyView key, const ChaChaNonce& nonce, core::ByteView ciphertext,
                              core::ByteView aad, std::uint8_t* out);

// X25519 public key of a secret (clamped at use).
core::ByteArray<32> x25519_public_key(KeyView secret);
// X25519 agreement; an all-zero result (a low-order peer key) is refused.
CryptoResult<SecretKey> x25519(KeyView secret, KeyView peer_public);

struct Argon2Params {
  std::uint32_t memory_kib;
  std::uint32_t iterations;
  std::uint32_t parallelism;
};
// Argon2id, version 0x13: 65,536 KiB, 3 passes, 1 lane.
inline constexpr Argon2Params kSeedArgon2Params{65536, 3, 1};

// Argon2id version 0x13 into `out`. Parameters libargon2 refuses (salt under 8 bytes,
// memory too small) abort as a program error.
void argon2id(core::ByteView password, core::ByteView salt, const Argon2Params& params,
              std::span<std::uint8_t> out, core::ByteView secret = {},
              core::ByteView associated = {});

}  // namespace vovere::crypto
