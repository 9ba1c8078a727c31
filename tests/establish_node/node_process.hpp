#pragma once
// Child processes for the establishment tests: the test node program (JSON lines in and out)
// and the test services, optionally inside a network namespace. Every line a child writes is
// kept; waits look for a line that satisfies a predicate.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace vovere::testing {

using json = nlohmann::json;

class ChildProcess {
 public:
  // Runs `program` with `args`; with `netns` set, through "ip netns exec".
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::string& netns = "") {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> argv_text;
    if (!netns.empty()) argv_text = {"/usr/sbin/ip", "netns", "exec", netns};
    argv_text.push_back(program);
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    if (::posix_spawn(&pid_, argv_text.front().c_str(), &actions, nullptr, argv.data(), environ) !=
        0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    close_input();
    if (service_) terminate();
    if (pid_ > 0 && !status_) {
      if (wait(std::chrono::seconds(10)) < 0) {
        ::kill(pid_, SIGKILL);
        (void)wait(std::chrono::seconds(5));
      }
    }
    if (reader_.joinable()) reader_.join();
  }

  bool started() const { return pid_ > 0; }
  // A service runs until signalled: the destructor sends SIGTERM.
  ChildProcess& as_service() {
    service_ = true;
    return *this;
  }
  pid_t pid() const { return pid_; }

  // One line on the child's standard input.
  void send(const std::string& line) {
    if (stdin_ < 0) return;
    const std::string text = line + "\n";
    (void)!::write(stdin_, text.data(), text.size());
  }
  void send(const json& command) { send(command.dump()); }
  void close_input() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  void terminate() {
    if (pid_ > 0 && !status_) ::kill(pid_, SIGTERM);
  }

  // The exit status (128 + signal), or -1 on time-out.
  int wait(std::chrono::milliseconds timeout) {
    if (status_) return *status_;
    if (pid_ <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return *status_;
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // The first line from index `from` on that satisfies `match`, waiting up to `timeout`.
  std::optional<std::string> wait_line(const std::function<bool(const std::string&)>& match,
                                       std::chrono::milliseconds timeout, std::size_t from = 0) {
    std::unique_lock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (std::size_t i = from;;) {
      for (; i < lines_.size(); ++i)
        if (match(lines_[i])) return lines_[i];
      if (ended_ || cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
        for (; i < lines_.size(); ++i)
          if (match(lines_[i])) return lines_[i];
        return std::nullopt;
      }
    }
  }
  // The first JSON line satisfying `match`.
  std::optional<json> wait_json(const std::function<bool(const json&)>& match,
                                std::chrono::milliseconds timeout, std::size_t from = 0) {
    auto line = wait_line(
        [&](const std::string& text) {
          auto parsed = json::parse(text, nullptr, false);
          return !parsed.is_discarded() && parsed.is_object() && match(parsed);
        },
        timeout, from);
    if (!line) return std::nullopt;
    return json::parse(*line);
  }
  // The first event line named `name`.
  std::optional<json> wait_event(const std::string& name, std::chrono::milliseconds timeout,
                                 std::size_t from = 0) {
    return wait_json([&](const json& j) { return j.value("event", "") == name; }, timeout, from);
  }
  // The first log record containing `text`.
  std::optional<json> wait_log(const std::string& text, std::chrono::milliseconds timeout,
                               std::size_t from = 0) {
    return wait_json(
        [&](const json& j) {
          return j.contains("log") && j["log"].get<std::string>().find(text) != std::string::npos;
        },
        timeout, from);
  }
  std::size_t line_count() {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }
  std::string all_lines() {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  void read_lines(int fd) {
    std::string pending;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::lock_guard lock(mutex_);
        lines_.push_back(pending.substr(start, nl - start));
      }
      pending.erase(0, start);
      cv_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    if (!pending.empty()) lines_.push_back(pending);
    ended_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  bool service_ = false;
  std::optional<int> status_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool ended_ = false;
};

// A test service that prints "listening on PORT": its port, or 0 when it did not start.
inline std::uint16_t service_port(ChildProcess& service) {
  auto line =
      service.wait_line([](const std::string& l) { return l.rfind("listening on ", 0) == 0; },
                        std::chrono::seconds(10));
  if (!line) return 0;
  return static_cast<std::uint16_t>(std::stoi(line->substr(13)));
}

}  // namespace vovere::testing
