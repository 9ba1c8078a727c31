#include "crypto/primitives.hpp"

#include <argon2.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>

#include "crypto/random.hpp"

namespace vovere::crypto {

bool xchacha20poly1305_encrypt(KeyView key, const XChaChaNonce& nonce, core::ByteView plaintext,
                               core::ByteView aad, std::uint8_t* out) {
  if (plaintext.size() > kAeadMaxPlaintext) return false;
  ensure_sodium();
  return crypto_aead_xchacha20poly1305_ietf_encrypt(out, nullptr, plaintext.data(),
                                                    plaintext.size(), aad.data(), aad.size(),
                                                    nullptr, nonce.data(), key.data()) == 0;
}

bool xchacha20poly1305_decrypt(KeyView key, const XChaChaNonce& nonce, core::ByteView ciphertext,
                               core::ByteView aad, std::uint8_t* out) {
  if (ciphertext.size() < kAeadTagBytes) return false;
  ensure_sodium();
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, nullptr, nullptr, ciphertext.data(),
                                                    ciphertext.size(), aad.data(), aad.size(),
                                                    nonce.data(), key.data()) == 0;
}

bool chacha20poly1305_encrypt(KeyView key, const ChaChaNonce& nonce, core::ByteView plaintext,
                              core::ByteView aad, std::uint8_t* out) {
  if (plaintext.size() > kAeadMaxPlaintext) return false;
  ensure_sodium();
  return crypto_aead_chacha20poly1305_ietf_encrypt(out, nullptr, plaintext.data(), plaintext.size(),
                                                   aad.data(), aad.size(), nullptr, nonce.data(),
                                                   key.data()) == 0;
}

bool chacha20poly1305_decrypt(KeyView key, const ChaChaNonce& nonce, core::ByteView ciphertext,
                              core::ByteView aad, std::uint8_t* out) {
  if (ciphertext.size() < kAeadTagBytes) return false;
  ensure_sodium();
  return crypto_aead_chacha20poly1305_ietf_decrypt(out, nullptr, nullptr, ciphertext.data(),
                                                   ciphertext.size(), aad.data(), aad.size(),
                                                   nonce.data(), key.data()) == 0;
}

core::ByteArray<32> x25519_public_key(KeyView secret) {
  ensure_sodium();
  core::ByteArray<32> out;
  crypto_scalarmult_base(out.data(), secret.data());
  return out;
}

CryptoResult<SecretKey> x25519(KeyView secret, KeyView peer_public) {
  ensure_sodium();
  SecretKey out;
  // libsodium reports an all-zero result as -1.
  if (crypto_scalarmult(out.data(), secret.data(), peer_public.data()) != 0) {
    out.clear();
    return crypto_fail(CryptoError::handshake_failed("x25519 shared secret is all zero"));
  }
  return out;
}

void argon2id(core::ByteView password, core::ByteView salt, const Argon2Params& params,
              std::span<std::uint8_t> out, core::ByteView secret, core::ByteView associated) {
  argon2_context ctx{};
  // libargon2 takes non-const pointers but only reads the inputs.
  static std::uint8_t empty = 0;
  auto in = [](core::ByteView v) {
    return v.empty() ? &empty : const_cast<std::uint8_t*>(v.data());
  };
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  ctx.pwd = in(password);
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = in(salt);
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.secret = secret.empty() ? nullptr : in(secret);
  ctx.secretlen = static_cast<std::uint32_t>(secret.size());
  ctx.ad = associated.empty() ? nullptr : in(associated);
  ctx.adlen = static_cast<std::uint32_t>(associated.size());
  ctx.t_cost = params.iterations;
  ctx.m_cost = params.memory_kib;
  ctx.lanes = params.parallelism;
  ctx.threads = params.parallelism;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  int rc = argon2id_ctx(&ctx);
  if (rc != ARGON2_OK) {
    std::fprintf(stderr, "argon2id refused its parameters: %s\n", argon2_error_message(rc));
    std::abort();
  }
}

}  // namespace vovere::crypto
