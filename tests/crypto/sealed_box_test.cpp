/*
 * Checks the two ways of sealing a message under a symmetric key. The labelled form picks its own
 * nonce, stores it at the front of the box and binds the box to a label that must be given again
 * to open it. The counter form stores no nonce, so the receiver has to supply the same two words
 * as the sender. Other tests check that a forked process does not repeat nonces and that errors
 * have fixed text forms.
 */
#include "crypto/sealed_box.hpp"

#include <sys/wait.h>
#include <unistd.h>
#include <string>

#include <gtest/gtest.h>

#include "crypto/primitives.hpp"
#include "crypto/random.hpp"

namespace vovere::crypto {
namespace {

class SealedBoxTest : public ::testing::Test {
 protected:
  core::ByteArray<32> key = random_array<32>();
};

TEST_F(SealedBoxTest, EmptyPlaintextSealsToFortyBytesAndOpens) {
  auto sealed = seal_with_label(key, {}, "vovere-outbox-v1");
  ASSERT_TRUE(sealed.has_value());
  // The 40 bytes are a 24-byte nonce and a 16-byte tag, which makes this the smallest valid box.
  EXPECT_EQ(sealed->size(), 40u);
  auto opened = open_with_label(key, *sealed, "vovere-outbox-v1");
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());
}

TEST_F(SealedBoxTest, ShortInputsAreRefused) {
  // 39 is one byte below the smallest box, and 24 would hold a nonce with no tag after it.
  for (std::size_t len : {0u, 1u, 24u, 39u}) {
    core::Bytes input(len, 0);
    auto opened = open_with_label(key, input, "vovere-outbox-v1");
    ASSERT_FALSE(opened.has_value()) << len;
    EXPECT_EQ(opened.error(), CryptoError::decryption_failed());
  }
}

TEST_F(SealedBoxTest, SealingTwiceGivesDifferentBoxesThatBothOpen) {
  auto text = core::as_bytes("hello there");
  auto a = seal_with_label(key, text, "vovere-outbox-v1").value();
  auto b = seal_with_label(key, text, "vovere-outbox-v1").value();
  // Key, text and label are equal, so the difference comes from the new nonce that each seal
  // takes.
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), text.size() + 40);
  EXPECT_EQ(open_with_label(key, a, "vovere-outbox-v1").value(),
            core::Bytes(text.begin(), text.end()));
  EXPECT_EQ(open_with_label(key, b, "vovere-outbox-v1").value(),
            core::Bytes(text.begin(), text.end()));
}

TEST_F(SealedBoxTest, WrongLabelKeyOrAlteredByteFails) {
  core::Bytes label(core::as_bytes("vovere-event-journal-v1").begin(),
                    core::as_bytes("vovere-event-journal-v1").end());
  core::Id32 record_id = random_array<32>();
  // A label may carry raw bytes. Adding the record id ties the box to one record, so it cannot be
  // opened as the content of another.
  core::append(label, core::ByteView(record_id));
  auto sealed = seal_with_label(key, core::as_bytes("payload"), label).value();
  ASSERT_TRUE(open_with_label(key, sealed, label).has_value());

  core::Bytes other_fields = label;
  other_fields.back() ^= 1;
  auto other_key = random_array<32>();
  EXPECT_FALSE(open_with_label(key, sealed, "vovere-outbox-v1").has_value());
  EXPECT_FALSE(open_with_label(key, sealed, other_fields).has_value());
  EXPECT_FALSE(open_with_label(other_key, sealed, label).has_value());
  // The offsets are the first and last nonce bytes, the first ciphertext byte and the last tag
  // byte. Each change gives the same error, so a caller cannot tell from it which part was
  // altered.
  for (std::size_t at : {std::size_t{0}, std::size_t{23}, std::size_t{24}, sealed.size() - 1}) {
    auto altered = sealed;
    altered[at] ^= 0x80;
    auto opened = open_with_label(key, altered, label);
    ASSERT_FALSE(opened.has_value()) << at;
    EXPECT_EQ(opened.error(), CryptoError::decryption_failed());
  }
}

