// A writer killed at random moments never leaves an archived row that search cannot find.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "storage/archive.hpp"
#include "storage/archive_search.hpp"
#include "storage_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vovere::storage {
namespace {

using testing::key_of;

core::Id32 message_id(std::uint32_t n) {
  core::Id32 id{};
  id[0] = 0x4d;
  for (int b = 0; b < 4; ++b) id[28 + b] = static_cast<std::uint8_t>(n >> (8 * (3 - b)));
  return id;
}

std::uint32_t number_of(const core::Id32& id) {
  std::uint32_t n = 0;
  for (int b = 0; b < 4; ++b) n = (n << 8) | id[28 + b];
  return n;
}

std::string text_of(std::uint32_t n) { return fmt::format("tag{} shared words here", n); }

// Inserts messages from `first` on, each in its own write, until killed.
[[noreturn]] void insert_forever(const std::filesystem::path& path, const StorageKey& key,
                                 std::uint32_t first) {
  auto db = open_database(path);
  if (!db) ::_exit(2);
  core::Id32 hub{}, channel{}, sender{};
  hub.fill(1);
  channel.fill(2);
  sender.fill(3);
  for (std::uint32_t n = first;; ++n) {
    auto done = persist_archived_message(*db, key, message_id(n), hub, channel, sender, "Writer",
                                         1000 + n, text_of(n), false, false, {}, {});
    if (!done) ::_exit(3);
  }
}

TEST(ArchiveCrash, EveryRowLeftByAKilledWriterIsFoundBySearch) {
  ::vovere::testing::TempDir dir;
  const auto path = dir.path / "vovere.db";
  const StorageKey key = key_of(9);
  ASSERT_TRUE(open_database(path).has_value());
  std::mt19937 rng(std::random_device{}());
  std::size_t rows_seen = 0;
  constexpr int kRounds = 10;
  for (int round = 0; round < kRounds; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) insert_forever(path, key, static_cast<std::uint32_t>(round) * 100000);
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + rng() % 120));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer stopped on its own with " << status;

    auto db = open_database(path);
    ASSERT_TRUE(db.has_value()) << db.error().text();
    auto ids = db->prepare("SELECT id FROM channel_archive_messages");
    ASSERT_TRUE(ids.has_value());
    std::vector<core::Id32> rows;
    while (ids->step().value()) rows.push_back(read_id_column(*ids, 0, "id").value());
    ASSERT_GE(rows.size(), rows_seen);
    rows_seen = rows.size();
    NameSource names;
    for (const auto& id : rows) {
      const auto n = number_of(id);
      auto found = search_channel_archive(names, key, *db, {ArchiveSearchScope::All{}},
                                          fmt::format("tag{} shared", n), 5);
      ASSERT_TRUE(found.has_value()) << found.error().full_text();
      ASSERT_EQ(found->size(), 1u) << "row " << n << " is not found after round " << round;
      EXPECT_EQ((*found)[0].message_id, id);
      EXPECT_EQ((*found)[0].text, text_of(n));
    }
  }
  // The writer got somewhere in most rounds.
  EXPECT_GT(rows_seen, static_cast<std::size_t>(kRounds));
}

}  // namespace
}  // namespace vovere::storage
