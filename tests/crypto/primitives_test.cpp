/*
 * Checks the cryptographic building blocks against published test vectors and against each other:
 * the ChaCha20-Poly1305 ciphers, X25519, Argon2id, HMAC-SHA256 and HKDF. The vectors fix the exact
 * output bytes, while the remaining tests cover what vectors leave out, such as sealing and
 * opening in pieces, altered input, low-order points and long salts. For the streaming sealer and
 * opener the order of calls is fixed: the constructor takes key, nonce and additional data, update
 * runs over the text from front to back, and finish comes last to give or check the tag.
 */
#include "crypto/primitives.hpp"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "crypto/hkdf.hpp"

namespace vovere::crypto {
namespace {

core::Bytes hex(std::string_view text) {
  return core::from_hex(text).value();
}

template <std::size_t N>
core::ByteArray<N> arr(std::string_view text) {
  return core::array_from_hex<N>(text).value();
}

// Bytes 0x80, 0x81 and so on up to 0x9f, the key used by the published AEAD vectors below.
core::ByteArray<32> key_80_to_9f() {
  core::ByteArray<32> key;
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(0x80 + i);
  return key;
}

// The text is 114 bytes long: one full 64-byte block plus 50 bytes, and 2 bytes past a multiple of
// 16. The vectors therefore exercise both a partial cipher block and MAC padding.
const std::string kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
    "future, sunscreen would be it.";

// Sealing in pieces gives the one-shot bytes: message lengths around the 64-byte block and the
// 16-byte MAC padding, pieces of one block, several blocks and one block short of a whole.
TEST(Aead, XChaChaSealerInPiecesMatchesOneShot) {
  const auto key = key_80_to_9f();
  XChaChaNonce nonce;
  for (int i = 0; i < 24; ++i) nonce[i] = static_cast<std::uint8_t>(0x40 + i);
  struct Case {
    std::size_t length;
    std::size_t piece;
    std::size_t aad;
  };
  // Each piece size is a multiple of 64, so only the last update of a message may end inside a
  // block. For example, 129 bytes in pieces of 64 gives updates of 64, 64 and 1, and 70000 bytes
  // in pieces of 16384 gives four full ones and a last one of 4464.
  const Case cases[] = {{0, 64, 0},       {1, 64, 0},     {15, 64, 3},     {16, 64, 16},
                        {63, 64, 1},      {64, 64, 12},   {65, 64, 0},     {129, 64, 17},
                        {1000, 192, 0},   {4096, 4096, 5}, {70000, 1 << 14, 11}, {70000, 70016, 0}};
  for (const auto& c : cases) {
    core::Bytes plain(c.length);
    // Multiplying by an odd number makes the pattern repeat only after 256 bytes, so neighbouring
    // 64-byte blocks differ and a repeated or swapped block would show in the result.
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 7 + 1);
    core::Bytes aad(c.aad, 0x5a);
    core::Bytes expected(c.length + kAeadTagBytes);
    ASSERT_TRUE(xchacha20poly1305_encrypt(key, nonce, plain, aad, expected.data()));

    core::Bytes body = plain;
    // The sealer encrypts in place, so it works on a copy and plain keeps the original text.
    XChaCha20Poly1305Sealer sealer(key, nonce, aad);
    // With length 0 the loop does not run, and finish alone must still give the tag over the
    // additional data.
    for (std::size_t at = 0; at < body.size(); at += c.piece) {
      sealer.update(std::span(body.data() + at, std::min(c.piece, body.size() - at)));
    }
    const auto tag = sealer.finish();
    body.insert(body.end(), tag.begin(), tag.end());
    EXPECT_EQ(body, expected) << "length " << c.length << ", piece " << c.piece << ", aad " << c.aad;
  }
}

// Opening the one-shot bytes in pieces gives the plaintext back; a flipped byte of the
// ciphertext, the tag or the additional data is refused.
TEST(Aead, XChaChaOpenerInPiecesOpensOneShotAndRefusesAnyChange) {
  const auto key = key_80_to_9f();
  XChaChaNonce nonce;
  for (int i = 0; i < 24; ++i) nonce[i] = static_cast<std::uint8_t>(0x20 + i);
  struct Case {
    std::size_t length;
    std::size_t piece;
    std::size_t aad;
  };
  const Case cases[] = {{0, 64, 0},     {1, 64, 3},      {63, 64, 0},          {65, 64, 17},
                        {1000, 192, 0}, {4096, 4096, 5}, {70000, 1 << 14, 11}, {70000, 70016, 0}};
  enum class Change { None, Ciphertext, Tag, Aad };
  for (const auto& c : cases) {
    for (const auto change : {Change::None, Change::Ciphertext, Change::Tag, Change::Aad}) {
      // With no ciphertext, index 0 would fall on the first tag byte and merely repeat the Tag
      // case.
      if (change == Change::Ciphertext && c.length == 0) continue;
      core::Bytes plain(c.length);
      for (std::size_t i = 0; i < plain.size(); ++i)
        plain[i] = static_cast<std::uint8_t>(i * 5 + 3);
      core::Bytes aad(c.aad, 0x33);
      core::Bytes sealed(c.length + kAeadTagBytes);
      ASSERT_TRUE(xchacha20poly1305_encrypt(key, nonce, plain, aad, sealed.data()));
      if (change == Change::Ciphertext) sealed[c.length / 2] ^= 0x01;
      if (change == Change::Tag) sealed.back() ^= 0x80;
      // The change appends a zero byte rather than flipping one. Poly1305 input is padded with
      // zeros to 16 bytes, so 3 bytes of additional data and the same 3 plus a zero fill the block
      // identically; only the authenticated length tells them apart.
      if (change == Change::Aad) aad.push_back(0);

      XChaCha20Poly1305Opener opener(key, nonce, aad);
      // Decryption overwrites sealed in place before the tag has been checked. The bytes count as
      // plaintext only once finish returns true, so a caller must hold them back until then. The
      // tag itself is not passed to update.
      for (std::size_t at = 0; at < c.length; at += c.piece) {
        opener.update(std::span(sealed.data() + at, std::min(c.piece, c.length - at)));
      }
      const bool accepted = opener.finish(core::ByteView(sealed.data() + c.length, kAeadTagBytes));
      EXPECT_EQ(accepted, change == Change::None)
          << "length " << c.length << ", piece " << c.piece << ", change " << int(change);
      if (change == Change::None) {
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), sealed.begin()))
            << "length " << c.length;
      }
    }
  }
}

