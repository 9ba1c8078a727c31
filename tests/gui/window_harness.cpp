/*
 * Runs the window's drawing code in toolkit frames without a window or a renderer. A test hands
 * over a draw function, and the input helpers write mouse and key state into the toolkit's IO and
 * call frame() so that each change is seen. The probe records the widgets of each frame, and
 * click() looks them up there, so a widget must have been drawn before it can be clicked. The
 * clipboard and the vertex-offset flag are shared toolkit state, set by the constructor and put
 * back by the destructor.
 */
#include "window_harness.hpp"

#include <cstdint>

#include <imgui_internal.h>

#include "gui/ui/astral.hpp"
#include "gui/ui/toolkit.hpp"

// The system libraries the window side loads keep some memory for the whole run.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig\nleak:libfreetype\nleak:libGL\nleak:libGLX\nleak:libglfw\nleak:"
         "libX11\nleak:"
         "libdbus\nleak:dri\nleak:libLLVM\nleak:libgallium\n";
}

namespace vovere::testing {

namespace {
// Any id but null: the toolkit compares it, nothing draws with it.
const ImTextureID kFontTexture = reinterpret_cast<ImTextureID>(std::uintptr_t{1});
}  // namespace

WindowHarness::WindowHarness() : WindowHarness(Options{}) {}

WindowHarness::WindowHarness(Options options) : options_(options) {
  // A fresh table per harness: tests do not share slots.
  *gui::ui::ui().astral = gui::ui::AstralTable();
  context_ = gui::ui::create_toolkit_context(
      options.scale, options.emoji ? gui::ui::open_system_emoji_source() : nullptr);
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = options.size;
  io.DeltaTime = 0.1f;
  unsigned char* pixels = nullptr;
  int w = 0;
  int h = 0;
  // Fetching the pixels builds the font atlas, which the toolkit requires before the first frame.
  io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  // As a renderer does: text drawn under a texture other than the font's then trips the
  // toolkit's own check.
  io.Fonts->SetTexID(kFontTexture);
  if (options.vertex_offsets) io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  gui::ui::ui().vertex_offsets = options.vertex_offsets;
  gui::ui::ui().clipboard = &clipboard;
#ifdef VOVERE_TESTS
  gui::ui::Probe::get().set_enabled(true);
#endif
}

WindowHarness::~WindowHarness() {
  // The global pointer refers to a member of this harness, so it is cleared before that member
  // goes away.
  gui::ui::ui().clipboard = nullptr;
  gui::ui::ui().vertex_offsets = true;
  ImGui::DestroyContext(context_);
}

const gui::ui::ProbeFrame& WindowHarness::frame() {
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = ImGui::GetIO();
  now += frame_time;
  io.DeltaTime = std::chrono::duration<float>(frame_time).count();
  ImGui::NewFrame();
  gui::ui::begin_ui_frame();
  if (draw_) draw_();
  ImGui::Render();
  gui::ui::end_ui_frame(now);
  // Runs between frames, since the atlas must not change while one is being drawn. A rebuilt atlas
  // has lost its texture id, so it is set again.
  if (gui::ui::rebuild_fonts_if_needed(options_.scale)) {
    unsigned char* pixels = nullptr;
    int w = 0;
    int h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    io.Fonts->SetTexID(kFontTexture);
  }
  return last();
}

const gui::ui::ProbeFrame& WindowHarness::last() const {
#ifdef VOVERE_TESTS
  return gui::ui::Probe::get().last();
#else
  // Without the probe there is an empty frame, in which click() finds no label and returns false.
  static gui::ui::ProbeFrame none;
  return none;
#endif
}

bool WindowHarness::click(std::string_view label, std::string_view kind) {
  const gui::ui::ProbeWidget* w = last().find(label, kind);
  if (w == nullptr) return false;
  return click_at(ImVec2(w->rect.cx(), w->rect.cy()));
}

bool WindowHarness::click_at(ImVec2 point) {
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = point;
  frame();  // hover first
  io.MouseDown[0] = true;
  // Press and release each need a frame of their own, because the toolkit detects a click from the
  // change between frames.
  frame();
  io.MouseDown[0] = false;
  frame();
  return true;
}

void WindowHarness::drag(ImVec2 from, ImVec2 to, int steps) {
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = from;
  frame();
  io.MouseDown[0] = true;
  frame();
  for (int i = 1; i <= steps; ++i) {
    // Starts at one step and ends at exactly 1: four steps give 0.25, 0.5, 0.75 and 1, so the
    // release happens at the target.
    const float t = static_cast<float>(i) / static_cast<float>(steps);
    io.MousePos = ImVec2(from.x + (to.x - from.x) * t, from.y + (to.y - from.y) * t);
    frame();
  }
  io.MouseDown[0] = false;
  frame();
}

// Only queues the characters and runs no frame; they reach the focused field in the next one.
void WindowHarness::type(std::string_view utf8) {
  for (char32_t cp : gui::ui::decode_utf8(utf8)) gui::ui::bridge_typed_character(cp);
}

void WindowHarness::press(ImGuiKey key) {
  ImGuiIO& io = ImGui::GetIO();
  const int index = io.KeyMap[key];
  io.KeysDown[index] = true;
  frame();
  io.KeysDown[index] = false;
  frame();
}

void WindowHarness::press_ctrl(ImGuiKey key) {
  ImGuiIO& io = ImGui::GetIO();
  // Held through both frames of the press, so the key is seen together with Ctrl.
  io.KeyCtrl = true;
  press(key);
  io.KeyCtrl = false;
}

}  // namespace vovere::testing
