#pragma once
// A real GLFW window on OpenGL 3.2 core in this process that draws the window's screens (or
// any ImGui code) with the program's toolkit, clicked through xdotool on a shared
// Xvfb display, for the pixel tests.
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <gtest/gtest.h>

#include "gui/screens/window_screens.hpp"
#include "gui/state_support.hpp"
#include "gui/ui/probe.hpp"
#include "gui/ui/toolkit.hpp"
#include "gui/ui/widgets.hpp"
#include "gui/window/texture_host.hpp"
#include "support/temp_dir.hpp"
#include "xvfb_runner.hpp"

namespace vovere::testing {

class GlfwTextClipboard final : public gui::ui::Clipboard {
 public:
  explicit GlfwTextClipboard(GLFWwindow* w) : window_(w) {}
  std::string get() override {
    const char* t = glfwGetClipboardString(window_);
    return t ? t : "";
  }
  void set(std::string_view text) override {
    glfwSetClipboardString(window_, std::string(text).c_str());
  }

 private:
  GLFWwindow* window_;
};

// A real window on OpenGL 3.2 core that draws the window's screens over a GUI state.
class GlWindow {
 public:
  explicit GlWindow(const std::string& display, int width = 1200, int height = 800) {
    ::setenv("DISPLAY", display.c_str(), 1);
    ok_ = glfwInit() == GLFW_TRUE;
    if (!ok_) return;
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 2);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    glfwWindowHint(GLFW_DECORATED, GLFW_FALSE);
    window_ = glfwCreateWindow(width, height, "tiles", nullptr, nullptr);
    ok_ = window_ != nullptr;
    if (!ok_) return;
    glfwSetWindowPos(window_, 0, 0);
    glfwMakeContextCurrent(window_);
    context_ = gui::ui::create_toolkit_context(1.0f, gui::ui::open_system_emoji_source());
    ImGui_ImplGlfw_InitForOpenGL(window_, true);
    ok_ = ImGui_ImplOpenGL3_Init("#version 150");
    clipboard_.emplace(window_);
    gui::ui::ui().clipboard = &*clipboard_;
    gui::ui::install_clipboard_bridge(ImGui::GetIO());
    textures_.emplace();
    gui::ui::ui().textures = &*textures_;
  }
  ~GlWindow() {
    if (!window_) return;
    textures_.reset();
    gui::ui::ui().textures = nullptr;
    gui::ui::ui().clipboard = nullptr;
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext(context_);
    glfwDestroyWindow(window_);
    // GLFW stays initialised for the next test: its end unloads the GL driver, whose own
    // allocations would then be reported without a module name.
  }
  bool ok() const { return ok_; }

  void frame(const std::function<void()>& draw) {
    glfwPollEvents();
    if (gui::ui::rebuild_fonts_if_needed(1.0f)) {
      ImGui_ImplOpenGL3_DestroyFontsTexture();
      ImGui_ImplOpenGL3_CreateFontsTexture();
    }
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    gui::ui::begin_ui_frame();
    draw();
    ImGui::Render();
    int w = 0, h = 0;
    glfwGetFramebufferSize(window_, &w, &h);
    glViewport(0, 0, w, h);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glFinish();
    glfwSwapBuffers(window_);
    gui::ui::end_ui_frame(std::chrono::steady_clock::now());
  }
  void frames(int n, const std::function<void()>& draw) {
    for (int i = 0; i < n; ++i) frame(draw);
  }
  const gui::ui::ProbeFrame& probe() const { return gui::ui::Probe::get().last(); }
  // Clicks a point of the window (at the screen's origin) with xdotool, then draws frames
  // until the click has been seen.
  void click(const std::string& display, ImVec2 at, const std::function<void()>& draw) {
    run_tool({"xdotool", "mousemove", std::to_string(static_cast<int>(at.x)),
              std::to_string(static_cast<int>(at.y)), "click", "1"},
             display);
    frames(6, draw);
  }
  void pump_events() { glfwPollEvents(); }

 private:
  bool ok_ = false;
  GLFWwindow* window_ = nullptr;
  ImGuiContext* context_ = nullptr;
  std::optional<GlfwTextClipboard> clipboard_;
  std::optional<gui::GlTextureHost> textures_;
};

inline bool near(Pixel a, Pixel b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance;
}

// One display for the whole process: GLFW stays connected to the first display it opened
// until the process ends, so every suite of in-process windows draws on this one.
inline Xvfb* shared_display() {
  static std::optional<TempDir> dir;
  static std::optional<Xvfb> display;
  if (!display) {
    dir.emplace();
    display.emplace(dir->path, "1400x900x24");
  }
  return display->ok() ? &*display : nullptr;
}

// How many pixels of the widget's rectangle have exactly `want` (text strokes are exact where
// a glyph covers a pixel whole).
inline int count_pixels(const Screenshot& s, const gui::ui::ProbeWidget& w, Pixel want) {
  int n = 0;
  for (int y = static_cast<int>(w.rect.y0); y < static_cast<int>(w.rect.y1); ++y)
    for (int x = static_cast<int>(w.rect.x0); x < static_cast<int>(w.rect.x1); ++x)
      n += s.at(x, y) == want ? 1 : 0;
  return n;
}

// The window's screens drawn over a fixture's GUI state, whose media port is a `Port`, in a
// window on the shared display; skipped (failed in CI) when one of `tools` is missing.
template <typename Port>
class ScreensWindowTest : public ::testing::Test {
 protected:
  explicit ScreensWindowTest(std::vector<const char*> tools) : tools_(std::move(tools)) {}
  void SetUp() override {
    for (const char* tool : tools_) {
      if (!tool_exists(tool)) {
        if (std::getenv("CI") != nullptr) FAIL() << "missing: " << tool;
        GTEST_SKIP() << "missing: " << tool;
      }
    }
    xvfb_ = shared_display();
    ASSERT_NE(xvfb_, nullptr);
    gui::ui::Probe::get().set_enabled(true);
    window_.emplace(xvfb_->display());
    ASSERT_TRUE(window_->ok());
    state().media = port_;
    draw_ = [this] {
      screens_->panels(state());
      screens_->dialogs(state());
    };
  }
  void TearDown() override {
    window_.reset();
    gui::ui::Probe::get().set_enabled(false);
  }
  gui::GuiState& state() { return *fixture_.state; }
  // Kept beside the other window tests' screenshots.
  Screenshot shot(const std::string& name) {
    const std::filesystem::path file = dir_.path / (name + ".png");
    auto s = Screenshot::take(xvfb_->display(), file);
    EXPECT_TRUE(s);
    std::error_code ec;
    std::filesystem::create_directories(SCREENSHOT_DIR, ec);
    std::filesystem::copy_file(file, std::filesystem::path(SCREENSHOT_DIR) / (name + ".png"),
                               std::filesystem::copy_options::overwrite_existing, ec);
    return s ? *s : Screenshot();
  }

  std::vector<const char*> tools_;
  TempDir dir_;
  Xvfb* xvfb_ = nullptr;
  std::optional<GlWindow> window_;
  gui::testing::StateFixture fixture_;
  std::shared_ptr<Port> port_ = std::make_shared<Port>();
  std::unique_ptr<gui::Screens> screens_ = gui::screens::make_window_screens();
  std::function<void()> draw_;
};

}  // namespace vovere::testing
