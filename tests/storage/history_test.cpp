/*
 * Runs the stored history of direct messages, calls and file transfers through a real database:
 * rows are persisted with sealed content, then restored as events. Restored events come back
 * ordered by time and then by id, and carry a restored flag that freshly persisted ones lack. A
 * row that cannot be read, opened or decoded is left out without stopping the rest. Many tests
 * damage rows with plain SQL after storing them, using the timestamp to pick the row.
 */
#include <gtest/gtest.h>

#include "core/compact.hpp"
#include "storage/archive_search.hpp"
#include "storage/history_direct_calls.hpp"
#include "storage/history_direct_messages.hpp"
#include "storage/history_file_transfers.hpp"
#include "storage_fixture.hpp"

namespace vovere::storage {
namespace {

using testing::id_of;
using testing::key_of;

using HistoryTest = testing::TempDatabase;

// ---- direct messages ----

std::vector<std::uint8_t> message_ids(const std::vector<DirectMessageEvent>& events) {
  // The first byte is where id_of puts its number, so it is enough to name a message in these
  // tests.
  std::vector<std::uint8_t> out;
  for (const auto& e : events) out.push_back(e.message_id[0]);
  return out;
}

TEST_F(HistoryTest, DirectMessagesRestoreInOrder) {
  EXPECT_TRUE(restore_direct_messages(db(), key_).empty());
  auto first = persist_direct_message(db(), key_, id_of(3), id_of(0xA), id_of(0xB), "three", 20);
  EXPECT_FALSE(first.restored);
  // Messages 3 and 2 share time 20 and are stored in the opposite order to their ids, so insertion
  // order cannot pass for the expected order.
  persist_direct_message(db(), key_, id_of(2), id_of(0xA), id_of(0xA), "two", 20);
  persist_direct_message(db(), key_, id_of(1), id_of(0xA), id_of(0xB), "one", 30);
  persist_direct_message(db(), key_, id_of(4), id_of(0xC), id_of(0xB), "four", 10);
  // A second store of an id leaves the first row.
  auto again = persist_direct_message(db(), key_, id_of(3), id_of(0xA), id_of(0xB), "THREE", 20);
  EXPECT_FALSE(again.restored);

  auto restored = restore_direct_messages(db(), key_);
  // Times are 10 for message 4, 20 for 2 and 3, and 30 for 1; the tie at 20 is settled by the
  // smaller id.
  EXPECT_EQ(message_ids(restored), (std::vector<std::uint8_t>{4, 2, 3, 1}));
  ASSERT_EQ(restored.size(), 4u);
  // The text is still "three", which shows the later store under the same id changed nothing. The
  // event differs from the persisted one in its restored flag.
  EXPECT_EQ(restored[2], (DirectMessageEvent{id_of(3), id_of(0xA), id_of(0xB), "three", 20, true}));
  EXPECT_EQ(restored[1].sender, id_of(0xA));
}

TEST_F(HistoryTest, AStoredDirectMessageIsNeverReplacedByAnotherUnderItsId) {
  struct Case {
    const char* name;
    std::uint8_t peer;
    std::uint8_t sender;
    const char* text;
    std::uint64_t time;
  };
  // The first case repeats the stored message exactly; the others change the text, the peer and
  // sender, or the time. All of them must be turned away on the id alone.
  const Case cases[] = {
      {"the same message again", 0xA, 0xB, "first", 10},
      {"another text", 0xA, 0xB, "second", 10},
      {"another conversation and author", 0xC, 0xC, "first", 10},
      {"a later time", 0xA, 0xB, "first", 99},
  };
  const auto stored = [&] { return restore_direct_messages(db(), key_); };
  auto first = insert_direct_message_row(db(), key_, id_of(1), id_of(0xA), id_of(0xB), 10,
                                         core::as_bytes("first"));
  // The result has two layers: the outer one tells whether the statement worked, the inner bool
  // whether a new row was written. A duplicate id is thus a success holding false.
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first) << "a new id is stored";
  const auto before = stored();
  ASSERT_EQ(before.size(), 1u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto again = insert_direct_message_row(db(), key_, id_of(1), id_of(c.peer), id_of(c.sender),
                                           c.time, core::as_bytes(std::string_view(c.text)));
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    // Comparing the whole restored list catches both an added row and a changed field in the old
    // one.
    EXPECT_EQ(stored(), before);
  }
}

TEST_F(HistoryTest, DirectMessageBadRowsAreSkipped) {
  for (std::uint8_t i = 1; i <= 4; ++i) {
    // The loop number serves as both id and timestamp, so the SQL below can address message 2 as
    // timestamp 2.
    persist_direct_message(db(), key_, id_of(i), id_of(0xA), id_of(0xB), "m", i);
  }
  // An id column must hold exactly 32 bytes; 31 makes the row unreadable before any decryption is
  // tried.
  exec_with_blob("UPDATE direct_messages SET peer_id = ?1 WHERE timestamp = 2", core::Bytes(31, 0));
  // Row 3 gets the sealed content of row 4.
  exec(
      "UPDATE direct_messages SET content = (SELECT content FROM direct_messages WHERE "
      "timestamp = 4) WHERE timestamp = 3");
  // Row 3 fails because its content was sealed for the id and time of row 4. Row 4 was only copied
  // from, so it still opens.
  EXPECT_EQ(message_ids(restore_direct_messages(db(), key_)), (std::vector<std::uint8_t>{1, 4}));
  // Under another identity's key nothing opens.
  EXPECT_TRUE(restore_direct_messages(db(), key_of(99)).empty());
}

TEST_F(HistoryTest, DirectMessageStoreFailureStillYieldsTheEvent) {
  exec("DROP TABLE direct_messages");
  // Persisting returns the event even when the table is gone, so a live message can still be
  // shown. The lower-level insert is called next because it is the one that reports the failure.
  auto event = persist_direct_message(db(), key_, id_of(1), id_of(2), id_of(3), "hi", 5);
  EXPECT_EQ(event, (DirectMessageEvent{id_of(1), id_of(2), id_of(3), "hi", 5, false}));
  auto failed = insert_direct_message_row(db(), key_, id_of(1), id_of(2), id_of(3), 5, {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "failed to persist direct message");
  // The error keeps the underlying storage error beside its own text, so a caller can still see
  // what kind it was.
  ASSERT_TRUE(failed.error().storage.has_value());
  EXPECT_EQ(failed.error().storage->kind, StorageErrorKind::DatabaseError);
  EXPECT_TRUE(restore_direct_messages(db(), key_).empty());
}

TEST_F(HistoryTest, InvalidUtf8ContentRestoresWithReplacements) {
  const core::Bytes content = {'o', 'k', 0xff};
  // The insert takes raw bytes, which makes it possible to store content that is not valid UTF-8.
  // Restoring replaces the bad byte and keeps the message instead of dropping it.
  ASSERT_TRUE(
      insert_direct_message_row(db(), key_, id_of(1), id_of(2), id_of(3), 5, content).has_value());
  auto restored = restore_direct_messages(db(), key_);
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(restored[0].text, "ok\xef\xbf\xbd");
}

// ---- direct calls ----

TEST_F(HistoryTest, DirectCallKeepsItsLatestStateAndRestoresInOrder) {
  // One call is stored three times under id 5: first ringing, then answered at 110, then ended at
  // 190. Unlike messages, a later store under the same id replaces the earlier state, so one row
  // remains with the last values.
  const VoiceTarget target{VoiceTarget::Kind::Direct, id_of(0xA), id_of(0xB)};
  persist_direct_call(db(), key_, id_of(5), id_of(0xB), target, true, 100, std::nullopt,
                      std::nullopt);
  persist_direct_call(db(), key_, id_of(5), id_of(0xB), target, true, 100, 110, std::nullopt);
  auto last = persist_direct_call(db(), key_, id_of(5), id_of(0xB), target, true, 100, 110, 190);
  EXPECT_FALSE(last.restored);
  const VoiceTarget hub{VoiceTarget::Kind::HubChannel, id_of(0x10), id_of(0x20)};
  persist_direct_call(db(), key_, id_of(4), id_of(0xC), hub, false, 100, std::nullopt, 150);
  persist_direct_call(db(), key_, id_of(9), id_of(0xC), target, false, 50, std::nullopt,
                      std::nullopt);

  auto restored = restore_direct_calls(db(), key_);
  // Five stores leave three rows. Call 9 started at 50 and comes first; calls 4 and 5 both started
  // at 100 and are ordered by id.
  ASSERT_EQ(restored.size(), 3u);
  EXPECT_EQ(restored[0].call_id, id_of(9));
  EXPECT_EQ(restored[1],
            (DirectCallEvent{id_of(4), id_of(0xC), hub, false, 100, std::nullopt, 150, true}));
  EXPECT_EQ(restored[2],
            (DirectCallEvent{id_of(5), id_of(0xB), target, true, 100, 110, 190, true}));
}

TEST_F(HistoryTest, DirectCallDetailsSizeAndBadRows) {
  const VoiceTarget target{VoiceTarget::Kind::Direct, id_of(0xA), id_of(0xB)};
  core::Bytes plain;
  encode_direct_call_details(plain, {target, false, std::nullopt, std::nullopt});
  // The target takes 65 bytes (one for its kind and 32 for each of two ids), the outgoing flag
  // one, and the two absent times one tag each: 65 + 1 + 2 = 68.
  EXPECT_EQ(plain.size(), 68u);
  for (std::uint8_t i = 1; i <= 4; ++i) {
    persist_direct_call(db(), key_, id_of(i), id_of(0xB), target, true, i, std::nullopt,
                        std::nullopt);
  }
  {
    auto statement = db().prepare("SELECT LENGTH(details) FROM direct_calls LIMIT 1");
    ASSERT_TRUE(statement->step().value());
    // The sealed form is the 68-byte plaintext plus 40 bytes of sealing: 108.
    EXPECT_EQ(statement->column_i64(0).value(), 108);
  }
  // Row 2's start time changed; row 3's details carry outgoing byte 2; row 4's id is short.
  exec("UPDATE direct_calls SET started_at = 20 WHERE started_at = 2");
  core::Bytes bad = plain;
  // Offset 65 is the first byte after the target, the outgoing flag, which may only be 0 or 1.
  bad[65] = 2;
  // Sealing with the right key and the associated data of row 3 makes decryption succeed, so the
  // row is rejected by the decoder and not by the cipher.
  auto sealed = seal_record(key_, bad, direct_call_storage_aad(id_of(3), id_of(0xB), 3));
  exec_with_blob("UPDATE direct_calls SET details = ?1 WHERE started_at = 3", *sealed);
  exec_with_blob("UPDATE direct_calls SET id = ?1 WHERE started_at = 4", core::Bytes(3, 4));
  auto restored = restore_direct_calls(db(), key_);
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(restored[0].call_id, id_of(1));

  // Opening the same bytes directly shows which stage fails: in its own row they decrypt but do
  // not decode, while under id 7 they do not decrypt at all. Restoring hides this difference,
  // since both rows are just skipped.
  auto opened = open_direct_call_details(key_, {id_of(3), id_of(0xB), 3, *sealed});
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().text(), "failed to deserialize direct call details");
  auto moved = open_direct_call_details(key_, {id_of(7), id_of(0xB), 3, *sealed});
  EXPECT_EQ(moved.error().text(), "failed to decrypt direct call from storage");
}

// ---- file transfers ----

TEST(FileShareText, SizesAndNames) {
  struct Case {
    std::uint64_t size;
    std::string_view text;
  };
  // Sizes up to and including 1048576 are shown in KB, and MB starts one byte later. Exact halves
  // go to the even digit: 256 bytes is 0.25 KB and prints 0.2, 768 bytes is 0.75 KB and prints
  // 0.8.
  const Case cases[] = {
      {512, "0.5 KB"},  {1048576, "1024.0 KB"},  {1048577, "1.0 MB"},
      {0, "0.0 KB"},    {256, "0.2 KB"},         {768, "0.8 KB"},
      {1536, "1.5 KB"}, {5 * 1048576, "5.0 MB"}, {2621440, "2.5 MB"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_size_text(c.size), c.text) << c.size;
  EXPECT_EQ(file_share_text("a.txt", 512), "[File: a.txt (0.5 KB)]");
  // The name goes in unescaped, so brackets in it appear as they are and the text cannot be
  // reliably split back into name and size.
  EXPECT_EQ(file_share_text("x) ]y", 0), "[File: x) ]y (0.0 KB)]");
}

// Only the blob id and the direction vary; the other fields are fixed, so an expected event can be
// rebuilt from the same two arguments.
FileTransferDetails details_of(std::uint8_t blob, bool outgoing) {
  return FileTransferDetails{id_of(0x10),
                             id_of(0x20),
                             id_of(0x30),
                             "report.pdf",
                             id_of(blob),
                             123456,
                             "/downloads/report.pdf",
                             outgoing};
}

TEST_F(HistoryTest, FileTransfersRestoreInOrderAndSkipBadRows) {
  // Transfers 3 and 2 share time 50 and are stored with the larger id first, to test that ties are
  // ordered by id.
  persist_file_transfer(db(), key_, id_of(3), 50, details_of(1, true));
  persist_file_transfer(db(), key_, id_of(2), 50, details_of(2, false));
  persist_file_transfer(db(), key_, id_of(1), 60, details_of(3, true));
  auto event = persist_file_transfer(db(), key_, id_of(4), 70, details_of(4, false));
  EXPECT_FALSE(event.restored);

  auto restored = restore_file_transfers(db(), key_);
  ASSERT_EQ(restored.size(), 4u);
  EXPECT_EQ(restored[0], (FileTransferEvent{id_of(2), 50, details_of(2, false), true}));
  EXPECT_EQ(restored[1].transfer_id, id_of(3));

  // A changed time, an outgoing byte of 2, and a short id are each left out.
  exec("UPDATE file_transfers SET timestamp = 61 WHERE timestamp = 60");
  core::Bytes plain;
  encode_file_transfer_details(plain, details_of(4, false));
  // The outgoing flag is the last byte of the encoded details, so the end of the buffer is the
  // place to damage.
  plain.back() = 2;
  auto sealed = seal_record(key_, plain, file_transfer_storage_aad(id_of(4), 70));
  exec_with_blob("UPDATE file_transfers SET details = ?1 WHERE timestamp = 70", *sealed);
  // Two rows have timestamp 50, so the condition also names the id; otherwise transfer 2, the one
  // meant to survive, would be hit as well.
  exec_with_blob("UPDATE file_transfers SET id = ?1 WHERE timestamp = 50 AND id = x'" +
                     core::to_hex(id_of(3)) + "'",
                 core::Bytes(33, 3));
  restored = restore_file_transfers(db(), key_);
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(restored[0].transfer_id, id_of(2));
}

TEST_F(HistoryTest, FileShareMessageIsArchivedAndFound) {
  // The message is archived under the share text and not the bare file name. The query gives the
  // two words that remain when "holiday.jpg" is split at the dot, and 2048 bytes reads as 2.0 KB.
  ASSERT_TRUE(archive_file_share_message(db(), key_, id_of(1), id_of(0x10), id_of(0x20),
                                         id_of(0x30), "Alice", 99, "holiday.jpg", 2048)
                  .has_value());
  NameSource names;
  auto results =
      search_channel_archive(names, key_, db(), {ArchiveSearchScope::All{}}, "holiday jpg", 10);
  ASSERT_TRUE(results.has_value());
  ASSERT_EQ(results->size(), 1u);
  EXPECT_EQ((*results)[0].text, "[File: holiday.jpg (2.0 KB)]");
}

}  // namespace
}  // namespace vovere::storage
