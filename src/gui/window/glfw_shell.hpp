#pragma once
// The window shells: a GLFW window drawn by the toolkit on OpenGL 3.2 core ("opengl3") or on
// OpenGL 2.1 ("opengl2"). The window, its context, the backends and the font texture are set up
// before the app creator runs, so a shell that cannot start fails over to the next one.
#include <memory>
#include <string>

#include "gui/window/frame_app.hpp"
#include "startup/run_main.hpp"

namespace vovere::gui {

enum class Renderer { OpenGl3, OpenGl2 };

// How the window is made; the tests of the decisions read these.
struct WindowSpec {
  const char* title = "VOVERE";
  int width = 1200;  // points; scaled to the monitor
  int height = 800;
  int min_width = 800;
  int min_height = 500;
  const char* x11_class = "VOVERE";
  const char* x11_instance = "vovere";
};

class GlfwShell final : public startup::WindowShell {
 public:
  GlfwShell(Renderer renderer, FrameAppFactory factory, std::unique_ptr<Screens> screens);
  ~GlfwShell() override;
  std::string name() const override;
  std::expected<void, startup::ErrorChain> run(const startup::AppCreator& create) override;

 private:
  Renderer renderer_;
  FrameAppFactory factory_;
  std::unique_ptr<Screens> screens_;
};

}  // namespace vovere::gui
