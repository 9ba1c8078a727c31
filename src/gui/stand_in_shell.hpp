#pragma once
// The program's shells. Without a window the stand-in runs the real frame loop with screens
// that draw nothing; the window shells go in front of it.
#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "gui/gui_app.hpp"
#include "startup/run_main.hpp"

namespace vovere::gui {

// Screens that draw nothing and are never submitted.
class NoScreens : public Screens {
 public:
  bool unlock_screen(startup::UnlockForm&) override { return false; }
  void panels(GuiState&) override {}
  void dialogs(GuiState&) override {}
  void wipe_secret_fields() override {}
};

// Keeps what the frame asked of the window.
class StandInHost : public FrameHost {
 public:
  void request_repaint_after(std::uint32_t ms) override {
    repaint_after = std::chrono::milliseconds(ms);
  }
  void restore_and_focus() override {}
  void request_close() override { close_requested = true; }
  std::chrono::milliseconds repaint_after{kRepaintIdleMs};
  bool close_requested = false;
};

// Without a window: the locked phase cannot be shown; the running phase calls the frame update
// and sleeps for the interval it asks, waking early when the node has stopped.
class StandInShell : public startup::WindowShell {
 public:
  StandInShell(std::filesystem::path instance_dir, std::filesystem::path log_path, bool log_to_file,
               startup::ShutdownOptions shutdown = {}, GuiDeps deps = {});
  std::string name() const override { return "none"; }
  std::expected<void, startup::ErrorChain> run(const startup::AppCreator& create) override;

 private:
  std::filesystem::path instance_dir_;
  std::filesystem::path log_path_;
  bool log_to_file_;
  startup::ShutdownOptions shutdown_;
  GuiDeps deps_;
};

// The program's shells in the order they are tried.
std::vector<std::unique_ptr<startup::WindowShell>> program_shells(
    const startup::LaunchOptions& options, const std::filesystem::path& log, bool log_to_file,
    const startup::ShutdownOptions& shutdown);

// What the real program runs with: the start-up platform with these shells.
startup::Platform program_platform();

}  // namespace vovere::gui
