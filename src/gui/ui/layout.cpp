/*
 * Arranges a window's content on top of Dear ImGui: edge panels, wrapping rows, framed boxes and
 * text cut or centred to a width. PanelLayout carves each panel out of the space still left, so
 * the order of begin and end pairs decides who gets room first. Bar heights and side widths
 * learned in one frame are kept in function statics and used in the next, and the side widths also
 * go through the settings file. FlowRow and FramedBox finish their work in their destructors, so
 * their scope must close in the window where it opened.
 */
#include "gui/ui/layout.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <imgui_internal.h>

#include "core/log.hpp"
#include "gui/ui/astral.hpp"
#include "gui/ui/probe.hpp"

namespace vovere::gui::ui {

std::optional<float> PanelWidths::get(std::string_view id) const {
  if (auto it = widths_.find(id); it != widths_.end()) return it->second;
  return std::nullopt;
}

void PanelWidths::set(std::string_view id, float width) {
  auto it = widths_.find(id);
  if (it == widths_.end()) {
    widths_.emplace(std::string(id), width);
  } else {
    it->second = width;
  }
}

// The one instance shared by the layouts and the settings handler, created on first use.
PanelWidths& panel_widths() {
  static PanelWidths widths;
  return widths;
}

namespace {

// A null result makes ImGui skip the section's lines. The pointer only has to be non-null, since
// the line reader goes to panel_widths() itself.
void* layout_open(ImGuiContext*, ImGuiSettingsHandler*, const char* name) {
  return std::strcmp(name, "Panels") == 0 ? &panel_widths() : nullptr;
}

void layout_read_line(ImGuiContext*, ImGuiSettingsHandler*, void* entry, const char* line) {
  if (entry == nullptr) return;
  const char* eq = std::strchr(line, '=');
  // The id is what stands before the first '=', so a panel id must not contain that character; a
  // line without an id is ignored.
  if (eq == nullptr || eq == line) return;
  float width = 0;
  // %f also accepts "nan" and "inf", and NaN would pass both range comparisons, hence the isfinite
  // test. Rejected lines leave the panel at its default width.
  if (std::sscanf(eq + 1, "%f", &width) != 1 || !std::isfinite(width) || width < 0 ||
      width > 100000)
    return;
  panel_widths().set(std::string_view(line, static_cast<std::size_t>(eq - line)), width);
}

void layout_write_all(ImGuiContext*, ImGuiSettingsHandler* handler, ImGuiTextBuffer* out) {
  if (panel_widths().all().empty()) return;
  // The header must match what layout_open accepts. Widths are kept to a tenth, so 212.46 comes
  // back as 212.5.
  out->appendf("[%s][Panels]\n", handler->TypeName);
  for (const auto& [id, width] : panel_widths().all()) out->appendf("%s=%.1f\n", id.c_str(), width);
  out->append("\n");
}

// Heights by panel id, written by PanelLayout::end and read by begin in the next frame. They are
// not saved, as they are measured again in each run.
std::map<std::string, float, std::less<>>& bar_heights() {
  static std::map<std::string, float, std::less<>> heights;
  return heights;
}

}  // namespace

// Must run before ImGui loads its settings, or the stored widths find no handler and are passed
// over.
void register_panel_widths_handler(ImGuiContext* context) {
  ImGuiSettingsHandler handler;
  handler.TypeName = "VovereLayout";
  // ImGui looks handlers up by this hash, so it has to be made from the same text as TypeName.
  handler.TypeHash = ImHashStr("VovereLayout");
  handler.ReadOpenFn = layout_open;
  handler.ReadLineFn = layout_read_line;
  handler.WriteAllFn = layout_write_all;
  context->SettingsHandlers.push_back(handler);
}

// A bar has no measurement in its first frame, so the fallback stands in until end has stored one.
float measured_bar_height(std::string_view id, float fallback) {
  if (auto it = bar_heights().find(id); it != bar_heights().end()) return it->second;
  return fallback;
}

PanelLayout::PanelLayout() {
  // The work area leaves out the space taken by main menu bars.
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  remaining_ =
      ImRect(vp->WorkPos, ImVec2(vp->WorkPos.x + vp->WorkSize.x, vp->WorkPos.y + vp->WorkSize.y));
}

PanelLayout::PanelLayout(ImRect area) : remaining_(area) {}

namespace {

constexpr float kSplitterWidth = 6;

// The right side panel's width in the last frame: a left panel's drag leaves it its room.
float& last_right_width() {
  static float width = 0;
  return width;
}

bool is_bar(PanelSide side) {
  return side == PanelSide::Top || side == PanelSide::Bottom;
}

}  // namespace

// Cuts the panel's rectangle from remaining_ and opens a window exactly there. Only a pointer to
// `spec` is kept, so the object must live until end(); pairs cannot be nested within one layout.
void PanelLayout::begin(const PanelSpec& spec) {
  IM_ASSERT(current_ == nullptr);
  ImRect r = remaining_;
  const float fallback = ImGui::GetFrameHeight() + spec.margin * 2;
  switch (spec.side) {
    case PanelSide::Top: {
      // The limit to the remaining height comes last and wins over the minimum: minimum 32,
      // measured 40 and 30 left give 30.
      const float h = std::min(std::max(spec.min_height, measured_bar_height(spec.id, fallback)),
                               remaining_.GetHeight());
      r.Max.y = r.Min.y + std::max(0.0f, h);
      remaining_.Min.y = r.Max.y;
      break;
    }
    case PanelSide::Bottom: {
      const float h = std::min(std::max(spec.min_height, measured_bar_height(spec.id, fallback)),
                               remaining_.GetHeight());
      r.Min.y = r.Max.y - std::max(0.0f, h);
      remaining_.Max.y = r.Min.y;
      break;
    }
    case PanelSide::Left:
    case PanelSide::Right: {
      float w = std::max(spec.min_width, panel_widths().get(spec.id).value_or(spec.default_width));
      w = std::max(0.0f, std::min(w, remaining_.GetWidth()));
      if (spec.side == PanelSide::Left) {
        // With 600 left, a kept width of 400 and a right panel of 250 in the last frame, the left
        // panel gets 350. This may go below min_width.
        w = std::max(0.0f, std::min(w, remaining_.GetWidth() - last_right_width()));
        r.Max.x = r.Min.x + w;
        remaining_.Min.x = r.Max.x;
      } else {
        r.Min.x = r.Max.x - w;
        remaining_.Max.x = r.Min.x;
        last_right_width() = w;
      }
      break;
    }
    case PanelSide::Central:
      // The central panel takes everything left, so it has to be begun last; a later panel would
      // get an empty rectangle.
      remaining_.Min = remaining_.Max;
      break;
  }
  current_ = &spec;
  current_rect_ = r;
  ImGui::SetNextWindowPos(r.Min);
  ImGui::SetNextWindowSize(ImVec2(std::max(0.0f, r.GetWidth()), std::max(0.0f, r.GetHeight())));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(spec.margin, spec.margin));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  // ImGui's default minimum window size would otherwise widen a panel narrower than it.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, ImVec2(0, 0));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, to_u32(spec.fill));
  ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                           ImGuiWindowFlags_NoSavedSettings |
                           ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoNavFocus;
  if (is_bar(spec.side)) {
    flags |= ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse;
  } else {
    // NoDecoration includes NoScrollbar, which is taken out again so that side and central panels
    // can scroll.
    flags &= ~ImGuiWindowFlags_NoScrollbar;
  }
  ImGui::Begin(spec.id, nullptr, flags);
  // Begin has already read these values; popping them now keeps them from child windows and popups
  // opened inside the panel.
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(4);
  probe_area("panel", spec.id, r.Min, r.Max, rgb_code(spec.fill));
  // The group makes the bar's content one item, whose height end() can measure.
  if (is_bar(spec.side)) ImGui::BeginGroup();
}

