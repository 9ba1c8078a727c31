#pragma once
// Ed25519 signing and verification.
//
// Verification is cofactorless with S < L required, and accepts small-order public keys and
// R values. libsodium is tried first (fast, stricter); a signature it refuses is checked again
// with OpenSSL, whose rule is the one above.

#include "core/bytes.hpp"

namespace vovere::crypto {

using Ed25519PublicKey = core::ByteArray<32>;
using Ed25519Signature = core::ByteArray<64>;

class Ed25519KeyPair {
 public:
  // Derives the key pair from a 32-byte seed (RFC 8032 private key).
  static Ed25519KeyPair from_seed(const core::ByteArray<32>& seed);

  ~Ed25519KeyPair();
  Ed25519KeyPair(const Ed25519KeyPair&);
  Ed25519KeyPair& operator=(const Ed25519KeyPair&);

  const Ed25519PublicKey& public_key() const { return public_key_; }
  const core::ByteArray<32>& seed() const { return seed_; }

  Ed25519Signature sign(core::ByteView message) const;

 private:
  Ed25519KeyPair() = default;
  core::ByteArray<32> seed_{};
  core::ByteArray<64> secret_{};  // libsodium's expanded form: seed then public key
  Ed25519PublicKey public_key_{};
};

// Whether the 32 bytes decode to a point of the curve (compressed Edwards y with the sign of
// x in the top bit, y below the field prime, no negative zero). Small-order points pass.
bool ed25519_public_key_is_valid(const Ed25519PublicKey& public_key);

bool ed25519_verify(const Ed25519PublicKey& public_key, core::ByteView message,
                    const Ed25519Signature& signature);

}  // namespace vovere::crypto
