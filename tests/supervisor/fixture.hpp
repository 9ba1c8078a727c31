#pragma once
// Shared pieces of the supervisor tests: a log capture, a runner for coroutines on one
// io_context, and a configuration for a node on loopback.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include "core/log.hpp"
#include "peer/blocking.hpp"
#include "supervisor/supervisor.hpp"
#include "support/temp_dir.hpp"

namespace vovere::supervisor::test {

using namespace std::chrono_literals;

// Every log line of every target, as "target level text".
class LogCapture final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  static LogCapture& get() {
    static std::shared_ptr<LogCapture> sink = [] {
      auto made = std::make_shared<LogCapture>();
      log::add_sink(made);
      log::set_filter("debug");
      return made;
    }();
    return *sink;
  }
  void clear() {
    std::lock_guard lock(lines_mutex_);
    lines_.clear();
  }
  std::size_t count(std::string_view text) {
    std::lock_guard lock(lines_mutex_);
    std::size_t n = 0;
    for (const auto& line : lines_)
      if (line.find(text) != std::string::npos) ++n;
    return n;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(lines_mutex_);
    return lines_;
  }
  // Index of the first line holding `text`, or -1.
  int index_of(std::string_view text) {
    std::lock_guard lock(lines_mutex_);
    for (std::size_t i = 0; i < lines_.size(); ++i)
      if (lines_[i].find(text) != std::string::npos) return static_cast<int>(i);
    return -1;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string line = fmt::format("{} {} {}", fmt::to_string(msg.logger_name),
                                   fmt::to_string(spdlog::level::to_string_view(msg.level)),
                                   fmt::to_string(msg.payload));
    std::lock_guard lock(lines_mutex_);
    lines_.push_back(std::move(line));
  }
  void flush_() override {}

 private:
  std::mutex lines_mutex_;
  std::vector<std::string> lines_;
};

// Runs the io_context until `done` holds or the time is up; false on time-out.
inline bool run_until(asio::io_context& io, const std::function<bool()>& done,
                      std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    io.restart();
    io.run_for(5ms);
  }
  return true;
}

// Runs one coroutine until it ends or `limit` passes; empty when it did not end. At the limit
// the coroutine is cancelled, `stop` (when given) is called, and it has a moment to unwind: what
// it writes and holds lives here, not in the caller's frame, so a late end touches nothing gone.
template <typename T>
std::optional<T> run_task_for(asio::io_context& io, asio::awaitable<T> task,
                              std::chrono::milliseconds limit,
                              const std::function<void()>& stop = {}) {
  struct State {
    std::optional<T> out;
    std::exception_ptr error;
    bool done = false;
    asio::cancellation_signal cancel;
  };
  auto state = std::make_shared<State>();
  asio::co_spawn(
      io,
      [](asio::awaitable<T> inner, std::shared_ptr<State> at) -> asio::awaitable<void> {
        auto value = co_await std::move(inner);
        at->out.emplace(std::move(value));
      }(std::move(task), state),
      asio::bind_cancellation_slot(state->cancel.slot(), [state](std::exception_ptr e) {
        state->error = e;
        state->done = true;
      }));
  if (!run_until(
          io, [&] { return state->done; }, limit)) {
    state->cancel.emit(asio::cancellation_type::terminal);
    if (stop) stop();
    run_until(
        io, [&] { return state->done; }, 2s);
    return std::nullopt;
  }
  if (state->error) std::rethrow_exception(state->error);
  return std::move(state->out);
}

// A task that did not end in time: the test fails with this.
struct TaskTimedOut : std::runtime_error {
  TaskTimedOut() : std::runtime_error("task timed out") {}
};

// Runs one coroutine to its end and returns its value. One that does not end within `limit`
// fails the test (by an exception the test runner reports).
template <typename T>
T run_task(asio::io_context& io, asio::awaitable<T> task, std::chrono::milliseconds limit = 60s) {
  auto out = run_task_for(io, std::move(task), limit);
  if (!out) {
    ADD_FAILURE() << "task timed out after " << limit.count() << " ms";
    throw TaskTimedOut();
  }
  return std::move(*out);
}

inline void run_void(asio::io_context& io, asio::awaitable<void> task,
                     std::chrono::milliseconds limit = 60s) {
  (void)run_task(
      io,
      [](asio::awaitable<void> inner) -> asio::awaitable<bool> {
        co_await std::move(inner);
        co_return true;
      }(std::move(task)),
      limit);
}

// Settings of a test node: short enough timings, no LAN port clash, no environment.
inline SupervisorSettings test_settings() {
  SupervisorSettings settings;
  settings.lan_port = 0;
  settings.env = [](std::string_view) { return std::optional<std::string>(); };
  return settings;
}

struct NodeUnderTest {
  asio::io_context io;
  WatchSender<bool> shutdown{false};
  std::unique_ptr<Supervisor> supervisor;
  std::optional<ChannelReceiver<NodeEvent>> events;
  bool finished = false;

  // Blocking work of the node hands its result back to `io`: it ends before `io` goes.
  ~NodeUnderTest() {
    events.reset();
    supervisor.reset();
    peer::drain_blocking_pool();
  }

  std::expected<void, std::string> start(SupervisorConfig config, SupervisorSeams seams = {}) {
    config.shutdown = shutdown.subscribe(io.get_executor());
    auto made =
        run_task(io, Supervisor::create(io.get_executor(), std::move(config), std::move(seams)));
    if (!made) return std::unexpected(made.error());
    supervisor = std::move(*made);
    auto rx = supervisor->event_receiver();
    events.emplace(std::move(*rx));
    return {};
  }
  void spawn_run() {
    asio::co_spawn(io, supervisor->run(), [this](std::exception_ptr) { finished = true; });
  }
  bool stop(std::chrono::milliseconds limit = 3s) {
    shutdown.send(true);
    return run_until(
        io, [&] { return finished; }, limit);
  }
};

inline SupervisorConfig loopback_config(const std::filesystem::path& dir,
                                        std::string password = "correct horse") {
  SupervisorConfig config;
  config.data_dir = dir;
  config.identity_password = std::move(password);
  config.listen_addr = core::SocketAddr::v4({127, 0, 0, 1}, 0);
  config.settings = test_settings();
  return config;
}

}  // namespace vovere::supervisor::test
