/*
 * Runs SQL on one SQLite connection and turns SQLite's result codes into StorageError values.
 * open_database configures the library, opens the file and runs the schema before it hands out a
 * Database. From there prepare makes a Statement, which is bound, stepped and then read column by
 * column, while execute does the whole round for SQL without parameters. Transaction sends its
 * BEGIN, SAVEPOINT, COMMIT and ROLLBACK through execute on the same connection. Database and
 * Statement own their SQLite handles and release them on destruction; a moved-from object holds
 * null and releases nothing.
 */
#include "storage/db.hpp"

#include <utility>

#include <fmt/format.h>
#include <sqlite3.h>

#include "core/compact.hpp"
#include "core/log.hpp"

namespace vovere::storage {

namespace {

StorageError sqlite_error(sqlite3* db, int code) {
  // A failed open may yield no handle at all, and then only the generic text for the code is
  // available. The message belongs to the connection and a later call may overwrite it, so it is
  // formatted into the error at once.
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return StorageError::database(fmt::format("{} (code {})", message, code));
}

// A non-null pointer for empty values, so that an empty BLOB or TEXT is not stored as NULL.
const char kEmpty[1] = {0};

}  // namespace

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held so far has to be finalized before its pointer is overwritten, or it would
    // leak and keep its connection from closing.
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

StorageError Statement::error() const {
  return sqlite_error(db_, sqlite3_errcode(db_));
}

StorageResult<void> Statement::bind_blob(int index, core::ByteView value) {
  const void* data = value.empty() ? static_cast<const void*>(kEmpty) : value.data();
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go
  // away before step().
  int rc = sqlite3_bind_blob64(stmt_, index, data, value.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
  return {};
}

StorageResult<void> Statement::bind_text(int index, std::string_view value) {
  const char* data = value.empty() ? kEmpty : value.data();
  int rc = sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
  return {};
}

StorageResult<void> Statement::bind_i64(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
  return {};
}

StorageResult<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(sqlite_error(db_, rc));
}

// The first error ends the loop and is returned; rows are dropped unread, so a query whose result
// matters needs step() instead.
StorageResult<void> Statement::run() {
  for (;;) {
    VOVERE_TRY(bool row, step());
    if (!row) return {};
  }
}

// sqlite3_reset repeats the error of the last failed step, so an error here may be an old one.
// Bound values survive the reset.
StorageResult<void> Statement::reset() {
  int rc = sqlite3_reset(stmt_);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
  return {};
}

StorageResult<void> Statement::check_type(int index, int type, std::string_view type_name) const {
  // Columns count from 0, unlike parameters, which count from 1.
  if (index < 0 || index >= sqlite3_column_count(stmt_)) {
    return std::unexpected(StorageError::database(fmt::format("invalid column index {}", index)));
  }
  // The type has to be asked for before the value is read, since SQLite's readers may convert the
  // value. NULL is a type of its own here: a NULL where TEXT is expected is an error, not an empty
  // string.
  int actual = sqlite3_column_type(stmt_, index);
  if (actual == type) return {};
  // Indexed by SQLite's type codes, which run from 1 (INTEGER) to 5 (NULL); slot 0 is a filler.
  static constexpr std::string_view kNames[] = {"", "INTEGER", "REAL", "TEXT", "BLOB", "NULL"};
  std::string_view actual_name = actual >= 1 && actual <= 5 ? kNames[actual] : "unknown";
  return std::unexpected(StorageError::database(
      fmt::format("invalid column type {} at index {} ({}), expected {}", actual_name, index,
                  sqlite3_column_name(stmt_, index), type_name)));
}

StorageResult<core::Bytes> Statement::column_blob(int index) const {
  VOVERE_TRY_VOID(check_type(index, SQLITE_BLOB, "BLOB"));
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  int size = sqlite3_column_bytes(stmt_, index);
  // SQLite returns a null pointer for a zero-length BLOB, so null means empty here; NULL values
  // were already refused by check_type. The bytes are copied because the pointer lasts only until
  // the next step, reset or finalize.
  if (data == nullptr || size <= 0) return core::Bytes{};
  return core::Bytes(data, data + size);
}

StorageResult<std::string> Statement::column_text(int index) const {
  VOVERE_TRY_VOID(check_type(index, SQLITE_TEXT, "TEXT"));
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  int size = sqlite3_column_bytes(stmt_, index);
  if (data == nullptr || size <= 0) return std::string{};
  return std::string(data, static_cast<std::size_t>(size));
}

StorageResult<std::int64_t> Statement::column_i64(int index) const {
  VOVERE_TRY_VOID(check_type(index, SQLITE_INTEGER, "INTEGER"));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

// Undoes the cast in bind_u64: 2^64 - 1 is stored as -1 and comes back as 2^64 - 1. SQL itself
// sees the signed number, so values from 2^63 up sort before 0.
StorageResult<std::uint64_t> Statement::column_u64(int index) const {
  VOVERE_TRY(std::int64_t value, column_i64(index));
  return static_cast<std::uint64_t>(value);
}

StorageResult<bool> Statement::column_bool(int index) const {
  VOVERE_TRY(std::int64_t value, column_i64(index));
  return value != 0;
}

// ---- Database ----

Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), path_(std::move(other.path_)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    path_ = std::move(other.path_);
  }
  return *this;
}

