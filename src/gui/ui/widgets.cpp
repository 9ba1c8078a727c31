/*
 * Draws labels, buttons, rows, menus and text fields on the toolkit and keeps the state behind
 * them between frames. Text passes through the table in ui().astral: map_label for drawing,
 * map_field for the copy a field edits, and unmap back into the caller's string after a change.
 * Typed characters reach a field through the toolkit's queue or through pending_insert(), which
 * field_callback empties into the active field. So bridge_typed_character has to run before the
 * fields are drawn, and end_frame_fields after them in the same frame. The shared state sits in
 * function statics without a lock, so calls belong on one thread.
 */
#include "gui/ui/widgets.hpp"

#include <cfloat>
#include <cstring>
#include <memory>
#include <unordered_map>

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "gui/ui/layout.hpp"
#include "gui/ui/probe.hpp"
#include "startup/secret_field.hpp"

namespace vovere::gui::ui {

UiContext& ui() {
  static UiContext context;
  return context;
}

namespace {

// The clipboard text handed to the toolkit stays here until the next read; it is wiped with
// the text-edit state, as a pasted password passes through it.
std::string& clipboard_buffer() {
  static std::string buffer;
  return buffer;
}

void wipe_string(std::string& s) {
  // Writes through a volatile pointer cannot be optimised away, and going to the capacity also
  // covers what an earlier, longer text left behind the present end.
  volatile char* p = s.data();
  for (std::size_t i = 0; i < s.capacity(); ++i) p[i] = 0;
  s.clear();
}

// The toolkit reads the returned pointer after this call, so the text has to live in the static
// buffer and not in a local. Without a clipboard the result is an empty string, not null.
const char* get_clipboard(void*) {
  std::string& buffer = clipboard_buffer();
  wipe_string(buffer);
  if (ui().clipboard != nullptr) {
    std::string real = ui().clipboard->get();
    buffer = map_field(*ui().astral, real);
    wipe_string(real);
  }
  return buffer.c_str();
}

void set_clipboard(void*, const char* text) {
  if (ui().clipboard != nullptr && text != nullptr) ui().clipboard->set(unmap(*ui().astral, text));
}

}  // namespace

void install_clipboard_bridge(ImGuiIO& io) {
  io.GetClipboardTextFn = get_clipboard;
  io.SetClipboardTextFn = set_clipboard;
  // Both functions ignore the user data and look up ui().clipboard on each call, so the clipboard
  // may be set or replaced after this.
  io.ClipboardUserData = nullptr;
}

ImFont* font_of(const TextStyle& style) {
  return ui().fonts.get(style.size, style.weight);
}

Rgb colour_of(const TextStyle& style) {
  if (style.colour) return *style.colour;
  return style.weight == Weight::Strong ? WINDOW_THEME.strong_text : WINDOW_THEME.text;
}

namespace {

// Pushes the style's font for the enclosing block. When font_of gives null nothing is pushed and
// the current font stays; `pushed` keeps the pop matched to that.
struct FontScope {
  explicit FontScope(const TextStyle& style) {
    ImFont* f = font_of(style);
    pushed = f != nullptr;
    if (pushed) ImGui::PushFont(f);
  }
  ~FontScope() {
    if (pushed) ImGui::PopFont();
  }
  bool pushed;
};

}  // namespace

ImVec2 text_size(std::string_view text, const TextStyle& style) {
  FontScope font(style);
  const std::string mapped = map_label(*ui().astral, text);
  // The false keeps "##" and what follows it in the measured text. With true the toolkit would
  // take it for a hidden id and cut it off.
  return ImGui::CalcTextSize(mapped.data(), mapped.data() + mapped.size(), false);
}

void label(std::string_view text, const TextStyle& style) {
  FontScope font(style);
  const Rgb c = colour_of(style);
  const std::string mapped = map_label(*ui().astral, text);
  if (!vertex_room()) {
    // With no vertex room left the label still takes up its measured size, so the layout does not
    // jump; nothing is drawn or reported to the probe.
    ImGui::ItemSize(ImGui::CalcTextSize(mapped.data(), mapped.data() + mapped.size(), false));
    return;
  }
  ImGui::PushStyleColor(ImGuiCol_Text, to_u32(c));
  ImGui::TextUnformatted(mapped.data(), mapped.data() + mapped.size());
  ImGui::PopStyleColor();
  probe_widget("label", text, {}, ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), true, false,
               false, false, rgb_code(c));
}

