/*
 * Fills the toolkit's style from the window theme and paints drop shadows as stacks of translucent
 * rounded rectangles. The style is built from scratch on each call, first colours, then sizes in
 * unscaled units, and is scaled as the last step. Shadows are plain draw-list geometry, either
 * whole or clipped to bands beside the rectangle they belong to.
 */
#include "gui/ui/theme.hpp"

#include <algorithm>
#include <cmath>

namespace vovere::gui::ui {

void apply_window_theme(ImGuiStyle& style, float scale) {
  const WindowTheme& t = WINDOW_THEME;
  // Starting from a fresh style keeps repeated calls from compounding: the scaling at the end
  // multiplies whatever sizes are stored, so a second call at scale 2 would otherwise give 4.
  style = ImGuiStyle();
  ImGui::StyleColorsDark(&style);
  ImVec4* c = style.Colors;
  c[ImGuiCol_Text] = to_vec4(t.text);
  c[ImGuiCol_TextDisabled] = to_vec4(t.noninteractive.foreground);
  c[ImGuiCol_WindowBg] = to_vec4(t.panel_background);
  // Transparent, so a child area shows the fill of the window it sits in.
  c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_PopupBg] = to_vec4(t.window_background);
  c[ImGuiCol_Border] = to_vec4(t.window_outline);
  c[ImGuiCol_BorderShadow] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_FrameBg] = to_vec4(t.field_background);
  c[ImGuiCol_FrameBgHovered] = to_vec4(t.hovered.control_fill);
  // Same as the resting fill: a field being edited keeps its background, and only hovering changes
  // it.
  c[ImGuiCol_FrameBgActive] = to_vec4(t.field_background);
  c[ImGuiCol_TitleBg] = to_vec4(t.window_background);
  c[ImGuiCol_TitleBgActive] = to_vec4(kActiveTitle);  // the topmost window is highlighted
  c[ImGuiCol_TitleBgCollapsed] = to_vec4(t.window_background);
  c[ImGuiCol_MenuBarBg] = to_vec4(t.window_background);
  c[ImGuiCol_ScrollbarBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_ScrollbarGrab] = to_vec4(t.inactive.button_fill);
  c[ImGuiCol_ScrollbarGrabHovered] = to_vec4(t.hovered.button_fill);
  c[ImGuiCol_ScrollbarGrabActive] = to_vec4(t.pressed.control_fill);
  c[ImGuiCol_CheckMark] = to_vec4(t.pressed.foreground);
  c[ImGuiCol_SliderGrab] = to_vec4(t.inactive.foreground);
  c[ImGuiCol_SliderGrabActive] = to_vec4(t.pressed.foreground);
  c[ImGuiCol_Button] = to_vec4(t.inactive.button_fill);
  c[ImGuiCol_ButtonHovered] = to_vec4(t.hovered.button_fill);
  c[ImGuiCol_ButtonActive] = to_vec4(t.pressed.button_fill);
  c[ImGuiCol_Header] = to_vec4(t.selection_background);
  c[ImGuiCol_HeaderHovered] = to_vec4(t.hovered.button_fill);
  c[ImGuiCol_HeaderActive] = to_vec4(t.pressed.button_fill);
  c[ImGuiCol_Separator] = to_vec4(t.window_outline);
  c[ImGuiCol_SeparatorHovered] = to_vec4(t.hovered.outline);
  c[ImGuiCol_SeparatorActive] = to_vec4(t.pressed.outline);
  c[ImGuiCol_ResizeGrip] = to_vec4(t.inactive.button_fill);
  c[ImGuiCol_ResizeGripHovered] = to_vec4(t.hovered.button_fill);
  c[ImGuiCol_ResizeGripActive] = to_vec4(t.pressed.control_fill);
  c[ImGuiCol_Tab] = to_vec4(t.inactive.button_fill);
  c[ImGuiCol_TabHovered] = to_vec4(t.hovered.button_fill);
  c[ImGuiCol_TabActive] = to_vec4(t.selection_background);
  c[ImGuiCol_TabUnfocused] = to_vec4(t.inactive.button_fill);
  c[ImGuiCol_TabUnfocusedActive] = to_vec4(t.selection_background);
  c[ImGuiCol_TableHeaderBg] = to_vec4(t.window_background);
  c[ImGuiCol_TableBorderStrong] = to_vec4(t.window_outline);
  c[ImGuiCol_TableBorderLight] = to_vec4(t.window_outline);
  c[ImGuiCol_TableRowBg] = ImVec4(0, 0, 0, 0);
  // The faint background is an additive grey of luminance 5.
  const float faint = static_cast<float>(t.faint_luminance) / 255.0f;
  // White at alpha 5 / 255, about 0.02, lifts black by 5 but a lighter ground slightly less: a
  // channel of 49 becomes about 53.
  c[ImGuiCol_TableRowBgAlt] = ImVec4(1, 1, 1, faint);
  c[ImGuiCol_TextSelectedBg] = to_vec4(t.selection_background);
  c[ImGuiCol_DragDropTarget] = to_vec4(t.selection_outline);
  c[ImGuiCol_NavHighlight] = to_vec4(t.selection_outline);
  c[ImGuiCol_NavWindowingHighlight] = to_vec4(t.selection_outline);
  c[ImGuiCol_NavWindowingDimBg] = ImVec4(0, 0, 0, 0.35f);
  c[ImGuiCol_ModalWindowDimBg] = ImVec4(0, 0, 0, 0.35f);

  style.WindowBorderSize = t.window_outline_width;
  style.WindowRounding = t.window_radius;
  style.ChildRounding = 0;
  style.ChildBorderSize = 0;
  style.PopupRounding = t.menu_radius;
  style.PopupBorderSize = t.window_outline_width;
  style.FrameRounding = t.inactive.radius;
  style.FrameBorderSize = 0;  // own widgets draw their outlines
  style.FramePadding = ImVec2(4, 2);
  style.ItemSpacing = ImVec2(8, 3);
  style.ItemInnerSpacing = ImVec2(4, 4);
  style.WindowPadding = ImVec2(8, 8);
  style.GrabRounding = 100;  // round grabs
  style.GrabMinSize = 10;
  // Far more than half the bar's width; the toolkit clamps the rounding when it draws, which
  // leaves semicircular ends.
  style.ScrollbarRounding = 100;
  style.TabRounding = t.inactive.radius;
  style.IndentSpacing = 18;
  style.WindowTitleAlign = ImVec2(0.5f, 0.5f);
  // Must stay last, since it changes only sizes already set. It also drops fractions: a spacing of
  // 3 at scale 1.25 is 3.75 and becomes 3.
  style.ScaleAllSizes(scale);
}