Database::~Database() {
  // With sqlite3_close_v2 a connection that still has statements stays alive until the last one is
  // finalized, so a Statement may outlive its Database.
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

bool Database::in_autocommit() const {
  return sqlite3_get_autocommit(db_) != 0;
}

StorageResult<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) {
    if (stmt != nullptr) sqlite3_finalize(stmt);
    return std::unexpected(sqlite_error(db_, rc));
  }
  // SQLite reports success without a statement when the text holds only blanks or comments.
  if (stmt == nullptr) return std::unexpected(StorageError::database("empty statement"));
  // Wrapped before the tail is checked, so that the refusal below finalizes it too.
  Statement statement(db_, stmt);
  // One statement per call: trailing SQL other than blanks and ';' is refused.
  for (const char* p = tail; p != nullptr && p < sql.data() + sql.size(); ++p) {
    // "SELECT 1; " passes, while "SELECT 1; SELECT 2" is refused before either part has run. A
    // comment after the ';' is refused as well.
    if (*p != ' ' && *p != '\n' && *p != '\t' && *p != '\r' && *p != ';') {
      return std::unexpected(StorageError::database("multiple statements provided"));
    }
  }
  return statement;
}

StorageResult<void> Database::execute(std::string_view sql) {
  VOVERE_TRY(auto statement, prepare(sql));
  return statement.run();
}

StorageResult<Database> open_database(const std::filesystem::path& path) {
  const std::string& native = path.native();
  // The path goes to SQLite as a C string in UTF-8; a NUL byte inside would cut it short and open
  // a different file.
  if (native.find('\0') != std::string::npos || !core::is_valid_utf8(core::as_bytes(native))) {
    return std::unexpected(StorageError::database(
        fmt::format("invalid database path: {}", "not valid UTF-8 or contains a NUL byte")));
  }
  // Library-wide, before the first connection. A savepoint's journal of original pages stays
  // in memory up to this size (the default of 64 KiB sends most archive writes to a file).
  // No memory statistics: their upkeep takes one process-wide mutex on every allocation of
  // every connection, so connections on threads of their own queue on each other's parsing.
  static const bool configured = [] {
    (void)sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, kStatementJournalSpill);
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)configured;
  sqlite3* handle = nullptr;
  int rc =
      sqlite3_open_v2(native.c_str(), &handle,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // The message is read from the handle before it is closed. SQLite usually gives a handle even
    // when opening fails, and it must be closed all the same.
    StorageError error = sqlite_error(handle, rc);
    sqlite3_close_v2(handle);
    return std::unexpected(error);
  }
  // The handle has an owner from here on, so each early return below closes it.
  Database db(handle, path);
  rc = sqlite3_busy_timeout(handle, kBusyTimeoutMs);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(handle, rc));
  // Connection settings only: a larger page cache and memory-mapped reads keep the archive's
  // index lookups out of pread and the WAL frame search.
  VOVERE_TRY_VOID(db.execute(fmt::format("PRAGMA cache_size = -{}", kCacheKiB)));
  // Limits are given in bytes here, 1 GiB, whereas the negative cache_size above counts KiB:
  // -65536 is 64 MiB.
  VOVERE_TRY_VOID(db.execute(fmt::format("PRAGMA mmap_size = {}", kMmapBytes)));
  // Runs on every open, in the order of the list. A failure stops the opening but leaves the
  // earlier statements in effect.
  for (std::string_view sql : schema_statements()) {
    // The journal-mode pragma answers with a row; run() accepts it.
    VOVERE_TRY_VOID(db.execute(sql));
  }
  log::get("vovere_storage::db")->info("database opened at {}", native);
  return db;
}