void label_wrapped(std::string_view text, const TextStyle& style) {
  // A wrap position of 0 means the right edge of the content region; label's TextUnformatted picks
  // it up from the stack.
  ImGui::PushTextWrapPos(0.0f);
  label(text, style);
  ImGui::PopTextWrapPos();
}

void space(float points) {
  ImGui::Dummy(ImVec2(0.0f, points));
}

void separator(float spacing) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return;
  if (window->DC.LayoutType == ImGuiLayoutType_Horizontal) {
    vertical_separator(spacing);
    return;
  }
  // The toolkit adds ItemSpacing.y after each dummy, so it is taken off the height here: for a
  // spacing of 6 and an item spacing of 4 the dummy is 2 high and 2 + 4 gives 6.
  ImGui::Dummy(ImVec2(0, spacing - ImGui::GetStyle().ItemSpacing.y));
  ImGui::Separator();
  ImGui::Dummy(ImVec2(0, spacing - ImGui::GetStyle().ItemSpacing.y));
}

void vertical_separator(float spacing) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return;
  const float height = ImGui::GetFrameHeight();
  const ImVec2 pos = window->DC.CursorPos;
  const ImRect bb(pos, ImVec2(pos.x + spacing * 2 + 1, pos.y + height));
  ImGui::ItemSize(bb);
  if (!ImGui::ItemAdd(bb, 0)) return;
  // The half puts the one-pixel line on a pixel centre, so it is not smeared over two columns:
  // from x 10.3 with spacing 6, floor(16.3) + 0.5 gives 16.5.
  const float x = std::floor(pos.x + spacing) + 0.5f;
  window->DrawList->AddLine(ImVec2(x, bb.Min.y), ImVec2(x, bb.Max.y),
                            to_u32(WINDOW_THEME.window_outline));
}

namespace {

// The order of the tests is the precedence: disabled beats everything, and hover beats the open
// look. A button held while the pointer has moved off it falls through to the open or inactive
// look.
const WidgetLook& look_for(bool enabled, bool hovered, bool held, bool open_look) {
  const WindowTheme& t = WINDOW_THEME;
  if (!enabled) return t.noninteractive;
  if (held && hovered) return t.pressed;
  if (hovered) return t.hovered;
  if (open_look) return t.open;
  return t.inactive;
}

void draw_frame(ImDrawList* list, ImRect bb, const WidgetLook& look, ImU32 fill, bool selected) {
  // `bb` is a copy, so the expansion grows only the drawn frame; the layout and the clickable area
  // keep the caller's rectangle.
  bb.Expand(look.expansion);
  list->AddRectFilled(bb.Min, bb.Max, fill, look.radius);
  if (selected) {
    list->AddRect(bb.Min, bb.Max, to_u32(WINDOW_THEME.selection_outline), look.radius, 0,
                  WINDOW_THEME.selection_outline_width);
  } else if (look.outline_width > 0) {
    list->AddRect(bb.Min, bb.Max, to_u32(look.outline), look.radius, 0, look.outline_width);
  }
}

std::string_view id_text(std::string_view text, const ButtonOptions& o) {
  return o.id.empty() ? text : o.id;
}

}  // namespace