void PanelLayout::end() {
  IM_ASSERT(current_ != nullptr);
  const PanelSpec& spec = *current_;
  const ImRect r = current_rect_;
  if (is_bar(spec.side)) {
    ImGui::EndGroup();
    // Content 20 high with margin 8 gives 36 for the next frame, so a bar follows a change of its
    // content one frame late.
    const float h = std::max(spec.min_height, ImGui::GetItemRectSize().y + spec.margin * 2);
    auto& heights = bar_heights();
    if (auto it = heights.find(spec.id); it != heights.end()) {
      it->second = h;
    } else {
      heights.emplace(spec.id, h);
    }
  }
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  ImDrawList* list = window->DrawList;
  if (spec.separator && spec.side != PanelSide::Central) {
    // The window's own clip rectangle can leave out the border strip where the separator runs.
    list->PushClipRectFullScreen();
    const ImU32 line = to_u32(WINDOW_THEME.window_outline);
    switch (spec.side) {
      case PanelSide::Top:
        list->AddLine(ImVec2(r.Min.x, r.Max.y - 0.5f), ImVec2(r.Max.x, r.Max.y - 0.5f), line);
        break;
      case PanelSide::Bottom:
        list->AddLine(ImVec2(r.Min.x, r.Min.y + 0.5f), ImVec2(r.Max.x, r.Min.y + 0.5f), line);
        break;
      case PanelSide::Left:
        list->AddLine(ImVec2(r.Max.x - 0.5f, r.Min.y), ImVec2(r.Max.x - 0.5f, r.Max.y), line);
        break;
      case PanelSide::Right:
        list->AddLine(ImVec2(r.Min.x + 0.5f, r.Min.y), ImVec2(r.Min.x + 0.5f, r.Max.y), line);
        break;
      case PanelSide::Central:
        break;
    }
    list->PopClipRect();
  }
  if (spec.side == PanelSide::Left || spec.side == PanelSide::Right) {
    // The splitter on the inner edge; its drag changes the kept width from the next frame.
    const bool left = spec.side == PanelSide::Left;
    // The strip lies inside the panel, since the mouse hovers this window only there: a left panel
    // ending at x = 260 is grabbed from 254 to 260.
    const ImRect zone = left ? ImRect(ImVec2(r.Max.x - kSplitterWidth, r.Min.y), r.Max)
                             : ImRect(r.Min, ImVec2(r.Min.x + kSplitterWidth, r.Max.y));
    const std::string splitter_id = std::string(spec.id) + "_splitter";
    const ImGuiID id = window->GetID(splitter_id.c_str());
    // Not intersected with the current clip rectangle, so the part of the strip in the window
    // padding can still be hovered.
    ImGui::PushClipRect(r.Min, r.Max, false);
    ImGui::ItemSize(ImVec2(0, 0));
    if (ImGui::ItemAdd(zone, id)) {
      bool hovered = false;
      bool held = false;
      ImGui::ButtonBehavior(zone, id, &hovered, &held, ImGuiButtonFlags_PressedOnClick);
      if (hovered || held) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
      if (held) {
        const float dx = ImGui::GetIO().MouseDelta.x;
        // The inner edge of a right panel moves the other way: at width 250, a mouse step of -10
        // gives 260.
        float w = r.GetWidth() + (left ? dx : -dx);
        // Never below the minimum, never wider than this panel and the central panel together
        // (a left panel also leaves the right one its width).
        w = std::min(w, r.GetWidth() + remaining_.GetWidth() - (left ? last_right_width() : 0.0f));
        // Applied after the upper limit, so the minimum wins when there is too little room for
        // both.
        w = std::max(spec.min_width, w);
        // Holding the splitter still stores nothing and does not cause the settings to be written.
        if (w != r.GetWidth()) {
          panel_widths().set(spec.id, w);
          ImGui::MarkIniSettingsDirty();
        }
      }
      probe_widget("splitter", "", splitter_id, zone.Min, zone.Max, true, false, false, held);
    }
    ImGui::PopClipRect();
  }
  ImGui::End();
  current_ = nullptr;
}

