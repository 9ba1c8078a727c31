#pragma once
// The own widgets: labels that draw peer text as data (never a format string, never inside a
// widget label), buttons and selectables on ButtonBehavior with the theme's per-state looks,
// text fields bound to the real text through the astral mapping, and the probe reports.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <imgui.h>

#include "gui/ui/fonts.hpp"
#include "gui/ui/theme.hpp"

namespace vovere::startup {
class SecretField;
}

namespace vovere::gui {
class TextureHost;
}

namespace vovere::gui::ui {

// The system clipboard as the window reaches it; real (unmapped) UTF-8 both ways.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual std::string get() = 0;
  virtual void set(std::string_view text) = 0;
};

// What every frame draws with: the font set, the slot table and the clipboard.
struct UiContext {
  FontSet fonts;
  AstralTable* astral = &astral_table();
  Clipboard* clipboard = nullptr;
  // Whether the renderer offsets vertices (OpenGL 3); without it a window's draw list must stay
  // below 65,536 vertices.
  bool vertex_offsets = true;
  // The window's textures (null before a window exists).
  TextureHost* textures = nullptr;
};

// The context of the window thread; set up by the shell or the test harness.
UiContext& ui();

// Installs the toolkit's clipboard functions over ui().clipboard, through the mapping.
void install_clipboard_bridge(ImGuiIO& io);

struct TextStyle {
  TextSize size = TextSize::Body;
  Weight weight = Weight::Regular;
  std::optional<Rgb> colour;  // none: the theme's text colour (strong text: its own)
};

inline TextStyle small(std::optional<Rgb> c = std::nullopt) {
  return {TextSize::Small, Weight::Regular, c};
}
inline TextStyle small_strong(std::optional<Rgb> c = std::nullopt) {
  return {TextSize::Small, Weight::Strong, c};
}
inline TextStyle small_italic(std::optional<Rgb> c = std::nullopt) {
  return {TextSize::Small, Weight::Italic, c};
}
inline TextStyle body(std::optional<Rgb> c = std::nullopt) {
  return {TextSize::Body, Weight::Regular, c};
}
inline TextStyle body_strong(std::optional<Rgb> c = std::nullopt) {
  return {TextSize::Body, Weight::Strong, c};
}
inline TextStyle body_italic(std::optional<Rgb> c = std::nullopt) {
  return {TextSize::Body, Weight::Italic, c};
}
inline TextStyle heading(std::optional<Rgb> c = std::nullopt) {
  return {TextSize::Heading, Weight::Regular, c};
}
inline TextStyle strong_at(TextSize size, std::optional<Rgb> c = std::nullopt) {
  return {size, Weight::Strong, c};
}

ImFont* font_of(const TextStyle& style);
Rgb colour_of(const TextStyle& style);
inline std::uint32_t rgb_code(Rgb c) {
  return (std::uint32_t{c.r} << 16) | (std::uint32_t{c.g} << 8) | c.b;
}

// The drawn size of `text` (real text) in `style`, on one line.
ImVec2 text_size(std::string_view text, const TextStyle& style = {});

// One line of text (line breaks in it start new lines), as data.
void label(std::string_view text, const TextStyle& style = {});
// Text wrapped at the right edge of the content region.
void label_wrapped(std::string_view text, const TextStyle& style = {});

void space(float points);
// The toolkit's separator with `spacing` points above and below.
void separator(float spacing = 6);
// A vertical line in a horizontal row, with `spacing` on both sides.
void vertical_separator(float spacing = 6);

struct ButtonOptions {
  std::string_view id;  // the widget id; empty: the text
  bool small = false;   // no padding above and below the text
  ImVec2 min_size{0, 0};
  TextStyle text{};
  bool enabled = true;
  bool selected = false;
  bool open_look = false;      // drawn like an open menu
  std::optional<float> width;  // fixed width (selectables: the available width)
};

// A button; true when clicked this frame.
bool button(std::string_view text, const ButtonOptions& options = {});
inline bool small_button(std::string_view text, ButtonOptions options = {}) {
  options.small = true;
  return button(text, options);
}
// A selectable row spanning the available width (or `options.width`).
bool selectable(std::string_view text, const ButtonOptions& options);

// The small "···" button that opens the popup `popup_id` below its bottom-left corner. Returns
// whether the popup is open this frame; then the caller draws its entries and calls
// end_menu().
bool menu_button(std::string_view text, std::string_view id, std::string_view popup_id);
void end_menu();

struct FieldOptions {
  std::string_view id;
  std::string_view hint;
  float width = -1;         // -1: the available width
  int max_code_points = 0;  // 0: no limit
  std::optional<Rgb> text_colour;
  bool masked = false;
};

struct FieldResult {
  bool changed = false;
  bool deactivated = false;
  // Lost the focus this frame with an Enter press among this frame's keys.
  bool enter = false;
  bool active = false;
};

// A single-line field bound to `real` (the real text; the widget holds the mapped one).
FieldResult text_field(std::string& real, const FieldOptions& options);
// A masked field on a fixed wiping buffer, edited in place without undo.
FieldResult secret_field(startup::SecretField& real, const FieldOptions& options);
// Gives the next field the keyboard focus.
void focus_next_field();
// Whether a focus asked for is still on its way: the frames until then are drawn at once, so
// keys typed meanwhile are not lost.
bool focus_settling();
// A new toolkit context has asked for nothing yet.
void forget_focus_request();
// After a frame: whether typed characters should wait, because no field has the keyboard
// while one gave it up to Enter in this frame (the composer takes it back) or a focus asked
// for is on its way. Characters given to no field are lost.
bool typing_waits_for_a_field();

// A character typed on the keyboard (real code point). The toolkit drops typed private-use
// characters, so slot characters (and what follows them in the same frame) are inserted into
// the active field by the field itself.
void bridge_typed_character(char32_t cp);

// Enter or keypad Enter pressed in this frame (no repeat).
bool enter_pressed();

// Forgets the mapped copies of fields not drawn for a while; wipes the secret ones at once.
void end_frame_fields();
// Forgets every field's mapped copy (a new toolkit context); secret copies are wiped.
void reset_field_bindings();
// Overwrites the mapped copies of every secret field.
void wipe_secret_field_copies();

// The in-place text-edit state the toolkit shares between fields: its three buffers to
// their capacity, its undo records, the queued input characters and the scratch buffer.
void wipe_text_edit_state();

}  // namespace vovere::gui::ui