bool button(std::string_view text, const ButtonOptions& o) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return false;
  const std::string_view id_str = id_text(text, o);
  // The id comes from the real text unless one is given, so two buttons with the same text under
  // the same id stack need their own ids, or they share their press state.
  const ImGuiID id = window->GetID(id_str.data(), id_str.data() + id_str.size());
  FontScope font(o.text);
  const std::string mapped = map_label(*ui().astral, text);
  const ImGuiStyle& style = ImGui::GetStyle();
  const ImVec2 text_sz = ImGui::CalcTextSize(mapped.data(), mapped.data() + mapped.size(), false);
  const ImVec2 pad = o.small ? ImVec2(style.FramePadding.x, 0) : style.FramePadding;
  ImVec2 size(std::max(text_sz.x + pad.x * 2, o.min_size.x),
              std::max(text_sz.y + pad.y * 2, o.min_size.y));
  // A fixed width replaces the computed one, even where it is narrower than the text or min_size;
  // the text is then clipped.
  if (o.width) size.x = *o.width;
  const ImVec2 pos = window->DC.CursorPos;
  const ImRect bb(pos, ImVec2(pos.x + size.x, pos.y + size.y));
  // The space is taken before the visibility test, so a button scrolled out of view still keeps
  // its place. pad.y is the baseline offset that lines its text up with neighbours on the same
  // row.
  ImGui::ItemSize(size, pad.y);
  if (!ImGui::ItemAdd(bb, id)) return false;
  bool hovered = false;
  bool held = false;
  bool pressed = false;
  // Skipped when disabled: hovered, held and pressed stay false, so the button can neither react
  // nor return true.
  if (o.enabled) pressed = ImGui::ButtonBehavior(bb, id, &hovered, &held);
  const WidgetLook& look = look_for(o.enabled, hovered, held, o.open_look);
  const ImU32 fill =
      o.selected ? to_u32(WINDOW_THEME.selection_background) : to_u32(look.button_fill);
  draw_frame(window->DrawList, bb, look, fill, o.selected);
  // A disabled button drops the caller's colour for the look's own, so it reads as disabled.
  // selectable differs: it keeps the given colour in both states.
  const Rgb text_colour = o.text.colour && o.enabled ? *o.text.colour : look.foreground;
  ImGui::PushStyleColor(ImGuiCol_Text, to_u32(text_colour));
  ImGui::RenderTextClipped(ImVec2(bb.Min.x + pad.x, bb.Min.y + pad.y),
                           ImVec2(bb.Max.x - pad.x, bb.Max.y - pad.y), mapped.data(),
                           mapped.data() + mapped.size(), &text_sz, ImVec2(0.5f, 0.5f), &bb);
  ImGui::PopStyleColor();
  probe_widget(o.small ? "small_button" : "button", text, id_str, bb.Min, bb.Max, o.enabled,
               o.selected, ImGui::GetFocusID() == id, held, rgb_code(text_colour));
  return pressed;
}

