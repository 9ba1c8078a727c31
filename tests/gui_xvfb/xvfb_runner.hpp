#pragma once
// The window test runner: one Xvfb per test (-displayfd, stopped by its PID), copies of the
// debug program with HOME and XDG_* in temporary folders, the UI probe file for conditions,
// xdotool at probe coordinates, xclip for the clipboard and `import -window` screenshots read
// by pixel. Every wait is bounded; none is a sleep standing in for a condition.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gui/ui/probe.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace vovere::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline bool tool_exists(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && ::access((fs::path(dir) / name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// The tools the runner needs, or an empty text.
inline std::string missing_tools() {
  std::string missing;
  for (const char* tool : {"Xvfb", "xdotool", "xclip", "import"}) {
    if (!tool_exists(tool)) missing += std::string(missing.empty() ? "" : ", ") + tool;
  }
  return missing;
}

// A child process with a chosen environment; its output goes to a file.
class Process {
 public:
  Process(std::vector<std::string> argv, std::vector<std::string> env, const fs::path& output,
          const fs::path& cwd = {}) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    if (::posix_spawnp(&pid_, argv.front().c_str(), &actions, nullptr, args.data(), envp.data()) !=
        0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { stop(); }

  pid_t pid() const { return pid_; }
  void signal(int number) {
    if (pid_ > 0 && !status_) ::kill(pid_, number);
  }
  // The exit status (128 + signal), or nullopt on time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
  }
  bool running() { return pid_ > 0 && !wait(0ms); }
  void stop() {
    if (pid_ <= 0 || status_) return;
    ::kill(pid_, SIGTERM);
    if (!wait(10s)) {
      ::kill(pid_, SIGKILL);
      (void)wait(5s);
    }
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs a command to its end (bounded) and returns its standard output.
inline std::string run_tool(std::vector<std::string> argv, const std::string& display,
                            std::chrono::milliseconds timeout = 10s) {
  char name[] = "/tmp/vovere-tool-XXXXXX";
  const int fd = ::mkstemp(name);
  if (fd < 0) return {};
  ::close(fd);
  {
    std::vector<std::string> env = {"DISPLAY=" + display, "PATH=/usr/bin:/bin"};
    Process p(std::move(argv), env, name);
    (void)p.wait(timeout);
  }
  std::ifstream in(name, std::ios::binary);
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ::unlink(name);
  return out;
}

class Xvfb {
 public:
  explicit Xvfb(const fs::path& dir, std::string screen = "1400x900x24") {
    int fds[2];
    if (::pipe(fds) != 0) return;
    const std::string fd_text = std::to_string(fds[1]);
    std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
    process_.emplace(std::vector<std::string>{"Xvfb", "-displayfd", fd_text, "-screen", "0", screen,
                                              "-nolisten", "tcp", "-noreset"},
                     env, dir / "xvfb.log");
    ::close(fds[1]);
    // The display number arrives on the pipe; bounded wait.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buffer[32];
      const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      number.append(buffer, static_cast<std::size_t>(n));
      if (number.find('\n') != std::string::npos) break;
    }
    ::close(fds[0]);
    while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
    if (!number.empty()) display_ = ":" + number;
  }
  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }
  ~Xvfb() {
    if (process_) process_->stop();
  }

 private:
  std::optional<Process> process_;
  std::string display_;
};

// An RGB pixel of a screenshot.
struct Pixel {
  int r = 0, g = 0, b = 0;
  bool operator==(const Pixel&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Pixel& p) {
  return os << "rgb(" << p.r << "," << p.g << "," << p.b << ")";
}

class Screenshot {
 public:
  static std::optional<Screenshot> take(const std::string& display, const fs::path& file);
  Pixel at(int x, int y) const;
  int width() const { return width_; }
  int height() const { return height_; }
  // Whether any pixel in the rectangle is far from grey (a colour glyph).
  bool has_colour(int x0, int y0, int x1, int y1) const;

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<unsigned char> rgb_;
};

// One copy of the program with its own home, on one display.
class ProgramCopy {
 public:
  // `display` empty: no DISPLAY at all.
  ProgramCopy(const fs::path& root, std::string display);
  ~ProgramCopy();

  // Starts the copy; `env` adds variables (NAME=value).
  void start(std::vector<std::string> env = {}, std::vector<std::string> args = {});
  // Later starts run inside this network namespace.
  void set_namespace(std::string ns) { netns_ = std::move(ns); }
  Process* process() { return process_ ? &*process_ : nullptr; }
  // Closes the window (WM_DELETE through xdotool), else SIGTERM; waits for the end.
  std::optional<int> close(std::chrono::milliseconds timeout = 60s);

  // The last probe frame the program wrote.
  std::optional<gui::ui::ProbeFrame> probe() const;
  // Waits until a probe frame satisfies `condition`.
  std::optional<gui::ui::ProbeFrame> wait_probe(
      const std::function<bool(const gui::ui::ProbeFrame&)>& condition,
      std::chrono::milliseconds timeout = 60s) const;
  std::optional<gui::ui::ProbeFrame> wait_for_text(const std::string& text,
                                                   std::chrono::milliseconds timeout = 60s) const {
    return wait_probe([&](const gui::ui::ProbeFrame& f) { return f.find(text) != nullptr; },
                      timeout);
  }

