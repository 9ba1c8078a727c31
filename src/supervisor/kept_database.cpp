#include "supervisor/kept_database.hpp"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>

namespace vovere::supervisor {

struct KeptDatabase::State {
  explicit State(std::filesystem::path p) : path(std::move(p)) {}
  const std::filesystem::path path;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void(State&)>> jobs;
  bool stopping = false;
  bool started = false;
  // The worker's alone.
  std::optional<storage::Database> db;
  bool closed = false;
};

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

void KeptDatabase::push(std::function<void(State&)> job) {
  std::unique_lock lock(state_->mutex);
  state_->jobs.push_back(std::move(job));
  if (!state_->started) {
    state_->started = true;
    worker_ = std::thread([state = state_] {
      for (;;) {
        std::function<void(State&)> next;
        {
          std::unique_lock lock(state->mutex);
          state->wake.wait(lock, [&] { return state->stopping || !state->jobs.empty(); });
          if (state->jobs.empty()) return;
          next = std::move(state->jobs.front());
          state->jobs.pop_front();
        }
        next(*state);
      }
    });
  }
  lock.unlock();
  state_->wake.notify_one();
}

KeptDatabase::Result KeptDatabase::run_kept(State& state, const Step& step) {
  if (state.closed) return run_on_own(state.path, step);
  if (!state.db) {
    auto opened = storage::open_database(state.path);
    if (!opened) return std::unexpected(opened.error().text());
    state.db.emplace(std::move(*opened));
  }
  return run_on(*state.db, step);
}

KeptDatabase::Queued KeptDatabase::queue(asio::any_io_executor executor, Step step) {
  Queued queued;
  queued.done_ = std::make_shared<Queued::Channel>(std::move(executor), 1);
  push([done = queued.done_, step = std::move(step)](State& state) mutable {
    Result result = run_kept(state, step);
    // The step's captures go here, on the worker, before the waiter resumes.
    step = nullptr;
    done->try_send(std::error_code{}, std::move(result));
  });
  return queued;
}

asio::awaitable<KeptDatabase::Result> KeptDatabase::Queued::result() {
  auto [ec, result] = co_await done_->async_receive(net::use_tuple);
  if (ec) co_return std::unexpected(ec.message());
  co_return std::move(result);
}

KeptDatabase::Result KeptDatabase::run(const Step& step) {
  std::promise<Result> promise;
  auto future = promise.get_future();
  push([&](State& state) { promise.set_value(run_kept(state, step)); });
  return future.get();
}

void KeptDatabase::close() {
  std::promise<void> promise;
  auto future = promise.get_future();
  push([&](State& state) {
    state.closed = true;
    state.db.reset();
    promise.set_value();
  });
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