bool selectable(std::string_view text, const ButtonOptions& o) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return false;
  const std::string_view id_str = id_text(text, o);
  const ImGuiID id = window->GetID(id_str.data(), id_str.data() + id_str.size());
  FontScope font(o.text);
  const std::string mapped = map_label(*ui().astral, text);
  const ImGuiStyle& style = ImGui::GetStyle();
  const ImVec2 text_sz = ImGui::CalcTextSize(mapped.data(), mapped.data() + mapped.size(), false);
  const ImVec2 pad(style.FramePadding.x, o.small ? 0 : style.FramePadding.y);
  // The row spans what is there; a longer line ends in an ellipsis.
  const float width = o.width.value_or(std::max(ImGui::GetContentRegionAvail().x, pad.x * 2 + 1));
  const ImVec2 size(width, std::max(text_sz.y + pad.y * 2, o.min_size.y));
  const ImVec2 pos = window->DC.CursorPos;
  const ImRect bb(pos, ImVec2(pos.x + size.x, pos.y + size.y));
  ImGui::ItemSize(size, pad.y);
  if (!ImGui::ItemAdd(bb, id)) return false;
  bool hovered = false;
  bool held = false;
  bool pressed = false;
  if (o.enabled) pressed = ImGui::ButtonBehavior(bb, id, &hovered, &held);
  const WidgetLook& look = look_for(o.enabled, hovered, held, false);
  // An idle row that is neither selected nor hovered gets no frame at all.
  if (o.selected) {
    draw_frame(window->DrawList, bb, look, to_u32(WINDOW_THEME.selection_background), true);
  } else if (hovered) {
    draw_frame(window->DrawList, bb, look, to_u32(look.button_fill), false);
  }
  const Rgb text_colour = o.text.colour.value_or(look.foreground);
  ImGui::PushStyleColor(ImGuiCol_Text, to_u32(text_colour));
  const float right = bb.Max.x - pad.x;
  const float line_h = ImGui::GetTextLineHeight();
  // Centres the text block in a row taller than it: for a height of 40, a padding of 4 and text 16
  // high, (40 - 8 - 16) / 2 = 8, so the text starts 12 below the top. The max keeps taller text
  // from starting above the padding.
  float y = bb.Min.y + pad.y + std::max(0.0f, (bb.GetHeight() - pad.y * 2 - text_sz.y) / 2);
  bool cut = false;
  const char* s = mapped.data();
  const char* const end = s + mapped.size();
  // Each line is drawn by itself, so each gets its own ellipsis. Empty text, or a line break at
  // the end, makes one last empty line before the loop stops.
  while (true) {
    const char* eol =
        static_cast<const char*>(std::memchr(s, '\n', static_cast<std::size_t>(end - s)));
    if (eol == nullptr) eol = end;
    const ImVec2 line_sz = ImGui::CalcTextSize(s, eol, false);
    // One line that is too wide is enough. In a row 100 wide with a padding of 4 the right limit
    // is 96, so a line of 95 is cut, as 4 + 95 = 99.
    cut = cut || bb.Min.x + pad.x + line_sz.x > right;
    ImGui::RenderTextEllipsis(window->DrawList, ImVec2(bb.Min.x + pad.x, y),
                              ImVec2(right, y + line_h), right, right, s, eol, &line_sz);
    y += line_h;
    if (eol == end) break;
    s = eol + 1;
  }
  ImGui::PopStyleColor();
  // The tooltip shows the whole text only where an ellipsis hides some of it. A disabled row gets
  // none, as its `hovered` stays false.
  if (cut && hovered) {
    ImGui::BeginTooltip();
    ImGui::PushTextWrapPos(ImGui::GetFontSize() * 32);
    ImGui::TextUnformatted(mapped.data(), mapped.data() + mapped.size());
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
  }
  probe_widget("selectable", text, id_str, bb.Min, bb.Max, o.enabled, o.selected, false, held,
               rgb_code(text_colour));
  return pressed;
}

bool menu_button(std::string_view text, std::string_view id, std::string_view popup_id) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const std::string popup(popup_id);
  const ImGuiID popup_key = window->GetID(popup.c_str());
  const bool open = ImGui::IsPopupOpen(popup_key, 0);
  // A press closes the open popup before this frame draws: the second click must not reopen it.
  const ImGuiID was_open_key = popup_key + 1;
  const bool was_open = window->StateStorage.GetBool(was_open_key, false);
  ButtonOptions o;
  o.id = id;
  o.small = true;
  o.open_look = open;
  if (button(text, o)) {
    if (!was_open) ImGui::OpenPopup(popup_key);
  }
  // Reads the rectangle of the last item, so no other item may come between the button and this
  // line.
  const ImVec2 corner(ImGui::GetItemRectMin().x, ImGui::GetItemRectMax().y);
  ImGui::SetNextWindowPos(corner);
  const ImU32 bg = to_u32(WINDOW_THEME.window_background);
  // The toolkit paints a popup's background and border inside BeginPopup. Both are made
  // transparent for that call alone, as the fill and outline are drawn by hand below.
  ImGui::PushStyleColor(ImGuiCol_PopupBg, IM_COL32(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_Border, IM_COL32(0, 0, 0, 0));
  const bool shown = ImGui::BeginPopup(popup.c_str());
  ImGui::PopStyleColor(2);
  // `window` is still the button's window, although BeginPopup has made the popup the current one,
  // so the flag lands where the next frame reads it.
  window->StateStorage.SetBool(was_open_key, shown);
  if (!shown) return false;
  // The shadow, the fill and the outline, under the entries.
  ImGuiWindow* pw = ImGui::GetCurrentWindow();
  ImDrawList* list = pw->DrawList;
  // The shadow reaches beyond the popup's own rectangle and would be cut off by its clip
  // rectangle.
  list->PushClipRectFullScreen();
  const ImVec2 min = pw->Pos;
  const ImVec2 max(pw->Pos.x + pw->Size.x, pw->Pos.y + pw->Size.y);
  draw_shadow(list, min, max, WINDOW_THEME.menu_radius, WINDOW_THEME.popup_shadow);
  list->AddRectFilled(min, max, bg, WINDOW_THEME.menu_radius);
  list->AddRect(min, max, to_u32(WINDOW_THEME.window_outline), WINDOW_THEME.menu_radius, 0,
                WINDOW_THEME.window_outline_width);
  list->PopClipRect();
  probe_area("popup", popup_id, min, max, rgb_code(WINDOW_THEME.window_background));
  return true;
}