// --- FlowRow -----------------------------------------------------------------------------

FlowRow::FlowRow() {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  left_ = pos.x;
  // The width is kept at one pixel or more, so a row in a full window still has an extent.
  right_ = pos.x + std::max(1.0f, ImGui::GetContentRegionAvail().x);
  line_top_ = pos.y;
  line_height_ = 0;
  x_ = left_;
  spacing_ = ImGui::GetStyle().ItemSpacing.x;
}

// Measures the last item, then claims the last line with a dummy item, so the window's cursor
// continues below the row and its content height includes it.
FlowRow::~FlowRow() {
  learn_placed_item();
  ImGui::SetCursorScreenPos(ImVec2(left_, line_top_));
  ImGui::Dummy(ImVec2(0, std::max(line_height_, 0.0f)));
}

// Reads ImGui's last item rectangle, which is the placed item's only until another item is
// submitted. That is why the row's other methods call this first; placed_ makes sure an item is
// measured once.
void FlowRow::learn_placed_item() {
  if (!placed_) return;
  placed_ = false;
  line_height_ = std::max(line_height_, ImGui::GetItemRectMax().y - line_top_);
}

void FlowRow::new_line() {
  learn_placed_item();
  line_top_ += line_height_ + ImGui::GetStyle().ItemSpacing.y;
  line_height_ = 0;
  x_ = left_;
}

