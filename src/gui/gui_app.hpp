#pragma once
// The application object the window shell owns: the Locked phase with its unlock form, or the
// Running phase with the GuiState; the frame update; the shutdown when it is dropped.
//
// In the toolkit's terms (the window shells map them): destroy = the window closed and the
// GuiApp dropped; update = once per frame between ImGui::NewFrame and ImGui::Render; save
// state, on exit and the raw input hook do nothing; auto-save = io.IniSavingRate = 30; the
// renderer's default clear colour; ImGui's settings file is kept.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "gui/frame_host.hpp"
#include "gui/gui_state.hpp"
#include "startup/launch.hpp"

namespace vovere::gui {

enum class AppPhase : std::uint8_t { Locked, Running };

inline constexpr std::uint32_t kRepaintLockedMs = 500;
inline constexpr std::uint32_t kRepaintIdleMs = 100;
inline constexpr std::uint32_t kRepaintLiveMs = 10;
inline constexpr std::chrono::milliseconds kInboxPollInterval{500};

inline constexpr std::string_view kEnterPassword = "Enter a password.";
inline constexpr std::string_view kPasswordsDiffer = "The two passwords differ.";
inline constexpr std::string_view kFillRecovery =
    "Fill in both recovery fields, or leave both empty.";

// The launch a submission runs (the landed launch_node by default).
using LaunchFn = std::function<std::expected<startup::LaunchResult, startup::ErrorChain>(
    const startup::UnlockForm& form, startup::IdentitySettings settings)>;

struct GuiAppOptions {
  std::filesystem::path instance_dir;
  std::optional<std::string> pending_link;  // from the command line
  GuiDeps deps;
  LaunchFn launch;  // empty: no launch possible (the form reports why)
  startup::ShutdownOptions shutdown;
};

class GuiApp {
 public:
  // Takes the phase create_app made; builds the GuiState at once when it is Running.
  static std::unique_ptr<GuiApp> create(startup::AppObject app, GuiAppOptions options);
  GuiApp(startup::AppObject app, GuiAppOptions options);
  GuiApp(const GuiApp&) = delete;
  GuiApp& operator=(const GuiApp&) = delete;
  // Leaves the call, shuts the node down (seals when it stopped), drops the state, then the
  // runtime.
  ~GuiApp();

  // One frame.
  void update(FrameHost& host, Screens& screens);

  AppPhase phase() const { return state_ ? AppPhase::Running : AppPhase::Locked; }
  GuiState* state() { return state_.get(); }
  const GuiState* state() const { return state_.get(); }
  // The unlock form while Locked.
  startup::UnlockForm* form();
  const std::optional<std::string>& pending_link() const { return pending_link_; }
  bool done() const;  // the node has stopped
  const startup::AppObject& app_object() const { return app_; }

 private:
  void poll_inbox(FrameHost& host);
  void running_frame(FrameHost& host, Screens& screens);
  void locked_frame(FrameHost& host, Screens& screens);
  void submit(Screens& screens, FrameHost& host);
  void open_pending_link();

  startup::AppObject app_;
  GuiAppOptions options_;
  std::unique_ptr<GuiState> state_;
  std::optional<std::string> pending_link_;
  Instant last_inbox_poll_{};
};

}  // namespace vovere::gui
