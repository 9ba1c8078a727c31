/*
 * Tests the changes made to a message that is already archived: reactions, receipts, edits and
 * deletion. The fixture inserts one message, and the tests apply updates and reload the row from
 * the database after them, so they see what was stored. They also cover updates that must change
 * nothing, two connections writing at once, and updates inside a transaction that the caller
 * opened.
 */
#include "storage/archive_updates.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "storage_fixture.hpp"

namespace vovere::storage {
namespace {

using testing::id_of;

class UpdatesTest : public testing::TempDatabase {
 protected:
  const core::Id32 hub_ = id_of(0x10);
  const core::Id32 channel_ = id_of(0x20);
  const core::Id32 msg_ = id_of(1);

  void SetUp() override {
    TempDatabase::SetUp();
    auto stored = archive_insert_if_absent(db(), key_, msg_, hub_, channel_, id_of(0x30), "Alice",
                                           1000, "original words");
    // The inner value is true when the message was newly inserted and false when the id was
    // already there.
    ASSERT_TRUE(stored.has_value() && *stored);
  }

  // Reads the database on each call. value() throws if the message is missing, which fails the
  // test.
  StoredChannelMessage row() { return load_archived_message(db(), msg_).value().value(); }
  std::string text() { return open_channel_message_content(key_, row()).value(); }
};

TEST_F(UpdatesTest, ReactionsCountUpAndDown) {
  // Each step builds on the list left by the one before it.
  struct Step {
    bool add;
    std::string_view emoji;
    std::vector<StoredChannelReaction> after;
  };
  // A new emoji goes to the end of the list with count 1. An entry whose count falls to 0 is
  // removed, not kept at 0, and removing an emoji that is not listed changes nothing and is no
  // error.
  const Step steps[] = {
      {true, "👍", {{"👍", 1}}},           {true, "👍", {{"👍", 2}}},
      {true, "🎉", {{"👍", 2}, {"🎉", 1}}}, {false, "👍", {{"👍", 1}, {"🎉", 1}}},
      {false, "👍", {{"🎉", 1}}},          {false, "❤", {{"🎉", 1}}},
  };
  for (const auto& s : steps) {
    auto done = s.add ? archive_add_reaction(db(), key_, msg_, s.emoji)
                      : archive_remove_reaction(db(), key_, msg_, s.emoji);
    ASSERT_TRUE(done.has_value()) << done.error().full_text();
    EXPECT_EQ(row().reactions, s.after) << s.emoji;
  }
  EXPECT_EQ(text(), "original words");
}

TEST_F(UpdatesTest, ReceiptsReplaceLabelsAndStaySorted) {
  ASSERT_TRUE(archive_add_receipt(db(), key_, msg_, id_of(0x41), "Zed").has_value());
  ASSERT_TRUE(archive_add_receipt(db(), key_, msg_, id_of(0x42), "Amy").has_value());
  ASSERT_TRUE(archive_add_receipt(db(), key_, msg_, id_of(0x43), "Amy").has_value());
  // Sorted by label and then by peer id: the two "Amy" entries are ordered 0x42, 0x43, and "Zed"
  // comes last although it was added first.
  EXPECT_EQ(row().receipts, (std::vector<StoredChannelReceipt>{
                                {id_of(0x42), "Amy"}, {id_of(0x43), "Amy"}, {id_of(0x41), "Zed"}}));
  // Peer 0x42 already has a receipt, so its label is replaced and the entry moves behind the
  // remaining "Amy". The list still has three entries.
  ASSERT_TRUE(archive_add_receipt(db(), key_, msg_, id_of(0x42), "Bea").has_value());
  EXPECT_EQ(row().receipts, (std::vector<StoredChannelReceipt>{
                                {id_of(0x43), "Amy"}, {id_of(0x42), "Bea"}, {id_of(0x41), "Zed"}}));
}

TEST_F(UpdatesTest, EditKeepsTimeAndLists) {
  // Gives both lists an entry beforehand, so an edit that rewrote the row without them would be
  // noticed.
  ASSERT_TRUE(archive_add_reaction(db(), key_, msg_, "x").has_value());
  ASSERT_TRUE(archive_add_receipt(db(), key_, msg_, id_of(0x41), "Bob").has_value());
  ASSERT_TRUE(archive_apply_edit(db(), key_, msg_, "new words").has_value());
  auto r = row();
  EXPECT_TRUE(r.edited);
  EXPECT_EQ(r.timestamp, 1000u);
  EXPECT_EQ(r.reactions.size(), 1u);
  EXPECT_EQ(r.receipts.size(), 1u);
  EXPECT_EQ(text(), "new words");
}

TEST_F(UpdatesTest, DeletedStaysDeleted) {
  ASSERT_TRUE(archive_add_reaction(db(), key_, msg_, "x").has_value());
  ASSERT_TRUE(archive_add_receipt(db(), key_, msg_, id_of(0x41), "Bob").has_value());
  ASSERT_TRUE(archive_apply_edit(db(), key_, msg_, "edited").has_value());
  ASSERT_TRUE(archive_mark_deleted(db(), key_, msg_).has_value());
  // Checks the whole deleted state: the edited flag and the reactions are cleared, the receipt
  // stays, and the text is the placeholder. It runs again after each later update, which must
  // succeed and leave this state alone.
  auto check = [&](const char* after) {
    auto r = row();
    EXPECT_TRUE(r.deleted) << after;
    EXPECT_FALSE(r.edited) << after;
    EXPECT_TRUE(r.reactions.empty()) << after;
    EXPECT_EQ(r.receipts.size(), 1u) << after;
    EXPECT_EQ(text(), "[deleted]") << after;
  };
  check("delete");
  ASSERT_TRUE(archive_apply_edit(db(), key_, msg_, "back again").has_value());
  check("edit");
  ASSERT_TRUE(archive_add_reaction(db(), key_, msg_, "y").has_value());
  check("reaction");
  ASSERT_TRUE(archive_remove_reaction(db(), key_, msg_, "y").has_value());
  check("removal");
  // Storing the message again under the same id returns false and must not bring the original text
  // back.
  auto again = archive_insert_if_absent(db(), key_, msg_, hub_, channel_, id_of(0x30), "Alice",
                                        1000, "original words");
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
  check("insert");
}

TEST_F(UpdatesTest, UpdatesOfUnknownMessagesDoNothing) {
  const auto unknown = id_of(9);
  EXPECT_TRUE(archive_apply_edit(db(), key_, unknown, "x").has_value());
  EXPECT_TRUE(archive_add_reaction(db(), key_, unknown, "x").has_value());
  EXPECT_TRUE(archive_remove_reaction(db(), key_, unknown, "x").has_value());
  EXPECT_TRUE(archive_add_receipt(db(), key_, unknown, id_of(2), "x").has_value());
  EXPECT_TRUE(archive_mark_deleted(db(), key_, unknown).has_value());
  EXPECT_FALSE(load_archived_message(db(), unknown).value().has_value());
}

TEST_F(UpdatesTest, RowThatDoesNotOpenIsNotWritten) {
  // The content opens only with the time it was stored with, so this change makes the row
  // unreadable.
  exec("UPDATE channel_archive_messages SET timestamp = 1001");
  auto done = archive_add_reaction(db(), key_, msg_, "x");
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().text(), "failed to decrypt channel message from storage");
  // row() does not open the content, so it can still load this message and show that no reaction
  // was written.
  EXPECT_TRUE(row().reactions.empty());
  // The failed update left no transaction open.
  EXPECT_TRUE(db().execute("BEGIN IMMEDIATE").has_value());
  // SQLite refuses BEGIN inside an open transaction, so the line above would have failed if the
  // update had left one. This ends the transaction it opened.
  EXPECT_TRUE(db().execute("COMMIT").has_value());
}

TEST_F(UpdatesTest, ConcurrentConnectionsLoseNoUpdate) {
  constexpr int kPerThread = 40;
  auto worker = [&](std::string emoji, bool* ok) {
    // Each thread has its own connection, so the updates have to be kept apart by the database
    // itself. If opening fails, the flag stays false and the check after the joins reports it.
    auto own = open_database(path_);
    if (!own) return;
    *ok = true;
    // The call stands before && *ok, so later updates still run after a failure while the flag
    // stays false.
    for (int i = 0; i < kPerThread; ++i) {
      *ok = archive_add_reaction(*own, key_, msg_, emoji).has_value() && *ok;
      *ok = archive_add_reaction(*own, key_, msg_, "shared").has_value() && *ok;
    }
  };
  bool ok_a = false, ok_b = false;
  std::thread a(worker, "a", &ok_a);
  std::thread b(worker, "b", &ok_b);
  // Both threads must be finished before their flags and the final counts are read.
  a.join();
  b.join();
  EXPECT_TRUE(ok_a && ok_b);
  std::map<std::string, std::uint32_t> counts;
  for (const auto& r : row().reactions) counts[r.emoji] = r.count;
  EXPECT_EQ(counts["a"], std::uint32_t{kPerThread});
  EXPECT_EQ(counts["b"], std::uint32_t{kPerThread});
  // Each thread adds 40, so the count must be 80. If both read the same count before writing, one
  // addition would be lost and the total would be lower.
  EXPECT_EQ(counts["shared"], std::uint32_t{2 * kPerThread});
}

}  // namespace
}  // namespace vovere::storage