void end_menu() {
  ImGui::EndPopup();
}

namespace {

// What a text field keeps between frames: the mapped copy the toolkit edits, and the real text it
// was made from, by which text_field notices that the caller changed the string.
struct Binding {
  std::string mapped;
  std::string last_real;
  bool complete = true;
  int last_frame = 0;
  bool fresh = true;
};

// The same pair for a secret field, in SecretField buffers instead of strings; end_frame_fields
// drops it in the first frame that does not draw the field.
struct SecretBinding {
  startup::SecretField mapped;
  startup::SecretField last_real;
  int last_frame = 0;
  bool fresh = true;
};

std::unordered_map<ImGuiID, Binding>& bindings() {
  static std::unordered_map<ImGuiID, Binding> map;
  return map;
}

std::unordered_map<ImGuiID, std::unique_ptr<SecretBinding>>& secret_bindings() {
  static std::unordered_map<ImGuiID, std::unique_ptr<SecretBinding>> map;
  return map;
}

// Counts code points through the char filter, pasted ones included.
struct LimitData {
  int limit = 0;
  // Characters let through since the field's length last changed.
  int pending = 0;
  // No length equals -1, so the first character of a call always sets up the count.
  int last_seen = -1;
};

int limit_filter_impl(ImGuiInputTextCallbackData* data);

// Typed characters that the toolkit would drop, mapped, waiting for the active field.
std::string& pending_insert() {
  static std::string text;
  return text;
}

// Inserts the waiting typed text at the cursor (replacing a selection), within the limit.
int insert_pending(ImGuiInputTextCallbackData* data) {
  std::string& pending = pending_insert();
  // Only the Always event may edit the buffer, and the toolkit sends it to the active field alone,
  // so the waiting text goes to one field.
  if (data->EventFlag != ImGuiInputTextFlags_CallbackAlways || pending.empty()) return 0;
  if (data->Flags & ImGuiInputTextFlags_ReadOnly) {
    pending.clear();
    return 0;
  }
  // The selection goes first, so that the characters it held no longer count against the limit
  // below.
  if (data->HasSelection()) {
    const int start = std::min(data->SelectionStart, data->SelectionEnd);
    data->DeleteChars(start, std::abs(data->SelectionEnd - data->SelectionStart));
    data->CursorPos = start;
  }
  auto* limit = static_cast<LimitData*>(data->UserData);
  std::string text = pending;
  if (limit != nullptr && limit->limit > 0) {
    // Counts code points, not bytes. With a limit of 5 and 3 present, a waiting text of 4 is cut
    // to its first 2.
    const auto present =
        static_cast<int>(decode_utf8(std::string_view(data->Buf, data->BufTextLen)).size());
    std::string kept;
    int count = present;
    for (char32_t cp : decode_utf8(text)) {
      if (count >= limit->limit) break;
      append_utf8(kept, cp);
      ++count;
    }
    text = kept;
  }
  data->InsertChars(data->CursorPos, text.data(), text.data() + text.size());
  volatile char* p = pending.data();
  for (std::size_t i = 0; i < pending.capacity(); ++i) p[i] = 0;
  pending.clear();
  return 0;
}

int field_callback(ImGuiInputTextCallbackData* data) {
  if (data->EventFlag == ImGuiInputTextFlags_CallbackCharFilter) {
    auto* limit = static_cast<LimitData*>(data->UserData);
    return limit != nullptr && limit->limit > 0 ? limit_filter_impl(data) : 0;
  }
  return insert_pending(data);
}

int limit_filter_impl(ImGuiInputTextCallbackData* data) {
  auto* limit = static_cast<LimitData*>(data->UserData);
  // A char-filter event carries only the character, not the buffer, so the length and the
  // selection are read from the toolkit's edit state.
  const ImGuiInputTextState& s = GImGui->InputTextState;
  const int selected = std::abs(s.Stb.select_end - s.Stb.select_start);
  // Selected characters are about to be replaced, so they do not count: 5 characters with 2
  // selected leave 3.
  const int current = s.CurLenW - selected;
  if (current != limit->last_seen) {
    limit->pending = 0;
    limit->last_seen = current;
  }
  // A paste filters its characters before it inserts them, so the length stands still meanwhile
  // and `pending` has to count. With a limit of 5 and 4 present, pasting "abc" lets "a" through (4
  // + 0) and drops "b" and "c" (4 + 1); returning 1 drops the character.
  if (current + limit->pending >= limit->limit) return 1;
  ++limit->pending;
  return 0;
}

std::string widget_label(std::string_view id) {
  // The "##" keeps the toolkit from drawing the id as a label. "x" and "##x" therefore name the
  // same field.
  if (id.starts_with("##")) return std::string(id);
  return "##" + std::string(id);
}

void draw_hint(std::string_view hint) {
  if (hint.empty()) return;
  const std::string mapped = map_label(*ui().astral, hint);
  // Places the hint over the last item, so it has to be called right after the field, with the
  // field's font still current.
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 max = ImGui::GetItemRectMax();
  const ImVec2 pad = ImGui::GetStyle().FramePadding;
  const ImVec4 clip(min.x + pad.x, min.y, max.x - pad.x, max.y);
  ImGui::GetWindowDrawList()->AddText(ImGui::GetFont(), ImGui::GetFontSize(),
                                      ImVec2(min.x + pad.x, min.y + pad.y),
                                      ImGui::GetColorU32(ImGuiCol_TextDisabled), mapped.data(),
                                      mapped.data() + mapped.size(), 0.0f, &clip);
}

// The frame in which a field gave up the keyboard to Enter.
struct EnterLeft {
  ImGuiContext* context = nullptr;
  int frame = -1;
};

EnterLeft& enter_left() {
  static EnterLeft left;
  return left;
}

// Reads the state of the last item, so it has to follow InputText before any other item is drawn.
FieldResult field_result(bool changed) {
  FieldResult r;
  r.changed = changed;
  r.deactivated = ImGui::IsItemDeactivated();
  r.enter = r.deactivated && enter_pressed();
  r.active = ImGui::IsItemActive();
  // Remembered for typing_waits_for_a_field, which holds back characters for the rest of this
  // frame.
  if (r.enter) enter_left() = {ImGui::GetCurrentContext(), ImGui::GetFrameCount()};
  return r;
}

}  // namespace

