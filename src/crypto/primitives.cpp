/*
 * Wraps libsodium's one-shot AEADs and X25519 and libargon2's Argon2id, and rebuilds
 * XChaCha20-Poly1305 from its parts so that a message can be processed in pieces. Sealer and
 * opener share three helpers: one derives subkey and nonce and starts the MAC, one runs the cipher
 * from a byte offset, one closes the MAC and gives the tag. The object is constructed, fed its
 * pieces in message order, then finished once, because offset and MAC state carry over between
 * calls. The two sides differ in the order of cipher and MAC, since the tag covers ciphertext on
 * both.
 */
#include "crypto/primitives.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <argon2.h>
#include <sodium.h>

#include "crypto/random.hpp"

namespace vovere::crypto {

bool xchacha20poly1305_encrypt(KeyView key, const XChaChaNonce& nonce, core::ByteView plaintext,
                               core::ByteView aad, std::uint8_t* out) {
  // The cipher's block counter has 32 bits and block 0 keys the MAC, which leaves 2^32 - 1 blocks
  // of 64 bytes, or 2^38 - 64 bytes; the limit stops one byte short of that.
  if (plaintext.size() > kAeadMaxPlaintext) return false;
  ensure_sodium();
  return crypto_aead_xchacha20poly1305_ietf_encrypt(out, nullptr, plaintext.data(),
                                                    plaintext.size(), aad.data(), aad.size(),
                                                    nullptr, nonce.data(), key.data()) == 0;
}

// The header keeps the MAC state as a raw array of 256 bytes, cast to the libsodium type where it
// is used. A libsodium with a larger state would write past that array, so the build stops here
// instead.
static_assert(sizeof(crypto_onetimeauth_poly1305_state) <= 256);

namespace {

// The subkey and 12-byte nonce of XChaCha20, and the MAC keyed by block 0 over the padded
// additional data.
void start_xchacha_mac(KeyView key, const XChaChaNonce& nonce, core::ByteView aad,
                       std::uint8_t* mac_state, SecretKey& subkey, ChaChaNonce& chacha_nonce) {
  ensure_sodium();
  // HChaCha20 takes the key and nonce bytes 0 to 15; the null argument selects its standard
  // constant.
  crypto_core_hchacha20(subkey.span().data(), nonce.data(), key.data(), nullptr);
  // The last 8 nonce bytes land at positions 4 to 11. The first four are not written here and must
  // arrive as zero, as the nonce_{} initialiser of both classes leaves them.
  std::memcpy(chacha_nonce.data() + 4, nonce.data() + 16, 8);
  std::uint8_t block0[64];
  crypto_stream_chacha20_ietf(block0, sizeof block0, chacha_nonce.data(), subkey.data());
  auto* state = reinterpret_cast<crypto_onetimeauth_poly1305_state*>(mac_state);
  crypto_onetimeauth_poly1305_init(state, block0);
  // The start of this block is the one-time Poly1305 key, enough to compute a valid tag for this
  // message, so it does not stay on the stack.
  sodium_memzero(block0, sizeof block0);
  static const std::uint8_t zeros[16] = {};
  crypto_onetimeauth_poly1305_update(state, aad.data(), aad.size());
  // Zeros up to the next 16-byte boundary: 20 bytes of data get 12, 32 bytes get none. The
  // unsigned subtraction may wrap, but its low four bits stay right.
  crypto_onetimeauth_poly1305_update(state, zeros, (0x10 - aad.size()) & 0xf);
}

// The cipher over one piece in place; block 0 keyed the MAC, the message starts at block 1.
void xor_xchacha_piece(std::span<std::uint8_t> piece, std::uint64_t at, const ChaChaNonce& nonce,
                       const SecretKey& subkey) {
  // Offset 128 gives block 3. The division drops a remainder, so a first piece of 100 bytes would
  // make the next one start at block 2 again and reuse keystream; hence the rule of 64-byte
  // multiples for every piece but the last.
  const auto counter = static_cast<std::uint32_t>(1 + at / 64);
  crypto_stream_chacha20_ietf_xor_ic(piece.data(), piece.data(), piece.size(), nonce.data(),
                                     counter, subkey.data());
}

core::ByteArray<kAeadTagBytes> finish_xchacha_mac(std::uint8_t* mac_state, std::uint64_t aad_length,
                                                  std::uint64_t length) {
  auto* state = reinterpret_cast<crypto_onetimeauth_poly1305_state*>(mac_state);
  static const std::uint8_t zeros[16] = {};
  crypto_onetimeauth_poly1305_update(state, zeros, (0x10 - length) & 0xf);
  // Both lengths as 64-bit little-endian numbers, so 300 becomes 2c 01 and six zeros. They tell
  // real trailing zeros from the padding added before them.
  std::uint8_t lengths[16];
  for (int i = 0; i < 8; ++i) {
    lengths[i] = static_cast<std::uint8_t>(aad_length >> (8 * i));
    lengths[8 + i] = static_cast<std::uint8_t>(length >> (8 * i));
  }
  crypto_onetimeauth_poly1305_update(state, lengths, sizeof lengths);
  core::ByteArray<kAeadTagBytes> tag{};
  crypto_onetimeauth_poly1305_final(state, tag.data());
  return tag;
}

}  // namespace

XChaCha20Poly1305Sealer::XChaCha20Poly1305Sealer(KeyView key, const XChaChaNonce& nonce,
                                                 core::ByteView aad)
    : aad_length_(aad.size()) {
  start_xchacha_mac(key, nonce, aad, mac_state_, subkey_, nonce_);
}

XChaCha20Poly1305Sealer::~XChaCha20Poly1305Sealer() {
  // Unlike subkey_, which wipes itself, the MAC state is a plain array and has to be cleared by
  // hand.
  sodium_memzero(mac_state_, sizeof mac_state_);
}

void XChaCha20Poly1305Sealer::update(std::span<std::uint8_t> piece) {
  // Encrypts first so that the MAC below reads ciphertext. length_ grows last because the cipher
  // needs the offset at which this piece begins.
  xor_xchacha_piece(piece, length_, nonce_, subkey_);
  auto* state = reinterpret_cast<crypto_onetimeauth_poly1305_state*>(mac_state_);
  crypto_onetimeauth_poly1305_update(state, piece.data(), piece.size());
  length_ += piece.size();
}

core::ByteArray<kAeadTagBytes> XChaCha20Poly1305Sealer::finish() {
  return finish_xchacha_mac(mac_state_, aad_length_, length_);
}

XChaCha20Poly1305Opener::XChaCha20Poly1305Opener(KeyView key, const XChaChaNonce& nonce,
                                                 core::ByteView aad)
    : aad_length_(aad.size()) {
  start_xchacha_mac(key, nonce, aad, mac_state_, subkey_, nonce_);
}

XChaCha20Poly1305Opener::~XChaCha20Poly1305Opener() {
  sodium_memzero(mac_state_, sizeof mac_state_);
}

void XChaCha20Poly1305Opener::update(std::span<std::uint8_t> piece) {
  auto* state = reinterpret_cast<crypto_onetimeauth_poly1305_state*>(mac_state_);
  // The MAC has to read the piece before the cipher overwrites it with plaintext in the same
  // buffer.
  crypto_onetimeauth_poly1305_update(state, piece.data(), piece.size());
  xor_xchacha_piece(piece, length_, nonce_, subkey_);
  length_ += piece.size();
}

bool XChaCha20Poly1305Opener::finish(core::ByteView tag) {
  const auto expected = finish_xchacha_mac(mac_state_, aad_length_, length_);
  // The size test comes first because crypto_verify_16 reads 16 bytes from both sides; it compares
  // them in constant time.
  return tag.size() == kAeadTagBytes && crypto_verify_16(expected.data(), tag.data()) == 0;
}

bool xchacha20poly1305_decrypt(KeyView key, const XChaChaNonce& nonce, core::ByteView ciphertext,
                               core::ByteView aad, std::uint8_t* out) {
  // An input of exactly 16 bytes passes: it is the tag of an empty message.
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
  // An empty view may hold a null pointer. Password and salt then point at a static byte with
  // length 0, while an empty secret or associated data is passed as null.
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
  // The lane count changes the resulting hash; the thread count only sets how many lanes are
  // computed at once.
  ctx.lanes = params.parallelism;
  ctx.threads = params.parallelism;
  ctx.version = ARGON2_VERSION_13;
  // The default flags do not ask libargon2 to clear the password or secret after use, which the
  // const_cast above depends on.
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  int rc = argon2id_ctx(&ctx);
  // A failed allocation of the working memory is reported here too, and ends the process like a
  // bad parameter.
  if (rc != ARGON2_OK) {
    std::fprintf(stderr, "argon2id refused its parameters: %s\n", argon2_error_message(rc));
    std::abort();
  }
}

}  // namespace vovere::crypto