void FlowRow::next_item(float width) {
  learn_placed_item();
  // The test against left_ keeps an item wider than the whole row on the line it starts, instead
  // of adding an empty line before it. With the right edge at 300, x_ = 220 and width 100 wrap, as
  // 320 is past it.
  if (x_ > left_ && x_ + width > right_) new_line();
  ImGui::SetCursorScreenPos(ImVec2(x_, line_top_));
  // The caller draws now; the row learns the item's size from the last item rectangle.
  x_ += width + spacing_;
  placed_ = true;
}

void FlowRow::text(std::string_view real, const TextStyle& style) {
  learn_placed_item();
  ImFont* font = font_of(style);
  // Scales the font as if it were pushed in this window: GetFontSize already holds the window's
  // scale, and the ratio adds the difference between the two fonts.
  const float size = ImGui::GetFontSize() * (font->FontSize / ImGui::GetFont()->FontSize);
  const float scale = size / font->FontSize;
  // Mapped before wrapping, so that the bytes measured are the bytes drawn.
  const std::string mapped = map_label(*ui().astral, real);
  const ImU32 colour = to_u32(colour_of(style));
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  ImDrawList* list = window->DrawList;
  const ImRect clip = window->ClipRect;
  const char* s = mapped.data();
  const char* const end = mapped.data() + mapped.size();
  const float line_h = size;
  float text_left = x_;
  float text_top = line_top_;
  bool first_piece = true;
  while (s < end) {
    const char* eol =
        static_cast<const char*>(std::memchr(s, '\n', static_cast<std::size_t>(end - s)));
    // Hard line breaks are split off here, and the wrap search below sees one line at a time.
    if (eol == nullptr) eol = end;
    // One line of the text, wrapped into pieces.
    while (true) {
      const float room = right_ - x_;
      const char* brk = font->CalcWordWrapPositionA(scale, s, eol, std::max(room, 1.0f));
      // Nothing fits in the rest of a line already begun, so try again on a fresh one. There x_
      // equals left_, so this cannot repeat endlessly.
      if (brk == s && x_ > left_ && s < eol) {
        new_line();
        continue;
      }
      if (brk == s && s < eol) {
        // Not even one character fits: take one anyway.
        unsigned int c = 0;
        // Takes a whole UTF-8 character, which keeps the loop moving without splitting a sequence.
        brk = s + ImTextCharFromUtf8(&c, s, eol);
      }
      const float w = font->CalcTextSizeA(size, FLT_MAX, 0.0f, s, brk).x;
      line_height_ = std::max(line_height_, line_h);
      // Pieces outside the clip rectangle are still laid out, so positions and the row's height do
      // not depend on scrolling; only the drawing is skipped.
      const bool visible = line_top_ <= clip.Max.y && line_top_ + line_h >= clip.Min.y;
      if (visible && s < brk) {
        if (vertex_room()) {
          list->AddText(font, size, ImVec2(x_, line_top_), colour, s, brk);
        } else {
          cut_ = true;
        }
      }
      // Recorded after any wrap, so the probe gets the place where the text really begins.
      if (first_piece) {
        text_left = x_;
        text_top = line_top_;
        first_piece = false;
      }
      x_ += w;
      s = brk;
      // Blanks at a wrap are not carried to the next line.
      while (s < eol && (*s == ' ' || *s == '\t')) ++s;
      if (s >= eol) break;
      new_line();
    }
    if (eol < end) {
      new_line();
      // Gives the new line a height even if nothing follows on it: in "a\n\nb" the middle line
      // stays, and b lands two lines below a.
      line_height_ = std::max(line_height_, line_h);
      s = eol + 1;
    } else {
      s = end;
    }
  }
  x_ += spacing_;
  probe_widget("label", real, {}, ImVec2(text_left, text_top), ImVec2(x_, line_top_ + line_height_),
               true, false, false, false, rgb_code(colour_of(style)));
}