TEST(Aead, Rfc8439ChaCha20Poly1305Vector) {
  auto key = key_80_to_9f();
  auto nonce = arr<12>("070000004041424344454647");
  auto aad = hex("50515253c0c1c2c3c4c5c6c7");
  // The output is the 114 ciphertext bytes followed by the tag, which is the last 16-byte literal
  // here.
  auto expected =
      hex("d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69"
          "da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad67594"
          "5585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
          "1ae10b594f09e26a7e902ecbd0600691");
  core::Bytes out(kSunscreen.size() + 16);
  ASSERT_TRUE(chacha20poly1305_encrypt(key, nonce, core::as_bytes(kSunscreen), aad, out.data()));
  EXPECT_EQ(core::to_hex(out), core::to_hex(expected));

  core::Bytes plain(kSunscreen.size());
  ASSERT_TRUE(chacha20poly1305_decrypt(key, nonce, out, aad, plain.data()));
  EXPECT_EQ(std::string(plain.begin(), plain.end()), kSunscreen);
  // The same buffer opened a moment ago, so this single flipped ciphertext bit is the only reason
  // for the refusal.
  out[5] ^= 1;
  EXPECT_FALSE(chacha20poly1305_decrypt(key, nonce, out, aad, plain.data()));
}

TEST(Aead, XChaCha20Poly1305DraftVector) {
  auto key = key_80_to_9f();
  // XChaCha20 derives a subkey from the key and the first 16 nonce bytes, then uses the last 8 in
  // the inner nonce. Key, text and additional data equal those of the previous vector, yet the
  // output is entirely different.
  auto nonce = arr<24>("404142434445464748494a4b4c4d4e4f5051525354555657");
  auto aad = hex("50515253c0c1c2c3c4c5c6c7");
  auto expected =
      hex("bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f"
          "4eda7e39ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f"
          "76b2383565d3fff921f9664c97637da9768812f615c68b13b52e"
          "c0875924c1c7987947deafd8780acf49");
  core::Bytes out(kSunscreen.size() + 16);
  ASSERT_TRUE(xchacha20poly1305_encrypt(key, nonce, core::as_bytes(kSunscreen), aad, out.data()));
  EXPECT_EQ(core::to_hex(out), core::to_hex(expected));

  core::Bytes plain(kSunscreen.size());
  ASSERT_TRUE(xchacha20poly1305_decrypt(key, nonce, out, aad, plain.data()));
  EXPECT_EQ(std::string(plain.begin(), plain.end()), kSunscreen);
  // Additional data is not part of the output, but the tag covers it, so the untouched ciphertext
  // must now be refused.
  aad[0] ^= 1;
  EXPECT_FALSE(xchacha20poly1305_decrypt(key, nonce, out, aad, plain.data()));
}