// ---- Transaction ----

StorageResult<Transaction> Transaction::begin_immediate(Database& db) {
  // SQLite refuses a BEGIN inside a transaction, so an inner one becomes a savepoint. They share
  // one name, and SQLite picks the most recent match, so inner transactions have to end before
  // outer ones.
  const bool nested = !db.in_autocommit();
  VOVERE_TRY_VOID(db.execute(nested ? "SAVEPOINT vovere_update" : "BEGIN IMMEDIATE"));
  // Keeps a pointer to the Database object, which must therefore neither move nor go away while
  // the transaction is open.
  return Transaction(&db, nested);
}

Transaction::~Transaction() {
  // Null after a successful commit or a move. For a savepoint, ROLLBACK TO undoes the changes but
  // leaves it open, so RELEASE has to follow.
  if (db_ == nullptr) return;
  if (nested_) {
    (void)db_->execute("ROLLBACK TO vovere_update");
    (void)db_->execute("RELEASE vovere_update");
  } else {
    (void)db_->execute("ROLLBACK");
  }
}

// Committing a nested transaction only hands its changes to the outer one; they are lost if that
// one rolls back.
StorageResult<void> Transaction::commit() {
  Database* db = std::exchange(db_, nullptr);
  auto done = db->execute(nested_ ? "RELEASE vovere_update" : "COMMIT");
  if (!done) {
    db_ = db;  // the destructor rolls back
  }
  return done;
}

// ---- app_settings ----

StorageResult<std::optional<StoredAppSetting>> load_app_setting(Database& db,
                                                                std::string_view key) {
  VOVERE_TRY(auto statement,
             db.prepare("SELECT key, updated_at, value FROM app_settings WHERE key = ?1"));
  VOVERE_TRY_VOID(statement.bind_text(1, key));
  VOVERE_TRY(bool row, statement.step());
  // A missing key is an empty optional, not an error.
  if (!row) return std::optional<StoredAppSetting>{};
  StoredAppSetting setting;
  VOVERE_TRY(setting.key, statement.column_text(0));
  VOVERE_TRY(setting.updated_at, statement.column_i64(1));
  VOVERE_TRY(setting.value, statement.column_blob(2));
  return std::optional<StoredAppSetting>(std::move(setting));
}

// key is the primary key, so a row with the same key is replaced whole, including updated_at,
// whichever of the two is newer.
StorageResult<void> save_app_setting(Database& db, const StoredAppSetting& setting) {
  VOVERE_TRY(auto statement, db.prepare("INSERT OR REPLACE INTO app_settings (key, updated_at, "
                                        "value) VALUES (?1, ?2, ?3)"));
  VOVERE_TRY_VOID(statement.bind_text(1, setting.key));
  VOVERE_TRY_VOID(statement.bind_i64(2, setting.updated_at));
  VOVERE_TRY_VOID(statement.bind_blob(3, setting.value));
  return statement.run();
}

}  // namespace vovere::storage
