/*
 * Seals and opens byte strings with XChaCha20-Poly1305 in two forms: one puts a random nonce
 * before the ciphertext, the other computes the nonce from two integers that both sides must know.
 * Random nonces come from a per-thread pool that is emptied in a forked child. Each function works
 * on its own copy of the key, wiped on return, and every reported failure is the same
 * DecryptionFailed, so the caller cannot tell the cause from it.
 */
#include "crypto/sealed_box.hpp"

#include <pthread.h>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/primitives.hpp"
#include "crypto/random.hpp"

namespace vovere::crypto {

namespace {

// Nonces come from the OS random source read in batches of 42, each used once: one read of
// the source per 42 seals instead of one per seal. A forked child drops the parent's unused
// bytes so that the two processes never share a nonce.
class NoncePool {
 public:
  XChaChaNonce take() {
    // used_ starts at the full 1008 bytes, so the first call fills the pool; after 42 nonces it is
    // back at 1008 and the next call refills.
    if (used_ + kXChaChaNonceBytes > bytes_.size()) {
      random_bytes(bytes_);
      used_ = 0;
    }
    XChaChaNonce nonce;
    std::memcpy(nonce.data(), bytes_.data() + used_, nonce.size());
    std::memset(bytes_.data() + used_, 0, nonce.size());
    used_ += kXChaChaNonceBytes;
    return nonce;
  }
  void drop() {
    std::memset(bytes_.data(), 0, bytes_.size());
    used_ = bytes_.size();
  }

 private:
  std::array<std::uint8_t, 42 * kXChaChaNonceBytes> bytes_{};
  std::size_t used_ = bytes_.size();
};

// One pool per thread, so taking a nonce needs no lock.
thread_local NoncePool nonce_pool;

XChaChaNonce fresh_nonce() {
  // Only the forking thread lives on in the child, and its pool is the one dropped.
  static const bool registered = pthread_atfork(nullptr, nullptr, [] { nonce_pool.drop(); }) == 0;
  // Without the fork handler a child could repeat the parent's pooled nonces, so each nonce is
  // then read directly from the random source.
  if (!registered) return random_array<kXChaChaNonceBytes>();
  return nonce_pool.take();
}

// Words 1 and 258 give 01 00 00 00 02 01 00 00 and 16 zeros. A pair must not be used twice for
// sealing under one key, or two messages share a keystream.
XChaChaNonce counter_nonce(std::uint32_t word1, std::uint32_t word2) {
  XChaChaNonce nonce{};
  for (int i = 0; i < 4; ++i) {
    nonce[i] = static_cast<std::uint8_t>(word1 >> (8 * i));
    nonce[4 + i] = static_cast<std::uint8_t>(word2 >> (8 * i));
  }
  return nonce;
}

}  // namespace

CryptoResult<core::Bytes> seal_with_label(KeyView key, core::ByteView plaintext,
                                          core::ByteView label) {
  if (plaintext.size() > kAeadMaxPlaintext) return crypto_fail(CryptoError::decryption_failed());
  SecretKey own_key(key);
  XChaChaNonce nonce = fresh_nonce();
  // Nonce, then the plaintext encrypted in place with room for the tag.
  core::Bytes out;
  out.reserve(plaintext.size() + kSealedBoxOverhead);
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), plaintext.begin(), plaintext.end());
  out.resize(out.size() + kAeadTagBytes);
  // Taken after the last resize, which could otherwise move the buffer. For 5 bytes of plaintext
  // the buffer holds 24 + 5 + 16 = 45.
  std::uint8_t* body = out.data() + kXChaChaNonceBytes;
  if (!xchacha20poly1305_encrypt(own_key, nonce, core::ByteView(body, plaintext.size()), label,
                                 body)) {
    return crypto_fail(CryptoError::decryption_failed());
  }
  return out;
}

CryptoResult<core::Bytes> open_with_label(KeyView key, core::ByteView sealed,
                                          core::ByteView label) {
  // Keeps the size subtraction below from wrapping; exactly 40 bytes open to an empty plaintext.
  if (sealed.size() < kSealedBoxOverhead) return crypto_fail(CryptoError::decryption_failed());
  SecretKey own_key(key);
  XChaChaNonce nonce;
  std::memcpy(nonce.data(), sealed.data(), nonce.size());
  core::ByteView message = sealed.subspan(kXChaChaNonceBytes);
  core::Bytes plain(message.size() - kAeadTagBytes);
  if (!xchacha20poly1305_decrypt(own_key, nonce, message, label, plain.data())) {
    return crypto_fail(CryptoError::decryption_failed());
  }
  return plain;
}

core::Bytes seal_with_counter_nonce(KeyView key, core::ByteView plaintext, std::uint32_t word1,
                                    std::uint32_t word2) {
  SecretKey own_key(key);
  core::Bytes out(plaintext.size() + kAeadTagBytes);
  // Only an over-long plaintext gets here, and the return type has no room for an error.
  if (!xchacha20poly1305_encrypt(own_key, counter_nonce(word1, word2), plaintext, {}, out.data())) {
    std::fprintf(stderr, "XChaCha20-Poly1305 encryption should not fail\n");
    std::abort();
  }
  return out;
}

CryptoResult<core::Bytes> open_with_counter_nonce(KeyView key, core::ByteView ciphertext,
                                                  std::uint32_t word1, std::uint32_t word2) {
  if (ciphertext.size() < kAeadTagBytes) return crypto_fail(CryptoError::decryption_failed());
  SecretKey own_key(key);
  core::Bytes plain(ciphertext.size() - kAeadTagBytes);
  if (!xchacha20poly1305_decrypt(own_key, counter_nonce(word1, word2), ciphertext, {},
                                 plain.data())) {
    return crypto_fail(CryptoError::decryption_failed());
  }
  return plain;
}

}  // namespace vovere::crypto