TEST(X25519, Rfc7748Vectors) {
  struct Case {
    const char* scalar;
    const char* u;
    const char* result;
  };
  // The second and third rows are the two ends of one exchange: each scalar is paired with the
  // other end's public key, and both give the same secret. The check after the loop derives the
  // public key used in the third row from the scalar of the second.
  const Case cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
  };
  for (const auto& c : cases) {
    auto shared = x25519(arr<32>(c.scalar), arr<32>(c.u));
    ASSERT_TRUE(shared.has_value());
    EXPECT_EQ(core::to_hex(shared->copy()), c.result);
  }
  EXPECT_EQ(core::to_hex(x25519_public_key(
                arr<32>("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"))),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
}

TEST(X25519, LowOrderPointIsRefused) {
  auto secret = arr<32>("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  // Multiplying one of these points by a clamped scalar gives all zeros whatever the secret is, so
  // the result would not depend on the key. The function must report a handshake failure instead
  // of returning it.
  const char* low_order[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
  };
  for (const char* point : low_order) {
    auto shared = x25519(secret, arr<32>(point));
    ASSERT_FALSE(shared.has_value()) << point;
    EXPECT_EQ(shared.error().kind(), CryptoErrorKind::HandshakeFailed);
  }
}

TEST(Argon2id, Rfc9106Vector) {
  core::Bytes password(32, 0x01), salt(16, 0x02), secret(8, 0x03), ad(12, 0x04);
  core::ByteArray<32> tag;
  // The parameters are 32 KiB of memory, 3 passes and 4 lanes. Argon2 needs at least 8 KiB per
  // lane, so 32 is the smallest memory allowed for 4 lanes.
  argon2id(password, salt, Argon2Params{32, 3, 4}, tag, secret, ad);
  EXPECT_EQ(core::to_hex(tag), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

TEST(Argon2id, AcceptsLongSalts) {
  // The salts differ only in length, so equal results would mean that the 33rd byte was dropped.
  core::Bytes salt32(32, 0x55), salt33(33, 0x55);
  core::ByteArray<32> a, b;
  argon2id(core::as_bytes("pw"), salt32, Argon2Params{64, 1, 1}, a);
  argon2id(core::as_bytes("pw"), salt33, Argon2Params{64, 1, 1}, b);
  EXPECT_NE(a, b);
}

TEST(Hmac, Rfc4231Vectors) {
  EXPECT_EQ(core::to_hex(hmac_sha256(core::Bytes(20, 0x0b), core::as_bytes("Hi There"))),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(core::to_hex(hmac_sha256(core::as_bytes("Jefe"),
                                     core::as_bytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// Builds the counting sequences of the HKDF vectors. The longest, 80 bytes from 0xb0, ends at
// exactly 0xff, so no value wraps.
core::Bytes range_bytes(int from, int count) {
  core::Bytes out;
  for (int i = 0; i < count; ++i) out.push_back(static_cast<std::uint8_t>(from + i));
  return out;
}

TEST(Hkdf, Rfc5869Vectors) {
  struct Case {
    core::Bytes ikm, salt, info;
    std::size_t length;
    const char* prk;
    const char* okm;
  };
  // HKDF expands in blocks of 32 bytes: 42 bytes take two blocks and 82 take three, the last cut
  // to 18. The third row has neither salt nor info.
  const Case cases[] = {
      {core::Bytes(22, 0x0b), range_bytes(0x00, 13), range_bytes(0xf0, 10), 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {range_bytes(0x00, 80), range_bytes(0x60, 80), range_bytes(0xb0, 80), 82,
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c6"
       "5e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {core::Bytes(22, 0x0b),
       {},
       {},
       42,
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    // Salt comes before the input key here, the reverse of the order in Case. Both are plain
    // bytes, so swapping them would still compile and give a different key.
    auto prk = hkdf_extract(c.salt, c.ikm);
    EXPECT_EQ(core::to_hex(prk.copy()), c.prk);
    core::Bytes okm(c.length);
    hkdf_expand(prk, c.info, okm);
    EXPECT_EQ(core::to_hex(okm), c.okm);
    core::Bytes again(c.length);
    // The one-call form must give the same bytes as extract followed by expand.
    hkdf_sha256(c.salt, c.ikm, c.info, again);
    EXPECT_EQ(again, okm);
  }
}

TEST(Hkdf, MissingSaltIsThirtyTwoZeroBytes) {
  core::Bytes ikm(32, 0x42);
  // HMAC pads a short key with zeros to its 64-byte block, so an empty salt and 32 zero bytes
  // become the same key.
  EXPECT_EQ(hkdf_extract({}, ikm), hkdf_extract(core::Bytes(32, 0), ikm));
}

}  // namespace
}  // namespace vovere::crypto