  // Input at probe coordinates (the window sits at the screen's origin).
  bool click(const std::string& label, const std::string& kind = {});
  // Clicks `label` until `condition` holds, at most three times, waiting `each` after a click.
  bool click_until(const std::string& label,
                   const std::function<bool(const gui::ui::ProbeFrame&)>& condition,
                   std::chrono::milliseconds each = 10s);
  void click_at(float x, float y);
  void drag(float x0, float y0, float x1, float y1);
  void type(const std::string& text);
  // Clicks the field with probe id `id` and types `text` over what it holds, again until the
  // probe shows it (a window that just opened may still move under the first click).
  bool fill(const std::string& id, const std::string& text);
  // The same through the clipboard (ctrl+v).
  bool paste(const std::string& id, const std::string& text);
  // Empties the focused field with probe id `id`.
  bool clear_field(const std::string& id);
  void key(const std::string& name);
  std::string clipboard() const;
  // Owns the clipboard with `text` (xclip stays in the background as its owner).
  void set_clipboard(const std::string& text);

  std::optional<Screenshot> screenshot(const std::string& name) const;

  // The profile's log file.
  std::string log_text() const;
  const fs::path& home() const { return home_; }
  const fs::path& dir() const { return dir_; }
  std::string output() const;
  const std::string& display() const { return display_; }
  // A folder put in front of PATH (fake dialog tools).
  fs::path bin_dir() const { return dir_ / "bin"; }

 private:
  fs::path dir_;
  fs::path home_;
  fs::path exe_;
  fs::path probe_file_;
  std::string display_;
  std::string netns_;
  std::optional<Process> process_;
};

// What the program's last frame showed, on stderr, for a failed wait.
inline void dump(const char* who, const ProgramCopy& program) {
  if (auto last = program.probe()) {
    std::cerr << who << " status: " << last->status_line << " notice: " << last->notice << "\n";
    for (const auto& a : last->areas)
      std::cerr << who << " area: " << a.kind << " " << a.id << "\n";
    for (const auto& w : last->widgets)
      std::cerr << who << ": " << w.kind << " [" << w.id << "] " << w.text << "\n";
  }
}

inline const gui::ui::ProbeWidget* id_prefixed(const gui::ui::ProbeFrame& f,
                                               std::string_view prefix) {
  for (const auto& w : f.widgets) {
    if (w.id.starts_with(prefix)) return &w;
  }
  return nullptr;
}

// Whether the program reaches its running window (the sidebar's "Create a Hub") in time.
inline bool reaches_running(const ProgramCopy& program,
                            std::chrono::milliseconds timeout = std::chrono::seconds(240)) {
  return program
      .wait_probe(
          [](const auto& f) { return f.phase == "running" && f.find("Create a Hub") != nullptr; },
          timeout)
      .has_value();
}

// Closes the floating window `title` through its title bar's close control (the probe has
// no widget for it: it is clicked at its place by the window's top right corner).
inline bool close_window(ProgramCopy& program, const std::string& title) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto f = program.probe();
    if (!f) return false;
    const auto* area = f->area(title);
    if (area == nullptr) return true;
    program.click_at(area->rect.x1 - 15, area->rect.y0 + 13);
    if (program.wait_probe([&](const auto& g) { return g.area(title) == nullptr; },
                           std::chrono::seconds(10)))
      return true;
  }
  return false;
}

// "Create a Hub" with `name`: the frame that lists the new hub with its "# general".
inline std::optional<gui::ui::ProbeFrame> create_hub(ProgramCopy& program,
                                                     const std::string& name) {
  if (!program.click_until("Create a Hub",
                           [](const auto& f) { return f.find_id("create-hub-name") != nullptr; }))
    return std::nullopt;
  if (!program.fill("create-hub-name", name)) return std::nullopt;
  program.key("Return");
  const std::string listed = "  " + name + " (1)";
  auto hub = program.wait_probe(
      [&](const auto& f) { return f.find(listed) != nullptr && f.find("# general") != nullptr; });
  if (!hub) dump("create_hub", program);
  return hub;
}

// The first-run screen filled in with the password "pw" and `name`, then submitted.
inline void first_run(ProgramCopy& program, const std::string& name) {
  ASSERT_TRUE(program.wait_for_text("Create your identity", 120s)) << program.output();
  ASSERT_TRUE(program.click("password", "field"));
  program.type("pw");
  ASSERT_TRUE(program.click("password_again", "field"));
  program.type("pw");
  // Typed again until the field shows it: on a loaded machine keys can reach another field.
  ASSERT_TRUE(program.fill("display_name", name));
  program.key("Return");
}

// One program copy's display: Xvfb in the test's temporary folder.
class ProgramWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string missing = missing_tools(); !missing.empty()) {
      if (std::getenv("CI") != nullptr) FAIL() << "missing: " << missing;
      GTEST_SKIP() << "missing: " << missing;
    }
    xvfb_.emplace(dir_.path);
    ASSERT_TRUE(xvfb_->ok()) << "Xvfb did not start";
  }
  TempDir dir_;
  std::optional<Xvfb> xvfb_;
};

}  // namespace vovere::testing
