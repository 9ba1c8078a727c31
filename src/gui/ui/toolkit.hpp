#pragma once
// The toolkit as every window of the program sets it up: the version check, no settings file
// of its own, the 30 s auto-save, the theme, the panel-width memory, the clipboard bridge, the
// key map and the fonts at the content scale; and the steps around each frame.
#include <chrono>
#include <memory>

#include <imgui.h>

#include "gui/ui/emoji_font.hpp"

namespace vovere::gui::ui {

// Creates and sets up the context (the caller destroys it with ImGui::DestroyContext).
ImGuiContext* create_toolkit_context(float scale, std::unique_ptr<EmojiSource> emoji);

// Rebuilds the atlas when slots were given or the scale changed; true when it was rebuilt
// (the renderer then makes its font texture anew).
bool rebuild_fonts_if_needed(float scale);

// Around each drawn frame (between NewFrame and Render): the probe and the field copies.
void begin_ui_frame();
void end_ui_frame(std::chrono::steady_clock::time_point now);

// The frame values the probe reports, as the caller knows them.
void set_frame_delay(std::uint32_t ms);
// How many frames the window has submitted to the screen (after the render step).
void set_frames_shown(std::uint64_t n);

}  // namespace vovere::gui::ui
