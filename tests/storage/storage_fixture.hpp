/*
 * Gives each test an opened database in a temporary folder, plus helpers for building ids and keys
 * and for changing rows with raw SQL. SetUp creates the folder before opening the file in it, and
 * TearDown goes the other way, so the database is closed before its folder is removed.
 */
#pragma once
// A fresh database file in its own temporary folder for each test.

#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "storage/db.hpp"
#include "storage/storage_crypto.hpp"
#include "support/temp_dir.hpp"

namespace vovere::storage::testing {

// Marks the first and, if wanted, the last byte and leaves the rest zero, so ids sort by their
// first number.
inline core::Id32 id_of(std::uint8_t first, std::uint8_t last = 0) {
  core::Id32 id{};
  id[0] = first;
  id[31] = last;
  return id;
}

inline StorageKey key_of(std::uint8_t fill) {
  StorageKey key;
  key.fill(fill);
  return key;
}

class TempDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.emplace();
    path_ = dir_->path / "vovere.db";
    auto db = open_database(path_);
    ASSERT_TRUE(db.has_value()) << db.error().text();
    db_.emplace(std::move(*db));
  }
  // Also works after a test has reset db_ itself to reopen the file, as resetting an empty
  // optional does nothing.
  void TearDown() override {
    db_.reset();
    dir_.reset();
  }

  // Must not be called after db_ has been reset, since the optional is then empty.
  Database& db() { return *db_; }

  // Runs one statement with a BLOB parameter, for tests that damage rows.
  void exec_with_blob(const std::string& sql, core::ByteView blob) {
    auto statement = db().prepare(sql);
    ASSERT_TRUE(statement.has_value()) << statement.error().text();
    ASSERT_TRUE(statement->bind_blob(1, blob).has_value());
    auto done = statement->run();
    ASSERT_TRUE(done.has_value()) << done.error().text();
  }
  void exec(const std::string& sql) {
    // A failed assertion returns only from this helper; the test is marked failed but its body
    // goes on.
    auto done = db().execute(sql);
    ASSERT_TRUE(done.has_value()) << done.error().text();
  }

  std::optional<::vovere::testing::TempDir> dir_;
  std::filesystem::path path_;
  std::optional<Database> db_;
  StorageKey key_ = key_of(7);
};

}  // namespace vovere::storage::testing