namespace vovere::storage {
namespace {

TEST_F(UpdatesTest, UpdateInsideTheCallersTransaction) {
  // The updates below have to work within this transaction, since a BEGIN of their own would be
  // refused.
  exec("BEGIN");
  ASSERT_TRUE(archive_add_reaction(db(), key_, msg_, "x").has_value());
  auto stored =
      archive_insert_if_absent(db(), key_, id_of(2), hub_, channel_, id_of(0x30), "A", 1, "second");
  ASSERT_TRUE(stored.has_value() && *stored);
  // An update that fails leaves the caller's transaction open and its earlier work in place.
  exec("UPDATE channel_archive_messages SET timestamp = 2 WHERE timestamp = 1");
  EXPECT_FALSE(archive_add_reaction(db(), key_, id_of(2), "y").has_value());
  // The failed update may undo its own work but must not end the caller's transaction.
  EXPECT_FALSE(db().in_autocommit());
  exec("COMMIT");
  // The reaction added before the failure survives the commit, and message 2 is stored without the
  // refused "y".
  EXPECT_EQ(row().reactions, (std::vector<StoredChannelReaction>{{"x", 1}}));
  EXPECT_TRUE(load_archived_message(db(), id_of(2)).value().value().reactions.empty());
  EXPECT_TRUE(db().in_autocommit());
}

}  // namespace
}  // namespace vovere::storage