// The one-line counterpart of text(): it does not wrap inside the text, but moves it to a new line
// or shortens it, with the full text as a tooltip.
void FlowRow::line(std::string_view real, const TextStyle& style) {
  learn_placed_item();
  ImFont* font = font_of(style);
  const float size = ImGui::GetFontSize() * (font->FontSize / ImGui::GetFont()->FontSize);
  std::string shown = fit_with_ellipsis(real, right_ - x_, style);
  if (shown.size() != real.size() && x_ > left_) {
    // Not whole on this line: the next line, as wide as the row.
    new_line();
    // Fitted again, because the fresh line offers the whole row's width.
    shown = fit_with_ellipsis(real, right_ - x_, style);
  }
  const std::string mapped = map_label(*ui().astral, shown);
  const float w =
      font->CalcTextSizeA(size, FLT_MAX, 0.0f, mapped.data(), mapped.data() + mapped.size()).x;
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const ImRect clip = window->ClipRect;
  line_height_ = std::max(line_height_, size);
  const ImVec2 min(x_, line_top_);
  const ImVec2 max(x_ + w, line_top_ + size);
  if (line_top_ <= clip.Max.y && line_top_ + size >= clip.Min.y && !mapped.empty()) {
    if (vertex_room()) {
      window->DrawList->AddText(font, size, min, to_u32(colour_of(style)), mapped.data(),
                                mapped.data() + mapped.size());
    } else {
      cut_ = true;
    }
  }
  if (shown.size() != real.size()) hover_text(real, min, max);
  x_ += w + spacing_;
  probe_widget("label", shown, {}, min, max, true, false, false, false, rgb_code(colour_of(style)));
}

// --- FramedBox ---------------------------------------------------------------------------

