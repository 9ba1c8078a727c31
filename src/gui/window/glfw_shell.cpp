/*
 * Runs the application in a GLFW window: it sets up the context, the toolkit and an OpenGL
 * backend, then repeats a loop of waiting, updating, rendering and presenting until the window
 * closes or the application finishes. Events arrive through GLFW callbacks, which leave flags and
 * held-back input in file-wide variables for the loop to take up. The application answers through
 * GlfwHost, which gathers the next delay, state changes and window requests. FramePresenter then
 * decides whether a rendered frame reaches OpenGL. A failure before the application exists undoes
 * the setup and returns an error.
 */
#include "gui/window/glfw_shell.hpp"

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <limits>
#include <string>

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl2.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include "core/log.hpp"
#include "gui/stand_in_shell.hpp"
#include "gui/ui/emoji_font.hpp"
#include "gui/ui/probe.hpp"
#include "gui/ui/toolkit.hpp"
#include "gui/ui/ui_memory.hpp"
#include "gui/ui/widgets.hpp"
#include "gui/window/frame_present.hpp"
#include "gui/window/icon.hpp"
#include "gui/window/input_frames.hpp"
#include "gui/window/texture_host.hpp"
#include "startup/desktop.hpp"

namespace vovere::gui {

namespace {

auto gui_log() {
  return log::get("vovere::gui");
}

// GLFW's error callback has no user pointer, so the text travels through this static; a newer
// error replaces an older one.
std::string& last_glfw_error() {
  static std::string text;
  return text;
}

void on_glfw_error(int code, const char* description) {
  last_glfw_error() = description != nullptr ? description : ("GLFW error " + std::to_string(code));
}

// Reading clears the text, so a later failure does not report this one again.
std::string take_glfw_error() {
  std::string text = last_glfw_error().empty() ? std::string("unknown error") : last_glfw_error();
  last_glfw_error().clear();
  return text;
}

class GlfwClipboard final : public ui::Clipboard {
 public:
  explicit GlfwClipboard(GLFWwindow* window) : window_(window) {}
  std::string get() override {
    // Null when the clipboard holds no text. The copy is needed because GLFW owns the string and
    // may free it at the next clipboard call.
    const char* text = glfwGetClipboardString(window_);
    return text != nullptr ? std::string(text) : std::string();
  }
  void set(std::string_view text) override {
    // A string_view need not end in a zero byte, which the C call relies on; the temporary string
    // adds it.
    glfwSetClipboardString(window_, std::string(text).c_str());
  }

 private:
  GLFWwindow* window_;
};

// The window's answers to the frame.
class GlfwHost final : public FrameHost {
 public:
  explicit GlfwHost(GLFWwindow* window) : window_(window) {}
  void request_repaint_after(std::uint32_t ms) override { delay_ms_ = std::min(delay_ms_, ms); }
  void restore_and_focus() override {
    glfwRestoreWindow(window_);
    glfwFocusWindow(window_);
  }
  void request_close() override { glfwSetWindowShouldClose(window_, GLFW_TRUE); }
  void state_changed() override { changed_ = true; }
  bool take_changed() { return std::exchange(changed_, false); }

  // The wait before the next frame: the shortest asked for this frame.
  std::uint32_t take_delay() {
    // The minimum starts from kIdleMs: requests of 250 and 16 ms give 16, while a single request
    // of 5000 gives 1000. The reset keeps one frame's request from shortening later waits.
    const std::uint32_t ms = delay_ms_;
    delay_ms_ = kIdleMs;
    return ms;
  }

