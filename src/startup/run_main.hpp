#pragma once
// The program's entry: the start-up sequence from the executable's path to the window loop.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "startup/launch.hpp"
#include "startup/settings.hpp"

namespace vovere::startup {

// Makes the application object for one window attempt.
using AppCreator = std::function<AppObject()>;

// One way to show the program: a renderer with its window, or the stand-in without one.
class WindowShell {
 public:
  virtual ~WindowShell() = default;
  virtual std::string name() const = 0;
  // Runs the window loop with an application object from `create`; returns when the window
  // closed (shutdown_app has run by then), or the reason the shell could not start.
  virtual std::expected<void, ErrorChain> run(const AppCreator& create) = 0;
};

// Without a window: the locked phase cannot be shown; the running phase reads the inbox,
// drains the node events every 500 ms and ends when the node has stopped.
class HeadlessShell : public WindowShell {
 public:
  HeadlessShell(std::filesystem::path instance_dir, std::filesystem::path log_path, bool log_to_file,
                ShutdownOptions shutdown = {}, std::chrono::milliseconds poll = std::chrono::milliseconds(500))
      : instance_dir_(std::move(instance_dir)),
        log_path_(std::move(log_path)),
        log_to_file_(log_to_file),
        shutdown_(std::move(shutdown)),
        poll_(poll) {}
  std::string name() const override { return "none"; }
  std::expected<void, ErrorChain> run(const AppCreator& create) override;

  // The link handed on by a later start that waits for the window.
  const std::optional<std::string>& pending_link() const { return pending_link_; }

 private:
  std::filesystem::path instance_dir_;
  std::filesystem::path log_path_;
  bool log_to_file_;
  ShutdownOptions shutdown_;
  std::chrono::milliseconds poll_;
  std::optional<std::string> pending_link_;
};

// What run_main reaches of the operating system; tests replace parts.
struct Platform {
  std::function<std::expected<std::filesystem::path, std::string>()> exe_path = platform::current_exe_path;
  // Starts the desktop-integration thread (not waited for).
  std::function<void()> start_integration = [] {};
  SupervisorLauncher* launcher = nullptr;
  app::CapsuleKdf kdf = app::default_capsule_kdf();
  // Builds the shells once the log and profile are known (the stand-in needs both).
  std::function<std::vector<std::unique_ptr<WindowShell>>(const LaunchOptions&, const std::filesystem::path& log,
                                                          bool log_to_file, const ShutdownOptions&)>
      shells;
};

// The pending link: the first argument after the program's own path that, without its leading
// and trailing double quotes, is not empty and starts with "vovere://" in any letter case.
// Arguments that are not valid text are ignored.
std::optional<std::string> pending_link_from_args(const std::vector<std::string>& args);

// The offset of local time from UTC in seconds, taken once at the start of run_main; the
// window's local-time formatting falls back to it.
long local_time_offset_seconds();

// The exit status: 0 for success, 1 after "Error: <chain>" on standard error.
int run_main(const std::vector<std::string>& args, Environment environment, Platform& platform);

// What the real program runs with: the desktop-integration thread, the supervisor launcher and
// the shells (for now the stand-in without a window).
Platform program_platform();

// The start thread of the real program: ensure_desktop_integration on a plain detached thread.
void start_integration_thread();

}  // namespace vovere::startup
