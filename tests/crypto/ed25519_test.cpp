#include "crypto/ed25519.hpp"

#include <string>

#include <gtest/gtest.h>
#include <sodium.h>

#include "crypto/random.hpp"

namespace vovere::crypto {
namespace {

template <std::size_t N>
core::ByteArray<N> hex_array(const std::string& hex) {
  return *core::array_from_hex<N>(hex);
}

struct Rfc8032Case {
  std::string seed;
  std::string public_key;
  std::string message;
  std::string signature;
};

// RFC 8032 section 7.1, tests 1 to 3.
const Rfc8032Case kRfcCases[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
     "b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f1"
     "1d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984d"
     "c6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519, Rfc8032Vectors) {
  for (const auto& c : kRfcCases) {
    const auto keys = Ed25519KeyPair::from_seed(hex_array<32>(c.seed));
    const auto message = *core::from_hex(c.message);
    EXPECT_EQ(core::to_hex(keys.public_key()), c.public_key);
    const auto signature = keys.sign(message);
    EXPECT_EQ(core::to_hex(signature), c.signature);
    EXPECT_TRUE(ed25519_verify(keys.public_key(), message, signature));
    EXPECT_TRUE(ed25519_public_key_is_valid(keys.public_key()));

    auto tampered = message;
    tampered.push_back(0);
    EXPECT_FALSE(ed25519_verify(keys.public_key(), tampered, signature));
    auto flipped = signature;
    flipped[5] ^= 0x01;
    EXPECT_FALSE(ed25519_verify(keys.public_key(), message, flipped));
  }
}

// The identity point as key and as R with S = 0: [0]B - [k]A = identity = R for every
// message. The cofactorless rule accepts it; a verifier refusing small-order points would not.
TEST(Ed25519, SmallOrderKeyAndRAreAccepted) {
  const auto identity = hex_array<32>("01" + std::string(62, '0'));
  Ed25519Signature signature{};
  signature[0] = 0x01;
  for (const std::string message : {"", "any message", "another one"}) {
    EXPECT_TRUE(ed25519_verify(identity, core::as_bytes(message), signature)) << message;
  }
  // A different R does not match.
  signature[1] = 0x01;
  EXPECT_FALSE(ed25519_verify(identity, core::as_bytes("any message"), signature));
}

// S + L gives the same point [S]B but is not a canonical scalar.
TEST(Ed25519, NonCanonicalSIsRefused) {
  const auto& c = kRfcCases[0];
  const auto key = hex_array<32>(c.public_key);
  auto signature = hex_array<64>(c.signature);
  ASSERT_TRUE(ed25519_verify(key, {}, signature));
  const auto order =
      hex_array<32>("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    const unsigned sum = signature[32 + i] + order[i] + carry;
    signature[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(ed25519_verify(key, {}, signature));
}

TEST(Ed25519, PublicKeyDecompression) {
  const std::string zeros(62, '0');
  const struct {
    const char* name;
    std::string hex;
    bool valid;
  } cases[] = {
      {"identity (small order)", "01" + zeros, true},
      {"identity with the sign bit", "01" + std::string(60, '0') + "80", false},
      {"order 2, y = p - 1", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       true},
      {"order 4, y = 0", "00" + zeros, true},
      {"order 4, y = 0, negative x", "00" + std::string(60, '0') + "80", true},
      {"y = 2 is not on the curve", "02" + zeros, false},
      {"y = 3, off the prime-order group", "03" + zeros, true},
      {"y = p", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"y = p + 1, non-canonical identity",
       "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"RFC 8032 test 1", kRfcCases[0].public_key, true},
  };
  // Asked again, in the same order: a key found valid before must not make a neighbour
  // with the same leading bytes valid.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      EXPECT_EQ(ed25519_public_key_is_valid(hex_array<32>(c.hex)), c.valid)
          << c.name << " round " << round;
    }
  }
}

// Every point libsodium accepts (canonical, prime order) must be accepted; about half of
// all y values are on the curve.
TEST(Ed25519, DecompressionAgreesWithLibsodiumOnPrimeOrderPoints) {
  ensure_sodium();
  int valid = 0;
  for (int i = 0; i < 400; ++i) {
    auto bytes = random_array<32>();
    const bool ours = ed25519_public_key_is_valid(bytes);
    if (crypto_core_ed25519_is_valid_point(bytes.data()) == 1) {
      EXPECT_TRUE(ours);
    }
    valid += ours ? 1 : 0;
    const auto keys = Ed25519KeyPair::from_seed(bytes);
    EXPECT_TRUE(ed25519_public_key_is_valid(keys.public_key()));
  }
  EXPECT_GT(valid, 120);
  EXPECT_LT(valid, 280);
}

}  // namespace
}  // namespace vovere::crypto