 private:
  static constexpr std::uint32_t kIdleMs = 1000;
  GLFWwindow* window_;
  std::uint32_t delay_ms_ = kIdleMs;
  bool changed_ = false;
};

// Own callbacks forward to the backend's; characters go through the astral mapping. Each
// marks that input came, so the next frame is shown whatever it draws.
bool g_focused = true;
// Set by the scale callback and taken up by the loop, where the fonts can be rebuilt between
// toolkit frames.
bool g_scale_changed = false;
bool g_input = false;

// InputEvent spells out GLFW's values as plain numbers; these checks stop the build if the two
// differ.
static_assert(InputEvent::kRelease == GLFW_RELEASE && InputEvent::kPress == GLFW_PRESS);
static_assert(InputEvent::kFirstKeyWithoutCharacter == GLFW_KEY_ESCAPE);
static_assert(InputEvent::kFirstModifier == GLFW_KEY_LEFT_SHIFT &&
              InputEvent::kLastModifier == GLFW_KEY_RIGHT_SUPER);
static_assert(InputEvent::kShortcutMods == (GLFW_MOD_CONTROL | GLFW_MOD_ALT | GLFW_MOD_SUPER));
InputFrames g_input_frames;

// Events let through on arrival and events released after a frame both go in here, so the two are
// handled alike.
void send_input(GLFWwindow* w, const InputEvent& e) {
  if (e.kind == InputEvent::Kind::Char)
    ui::bridge_typed_character(e.character);
  else
    ImGui_ImplGlfw_KeyCallback(w, e.key, e.scancode, e.action, e.mods);
}

void on_key(GLFWwindow* w, int key, int scancode, int action, int mods) {
  g_input = true;
  const auto event = InputEvent::key_event(key, action, mods, scancode);
  // A refused event is kept by arrive() and sent later by release_waiting_input, so it must not be
  // sent here as well.
  if (g_input_frames.arrive(event)) send_input(w, event);
}

// After a frame: the held-back events go in; true when the next frame must come at once.
bool release_waiting_input(GLFWwindow* w) {
  // Released events need a frame to be seen, and so do those still queued. When a key's press and
  // release come in one batch, the press goes in at once and the release goes in here after the
  // frame; the result is true, so a second frame follows.
  const auto events = g_input_frames.next_frame();
  for (const auto& e : events) send_input(w, e);
  return !events.empty() || g_input_frames.waiting();
}
void on_char(GLFWwindow* w, unsigned int cp) {
  g_input = true;
  const auto event = InputEvent::char_event(static_cast<char32_t>(cp));
  if (g_input_frames.arrive(event)) send_input(w, event);
}
void on_mouse_button(GLFWwindow* w, int button, int action, int mods) {
  g_input = true;
  ImGui_ImplGlfw_MouseButtonCallback(w, button, action, mods);
}
void on_scroll(GLFWwindow* w, double x, double y) {
  g_input = true;
  ImGui_ImplGlfw_ScrollCallback(w, x, y);
}
void on_cursor_enter(GLFWwindow* w, int entered) {
  g_input = true;
  ImGui_ImplGlfw_CursorEnterCallback(w, entered);
}
void on_focus(GLFWwindow* w, int focused) {
  g_input = true;
  g_focused = focused != 0;
  ImGui_ImplGlfw_WindowFocusCallback(w, focused);
}
void on_monitor(GLFWmonitor* m, int event) {
  ImGui_ImplGlfw_MonitorCallback(m, event);
}
void on_content_scale(GLFWwindow*, float, float) {
  g_scale_changed = true;
  g_input = true;
}
// The backend reads the pointer's place each frame; a move is input all the same.
void on_cursor_pos(GLFWwindow*, double, double) {
  g_input = true;
}
// Exposed (uncovered, mapped) or resized: the window's pixels must be drawn again.
void on_refresh(GLFWwindow*) {
  g_input = true;
}
void on_framebuffer_size(GLFWwindow*, int, int) {
  g_input = true;
}

float content_scale(GLFWwindow* window) {
  float x = 1;
  float y = 1;
  glfwGetWindowContentScale(window, &x, &y);
  // The loop divides sizes and pointer positions by this value, so the clamp also keeps it away
  // from zero. Only the horizontal scale is used.
  return std::clamp(x, 0.5f, 4.0f);
}

const char* renderer_text(Renderer r) {
  return r == Renderer::OpenGl3 ? "3.2 core" : "2.1";
}

bool renderer_init(Renderer r) {
  // GLSL 1.50 is the shader version that belongs to OpenGL 3.2.
  return r == Renderer::OpenGl3 ? ImGui_ImplOpenGL3_Init("#version 150") : ImGui_ImplOpenGL2_Init();
}
bool renderer_device_objects(Renderer r) {
  return r == Renderer::OpenGl3 ? ImGui_ImplOpenGL3_CreateDeviceObjects()
                                : ImGui_ImplOpenGL2_CreateDeviceObjects();
}
void renderer_new_frame(Renderer r) {
  if (r == Renderer::OpenGl3) {
    ImGui_ImplOpenGL3_NewFrame();
  } else {
    ImGui_ImplOpenGL2_NewFrame();
  }
}
void renderer_draw(Renderer r, ImDrawData* data) {
  if (r == Renderer::OpenGl3) {
    ImGui_ImplOpenGL3_RenderDrawData(data);
  } else {
    ImGui_ImplOpenGL2_RenderDrawData(data);
  }
}
void renderer_remake_fonts(Renderer r) {
  if (r == Renderer::OpenGl3) {
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    ImGui_ImplOpenGL3_CreateFontsTexture();
  } else {
    ImGui_ImplOpenGL2_DestroyFontsTexture();
    ImGui_ImplOpenGL2_CreateFontsTexture();
  }
}
void renderer_shutdown(Renderer r) {
  if (r == Renderer::OpenGl3) {
    ImGui_ImplOpenGL3_Shutdown();
  } else {
    ImGui_ImplOpenGL2_Shutdown();
  }
}

void set_window_icon(GLFWwindow* window) {
  auto icon = load_window_icon(startup::app_icon_png());
  if (!icon) {
    gui_log()->warn("launching without a window icon {}", log::kv("error", icon.error()));
    return;
  }
  // The image borrows the pixels of `icon`; GLFW copies them during the call, so they may go when
  // this function returns.
  GLFWimage image{icon->width, icon->height, icon->rgba.data()};
  glfwSetWindowIcon(window, 1, &image);
}

}  // namespace

GlfwShell::GlfwShell(Renderer renderer, FrameAppFactory factory, std::unique_ptr<Screens> screens)
    : renderer_(renderer), factory_(std::move(factory)), screens_(std::move(screens)) {}

GlfwShell::~GlfwShell() = default;

std::string GlfwShell::name() const {
  return renderer_ == Renderer::OpenGl3 ? "opengl3" : "opengl2";
}

std::expected<void, startup::ErrorChain> GlfwShell::run(const startup::AppCreator& create) {
  const WindowSpec spec;
  glfwSetErrorCallback(on_glfw_error);
  // A text left by another shell's attempt would otherwise be given as the reason for a failure
  // here.
  last_glfw_error().clear();
  if (glfwInit() != GLFW_TRUE) {
    return std::unexpected(
        startup::ErrorChain("failed to initialise the window system", take_glfw_error()));
  }
  glfwDefaultWindowHints();
  if (renderer_ == Renderer::OpenGl3) {
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 2);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    // macOS gives a 3.2 core context only with this hint.
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  } else {
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 2);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 1);
  }
  glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, spec.x11_class);
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, spec.x11_instance);
  GLFWwindow* window = glfwCreateWindow(spec.width, spec.height, spec.title, nullptr, nullptr);
  if (window == nullptr) {
    // Taken before glfwTerminate, so an error raised while terminating cannot replace the one from
    // the creation.
    const std::string reason = take_glfw_error();
    glfwTerminate();
    return std::unexpected(startup::ErrorChain(
        fmt::format("failed to create an OpenGL {} window", renderer_text(renderer_)), reason));
  }
  glfwMakeContextCurrent(window);
  // A swap waits for the display's refresh, which paces shown frames that follow each other
  // without a delay.
  glfwSwapInterval(1);
  float scale = content_scale(window);
  // The spec's sizes are points: at scale 1.5 the smallest window is 1200 by 750.
  glfwSetWindowSizeLimits(window, static_cast<int>(static_cast<float>(spec.min_width) * scale),
                          static_cast<int>(static_cast<float>(spec.min_height) * scale),
                          GLFW_DONT_CARE, GLFW_DONT_CARE);
  set_window_icon(window);

  ImGuiContext* context = ui::create_toolkit_context(scale, ui::open_system_emoji_source());
  ImGuiIO& io = ImGui::GetIO();
  // With false the backend installs no callbacks of its own. Those set below forward to it, and so
  // can hold an event back first.
  ImGui_ImplGlfw_InitForOpenGL(window, false);
  glfwSetKeyCallback(window, on_key);
  glfwSetCharCallback(window, on_char);
  glfwSetMouseButtonCallback(window, on_mouse_button);
  glfwSetScrollCallback(window, on_scroll);
  glfwSetCursorEnterCallback(window, on_cursor_enter);
  glfwSetWindowFocusCallback(window, on_focus);
  glfwSetMonitorCallback(on_monitor);
  glfwSetWindowContentScaleCallback(window, on_content_scale);
  glfwSetCursorPosCallback(window, on_cursor_pos);
  glfwSetWindowRefreshCallback(window, on_refresh);
  glfwSetFramebufferSizeCallback(window, on_framebuffer_size);
  // The backend installs its own clipboard functions; the bridge's go over them.
  GlfwClipboard clipboard(window);
  // This points at a local of the call, so teardown sets it back to null.
  ui::ui().clipboard = &clipboard;
  ui::install_clipboard_bridge(io);
  // Serves both the failed start and the normal close. The order matters: the renderer frees its
  // GL objects while the GL context still exists, both backends shut down while the ImGui context
  // still exists, and GLFW itself goes last.
  auto teardown = [&] {
    ui::ui().clipboard = nullptr;
    renderer_shutdown(renderer_);
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext(context);
    glfwDestroyWindow(window);
    glfwTerminate();
  };
  // The device objects are made now rather than in the first frame, so a shader or font texture
  // that fails is found before the creator runs, while another shell can still be tried.
  if (!renderer_init(renderer_) || !renderer_device_objects(renderer_)) {
    teardown();
    return std::unexpected(startup::ErrorChain(
        fmt::format("failed to create an OpenGL {} window", renderer_text(renderer_)),
        "the renderer did not start"));
  }
  // The flag is set by the renderer's start, so it can be read only from here on.
  ui::ui().vertex_offsets = (io.BackendFlags & ImGuiBackendFlags_RendererHasVtxOffset) != 0;
  GlTextureHost textures;
  ui::ui().textures = &textures;
  const Renderer renderer = renderer_;
  // The presenter keeps a pointer to `textures`, which is declared before it and so outlives it.
  FramePresenter presenter(
      [window, renderer](ImDrawData& data, int fb_w, int fb_h) {
        glViewport(0, 0, fb_w, fb_h);
        glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        renderer_draw(renderer, &data);
        glfwSwapBuffers(window);
      },
      &textures);
