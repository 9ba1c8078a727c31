/*
 * Gives the settings screens thin wrappers over the shared labels, buttons and text fields, so
 * that text styles and placement are decided in one place. Row puts its items on one line by
 * calling next() before each of them, and remembers whether it has drawn anything, so a new line
 * needs a fresh Row. WrapRow hands the width of an item to its FlowRow before drawing it, because
 * the choice to wrap has to be made first.
 */
#include "gui/screens/settings/settings_ui.hpp"

#include <imgui.h>

namespace vovere::gui::screens::settings_ui {

using namespace ui;

void section_heading(std::string_view text) {
  label(text, body_strong(colour::kBright));
}

void note_line(std::string_view text) {
  label(text, small(colour::kMuted));
}

void note_text(std::string_view text) {
  label_wrapped(text, small(colour::kMuted));
}

void small_row_text(std::string_view text) {
  label(text, small(colour::kRowText));
}

void row_text(std::string_view text) {
  label(text, body(colour::kRowText));
}

float button_width(std::string_view text, bool, const TextStyle& style) {
  // Small buttons drop only the vertical padding.
  return text_size(text, style).x + ImGui::GetStyle().FramePadding.x * 2;
}

ButtonOptions with_id(std::string_view id, bool small_button) {
  ButtonOptions o;
  o.id = id;
  o.small = small_button;
  return o;
}

ButtonOptions with_text(const TextStyle& style) {
  ButtonOptions o;
  o.text = style;
  return o;
}

// The first item skips SameLine, so it starts where the cursor stands instead of joining whatever
// was drawn before the row.
void Row::next() {
  if (!first_) ImGui::SameLine();
  first_ = false;
}

void Row::text(std::string_view t, const TextStyle& style) {
  next();
  // Aligned with the frames of the fields and buttons beside it.
  ImGui::AlignTextToFramePadding();
  label(t, style);
}

bool Row::button(std::string_view t, ButtonOptions options) {
  next();
  return ui::button(t, options);
}

FieldResult Row::field(std::string& t, std::string_view id, float width) {
  next();
  FieldOptions o;
  o.id = id;
  o.width = width;
  return text_field(t, o);
}

void WrapRow::text(std::string_view t, const TextStyle& style) {
  const float width = text_size(t, style).x;
  flow_.next_item(width);
  ImGui::AlignTextToFramePadding();
  label(t, style);
}

bool WrapRow::button(std::string_view t, ButtonOptions options) {
  flow_.next_item(options.width.value_or(button_width(t, options.small, options.text)));
  return ui::button(t, options);
}

void WrapRow::fitted(std::string_view t, const TextStyle& style, float max_width) {
  // The lower bound turns a negative max_width into 0: text 200 wide takes 120 with a max_width of
  // 120, and 0 with -5.
  const float width = std::max(0.0f, std::min(text_size(t, style).x, max_width));
  flow_.next_item(width);
  ImGui::AlignTextToFramePadding();
  fitted_label(t, style, width);
}

FieldResult WrapRow::field(std::string& t, std::string_view id, float width) {
  flow_.next_item(width);
  FieldOptions o;
  o.id = id;
  o.width = width;
  return text_field(t, o);
}

}  // namespace vovere::gui::screens::settings_ui
