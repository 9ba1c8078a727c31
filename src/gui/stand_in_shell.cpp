/*
 * Runs the node without a window and lists the shells the program can use. StandInShell::run
 * creates the app, refuses one that is still locked, and otherwise hands it to a GuiApp whose
 * frame update it calls in a loop with screens that draw nothing. StandInHost carries the frame's
 * wishes back to the loop: how long to sleep and whether to close. program_platform plugs the
 * shell list into the start-up platform.
 */
#include "gui/stand_in_shell.hpp"

#include <iostream>

#include "gui/live_media_port.hpp"
#include "gui/screens/window_screens.hpp"
#include "gui/window/frame_app.hpp"
#include "gui/window/glfw_shell.hpp"
#include "startup/layout.hpp"

namespace vovere::gui {

StandInShell::StandInShell(std::filesystem::path instance_dir, std::filesystem::path log_path,
                           bool log_to_file, startup::ShutdownOptions shutdown, GuiDeps deps)
    : instance_dir_(std::move(instance_dir)),
      log_path_(std::move(log_path)),
      log_to_file_(log_to_file),
      shutdown_(std::move(shutdown)),
      deps_(std::move(deps)) {}

std::expected<void, startup::ErrorChain> StandInShell::run(const startup::AppCreator& create) {
  startup::AppObject app = create();
  if (!app.running()) {
    // Copied out before shutdown_app gets the app, so the error text does not depend on what the
    // shutdown leaves of the phase.
    const std::string notice = std::get<startup::UnlockForm>(app.phase).notice;
    startup::shutdown_app(app, shutdown_);
    return std::unexpected(startup::ErrorChain(
        "the unlock screen needs a window",
        notice.empty() ? "set VOVERE_IDENTITY_PASSWORD to unlock without it" : notice));
  }
  std::cerr << "VOVERE is running without a window. Log: "
            << (log_to_file_ ? startup::path_text(log_path_) : std::string("this terminal"))
            << ". Press Ctrl-C to stop the node." << std::endl;
  GuiAppOptions options;
  options.instance_dir = instance_dir_;
  options.deps = deps_;
  options.shutdown = shutdown_;
  GuiApp gui(std::move(app), std::move(options));
  NoScreens screens;
  StandInHost host;
  while (!gui.done() && !host.close_requested) {
    gui.update(host, screens);
    const auto& done = gui.app_object().done;
    // Without this object there is nothing to sleep on, and the loop would spin.
    if (!done) break;
    (void)done->wait_until(std::chrono::steady_clock::now() + host.repaint_after);
  }
  return {};
}

std::vector<std::unique_ptr<startup::WindowShell>> program_shells(
    const startup::LaunchOptions& options, const std::filesystem::path& log, bool log_to_file,
    const startup::ShutdownOptions& shutdown) {
  std::vector<std::unique_ptr<startup::WindowShell>> shells;
  // A window on OpenGL 3.2 core, then on OpenGL 2.1, then the stand-in without one.
  shells.push_back(std::make_unique<GlfwShell>(
      Renderer::OpenGl3, gui_app_factory(options, shutdown), screens::make_window_screens()));
  shells.push_back(std::make_unique<GlfwShell>(
      Renderer::OpenGl2, gui_app_factory(options, shutdown), screens::make_window_screens()));
  GuiDeps deps;
  deps.media = std::make_shared<LiveMediaPort>();
  shells.push_back(std::make_unique<StandInShell>(options.instance_dir, log, log_to_file, shutdown,
                                                  std::move(deps)));
  return shells;
}

startup::Platform program_platform() {
  // The namespace is needed: an unqualified call would find this function and recurse without end.
  startup::Platform platform = startup::program_platform();
  platform.shells = program_shells;
  return platform;
}

}  // namespace vovere::gui
