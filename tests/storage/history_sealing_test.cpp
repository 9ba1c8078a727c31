/*
 * Checks the associated data that ties a sealed record to its row, the sealing and opening of
 * direct message content, and the lossy decoding of stored bytes to text. The ids and time of a
 * row go into the associated data but not into the ciphertext, so changing any of them makes
 * opening fail just as a wrong key does. Sizes and offsets are pinned as numbers because stored
 * rows can be opened only while these layouts stay the same.
 */
#include "storage/history_sealing.hpp"

#include <gtest/gtest.h>

#include "storage/archive.hpp"
#include "storage_fixture.hpp"

namespace vovere::storage {
namespace {

using testing::id_of;
using testing::key_of;

// Copies the last n bytes; n must not exceed the size, or the start iterator falls before the
// buffer.
core::Bytes tail(const core::Bytes& bytes, std::size_t n) {
  return core::Bytes(bytes.end() - static_cast<std::ptrdiff_t>(n), bytes.end());
}

TEST(StorageAad, LayoutsAndByteOrders) {
  // Direct and channel messages end with the time in big-endian order, while calls and file
  // transfers end with it in little-endian order. The value 1 tells the two apart.
  const core::Bytes be_one = {0, 0, 0, 0, 0, 0, 0, 1};
  const core::Bytes le_one = {1, 0, 0, 0, 0, 0, 0, 0};
  auto dm = direct_message_storage_aad(id_of(1), id_of(2), id_of(3), 1);
  // A 32-byte prefix, three 32-byte ids and an 8-byte time make 32 + 96 + 8 = 136, so the ids
  // start at 32, 64 and 96.
  EXPECT_EQ(dm.size(), 136u);
  EXPECT_EQ(tail(dm, 8), be_one);
  EXPECT_EQ(dm[32], 1);
  EXPECT_EQ(dm[64], 2);
  EXPECT_EQ(dm[96], 3);
  auto call = direct_call_storage_aad(id_of(1), id_of(2), 1);
  // Here the prefix is 29 bytes: 29 + 64 + 8 = 101, and the second id starts at 29 + 32 = 61.
  EXPECT_EQ(call.size(), 101u);
  EXPECT_EQ(tail(call, 8), le_one);
  EXPECT_EQ(call[61], 2);
  auto transfer = file_transfer_storage_aad(id_of(1), 1);
  EXPECT_EQ(transfer.size(), 71u);
  EXPECT_EQ(tail(transfer, 8), le_one);
  auto prefs = app_preferences_storage_aad("app-preferences");
  EXPECT_EQ(prefs.size(), 48u);
  EXPECT_EQ(std::string(prefs.begin(), prefs.end()),
            "vovere-app-preferences-storage-v1app-preferences");
  auto channel = channel_message_storage_aad(id_of(1), id_of(2), id_of(3), id_of(4), 1);
  // With four ids and a 33-byte prefix the total is 33 + 128 + 8 = 169; the fourth id starts at 33
  // + 96 = 129.
  EXPECT_EQ(channel.size(), 169u);
  EXPECT_EQ(tail(channel, 8), be_one);
  EXPECT_EQ(channel[129], 4);
}

TEST(DirectMessageSealing, OpensOnlyInItsOwnRow) {
  const auto key = key_of(1);
  auto sealed = seal_direct_message_content(key, id_of(9), id_of(0xA), id_of(0xB), 1000,
                                            core::as_bytes(std::string_view("hello")));
  ASSERT_TRUE(sealed.has_value());
  DirectMessageRow row{id_of(9), id_of(0xA), id_of(0xB), *sealed, 1000};
  EXPECT_EQ(open_direct_message_content(key, row).value(), "hello");

  struct Case {
    const char* what;
    DirectMessageRow row;
    StorageKey key;
  };
  // Each case changes one thing against the row that opened above, so a failure points at the one
  // input that is not bound.
  const Case cases[] = {
      {"ids swapped", {id_of(9), id_of(0xB), id_of(0xA), *sealed, 1000}, key},
      {"time changed", {id_of(9), id_of(0xA), id_of(0xB), *sealed, 1001}, key},
      {"other id", {id_of(8), id_of(0xA), id_of(0xB), *sealed, 1000}, key},
      {"other key", row, key_of(2)},
  };
  for (const auto& c : cases) {
    auto opened = open_direct_message_content(c.key, c.row);
    ASSERT_FALSE(opened.has_value()) << c.what;
    EXPECT_EQ(opened.error().text(), "failed to decrypt direct message from storage");
    EXPECT_EQ(opened.error().cause, "decryption failed");
  }
}

TEST(DirectMessageSealing, EmptyContentIsFortyBytes) {
  auto sealed = seal_direct_message_content(key_of(1), id_of(1), id_of(2), id_of(3), 0, {});
  ASSERT_TRUE(sealed.has_value());
  // Sealing adds 40 bytes to any plaintext, so empty content still gives a 40-byte value and not
  // an empty one.
  EXPECT_EQ(sealed->size(), 40u);
  EXPECT_EQ(
      open_direct_message_content(key_of(1), {id_of(1), id_of(2), id_of(3), *sealed, 0}).value(),
      "");
}

TEST(Utf8Lossy, ReplacesEachInvalidSequence) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      // A cut-short three-byte sequence is one replacement.
      {"\xe2\x82"
       "x",
       "\xef\xbf\xbd"
       "x"},
      {"\xe2\x82", "\xef\xbf\xbd"},
      // Surrogates and overlong forms are invalid byte by byte.
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xf0\x9f\x8e\x89", "\xf0\x9f\x8e\x89"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(core::as_bytes(c.in)), c.out);
}

}  // namespace
}  // namespace vovere::storage