FramedBox::FramedBox(ImVec2 margin_min, ImVec2 margin_max, std::optional<Rgb> fill, float rounding,
                     std::optional<Rgb> outline, float full_width)
    : list_(ImGui::GetWindowDrawList()),
      min_(ImGui::GetCursorScreenPos()),
      margin_max_(margin_max),
      fill_(fill),
      rounding_(rounding),
      outline_(outline),
      full_width_(full_width) {
  // The box's size is known only after its content is drawn. Content therefore goes to channel 1,
  // and the destructor paints fill and outline into channel 0, which Merge puts behind it.
  splitter_.Split(list_, 2);
  splitter_.SetCurrentChannel(list_, 1);
  ImGui::SetCursorScreenPos(ImVec2(min_.x + margin_min.x, min_.y + margin_min.y));
  ImGui::BeginGroup();
}

FramedBox::~FramedBox() {
  ImGui::EndGroup();
  // EndGroup has made the content a single item, so the last item rectangle is its full extent.
  ImVec2 max(ImGui::GetItemRectMax().x + margin_max_.x, ImGui::GetItemRectMax().y + margin_max_.y);
  // A positive full_width_ replaces the width of the content; zero or less keeps it.
  if (full_width_ > 0) max.x = min_.x + full_width_;
  splitter_.SetCurrentChannel(list_, 0);
  if (fill_) list_->AddRectFilled(min_, max, to_u32(*fill_), rounding_);
  if (outline_) list_->AddRect(min_, max, to_u32(*outline_), rounding_, 0, 1.0f);
  splitter_.Merge(list_);
  // Going back to the corner and submitting one dummy makes the whole box, margins included, a
  // single item for the surrounding layout.
  ImGui::SetCursorScreenPos(min_);
  ImGui::Dummy(ImVec2(max.x - min_.x, max.y - min_.y));
}

// --- rows --------------------------------------------------------------------------------

void centre_next(float width) {
  const float avail = ImGui::GetContentRegionAvail().x;
  // Content wider than the space stays at the left. Rounding down keeps the start on a whole step:
  // 301 available and width 100 move it by 100.
  if (avail > width) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::floor((avail - width) / 2));
}

void right_align_next(float width) {
  const float avail = ImGui::GetContentRegionAvail().x;
  if (avail > width) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + avail - width);
}

void centred_label(std::string_view text, const TextStyle& style) {
  centre_next(text_size(text, style).x);
  label(text, style);
}

namespace {

// The characters a tooltip shows at most.
constexpr std::size_t kHoverChars = 2048;

// The drawn size of `font` in the current window (as a pushed font would have it).
float font_size_of(const ImFont* font) {
  return ImGui::GetFontSize() * (font->FontSize / ImGui::GetFont()->FontSize);
}

// How far the character moves the pen, as the label draws it after the mapping.
float advance_of(ImFont* font, float scale, char32_t cp) {
  if (cp == kVariationSelector16) return 0;
  // Without a free slot the character is measured as the box.
  if (needs_slot(cp)) cp = ui().astral->slot_for(cp).value_or(kBoxCodePoint);
  return font->GetCharAdvance(static_cast<ImWchar>(cp)) * scale;
}

// The first `n` characters of `text`, whole.
std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  // Steps by whole code points, so the cut cannot fall inside a multi-byte sequence.
  for (std::size_t k = 0; k < n && i < text.size(); ++k) i += next_code_point(text, i).second;
  return text.substr(0, i);
}

}  // namespace

// Walks the text once, remembering the last prefix that leaves room for the dots. With characters
// 10 wide, dots 12 in all and width 50, "abcdef" passes 50 at f; the longest prefix with x + 12 <=
// 50 is "abc", so the result is "abc...". Text that fits whole is returned unchanged, even where
// the dots would not fit after it.
std::string fit_with_ellipsis(std::string_view text, float width, const TextStyle& style) {
  ImFont* font = font_of(style);
  if (font == nullptr) return std::string(text);
  const float scale = font_size_of(font) / font->FontSize;
  const float dots = advance_of(font, scale, U'.') * 3;
  float x = 0;
  std::size_t with_dots = 0;  // the longest prefix that fits with "..." after it
  std::size_t i = 0;
  while (i < text.size()) {
    const auto [cp, len] = next_code_point(text, i);
    x += advance_of(font, scale, cp);
    if (x > width) {
      // Not even the dots fit, so nothing is shown.
      if (dots > width) return std::string();
      return std::string(text.substr(0, with_dots)) + "...";
    }
    i += len;
    if (x + dots <= width) with_dots = i;
  }
  return std::string(text);
}

