#include "supervisor/kept_database.hpp"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

namespace vovere::supervisor {

// A job of the worker: a queued step (grouped with the queued steps behind it) or any other
// work on the worker's thread.
struct KeptDatabase::Job {
  std::function<void(State&)> work;
  Step step;
  std::shared_ptr<Queued::Channel> done;
};

struct KeptDatabase::State {
  explicit State(std::filesystem::path p) : path(std::move(p)) {}
  ~State() { stop_checkpointer(); }
  const std::filesystem::path path;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Job> jobs;
  bool stopping = false;
  bool started = false;
  // The worker's alone.
  std::optional<storage::Database> db;
  bool closed = false;
  std::size_t commits = 0;

  // The log is folded into the file on a thread and a connection of its own, not inside the
  // commit of whichever write crosses SQLite's threshold: a write never waits for the file's
  // sync. Asked for every kCheckpointCommits commits of the kept connection.
  std::mutex checkpoint_mutex;
  std::condition_variable checkpoint_wake;
  bool checkpoint_asked = false;
  bool checkpoint_stopping = false;
  std::thread checkpointer;
  void committed();
  void stop_checkpointer();
};

namespace {

constexpr std::size_t kCheckpointCommits = 64;
// Past this many pages of log a commit of the kept connection still folds it itself.
constexpr int kKeptAutoCheckpointPages = 16'000;

}  // namespace

void KeptDatabase::State::committed() {
  if (++commits < kCheckpointCommits) return;
  commits = 0;
  std::lock_guard lock(checkpoint_mutex);
  checkpoint_asked = true;
  if (!checkpointer.joinable()) {
    checkpointer = std::thread([this] {
      std::optional<storage::Database> own;
      std::unique_lock lock(checkpoint_mutex);
      for (;;) {
        checkpoint_wake.wait(lock, [&] { return checkpoint_asked || checkpoint_stopping; });
        if (checkpoint_stopping) return;
        checkpoint_asked = false;
        lock.unlock();
        if (!own) {
          if (auto opened = storage::open_database(path)) own.emplace(std::move(*opened));
        }
        if (own) (void)own->execute("PRAGMA wal_checkpoint(PASSIVE)");
        lock.lock();
      }
    });
  }
  checkpoint_wake.notify_one();
}

void KeptDatabase::State::stop_checkpointer() {
  {
    std::lock_guard lock(checkpoint_mutex);
    checkpoint_stopping = true;
  }
  checkpoint_wake.notify_one();
  if (checkpointer.joinable()) checkpointer.join();
}

namespace {

KeptDatabase::Result run_on(storage::Database& db, const KeptDatabase::Step& step) {
  std::string result = step(db);
  if (!db.in_autocommit()) (void)db.execute("ROLLBACK");
  return result;
}

KeptDatabase::Result run_on_own(const std::filesystem::path& path, const KeptDatabase::Step& step) {
  auto db = storage::open_database(path);
  if (!db) return std::unexpected(db.error().text());
  return run_on(*db, step);
}

}  // namespace

KeptDatabase::KeptDatabase(std::filesystem::path path) : state_(std::make_shared<State>(std::move(path))) {}

KeptDatabase::~KeptDatabase() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_one();
  if (!worker_.joinable()) return;
  // Dropped by a step on the worker itself: the worker holds the state and ends on its own.
  if (worker_.get_id() == std::this_thread::get_id())
    worker_.detach();
  else
    worker_.join();
}

void KeptDatabase::push(Job job) {
  std::vector<Job> jobs;
  jobs.push_back(std::move(job));
  push(std::move(jobs));
}

void KeptDatabase::push(std::vector<Job> jobs) {
  std::unique_lock lock(state_->mutex);
  for (auto& job : jobs) state_->jobs.push_back(std::move(job));
  if (!state_->started) {
    state_->started = true;
    worker_ = std::thread([state = state_] {
      for (;;) {
        std::vector<Job> next;
        {
          std::unique_lock lock(state->mutex);
          state->wake.wait(lock, [&] { return state->stopping || !state->jobs.empty(); });
          if (state->jobs.empty()) {
            lock.unlock();
            state->stop_checkpointer();
            return;
          }
          // A queued step takes the queued steps right behind it along.
          do {
            next.push_back(std::move(state->jobs.front()));
            state->jobs.pop_front();
          } while (next.front().step && next.size() < kGroupSteps && !state->jobs.empty() &&
                   state->jobs.front().step);
        }
        if (next.front().step)
          run_group(*state, next);
        else
          next.front().work(*state);
      }
    });
  }
  lock.unlock();
  state_->wake.notify_one();
}

