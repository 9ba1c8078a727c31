#include "supervisor/kept_database.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace vovere::supervisor {
namespace {

// A TEMP table lives only on the connection that made it: it shows which connection a step got.
std::string make_marker(storage::Database& db) {
  auto made = db.execute("CREATE TEMP TABLE marker(x)");
  return made ? "made" : made.error().text();
}

std::string marker_seen(storage::Database& db) {
  auto st = db.prepare("SELECT count(*) FROM sqlite_temp_master WHERE name = 'marker'");
  if (!st) return st.error().text();
  auto row = st->step();
  if (!row || !*row) return "no row";
  auto n = st->column_i64(0);
  return n && *n == 1 ? "seen" : "not seen";
}

TEST(KeptDatabase, StepsShareOneConnectionUntilClosedAndALeftTransactionIsRolledBack) {
  testing::TempDir dir;
  const auto path = dir.path / "vovere.db";
  KeptDatabase kept(path);
  EXPECT_EQ(kept.run(make_marker).value(), "made");
  EXPECT_EQ(kept.run(marker_seen).value(), "seen");
  // Without the kept connection each step opens its own.
  EXPECT_EQ(run_database_step(nullptr, path, marker_seen).value(), "not seen");

  // A step that fails inside its transaction leaves no write lock behind.
  auto left_open = kept.run([](storage::Database& db) -> std::string {
    (void)db.execute("BEGIN IMMEDIATE");
    (void)db.execute("CREATE TABLE IF NOT EXISTS held(x)");
    return "failed";
  });
  EXPECT_EQ(left_open.value(), "failed");
  auto other = storage::open_database(path);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->execute("CREATE TABLE written(x)")) << "the kept connection still holds the lock";

  kept.close();
  EXPECT_EQ(kept.run(marker_seen).value(), "not seen");
  EXPECT_EQ(run_database_step(&kept, path, marker_seen).value(), "not seen");
}

TEST(KeptDatabase, AFailedOpenIsReportedAndTriedAgain) {
  testing::TempDir dir;
  const auto path = dir.path / "later" / "vovere.db";
  KeptDatabase kept(path);
  auto failed = kept.run(marker_seen);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().empty());
  std::filesystem::create_directories(path.parent_path());
  EXPECT_EQ(kept.run(make_marker).value(), "made");
  EXPECT_EQ(kept.run(marker_seen).value(), "seen");
}

}  // namespace
}  // namespace vovere::supervisor
