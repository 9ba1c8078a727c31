#pragma once
// One SQLite connection to the node's database, and the prepared statements run on it.
//
// A Database is used by one thread at a time. It caches no statement: each operation prepares
// what it runs and the Statement finalizes itself when it goes out of scope.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "storage/storage_error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vovere::storage {

// How long a connection waits for another connection's lock.
inline constexpr int kBusyTimeoutMs = 5000;
// Page cache of each connection, in KiB, and how much of the file it reads through mmap.
inline constexpr std::int64_t kCacheKiB = 65536;
inline constexpr std::int64_t kMmapBytes = 1LL << 30;
// How much of a savepoint's journal stays in memory before it spills to a file. The spill
// writes what is held in one call, and SQLite's unix file layer writes at most 128 KiB per
// call: above that the spill comes up short and the savepoint fails with SQLITE_FULL.
inline constexpr int kStatementJournalSpill = 120 << 10;
static_assert(kStatementJournalSpill < (128 << 10));

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1, as in "?1".
  [[nodiscard]] StorageResult<void> bind_blob(int index, core::ByteView value);
  [[nodiscard]] StorageResult<void> bind_text(int index, std::string_view value);
  [[nodiscard]] StorageResult<void> bind_i64(int index, std::int64_t value);
  [[nodiscard]] StorageResult<void> bind_u64(int index, std::uint64_t value) {
    return bind_i64(index, static_cast<std::int64_t>(value));
  }
  [[nodiscard]] StorageResult<void> bind_bool(int index, bool value) {
    return bind_i64(index, value ? 1 : 0);
  }

  // True when a row is ready, false when the statement has completed.
  [[nodiscard]] StorageResult<bool> step();
  // Steps to completion, accepting rows on the way.
  [[nodiscard]] StorageResult<void> run();
  [[nodiscard]] StorageResult<void> reset();

  // Column readers refuse a value of another SQLite type with a DatabaseError.
  [[nodiscard]] StorageResult<core::Bytes> column_blob(int index) const;
  [[nodiscard]] StorageResult<std::string> column_text(int index) const;
  [[nodiscard]] StorageResult<std::int64_t> column_i64(int index) const;
  [[nodiscard]] StorageResult<std::uint64_t> column_u64(int index) const;
  [[nodiscard]] StorageResult<bool> column_bool(int index) const;

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  StorageError error() const;
  StorageResult<void> check_type(int index, int type, std::string_view type_name) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class Database {
 public:
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  [[nodiscard]] StorageResult<Statement> prepare(std::string_view sql);
  // Prepares and runs one statement that takes no parameters.
  [[nodiscard]] StorageResult<void> execute(std::string_view sql);

  const std::filesystem::path& path() const { return path_; }
  // True while no transaction is open on this connection.
  bool in_autocommit() const;

 private:
  friend StorageResult<Database> open_database(const std::filesystem::path& path);
  Database(sqlite3* db, std::filesystem::path path) : db_(db), path_(std::move(path)) {}

  sqlite3* db_ = nullptr;
  std::filesystem::path path_;
};

// Opens (creating when missing) the database file, sets the busy time-out and runs the schema.
[[nodiscard]] StorageResult<Database> open_database(const std::filesystem::path& path);

// A write transaction taken with BEGIN IMMEDIATE, or a savepoint when the connection is
// already inside a transaction; rolled back unless committed.
class Transaction {
 public:
  [[nodiscard]] static StorageResult<Transaction> begin_immediate(Database& db);
  Transaction(Transaction&& other) noexcept : db_(other.db_), nested_(other.nested_) {
    other.db_ = nullptr;
  }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  [[nodiscard]] StorageResult<void> commit();

 private:
  Transaction(Database* db, bool nested) : db_(db), nested_(nested) {}
  Database* db_;
  bool nested_;
};

// One row of app_settings.
struct StoredAppSetting {
  std::string key;
  std::int64_t updated_at = 0;
  core::Bytes value;

  bool operator==(const StoredAppSetting&) const = default;
};

[[nodiscard]] StorageResult<std::optional<StoredAppSetting>> load_app_setting(Database& db,
                                                                              std::string_view key);
[[nodiscard]] StorageResult<void> save_app_setting(Database& db, const StoredAppSetting& setting);

// The statements that lay down the schema, in the order they run.
std::span<const std::string_view> schema_statements();

}  // namespace vovere::storage
