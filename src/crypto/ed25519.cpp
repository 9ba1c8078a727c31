/*
 * Makes and uses Ed25519 keys with libsodium, and adds two checks that lean on OpenSSL. Signature
 * verification takes a yes from libsodium at once and asks OpenSSL after a no. The key check does
 * the curve arithmetic on big numbers, with field constants built once per process, and keeps its
 * positive answers in a small per-thread table. The two checks are independent: verifying a
 * signature does not run the key check.
 */
#include "crypto/ed25519.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <sodium.h>

#include "crypto/random.hpp"

namespace vovere::crypto {

Ed25519KeyPair Ed25519KeyPair::from_seed(const core::ByteArray<32>& seed) {
  ensure_sodium();
  Ed25519KeyPair pair;
  // The seed is kept beside the expanded secret so that seed() can hand it back.
  pair.seed_ = seed;
  crypto_sign_seed_keypair(pair.public_key_.data(), pair.secret_.data(), seed.data());
  return pair;
}

Ed25519KeyPair::~Ed25519KeyPair() {
  // sodium_memzero is used because a plain memset on a dying object may be optimised away. The
  // public key is left as it is.
  sodium_memzero(seed_.data(), seed_.size());
  sodium_memzero(secret_.data(), secret_.size());
}

// With these declared there is no implicit move, so moving a pair copies it, and each copy wipes
// its own secrets when destroyed.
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
  // The OpenSSL calls return 1 for success and zero or a negative value for failure, so the
  // results are compared with 1. Ed25519 hashes internally, which is why no digest is named. Both
  // free calls below accept null.
  bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(),
                             message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// Field constants of the curve -x^2 + y^2 = 1 + d x^2 y^2 over GF(2^255 - 19).
struct CurveField {
  BIGNUM* p = nullptr;
  BIGNUM* d = nullptr;

  CurveField() {
    BN_CTX* ctx = BN_CTX_new();
    p = BN_new();
    d = BN_new();
    BIGNUM* num = BN_new();
    BIGNUM* den = BN_new();
    // p = 2^255 - 19
    BN_set_bit(p, 255);
    BN_sub_word(p, 19);
    // d = -121665 / 121666
    BN_set_word(num, 121665);
    // The negative numerator is stored as p - 121665, which keeps it within 0..p-1.
    BN_sub(num, p, num);
    BN_set_word(den, 121666);
    BN_mod_inverse(den, den, p, ctx);
    BN_mod_mul(d, num, den, p, ctx);
    BN_free(num);
    BN_free(den);
    BN_CTX_free(ctx);
  }
};

const CurveField& curve_field() {
  // The static local is built on first use, and the language makes that safe when several threads
  // arrive together.
  static const CurveField field;
  return field;
}

}  // namespace

namespace {

// Keys this thread recently found valid. A hub's events come from few authors, so the
// decoding check runs about once per author; only positive answers are kept.
struct ValidKeyCache {
  static constexpr std::size_t kSlots = 64;
  std::array<Ed25519PublicKey, kSlots> keys{};
  std::array<bool, kSlots> used{};

  // Different keys can share a slot; the later one replaces the earlier, which then costs a new
  // decoding check. contains() compares the full key, so a collision cannot give a wrong yes.
  static std::size_t slot(const Ed25519PublicKey& key) {
    return (static_cast<std::size_t>(key[0]) | static_cast<std::size_t>(key[1]) << 8) % kSlots;
  }
  bool contains(const Ed25519PublicKey& key) const {
    const std::size_t i = slot(key);
    return used[i] && keys[i] == key;
  }
  void add(const Ed25519PublicKey& key) {
    const std::size_t i = slot(key);
    keys[i] = key;
    used[i] = true;
  }
};

bool decodes_to_point(const Ed25519PublicKey& public_key) {
  const CurveField& f = curve_field();
  std::uint8_t be[32];
  // The key is little-endian and BN_bin2bn reads big-endian, so the bytes are reversed. The sign
  // of x then sits in the top bit of be[0] and must be cleared before y is read.
  for (int i = 0; i < 32; ++i) be[i] = public_key[31 - i];
  const bool x_negative = (be[0] & 0x80) != 0;
  be[0] &= 0x7f;

  BN_CTX* ctx = BN_CTX_new();
  if (ctx == nullptr) return false;
  BN_CTX_start(ctx);
  BIGNUM* y = BN_CTX_get(ctx);
  BIGNUM* y2 = BN_CTX_get(ctx);
  BIGNUM* u = BN_CTX_get(ctx);
  BIGNUM* v = BN_CTX_get(ctx);
  BIGNUM* t = BN_CTX_get(ctx);
  bool valid = false;
  // Once BN_CTX_get fails, later calls fail too, so testing the last number covers all five. A y
  // of p or more is refused as a second encoding of a smaller value.
  if (t != nullptr && BN_bin2bn(be, 32, y) != nullptr && BN_cmp(y, f.p) < 0) {
    // x^2 = u / v with u = y^2 - 1 and v = d y^2 + 1 (never 0). x = 0 exactly when u = 0,
    // and then the sign bit must be clear. Otherwise u / v must be a square, which is the
    // case when u v is a quadratic residue.
    BN_mod_sqr(y2, y, f.p, ctx);
    BN_mod_sub(u, y2, BN_value_one(), f.p, ctx);
    BN_mod_mul(v, f.d, y2, f.p, ctx);
    BN_mod_add(v, v, BN_value_one(), f.p, ctx);
    if (BN_is_zero(u)) {
      valid = !x_negative;
    } else {
      // u v equals (u / v) times v squared, so both are squares or neither is, and no modular
      // inverse is needed. BN_kronecker gives 1 for a nonzero square, -1 for a non-square and -2
      // on error.
      BN_mod_mul(t, u, v, f.p, ctx);
      valid = BN_kronecker(t, f.p, ctx) == 1;
    }
  }
  BN_CTX_end(ctx);
  BN_CTX_free(ctx);
  return valid;
}

}  // namespace

bool ed25519_public_key_is_valid(const Ed25519PublicKey& public_key) {
  // One table per thread needs no lock.
  thread_local ValidKeyCache cache;
  if (cache.contains(public_key)) return true;
  if (!decodes_to_point(public_key)) return false;
  cache.add(public_key);
  return true;
}

bool ed25519_verify(const Ed25519PublicKey& public_key, core::ByteView message,
                    const Ed25519Signature& signature) {
  ensure_sodium();
  if (crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                  public_key.data()) == 0) {
    return true;
  }
  // A signature that is really bad reaches this line too and so costs two verifications.
  return openssl_verify(public_key, message, signature);
}

}  // namespace vovere::crypto