#ifdef VOVERE_TESTS
  if (const char* probe = std::getenv("VOVERE_UI_PROBE"); probe != nullptr && *probe != '\0') {
    ui::Probe::get().set_enabled(true);
    ui::Probe::get().write_to(probe);
  }
#endif
  gui_log()->info("window open {}", log::kv("renderer", name()));

  // From here on there is no failover: the creator takes the identity settings.
  std::unique_ptr<FrameApp> app = factory_(create());
  ui::UiMemory memory;
  // Read when the profile is open: at once, or on the first frame after the unlock.
  if (app->running()) memory.load_from(app->profile_dir());
  GlfwHost host(window);
  // Handed to the application in place of the real screens while the window is hidden.
  NoScreens no_screens;
  // Zero lets the first wait return at once, so the first frame comes without delay.
  std::uint32_t delay_ms = 0;
  // The focus callback reports changes only, so the starting value has to be asked for.
  g_focused = glfwGetWindowAttrib(window, GLFW_FOCUSED) != 0;
  while (glfwWindowShouldClose(window) == GLFW_FALSE && !app->finished()) {
    // Callbacks run in here, ahead of the frame that is to see their events. An event ends the
    // wait early, and a delay of 0 only polls.
    glfwWaitEventsTimeout(static_cast<double>(delay_ms) / 1000.0);
    int fb_w = 0;
    int fb_h = 0;
    glfwGetFramebufferSize(window, &fb_w, &fb_h);
    // A framebuffer without area cannot be drawn to; a minimised window may report 0 by 0.
    const bool hidden = glfwGetWindowAttrib(window, GLFW_ICONIFIED) != 0 || fb_w <= 0 || fb_h <= 0;
    if (hidden) {
      // The hold is lifted because a held character at the front of the queue would block
      // everything that came after it for as long as the window is hidden.
      g_input_frames.hold_characters(false);
      release_waiting_input(window);
      // The pump and the media go on; nothing is drawn, and the frame after is shown.
      app->update(host, no_screens, false);
      delay_ms = host.take_delay();
      presenter.invalidate();
      continue;
    }
    if (g_scale_changed) {
      g_scale_changed = false;
      scale = content_scale(window);
    }
    // Must come before ImGui::NewFrame, which locks the font atlas for the length of the frame.
    if (ui::rebuild_fonts_if_needed(scale)) {
      renderer_remake_fonts(renderer_);
      // The draw data can be equal while the glyph pixels behind it are not, so the comparison
      // with the last frame is dropped.
      presenter.invalidate();
    }
    renderer_new_frame(renderer_);
    ImGui_ImplGlfw_NewFrame();
    // The layout is in points: the framebuffer takes the content scale.
    io.DisplaySize = ImVec2(io.DisplaySize.x / scale, io.DisplaySize.y / scale);
    // Size times scale still gives the framebuffer: at scale 2, a window of 2400 units becomes
    // 1200 points with twice the framebuffer scale. The changes do not build up, because the GLFW
    // backend sets both fields anew in its NewFrame.
    io.DisplayFramebufferScale =
        ImVec2(io.DisplayFramebufferScale.x * scale, io.DisplayFramebufferScale.y * scale);
    // ImGui marks an absent pointer with -FLT_MAX; the test leaves that marker undivided.
    if (io.MousePos.x > -FLT_MAX / 2)
      io.MousePos = ImVec2(io.MousePos.x / scale, io.MousePos.y / scale);
    ImGui::NewFrame();
    ui::begin_ui_frame();
    app->update(host, *screens_, g_focused);
    delay_ms = host.take_delay();
    ui::set_frame_delay(delay_ms);
    ImGui::Render();
    // An unchanged frame is not drawn again: the screen shows it already.
    const FrameCauses causes{std::exchange(g_input, false), host.take_changed()};
    (void)presenter.present(*ImGui::GetDrawData(), fb_w, fb_h, causes);
    ui::set_frames_shown(presenter.submitted());
    // After the swap: what the probe reports is on the screen.
    ui::end_ui_frame(std::chrono::steady_clock::now());
    // Set before the release, since next_frame() reads this flag while it decides how many waiting
    // events may go in.
    g_input_frames.hold_characters(ui::typing_waits_for_a_field());
    if (release_waiting_input(window)) {
      // Without these two lines the released input could sit through an idle wait of up to a
      // second, and the frame that takes it would not count as caused by input.
      delay_ms = 0;
      g_input = true;
    }
    if (app->running()) {
      memory.load_from(app->profile_dir());
      memory.save_if_asked(app->profile_dir());
    } else {
      io.WantSaveIniSettings = false;  // nothing is written while locked
    }
  }
  // Close: the window memory, the window, then the shutdown, so no frozen window stays up
  // while the profile is sealed.
  if (app->running()) {
    // A failed save is only logged, and the close goes on.
    if (auto saved = memory.save_to(app->profile_dir()); !saved) {
      gui_log()->warn("could not save the window memory {}", log::kv("error", saved.error()));
    }
  }
  // The screens belong to the shell and outlive this call, so the wipe does not wait for their
  // destructor.
  screens_->wipe_secret_fields();
  // Must come before teardown destroys the GL context: the application is still alive, and a
  // texture it releases from now on must do no GL work.
  textures.invalidate();
  teardown();
  // Destroyed only after the window is gone; the texture host is still set at this point and is
  // unset on the next line.
  app.reset();
  ui::ui().textures = nullptr;
  return {};
}

}  // namespace vovere::gui
