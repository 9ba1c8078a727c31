#include "supervisor/kept_database.hpp"

namespace vovere::supervisor {

namespace {

std::expected<std::string, std::string> run_on(storage::Database& db, const KeptDatabase::Step& step) {
  std::string result = step(db);
  if (!db.in_autocommit()) (void)db.execute("ROLLBACK");
  return result;
}

std::expected<std::string, std::string> run_on_own(const std::filesystem::path& path,
                                                   const KeptDatabase::Step& step) {
  auto db = storage::open_database(path);
  if (!db) return std::unexpected(db.error().text());
  return run_on(*db, step);
}

}  // namespace

std::expected<std::string, std::string> KeptDatabase::run(const Step& step) {
  std::lock_guard lock(mutex_);
  if (closed_) return run_on_own(path_, step);
  if (!db_) {
    auto opened = storage::open_database(path_);
    if (!opened) return std::unexpected(opened.error().text());
    db_.emplace(std::move(*opened));
  }
  return run_on(*db_, step);
}

void KeptDatabase::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  db_.reset();
}

std::expected<std::string, std::string> run_database_step(KeptDatabase* kept,
                                                          const std::filesystem::path& path,
                                                          const KeptDatabase::Step& step) {
  if (kept) return kept->run(step);
  return run_on_own(path, step);
}

}  // namespace vovere::supervisor