void KeptDatabase::run_group(State& state, std::vector<Job>& group) {
  std::vector<Result> results;
  results.reserve(group.size());
  // One transaction for several steps: each step's own transaction nests in it as a
  // savepoint, and the group's rows reach the disk in one commit.
  bool grouped = false;
  if (group.size() > 1 && !state.closed) {
    if (!state.db) {
      if (auto opened = storage::open_database(state.path)) {
        (void)opened->execute("PRAGMA wal_autocheckpoint = " + std::to_string(kKeptAutoCheckpointPages));
        state.db.emplace(std::move(*opened));
      }
    }
    grouped =
        state.db && state.db->in_autocommit() && state.db->execute("BEGIN IMMEDIATE").has_value();
  }
  if (!grouped) {
    for (auto& job : group) results.push_back(run_kept(state, job.step));
  } else {
    for (auto& job : group) {
      results.push_back(job.step(*state.db));
      // A step that ended the group's transaction itself: the rest start another.
      if (state.db->in_autocommit()) (void)state.db->execute("BEGIN IMMEDIATE");
    }
    state.committed();
    if (!state.db->in_autocommit()) {
      if (auto committed = state.db->execute("COMMIT"); !committed) {
        (void)state.db->execute("ROLLBACK");
        for (auto& result : results) result = std::unexpected(committed.error().text());
      }
    }
  }
  for (std::size_t i = 0; i < group.size(); ++i) {
    // The step's captures go here, on the worker, before the waiter resumes.
    group[i].step = nullptr;
    group[i].done->try_send(std::error_code{}, std::move(results[i]));
  }
}

KeptDatabase::Result KeptDatabase::run_kept(State& state, const Step& step) {
  if (state.closed) return run_on_own(state.path, step);
  if (!state.db) {
    auto opened = storage::open_database(state.path);
    if (!opened) return std::unexpected(opened.error().text());
    (void)opened->execute("PRAGMA wal_autocheckpoint = " + std::to_string(kKeptAutoCheckpointPages));
    state.db.emplace(std::move(*opened));
  }
  auto result = run_on(*state.db, step);
  state.committed();
  return result;
}

KeptDatabase::Queued KeptDatabase::queue(asio::any_io_executor executor, Step step) {
  Queued queued;
  queued.done_ = std::make_shared<Queued::Channel>(std::move(executor), 1);
  push(Job{nullptr, std::move(step), queued.done_});
  return queued;
}

std::vector<KeptDatabase::Queued> KeptDatabase::queue(asio::any_io_executor executor, std::vector<Step> steps) {
  std::vector<Queued> out(steps.size());
  std::vector<Job> jobs;
  jobs.reserve(steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    out[i].done_ = std::make_shared<Queued::Channel>(executor, 1);
    jobs.push_back(Job{nullptr, std::move(steps[i]), out[i].done_});
  }
  push(std::move(jobs));
  return out;
}

asio::awaitable<KeptDatabase::Result> KeptDatabase::Queued::result() {
  auto [ec, result] = co_await done_->async_receive(net::use_tuple);
  if (ec) co_return std::unexpected(ec.message());
  co_return std::move(result);
}

KeptDatabase::Result KeptDatabase::run(const Step& step) {
  std::promise<Result> promise;
  auto future = promise.get_future();
  push(Job{[&](State& state) { promise.set_value(run_kept(state, step)); }, nullptr, nullptr});
  return future.get();
}

void KeptDatabase::close() {
  std::promise<void> promise;
  auto future = promise.get_future();
  push(Job{[&](State& state) {
             state.closed = true;
             // The kept connection is the last, so that its close folds the log.
             state.stop_checkpointer();
             state.db.reset();
             promise.set_value();
           },
           nullptr, nullptr});
  future.get();
}

KeptDatabase::Result run_database_step(KeptDatabase* kept, const std::filesystem::path& path,
                                       const KeptDatabase::Step& step) {
  if (kept) return kept->run(step);
  return run_on_own(path, step);
}

asio::awaitable<KeptDatabase::Result> run_database_step_queued(KeptDatabase* kept,
                                                               const std::filesystem::path& path,
                                                               asio::any_io_executor fallback,
                                                               KeptDatabase::Step step) {
  auto executor = co_await asio::this_coro::executor;
  if (kept) {
    auto queued = kept->queue(executor, std::move(step));
    co_return co_await queued.result();
  }
  auto task = [path, step = std::move(step)]() -> asio::awaitable<KeptDatabase::Result> {
    co_return run_on_own(path, step);
  };
  co_return co_await asio::co_spawn(std::move(fallback), std::move(task),
                                    asio::bind_executor(executor, asio::use_awaitable));
}

}  // namespace vovere::supervisor
