/*
 * Sets up the toolkit context with its keys, theme, clipboard and fonts, and brackets each UI
 * frame for the field bookkeeping and the test probe. Context creation comes first, because the
 * font rebuild works on the current context's atlas. The emoji source is kept for the life of the
 * program, since later rebuilds need it again.
 */
#include "gui/ui/toolkit.hpp"

#include <imgui_internal.h>

#include "gui/ui/layout.hpp"
#include "gui/ui/probe.hpp"
#include "gui/ui/theme.hpp"
#include "gui/ui/widgets.hpp"

namespace vovere::gui::ui {

namespace {

std::unique_ptr<EmojiSource>& emoji_source() {
  static std::unique_ptr<EmojiSource> source;
  return source;
}

// The same codes as the GLFW backend, so headless frames and windows read keys alike.
void set_key_map(ImGuiIO& io) {
  io.KeyMap[ImGuiKey_Tab] = 258;
  io.KeyMap[ImGuiKey_LeftArrow] = 263;
  io.KeyMap[ImGuiKey_RightArrow] = 262;
  io.KeyMap[ImGuiKey_UpArrow] = 265;
  io.KeyMap[ImGuiKey_DownArrow] = 264;
  io.KeyMap[ImGuiKey_PageUp] = 266;
  io.KeyMap[ImGuiKey_PageDown] = 267;
  io.KeyMap[ImGuiKey_Home] = 268;
  io.KeyMap[ImGuiKey_End] = 269;
  io.KeyMap[ImGuiKey_Insert] = 260;
  io.KeyMap[ImGuiKey_Delete] = 261;
  io.KeyMap[ImGuiKey_Backspace] = 259;
  io.KeyMap[ImGuiKey_Space] = 32;
  io.KeyMap[ImGuiKey_Enter] = 257;
  io.KeyMap[ImGuiKey_Escape] = 256;
  io.KeyMap[ImGuiKey_KeyPadEnter] = 335;
  io.KeyMap[ImGuiKey_A] = 65;
  io.KeyMap[ImGuiKey_C] = 67;
  io.KeyMap[ImGuiKey_V] = 86;
  io.KeyMap[ImGuiKey_X] = 88;
  io.KeyMap[ImGuiKey_Y] = 89;
  io.KeyMap[ImGuiKey_Z] = 90;
}

}  // namespace

ImGuiContext* create_toolkit_context(float scale, std::unique_ptr<EmojiSource> emoji) {
  IMGUI_CHECKVERSION();
  reset_field_bindings();
  forget_focus_request();
  ImGuiContext* context = ImGui::CreateContext();
  // CreateContext makes the new context current only when there was none, so it is selected
  // explicitly before GetIO and GetStyle are used.
  ImGui::SetCurrentContext(context);
  ImGuiIO& io = ImGui::GetIO();
  // With no file name the toolkit neither loads nor saves its settings by itself.
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.IniSavingRate = 30.0f;
  io.ConfigFlags |= ImGuiConfigFlags_NavNoCaptureKeyboard;
  io.ConfigInputTextCursorBlink = true;
  set_key_map(io);
  apply_window_theme(ImGui::GetStyle());
  register_panel_widths_handler(context);
  install_clipboard_bridge(io);
  // Ownership moves here before the build, which gets only a raw pointer; any earlier source is
  // destroyed at this point.
  emoji_source() = std::move(emoji);
  ui().fonts.build(*io.Fonts, scale, *ui().astral, emoji_source().get());
  // Offsets the scale the fonts were built for, keeping text at its logical size: at scale 2 the
  // factor is 0.5. A scale of 0 is not allowed.
  io.FontGlobalScale = 1.0f / scale;
  return context;
}

// Returns true when the atlas was rebuilt, which makes a texture created from the old one out of
// date.
bool rebuild_fonts_if_needed(float scale) {
  if (!ui().fonts.stale(*ui().astral, scale)) return false;
  ImGuiIO& io = ImGui::GetIO();
  ui().fonts.build(*io.Fonts, scale, *ui().astral, emoji_source().get());
  io.FontGlobalScale = 1.0f / scale;
  return true;
}

void begin_ui_frame() {
#ifdef VOVERE_TESTS
  Probe::get().begin_frame();
#endif
}

void end_ui_frame([[maybe_unused]] std::chrono::steady_clock::time_point now) {
  end_frame_fields();
#ifdef VOVERE_TESTS
  Probe::get().end_frame(now);
#endif
}

// Call between begin_ui_frame and end_ui_frame: the value belongs to the frame being recorded, and
// both calls start an empty one.
void set_frame_delay(std::uint32_t ms) {
  probe_delay(ms);
}

void set_frames_shown(std::uint64_t n) {
  probe_shown_frames(n);
}

}  // namespace vovere::gui::ui