void draw_shadow(ImDrawList* list, ImVec2 min, ImVec2 max, float rounding, const Shadow& shadow) {
  if (shadow.alpha == 0) return;
  // A blur of radius b as b/3 stacked layers, each wider and fainter.
  const int layers = std::max(1, static_cast<int>(std::ceil(shadow.blur / 3.0f)));
  // The minimum of one layer keeps this division defined when blur is 0. For the window shadow,
  // blur 15 gives 5 layers and a step of 3.
  const float step = shadow.blur / static_cast<float>(layers);
  // The loop below draws layers + 1 rectangles, hence the divisor. Alpha 96 over 5 layers gives 96
  // / 6 = 16 for each of six rectangles.
  const float per_layer = static_cast<float>(shadow.alpha) / static_cast<float>(layers + 1);
  // Runs from the widest rectangle to the unexpanded one. All have the same alpha; the edge fades
  // because fewer of them overlap there. With the window shadow they grow by 15, 12, 9, 6, 3 and
  // 0, and where all six overlap the blended alpha is about 82, as blending does not simply add
  // up.
  for (int i = layers; i >= 0; --i) {
    const float grow = step * static_cast<float>(i);
    const auto alpha = static_cast<std::uint8_t>(std::clamp(per_layer, 0.0f, 255.0f));
    list->AddRectFilled(ImVec2(min.x + shadow.offset.x - grow, min.y + shadow.offset.y - grow),
                        ImVec2(max.x + shadow.offset.x + grow, max.y + shadow.offset.y + grow),
                        IM_COL32(0, 0, 0, alpha), rounding + grow);
  }
}

void draw_shadow_outside(ImDrawList* list, ImVec2 min, ImVec2 max, float rounding,
                         const Shadow& shadow) {
  // Stands for "no limit" on a side, well beyond any screen coordinate.
  constexpr float kFar = 1e6f;
  // Four bands around the rectangle: right, below, left, above.
  const ImVec4 bands[] = {{max.x, -kFar, kFar, kFar},
                          {-kFar, max.y, max.x, kFar},
                          {-kFar, min.y, min.x, max.y},
                          {min.x, -kFar, max.x, min.y}};
  // The bands do not overlap, so no pixel gets the translucent layers twice. Each pass submits the
  // full shadow again, so the geometry is four times that of draw_shadow.
  for (const ImVec4& b : bands) {
    // The false replaces the current clip rectangle instead of intersecting with it; a window's
    // own clip would otherwise cut away the shadow, which lies beyond its edges.
    list->PushClipRect(ImVec2(b.x, b.y), ImVec2(b.z, b.w), false);
    draw_shadow(list, min, max, rounding, shadow);
    list->PopClipRect();
  }
}

}  // namespace vovere::gui::ui
