/*
 * Checks the SHA-256 code against fixed hex digests, then checks that a hasher fed in pieces
 * agrees with the one-shot function and can take new input after finish.
 */
#include "crypto/sha256.hpp"

#include <string>

#include <gtest/gtest.h>

namespace vovere::crypto {
namespace {

struct Sha256Case {
  std::string input;
  std::string digest;
};

TEST(Sha256, KnownDigests) {
  const Sha256Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::to_hex(sha256(core::as_bytes(c.input))), c.digest) << c.input;
  }
}

TEST(Sha256, IncrementalMatchesOneShotAndResets) {
  Sha256 h;
  h.update("ab").update("c");
  EXPECT_EQ(h.finish(), sha256(core::as_bytes("abc")));
  // The object is reused with no reset call, so this matches only if finish put it back to its
  // initial state.
  h.update("abc");
  EXPECT_EQ(h.finish(), sha256(core::as_bytes("abc")));
}

}  // namespace
}  // namespace vovere::crypto