FieldResult text_field(std::string& real, const FieldOptions& o) {
  const std::string label_text = widget_label(o.id);
  // Has to be the id InputText computes from the same label, so both calls need the same window
  // and id stack.
  const ImGuiID id = ImGui::GetID(label_text.c_str());
  Binding& b = bindings()[id];
  // Maps again only when the caller's string differs from the one last seen; otherwise the copy
  // under edit is left alone.
  if (b.fresh || b.last_real != real) {
    b.mapped = map_field(*ui().astral, real, &b.complete);
    b.last_real = real;
    b.fresh = false;
  }
  b.last_frame = ImGui::GetFrameCount();
  ImGuiInputTextFlags flags = ImGuiInputTextFlags_CallbackAlways;
  // An edit writes the whole copy back over `real`, so a copy that map_field reports as incomplete
  // must not be editable.
  if (!b.complete) flags |= ImGuiInputTextFlags_ReadOnly;
  if (o.masked) flags |= ImGuiInputTextFlags_Password;
  // Lives for this one call, so the count of let-through characters starts anew each frame.
  LimitData limit{o.max_code_points};
  if (o.max_code_points > 0) flags |= ImGuiInputTextFlags_CallbackCharFilter;
  // -FLT_MIN stretches the field exactly to the right edge; every negative width is treated this
  // way.
  ImGui::SetNextItemWidth(o.width < 0 ? -FLT_MIN : o.width);
  if (o.text_colour) ImGui::PushStyleColor(ImGuiCol_Text, to_u32(*o.text_colour));
  const bool changed =
      ImGui::InputText(label_text.c_str(), &b.mapped, flags, field_callback, &limit);
  if (o.text_colour) ImGui::PopStyleColor();
  FieldResult r = field_result(changed);
  if (b.mapped.empty() && !r.active) draw_hint(o.hint);
  if (changed) {
    real = unmap(*ui().astral, b.mapped);
    // Records the field's own change, or the next frame would take it for one by the caller and
    // map the text again.
    b.last_real = real;
  }
  probe_widget("field",
               o.masked ? (real.empty() ? std::string_view() : std::string_view("secret"))
                        : std::string_view(real),
               o.id, ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), b.complete, false,
               ImGui::IsItemFocused(), r.active);
  return r;
}

