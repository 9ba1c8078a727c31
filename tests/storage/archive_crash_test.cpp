// A writer killed at random moments never leaves an archived row, new or edited, that search
// cannot find by its words.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "storage/archive.hpp"
#include "storage/archive_search.hpp"
#include "storage/archive_updates.hpp"
#include "storage_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vovere::storage {
namespace {

using testing::key_of;

// Keeps n in the last four bytes, high byte first, so that a row found after a kill can be traced
// to its message: 300000 is stored as 00 04 93 e0.
core::Id32 message_id(std::uint32_t n) {
  core::Id32 id{};
  id[0] = 0x4d;
  for (int b = 0; b < 4; ++b) id[28 + b] = static_cast<std::uint8_t>(n >> (8 * (3 - b)));
  return id;
}

// Reverses message_id, which lets the test work out both texts a row may hold from its id alone.
std::uint32_t number_of(const core::Id32& id) {
  std::uint32_t n = 0;
  for (int b = 0; b < 4; ++b) n = (n << 8) | id[28 + b];
  return n;
}

std::string text_of(std::uint32_t n) {
  return fmt::format("tag{} shared words here", n);
}
// Leaves out the "tag" word, so a search for it after an edit shows whether the old index entry is
// gone.
std::string edited_text_of(std::uint32_t n) {
  return fmt::format("edited{} shared", n);
}

// Inserts messages from `first` on, each in its own write, and edits every third one after
// it is written, until killed.
[[noreturn]] void insert_forever(const std::filesystem::path& path, const StorageKey& key,
                                 std::uint32_t first) {
  // Opened in the child, so no database connection is carried across the fork.
  auto db = open_database(path);
  // _exit skips the exit handlers and test teardown inherited from the parent. The codes 2, 3 and
  // 4 tell which step failed.
  if (!db) ::_exit(2);
  core::Id32 hub{}, channel{}, sender{};
  hub.fill(1);
  channel.fill(2);
  sender.fill(3);
  for (std::uint32_t n = first;; ++n) {
    auto done = persist_archived_message(*db, key, message_id(n), hub, channel, sender, "Writer",
                                         1000 + n, text_of(n), false, false, {}, {});
    if (!done) ::_exit(3);
    // The edit is a separate write, so a kill may fall between the two and leave the row with its
    // first text.
    if (n % 3 == 0 && !archive_apply_edit(*db, key, message_id(n), edited_text_of(n))) {
      ::_exit(4);
    }
  }
}

TEST(ArchiveCrash, EveryRowLeftByAKilledWriterIsFoundBySearch) {
  ::vovere::testing::TempDir dir;
  const auto path = dir.path / "vovere.db";
  const StorageKey key = key_of(9);
  // The temporary connection is closed at the end of this statement, before the first fork.
  ASSERT_TRUE(open_database(path).has_value());
  std::mt19937 rng(std::random_device{}());
  std::size_t rows_seen = 0;
  constexpr int kRounds = 10;
  for (int round = 0; round < kRounds; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // Each round gets its own id range: round 3 starts at 300000. Without it a new writer would
    // reuse ids from earlier rounds.
    if (child == 0) insert_forever(path, key, static_cast<std::uint32_t>(round) * 100000);
    // Between 30 and 149 ms, so the kill lands at different points of a write.
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + rng() % 120));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // kill also succeeds on a child that has exited but not been waited for, so this check is what
    // catches a writer that failed.
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer stopped on its own with " << status;

    auto db = open_database(path);
    ASSERT_TRUE(db.has_value()) << db.error().text();
    auto ids = db->prepare("SELECT id FROM channel_archive_messages");
    ASSERT_TRUE(ids.has_value());
    std::vector<core::Id32> rows;
    while (ids->step().value()) rows.push_back(read_id_column(*ids, 0, "id").value());
    // Rows from earlier rounds must survive later kills; the count may stay equal if a writer died
    // before its first insert.
    ASSERT_GE(rows.size(), rows_seen);
    rows_seen = rows.size();
    NameSource names;
    auto search = [&](const std::string& query) {
      // The limit of 5 leaves room for surplus hits, so finding exactly one means something.
      auto found = search_channel_archive(names, key, *db, {ArchiveSearchScope::All{}}, query, 5);
      EXPECT_TRUE(found.has_value()) << found.error().full_text();
      return found.value_or(std::vector<ArchiveSearchResult>{});
    };
    for (const auto& id : rows) {
      const auto n = number_of(id);
      const auto row = load_archived_message(*db, id).value().value();
      const auto text = open_channel_message_content(key, row).value();
      // Both texts are accepted: row 300000 is due for an edit, but the writer may have died
      // before it. The query then follows the text found, "edited300000 shared" or "tag300000
      // shared".
      const bool edited = text == edited_text_of(n);
      ASSERT_TRUE(edited || text == text_of(n)) << text;
      const auto hits = search(fmt::format("{}{} shared", edited ? "edited" : "tag", n));
      ASSERT_EQ(hits.size(), 1u) << "row " << n << " is not found after round " << round;
      EXPECT_EQ(hits[0].message_id, id);
      EXPECT_EQ(hits[0].text, text);
      // An edit's old words find nothing.
      if (edited) {
        EXPECT_TRUE(search(fmt::format("tag{}", n)).empty()) << n;
      }
    }
  }
  // The writer got somewhere.
  EXPECT_GT(rows_seen, 0u);
}

}  // namespace
}  // namespace vovere::storage
