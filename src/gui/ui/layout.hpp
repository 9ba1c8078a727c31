#pragma once
// The panel layout of the main window and the layout helpers the screens share: fixed
// borderless panel windows cut from the main viewport, the side panels' splitters, flow rows
// with word wrap, framed boxes, centred and right-to-left rows, the status-line cut, the
// sticky end of a scroll area and the vertex guard of the OpenGL 2 renderer.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <imgui.h>
#include <imgui_internal.h>

#include "gui/ui/theme.hpp"
#include "gui/ui/widgets.hpp"

namespace vovere::gui::ui {

enum class PanelSide : std::uint8_t { Top, Bottom, Left, Right, Central };

struct PanelSpec {
  const char* id;
  PanelSide side;
  float default_width = 0;  // side panels
  float min_width = 0;      // side panels
  float min_height = 20;    // bars
  float margin = 8;
  Rgb fill;
  bool separator = true;
};

// The widths the user gave the side panels, kept by panel id (and in the UI memory).
class PanelWidths {
 public:
  std::optional<float> get(std::string_view id) const;
  void set(std::string_view id, float width);
  const std::map<std::string, float, std::less<>>& all() const { return widths_; }
  void clear() { widths_.clear(); }

 private:
  std::map<std::string, float, std::less<>> widths_;
};

PanelWidths& panel_widths();
// Registers the UI memory's section for the panel widths ("[VovereLayout][Panels]").
void register_panel_widths_handler(ImGuiContext* context);

// One frame's panel layout: each panel takes its rectangle from what the earlier ones left.
class PanelLayout {
 public:
  PanelLayout();  // from the main viewport
  explicit PanelLayout(ImRect area);
  // Begins the panel's window; always pair with end().
  void begin(const PanelSpec& spec);
  void end();
  ImRect remaining() const { return remaining_; }

 private:
  ImRect remaining_;
  const PanelSpec* current_ = nullptr;
  ImRect current_rect_;
};

// Bar heights measured from the last frame's content, by id.
float measured_bar_height(std::string_view id, float fallback);

// --- helpers -----------------------------------------------------------------------------

// A left-to-right row that wraps onto further lines; text items wrap by words.
class FlowRow {
 public:
  FlowRow();
  ~FlowRow();
  FlowRow(const FlowRow&) = delete;
  FlowRow& operator=(const FlowRow&) = delete;
  // One text item (peer text as data).
  void text(std::string_view text, const TextStyle& style = {});
  // One text item that keeps to one line: on this line when it fits, else on the next, cut
  // there with "..." to the row's width; the whole text shows on hover when it was cut.
  void line(std::string_view text, const TextStyle& style = {});
  // Places the next widget (of `width`) on this line, or on a new one when it does not fit.
  void next_item(float width);
  // Whether drawing stopped at the vertex guard.
  bool cut() const { return cut_; }

 private:
  void new_line();
  // The height of the item placed last joins the line's height.
  void learn_placed_item();
  float left_;
  float right_;
  float line_top_;
  float line_height_;
  float x_;
  bool cut_ = false;
  bool placed_ = false;
  float spacing_;
};

// A box with margins and a fill drawn behind its content (on the splitter's back channel).
class FramedBox {
 public:
  FramedBox(ImVec2 margin_min, ImVec2 margin_max, std::optional<Rgb> fill, float rounding,
            std::optional<Rgb> outline = std::nullopt, float full_width = 0);
  ~FramedBox();
  FramedBox(const FramedBox&) = delete;
  FramedBox& operator=(const FramedBox&) = delete;
  ImVec2 min() const { return min_; }

 private:
  ImDrawListSplitter splitter_;
  ImDrawList* list_;
  ImVec2 min_;
  ImVec2 margin_max_;
  std::optional<Rgb> fill_;
  float rounding_;
  std::optional<Rgb> outline_;
  float full_width_;
};

// Moves the cursor so an item of `width` is centred in the available width.
void centre_next(float width);
// Moves the cursor so items of `width` end at the right edge of the available width.
void right_align_next(float width);
// A centred label.
void centred_label(std::string_view text, const TextStyle& style = {});

// `text` cut to fit `width` in `style`, ending in "..." when it was cut (whole characters).
// Measures no more characters than fit: a text of any length costs what is shown.
std::string fit_with_ellipsis(std::string_view text, float width, const TextStyle& style);
// One line of `text` cut with "..." to `width` (below 0: the available width); the whole text
// shows on hover when it was cut. Returns whether it was cut.
bool fitted_label(std::string_view text, const TextStyle& style = {}, float width = -1);
// Shows `text` (its first lines' worth) as the tooltip of the hovered rectangle.
void hover_text(std::string_view text, ImVec2 min, ImVec2 max);
// Text wrapped at the available width, each line centred.
void centred_wrapped(std::string_view text, const TextStyle& style = {});

// The sticky end of a scroll area: construct at its start, call finish() at its end.
class StickyEnd {
 public:
  StickyEnd();
  // Scrolls to the end when the area was at its end or `force` is set.
  void finish(bool force);

 private:
  bool at_end_;
};

// Whether the current window's draw list may take more: false past 60,000 vertices when the
// renderer has no vertex offsets (warns once per run).
bool vertex_room();

}  // namespace vovere::gui::ui