FieldResult secret_field(startup::SecretField& real, const FieldOptions& o) {
  const std::string label_text = widget_label(o.id);
  const ImGuiID id = ImGui::GetID(label_text.c_str());
  auto& slot = secret_bindings()[id];
  if (!slot) slot = std::make_unique<SecretBinding>();
  SecretBinding& b = *slot;
  if (b.fresh || b.last_real.view() != real.view()) {
    // The capacity bounds the mapped copy as well as InputText below, which edits this buffer in
    // place.
    map_field_into(*ui().astral, real.view(), b.mapped.data(), startup::SecretField::capacity());
    b.last_real.assign(real.view());
    b.fresh = false;
  }
  b.last_frame = ImGui::GetFrameCount();
  ImGui::SetNextItemWidth(o.width < 0 ? -FLT_MIN : o.width);
  const bool changed =
      ImGui::InputText(label_text.c_str(), b.mapped.data(), startup::SecretField::capacity(),
                       ImGuiInputTextFlags_Password | ImGuiInputTextFlags_NoUndoRedo |
                           ImGuiInputTextFlags_CallbackAlways,
                       field_callback, nullptr);
  FieldResult r = field_result(changed);
  if (changed) {
    unmap_into(*ui().astral, b.mapped.view(), real.data(), startup::SecretField::capacity());
    b.last_real.assign(real.view());
  }
  // Only whether it holds anything.
  probe_widget("field", real.empty() ? std::string_view() : std::string_view("secret"), o.id,
               ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), true, false,
               ImGui::IsItemFocused(), r.active);
  return r;
}

namespace {

// The last focus asked for: in which context, in which frame.
struct FocusAsk {
  ImGuiContext* context = nullptr;
  int frame = 0;
};

FocusAsk& focus_ask() {
  static FocusAsk ask;
  return ask;
}

}  // namespace

void focus_next_field() {
  ImGui::SetKeyboardFocusHere(0);
  focus_ask() = {ImGui::GetCurrentContext(), ImGui::GetFrameCount()};
}

bool focus_settling() {
  const FocusAsk& ask = focus_ask();
  ImGuiContext* context = ImGui::GetCurrentContext();
  if (context == nullptr || context != ask.context) return false;
  // The toolkit moves the keyboard over the next two frames.
  const int since = ImGui::GetFrameCount() - ask.frame;
  // Asked for in frame 10, this holds in frames 10, 11 and 12 and ends in 13. The lower bound
  // covers a new context at the old address, whose frame count starts again from 0.
  return since >= 0 && since < 3;
}

void forget_focus_request() {
  focus_ask() = {};
  enter_left() = {};
}

