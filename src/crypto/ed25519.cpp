#include "crypto/ed25519.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <cstring>

#include "crypto/random.hpp"

namespace vovere::crypto {

Ed25519KeyPair Ed25519KeyPair::from_seed(const core::ByteArray<32>& seed) {
  ensure_sodium();
  Ed25519KeyPair pair;
  pair.seed_ = seed;
  crypto_sign_seed_keypair(pair.public_key_.data(), pair.secret_.data(), seed.data());
  return pair;
}

Ed25519KeyPair::~Ed25519KeyPair() {
  sodium_memzero(seed_.data(), seed_.size());
  sodium_memzero(secret_.data(), secret_.size());
}

Ed25519KeyPair::Ed25519KeyPair(const Ed25519KeyPair&) = default;
Ed25519KeyPair& Ed25519KeyPair::operator=(const Ed25519KeyPair&) = default;

Ed25519Signature Ed25519KeyPair::sign(core::ByteView message) const {
  Ed25519Signature sig{};
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_.data());
  return sig;
}

namespace {

bool openssl_verify(const Ed25519PublicKey& public_key, core::ByteView message,
                    const Ed25519Signature& signature) {
  EVP_PKEY* key =
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size());
  if (key == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(),
                             message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace

bool ed25519_verify(const Ed25519PublicKey& public_key, core::ByteView message,
                    const Ed25519Signature& signature) {
  ensure_sodium();
  if (crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                  public_key.data()) == 0) {
    return true;
  }
  return openssl_verify(public_key, message, signature);
}

}  // namespace vovere::crypto