void hover_text(std::string_view text, ImVec2 min, ImVec2 max) {
  // The rectangle test is pure geometry; the window test keeps the tooltip away when another
  // window covers the text. The flag lets it show while an item is being held.
  if (!ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem) ||
      !ImGui::IsMouseHoveringRect(min, max))
    return;
  ImGui::BeginTooltip();
  // Wraps at 32 times the font size, 448 pixels for a 14-pixel font.
  ImGui::PushTextWrapPos(ImGui::GetFontSize() * 32);
  const std::string_view shown = first_chars(text, kHoverChars);
  label(shown.size() < text.size() ? std::string(shown) + "..." : std::string(shown));
  ImGui::PopTextWrapPos();
  ImGui::EndTooltip();
}

bool fitted_label(std::string_view text, const TextStyle& style, float width) {
  // A negative width stands for the rest of the line.
  if (width < 0) width = ImGui::GetContentRegionAvail().x;
  const std::string shown = fit_with_ellipsis(text, std::max(0.0f, width), style);
  const bool cut = shown.size() != text.size();
  label(shown, style);
  // Must come right after label, whose rectangle is still the last item's.
  if (cut) hover_text(text, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  return cut;
}

void centred_wrapped(std::string_view text, const TextStyle& style) {
  ImFont* font = font_of(style);
  const float avail = std::max(1.0f, ImGui::GetContentRegionAvail().x);
  if (font == nullptr || text_size(text, style).x <= avail) {
    centred_label(text, style);
    return;
  }
  const float scale = font_size_of(font) / font->FontSize;
  const std::string mapped = map_label(*ui().astral, text);
  const char* s = mapped.data();
  const char* const end = mapped.data() + mapped.size();
  while (s < end) {
    const char* brk = font->CalcWordWrapPositionA(scale, s, end, avail);
    if (brk == s) {
      unsigned int c = 0;
      // At least one byte is taken, so the loop ends even when the width holds no character.
      brk = s + std::max(1, ImTextCharFromUtf8(&c, s, end));
    }
    // The line as real text; the label maps it again.
    centred_label(unmap(*ui().astral, std::string_view(s, static_cast<std::size_t>(brk - s))),
                  style);
    // Blanks at the break are skipped, as they would push the next line off centre.
    s = brk;
    while (s < end && (*s == ' ' || *s == '\n')) ++s;
  }
}

// Taken before the frame's new content is added, while the old scroll range still holds. One pixel
// of slack is allowed: with a maximum of 500, a position of 499.2 counts as the end.
StickyEnd::StickyEnd() : at_end_(ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 1.0f) {}

void StickyEnd::finish(bool force) {
  // Aligns the current cursor position with the window's bottom, so finish belongs after the last
  // item.
  if (at_end_ || force) ImGui::SetScrollHereY(1.0f);
}

bool vertex_room() {
  if (ui().vertex_offsets) return true;
  // Without vertex offsets, 16-bit indexes reach 65536 vertices in a draw list; stopping at 60000
  // leaves a margin of 5536 for what is still drawn.
  if (ImGui::GetWindowDrawList()->VtxBuffer.Size < 60000) return true;
  // The check runs for each piece of text in each frame, so the warning is limited to one per run.
  static bool warned = false;
  if (!warned) {
    warned = true;
    log::get("vovere::gui")->warn("frame content cut: too many vertices for the OpenGL 2 renderer");
  }
  return false;
}

}  // namespace vovere::gui::ui