bool typing_waits_for_a_field() {
  ImGuiContext* context = ImGui::GetCurrentContext();
  // A value of 1 means that a field has asked for text input in this frame, so typed characters
  // have somewhere to go.
  if (context == nullptr || context->WantTextInputNextFrame == 1) return false;
  const EnterLeft& left = enter_left();
  return focus_settling() || (left.context == context && left.frame == ImGui::GetFrameCount());
}

void bridge_typed_character(char32_t cp) {
  std::string& pending = pending_insert();
  // Once one character waits, the later ones wait too, to keep their order: of "a", a slot
  // character and "b", the "a" goes to the toolkit's queue and the other two go in together behind
  // it.
  if (!needs_slot(cp) && pending.empty()) {
    ImGui::GetIO().AddInputCharacter(static_cast<unsigned int>(cp));
    return;
  }
  if (auto mapped = map_typed(*ui().astral, cp)) append_utf8(pending, *mapped);
}

bool enter_pressed() {
  return ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
         ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false);
}

void end_frame_fields() {
  // Typed text no field took this frame is dropped.
  std::string& pending = pending_insert();
  volatile char* p = pending.data();
  for (std::size_t i = 0; i < pending.capacity(); ++i) p[i] = 0;
  pending.clear();
  const int now = ImGui::GetFrameCount();
  // A field last drawn in frame 100 keeps its copy up to frame 220 and loses it in 221. If it is
  // drawn again later, text_field maps it afresh from the real text.
  std::erase_if(bindings(), [&](const auto& item) { return now - item.second.last_frame > 120; });
  // A secret field not drawn this frame is gone from the screen: its copy goes at once.
  std::erase_if(secret_bindings(),
                [&](const auto& item) { return item.second->last_frame != now; });
}

void reset_field_bindings() {
  bindings().clear();
  secret_bindings().clear();
}

void wipe_secret_field_copies() {
  for (auto& [id, b] : secret_bindings()) {
    b->mapped.wipe();
    b->last_real.wipe();
    // Makes the next secret_field call map the caller's field again instead of going on with the
    // emptied copy.
    b->fresh = true;
  }
}

namespace {

template <typename T>
void wipe_vector(ImVector<T>& v) {
  if (v.Data == nullptr) return;
  volatile unsigned char* p = reinterpret_cast<volatile unsigned char*>(v.Data);
  // Covers the whole allocation, not just the part in use, and leaves the vector's size as it is;
  // the callers reset the lengths.
  for (std::size_t i = 0; i < static_cast<std::size_t>(v.Capacity) * sizeof(T); ++i) p[i] = 0;
}

}  // namespace

void wipe_text_edit_state() {
  if (GImGui == nullptr) return;
  ImGuiContext& g = *GImGui;
  ImGuiInputTextState& s = g.InputTextState;
  // Takes the keyboard from a field still being edited, so it does not go on with the emptied
  // buffers.
  if (g.ActiveId != 0 && g.ActiveId == s.ID) ImGui::ClearActiveID();
  wipe_vector(s.TextW);
  wipe_vector(s.TextA);
  wipe_vector(s.InitialTextA);
  s.CurLenW = 0;
  s.CurLenA = 0;
  s.TextAIsValid = false;
  volatile unsigned char* undo = reinterpret_cast<volatile unsigned char*>(&s.Stb.undostate);
  for (std::size_t i = 0; i < sizeof(s.Stb.undostate); ++i) undo[i] = 0;
  s.Stb.cursor = s.Stb.select_start = s.Stb.select_end = 0;
  // With id 0 the state belongs to no field, so the next one to become active starts from its own
  // text.
  s.ID = 0;
  wipe_vector(g.IO.InputQueueCharacters);
  // Shrinking to 0 keeps the allocation and its bytes, which is why the wipe comes first.
  g.IO.InputQueueCharacters.resize(0);
  volatile char* temp = g.TempBuffer;
  for (std::size_t i = 0; i < sizeof(g.TempBuffer); ++i) temp[i] = 0;
  wipe_string(clipboard_buffer());
}

}  // namespace vovere::gui::ui
