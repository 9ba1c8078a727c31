/*
 * Opens SQLite files through the storage layer and checks the schema, the settings rows and the
 * errors that come back. Most tests start from the fixture's fresh database; to reopen the same
 * file, they drop the fixture's handle first and then call open_database on the kept path.
 * Failures are expected as returned error values, so a test checks that a result holds a value
 * before it reads through it. The last two tests need no database: one gives paths that cannot be
 * opened, the other checks the text of an error.
 */
#include "storage/db.hpp"

#include <gtest/gtest.h>

#include "storage_fixture.hpp"

namespace vovere::storage {
namespace {

using testing::TempDatabase;

// SQLite keeps its own tables and automatic indexes under names starting with sqlite_, so the
// query leaves them out and the counts cover declared objects only. A step that fails reads as
// false and ends the loop, which would show up as a short list.
std::vector<std::string> names_of(Database& db, std::string_view type) {
  std::vector<std::string> out;
  auto statement = db.prepare(
      "SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%' "
      "ORDER BY name");
  EXPECT_TRUE(statement.has_value());
  EXPECT_TRUE(statement->bind_text(1, type).has_value());
  while (statement->step().value_or(false)) out.push_back(statement->column_text(0).value());
  return out;
}

using DatabaseTest = TempDatabase;

TEST_F(DatabaseTest, FreshFileHasEveryTableAndIndexInWalMode) {
  EXPECT_EQ(names_of(db(), "table").size(), 18u);
  EXPECT_EQ(names_of(db(), "index").size(), 15u);
  auto mode = db().prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode.has_value());
  ASSERT_TRUE(mode->step().value());
  EXPECT_EQ(mode->column_text(0).value(), "wal");
  auto keys = db().prepare("PRAGMA foreign_keys");
  ASSERT_TRUE(keys->step().value());
  EXPECT_EQ(keys->column_i64(0).value(), 1);
}

TEST_F(DatabaseTest, ReopeningKeepsContents) {
  // The blob is three bytes and not empty, so the comparison after reopening covers the key, the
  // time and the value.
  ASSERT_TRUE(save_app_setting(db(), {"k", 5, {1, 2, 3}}).has_value());
  db_.reset();
  // The second round opens a file that has already been reopened once, so setup must be repeatable
  // without adding tables or touching rows.
  for (int i = 0; i < 2; ++i) {
    auto again = open_database(path_);
    ASSERT_TRUE(again.has_value()) << again.error().text();
    EXPECT_EQ(names_of(*again, "table").size(), 18u);
    auto loaded = load_app_setting(*again, "k");
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(**loaded, (StoredAppSetting{"k", 5, {1, 2, 3}}));
  }
}

TEST_F(DatabaseTest, ExistingTableWithOtherColumnsIsLeftAlone) {
  // The replacement table has the right name but none of the expected columns. Opening must still
  // succeed; the mismatch surfaces later, when a query names a column that is not there.
  exec("DROP TABLE app_settings");
  exec("CREATE TABLE app_settings (name TEXT PRIMARY KEY)");
  db_.reset();
  auto again = open_database(path_);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  auto loaded = load_app_setting(*again, "k");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind, StorageErrorKind::DatabaseError);
  EXPECT_NE(loaded.error().text().find("no such column"), std::string::npos)
      << loaded.error().text();
}

TEST_F(DatabaseTest, AppSettingsLoadNoneAndReplace) {
  auto absent = load_app_setting(db(), "app-preferences");
  ASSERT_TRUE(absent.has_value());
  // Two layers are checked: the outer result says the query worked, the inner optional says
  // whether a row exists. A missing key is therefore not an error.
  EXPECT_FALSE(absent->has_value());
  ASSERT_TRUE(save_app_setting(db(), {"app-preferences", 1, {9}}).has_value());
  ASSERT_TRUE(save_app_setting(db(), {"app-preferences", 2, {}}).has_value());
  auto loaded = load_app_setting(db(), "app-preferences");
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ(**loaded, (StoredAppSetting{"app-preferences", 2, {}}));
}

TEST_F(DatabaseTest, ColumnOfAnotherTypeIsADatabaseError) {
  // The insert itself succeeds with text in updated_at; the error appears only when the load reads
  // that column as a number.
  exec("INSERT INTO app_settings (key, updated_at, value) VALUES ('t', 'soon', x'00')");
  auto loaded = load_app_setting(db(), "t");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind, StorageErrorKind::DatabaseError);
}

TEST_F(DatabaseTest, BadParameterIndexIsADatabaseError) {
  auto statement = db().prepare("SELECT ?1");
  ASSERT_TRUE(statement.has_value());
  // SQLite numbers parameters from 1 and this statement has just one, so index 2 is out of range.
  auto bound = statement->bind_i64(2, 1);
  ASSERT_FALSE(bound.has_value());
  EXPECT_EQ(bound.error().kind, StorageErrorKind::DatabaseError);
}

TEST(DatabaseOpen, RefusesBadPathsAndUnopenableFiles) {
  // The explicit length of 3 keeps the NUL inside the string; without it the path would end after
  // "a".
  auto nul = open_database(std::filesystem::path(std::string("a\0b", 3)));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().kind, StorageErrorKind::DatabaseError);
  // The byte 0xff cannot occur anywhere in UTF-8.
  auto not_utf8 = open_database(std::filesystem::path(std::string("/tmp/\xff.db")));
  ASSERT_FALSE(not_utf8.has_value());
  auto missing = open_database("/nonexistent-folder-vovere/x/vovere.db");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, StorageErrorKind::DatabaseError);
}

TEST(StorageErrorText, DisplaysEachVariant) {
  struct Case {
    StorageError error;
    std::string_view text;
  };
  const Case cases[] = {
      {{StorageErrorKind::DatabaseError, "x"}, "database error: x"},
      {{StorageErrorKind::BlobError, "x"}, "blob I/O error: x"},
      {{StorageErrorKind::NotFound, "x"}, "not found: x"},
      {{StorageErrorKind::SerializationError, "x"}, "serialization error: x"},
      {{StorageErrorKind::IoError, "x"}, "I/O error: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

}  // namespace
}  // namespace vovere::storage
