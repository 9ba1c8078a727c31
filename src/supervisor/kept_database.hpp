#pragma once
// One SQLite connection kept for the archive writes of the arms and the links: opening a
// connection runs the schema batch, which costs more than one archive write. Its steps run
// on a worker of its own in the order they were queued, so a step queued after another
// (a reaction after the row it names) never runs before it.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "net/runtime.hpp"
#include "storage/db.hpp"

namespace vovere::supervisor {

class KeptDatabase {
 public:
  explicit KeptDatabase(std::filesystem::path path);
  KeptDatabase(const KeptDatabase&) = delete;
  KeptDatabase& operator=(const KeptDatabase&) = delete;
  // Runs the steps still queued, then stops the worker.
  ~KeptDatabase();

  using Step = std::function<std::string(storage::Database&)>;
  // The step's result, or the open error's text.
  using Result = std::expected<std::string, std::string>;

  // A queued step's result, to be awaited once.
  class Queued {
   public:
    asio::awaitable<Result> result();

   private:
    friend class KeptDatabase;
    using Channel = asio::experimental::concurrent_channel<void(std::error_code, Result)>;
    std::shared_ptr<Channel> done_;
  };

  // Queues `step` behind every step queued before it, at once (before the caller's next
  // suspension). It runs on the kept connection, opened on first use; once closed, each step
  // gets a connection of its own. A transaction a failed step left open is rolled back.
  // Steps waiting together (at most kGroupSteps) run in one transaction, their results given
  // once it is committed (a failed commit fails them all). `executor` is where the result's
  // waiter resumes.
  [[nodiscard]] Queued queue(asio::any_io_executor executor, Step step);
  // Queues `steps` together, in their order: they run in one group (up to kGroupSteps).
  [[nodiscard]] std::vector<Queued> queue(asio::any_io_executor executor, std::vector<Step> steps);
  // Queues `step` and waits for it on this thread (never on the worker's).
  [[nodiscard]] Result run(const Step& step);

  // Runs the steps queued so far, then closes the kept connection (when the node stops, so
  // the log is folded into the file).
  void close();

 private:
  static constexpr std::size_t kGroupSteps = 64;

  // Shared with the worker, which may outlive this handle by the steps still queued.
  struct State;
  struct Job;
  void push(std::vector<Job> jobs);
  void push(Job job);
  static Result run_kept(State& state, const Step& step);
  static void run_group(State& state, std::vector<Job>& group);

  std::shared_ptr<State> state_;
  std::thread worker_;
};

// `kept`'s run, or a connection of its own for the step when there is none.
[[nodiscard]] KeptDatabase::Result run_database_step(KeptDatabase* kept, const std::filesystem::path& path,
                                                     const KeptDatabase::Step& step);

// Runs `step` after every step queued on `kept` before it, without holding the caller's
// thread; without `kept`, on a connection of its own on `fallback`.
[[nodiscard]] asio::awaitable<KeptDatabase::Result> run_database_step_queued(
    KeptDatabase* kept, const std::filesystem::path& path, asio::any_io_executor fallback,
    KeptDatabase::Step step);

}  // namespace vovere::supervisor
