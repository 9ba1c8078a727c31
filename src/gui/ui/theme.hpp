#pragma once
// The window theme: the colour roles every screen uses, the per-state looks of the own widgets
// and the toolkit style they are applied to.
#include <cstdint>

#include <imgui.h>

namespace vovere::gui::ui {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  constexpr bool operator==(const Rgb&) const = default;
};

inline ImU32 to_u32(Rgb c, std::uint8_t alpha = 255) {
  return IM_COL32(c.r, c.g, c.b, alpha);
}
inline ImVec4 to_vec4(Rgb c, float alpha = 1.0f) {
  return ImVec4(static_cast<float>(c.r) / 255.0f, static_cast<float>(c.g) / 255.0f,
                static_cast<float>(c.b) / 255.0f, alpha);
}

// Colour roles, the same on every screen.
namespace colour {
inline constexpr Rgb kMuted{148, 155, 164};
inline constexpr Rgb kRowText{219, 222, 225};
inline constexpr Rgb kBright{242, 243, 245};
inline constexpr Rgb kAccent{88, 101, 242};
inline constexpr Rgb kDim{128, 132, 142};
inline constexpr Rgb kGreen{87, 242, 135};
inline constexpr Rgb kAmber{250, 166, 26};
inline constexpr Rgb kRed{237, 66, 69};
inline constexpr Rgb kPanel{49, 51, 56};
inline constexpr Rgb kSidePanel{43, 45, 49};
inline constexpr Rgb kBar{30, 31, 34};
inline constexpr Rgb kField{56, 58, 64};
inline constexpr Rgb kNotice{242, 196, 112};
inline constexpr Rgb kWhite{255, 255, 255};
}  // namespace colour

// How one widget state is drawn.
struct WidgetLook {
  Rgb control_fill;  // check boxes, radio buttons, slider rails
  Rgb button_fill;
  float outline_width = 0;  // 0: no outline
  Rgb outline;
  float foreground_width = 1;
  Rgb foreground;  // text and icons
  float radius = 2;
  float expansion = 0;  // drawn this much larger on every side
};

struct Shadow {
  ImVec2 offset;
  float blur = 0;
  std::uint8_t alpha = 0;
};

struct WindowTheme {
  Rgb text;
  Rgb strong_text;
  Rgb panel_background;
  Rgb window_background;
  Rgb field_background;
  Rgb selection_background;
  float selection_outline_width;
  Rgb selection_outline;
  float window_outline_width;
  Rgb window_outline;
  float window_radius;
  Shadow window_shadow;
  float menu_radius;
  Shadow popup_shadow;
  std::uint8_t faint_luminance;
  Rgb code_background;
  Rgb hyperlink;
  Rgb warning;
  Rgb error;
  float cursor_width;
  Rgb cursor;
  WidgetLook noninteractive;
  WidgetLook inactive;
  WidgetLook hovered;
  WidgetLook pressed;
  WidgetLook open;
  float resize_corner;
  float clip_margin;
};

inline const WindowTheme WINDOW_THEME{
    .text = {219, 222, 225},
    .strong_text = {255, 255, 255},
    .panel_background = {49, 51, 56},
    .window_background = {43, 45, 49},
    .field_background = {56, 58, 64},
    .selection_background = {88, 101, 242},
    .selection_outline_width = 1,
    .selection_outline = {192, 222, 255},
    .window_outline_width = 1,
    .window_outline = {60, 60, 60},
    .window_radius = 6,
    .window_shadow = {ImVec2(10, 20), 15, 96},
    .menu_radius = 6,
    .popup_shadow = {ImVec2(6, 10), 8, 96},
    .faint_luminance = 5,
    .code_background = {64, 64, 64},
    .hyperlink = {90, 170, 255},
    .warning = {255, 143, 0},
    .error = {255, 0, 0},
    .cursor_width = 2,
    .cursor = {192, 222, 255},
    .noninteractive = {{27, 27, 27}, {27, 27, 27}, 1, {60, 60, 60}, 1, {140, 140, 140}, 2, 0},
    .inactive = {{56, 58, 64}, {60, 60, 60}, 0, {}, 1, {180, 180, 180}, 2, 0},
    .hovered = {{64, 66, 73}, {70, 70, 70}, 1, {150, 150, 150}, 1.5f, {240, 240, 240}, 3, 1},
    .pressed = {{88, 101, 242}, {55, 55, 55}, 1, {255, 255, 255}, 2, {255, 255, 255}, 2, 1},
    .open = {{27, 27, 27}, {45, 45, 45}, 1, {60, 60, 60}, 1, {210, 210, 210}, 2, 0},
    .resize_corner = 12,
    .clip_margin = 3,
};

// StyleColorsDark, then every value of the theme. `scale` is the content scale.
void apply_window_theme(ImGuiStyle& style, float scale = 1.0f);

// The drop shadow of a window or popup: stacked translucent rounded rectangles behind `min`..`max`
// on the background draw list.
void draw_shadow(ImDrawList* list, ImVec2 min, ImVec2 max, float rounding, const Shadow& shadow);
// The same shadow drawn only outside `min`..`max`: it may go on the list of the window it belongs
// to, after the window's own fill.
void draw_shadow_outside(ImDrawList* list, ImVec2 min, ImVec2 max, float rounding,
                         const Shadow& shadow);
// The title bar of the topmost window.
inline constexpr Rgb kActiveTitle{56, 58, 64};

}  // namespace vovere::gui::ui
