#pragma once
// Drawing helpers the settings screens share: their text styles, fields of a fixed width, and
// rows that wrap (a FlowRow placing buttons and fields by their measured widths).
#include <string>
#include <string_view>

#include "gui/ui/layout.hpp"
#include "gui/ui/widgets.hpp"

namespace vovere::gui::screens::settings_ui {

// The toolkit's default item width is a share of the window, which would put every field of a
// row on its own line; the settings fields have this fixed width instead.
inline constexpr float kFieldWidth = 180;

// Normal size, strong, bright.
void section_heading(std::string_view text);
// Small, muted.
void note_line(std::string_view text);
// Small, muted, wrapped at the edge (messages and errors).
void note_text(std::string_view text);
// Small, row text.
void small_row_text(std::string_view text);
// Normal size, row text.
void row_text(std::string_view text);

// Button options with a widget id (and small).
ui::ButtonOptions with_id(std::string_view id, bool small = false);
// Button options with a text style.
ui::ButtonOptions with_text(const ui::TextStyle& style);

float button_width(std::string_view text, bool small = false,
                   const ui::TextStyle& style = ui::body());

// One line of items; each call after the first stays on the line.
class Row {
 public:
  void text(std::string_view text, const ui::TextStyle& style = {});
  bool button(std::string_view text, ui::ButtonOptions options = {});
  ui::FieldResult field(std::string& text, std::string_view id, float width = kFieldWidth);

 private:
  void next();
  bool first_ = true;
};

// A row that wraps onto further lines when the room runs out.
class WrapRow {
 public:
  void text(std::string_view text, const ui::TextStyle& style = {});
  bool button(std::string_view text, ui::ButtonOptions options = {});
  ui::FieldResult field(std::string& text, std::string_view id, float width = kFieldWidth);
  // Text that goes on where the row is and wraps at its edge.
  void wrapped(std::string_view text, const ui::TextStyle& style = {}) { flow_.text(text, style); }
  // Text of one line, cut with "..." to `max_width` (shown whole on hover).
  void fitted(std::string_view text, const ui::TextStyle& style, float max_width);
  // Places the next item of `width` points; the caller draws it.
  void place(float width) { flow_.next_item(width); }

 private:
  ui::FlowRow flow_;
};

}  // namespace vovere::gui::screens::settings_ui
