#pragma once
// One SQLite connection kept for the archive writes that links hand to the blocking pool:
// opening a connection runs the schema batch, which costs more than one archive write.
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "storage/db.hpp"

namespace vovere::supervisor {

class KeptDatabase {
 public:
  explicit KeptDatabase(std::filesystem::path path) : path_(std::move(path)) {}
  KeptDatabase(const KeptDatabase&) = delete;
  KeptDatabase& operator=(const KeptDatabase&) = delete;

  using Step = std::function<std::string(storage::Database&)>;
  // Runs `step` on the kept connection, one step at a time, opening it on first use; once
  // closed, each step gets a connection of its own. A transaction a failed step left open is
  // rolled back. The step's result, or the open error's text.
  [[nodiscard]] std::expected<std::string, std::string> run(const Step& step);

  // Closes the kept connection (when the node stops, so the log is folded into the file).
  void close();

 private:
  std::filesystem::path path_;
  std::mutex mutex_;
  std::optional<storage::Database> db_;
  bool closed_ = false;
};

// `kept`'s run, or a connection of its own for the step when there is none.
[[nodiscard]] std::expected<std::string, std::string> run_database_step(
    KeptDatabase* kept, const std::filesystem::path& path, const KeptDatabase::Step& step);

}  // namespace vovere::supervisor