TEST_F(SealedBoxTest, CounterNonceNeedsBothWords) {
  auto packet = seal_with_counter_nonce(key, core::as_bytes("frame"), 7, 3);
  EXPECT_EQ(packet.size(), 5u + 16u);
  EXPECT_EQ(open_with_counter_nonce(key, packet, 7, 3).value(),
            core::Bytes(core::as_bytes("frame").begin(), core::as_bytes("frame").end()));
  struct Words {
    std::uint32_t word1, word2;
  };
  // Besides the neighbours of 7 and 3, the last pair swaps the two words, which shows that their
  // order matters.
  for (auto w : {Words{8, 3}, Words{6, 3}, Words{7, 2}, Words{7, 4}, Words{3, 7}}) {
    EXPECT_FALSE(open_with_counter_nonce(key, packet, w.word1, w.word2).has_value())
        << w.word1 << "," << w.word2;
  }
  // 15 bytes cannot hold even the 16-byte tag.
  EXPECT_FALSE(open_with_counter_nonce(key, core::Bytes(15, 0), 7, 3).has_value());
}

TEST_F(SealedBoxTest, CounterNonceLayoutIsLittleEndianWords) {
  auto packet = seal_with_counter_nonce(key, core::as_bytes("x"), 0x01020304, 0x0a0b0c0d);
  // The two words fill the first 8 nonce bytes, low byte first, so 0x01020304 becomes 04 03 02 01.
  // The other 16 bytes stay zero.
  XChaChaNonce nonce{};
  const std::uint8_t words[] = {0x04, 0x03, 0x02, 0x01, 0x0d, 0x0c, 0x0b, 0x0a};
  std::copy(std::begin(words), std::end(words), nonce.begin());
  core::Bytes expected(1 + 16);
  ASSERT_TRUE(xchacha20poly1305_encrypt(key, nonce, core::as_bytes("x"), {}, expected.data()));
  EXPECT_EQ(packet, expected);
}

TEST_F(SealedBoxTest, ForkedChildNeverReusesTheParentsNonces) {
  // The first seal fills this thread's batch of nonces; both processes then seal once more.
  ASSERT_TRUE(seal_with_label(key, {}, "vovere-outbox-v1").has_value());
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child starts with a copy of the parent's memory, including any nonces not yet used. Taking
  // the next one from that copy would repeat a nonce under the same key in both processes.
  if (child == 0) {
    auto box = seal_with_label(key, {}, "vovere-outbox-v1");
    // Only the 24 nonce bytes are sent back, and a failed seal or a short write becomes exit code
    // 1. The child leaves through _exit so that it does not run the parent's exit handlers or
    // flush its copied output buffers.
    ssize_t written = box ? ::write(fds[1], box->data(), 24) : -1;
    ::_exit(written == 24 ? 0 : 1);
  }
  auto box = seal_with_label(key, {}, "vovere-outbox-v1").value();
  core::ByteArray<24> child_nonce{};
  // 24 bytes is far below the size that a pipe writes atomically, so one read gets the whole
  // nonce.
  ASSERT_EQ(::read(fds[0], child_nonce.data(), 24), 24);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(std::equal(child_nonce.begin(), child_nonce.end(), box.begin()));
}

TEST(CryptoErrorText, DisplayAndDebugForms) {
  struct Case {
    CryptoError error;
    const char* display;
    const char* debug;
  };
  // Kinds without a message have the same bare form in both columns apart from spelling. Kinds
  // with one show it after a colon in the display form, and quoted inside parentheses in the debug
  // form.
  const Case cases[] = {
      {CryptoError::decryption_failed(), "decryption failed", "DecryptionFailed"},
      {CryptoError::invalid_signature(), "invalid signature", "InvalidSignature"},
      {CryptoError::invalid_key("decrypted seed has wrong length"),
       "invalid key: decrypted seed has wrong length",
       "InvalidKey(\"decrypted seed has wrong length\")"},
      {CryptoError::key_derivation_failed("failed to retrieve ensured session"),
       "key derivation failed: failed to retrieve ensured session",
       "KeyDerivationFailed(\"failed to retrieve ensured session\")"},
      {CryptoError::handshake_failed("identity binding signature invalid"),
       "handshake failed: identity binding signature invalid",
       "HandshakeFailed(\"identity binding signature invalid\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

}  // namespace
}  // namespace vovere::crypto
