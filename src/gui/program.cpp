/*
 * Takes start-up's own platform and wraps its shell list, so that a GLFW window on OpenGL 3 comes
 * first, one on OpenGL 2 second, and the shells start-up would have made by itself after them.
 */
#include "gui/program.hpp"

#include "gui/screens/window_screens.hpp"
#include "gui/window/glfw_shell.hpp"
#include "gui/window/landed_app.hpp"

namespace vovere::gui {

startup::Platform program_platform() {
  startup::Platform p = startup::program_platform();
  // Copied before p.shells is replaced, so the new function can still call the earlier one.
  auto stand_in = p.shells;
  p.shells = [stand_in](const startup::LaunchOptions& options, const std::filesystem::path& log,
                        bool to_file, const startup::ShutdownOptions& shutdown) {
    std::vector<std::unique_ptr<startup::WindowShell>> shells;
    shells.push_back(std::make_unique<GlfwShell>(Renderer::OpenGl3, landed_app_factory(shutdown),
                                                 screens::make_window_screens()));
    shells.push_back(std::make_unique<GlfwShell>(Renderer::OpenGl2, landed_app_factory(shutdown),
                                                 screens::make_window_screens()));
    for (auto& shell : stand_in(options, log, to_file, shutdown))
      shells.push_back(std::move(shell));
    return shells;
  };
  return p;
}

}  // namespace vovere::gui
