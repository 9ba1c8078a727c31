#pragma once
// Colour pictures of code points the text faces lack (emoji), rendered with FreeType from the
// colour emoji face that fontconfig finds (Segoe UI Emoji on Windows).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vovere::gui::ui {

// A square picture, straight (not premultiplied) RGBA, `size` x `size` pixels.
struct RgbaPicture {
  int size = 0;
  std::vector<std::uint8_t> rgba;
};

class EmojiSource {
 public:
  virtual ~EmojiSource() = default;
  // The code point's picture at `size` pixels, or nullopt when the face has no glyph for it.
  virtual std::optional<RgbaPicture> render(char32_t cp, int size) = 0;
};

// The system's colour emoji face, or null when none is found or it does not open.
std::unique_ptr<EmojiSource> open_system_emoji_source();

// The path of the colour emoji face, or empty.
std::string find_emoji_font_path();

}  // namespace vovere::gui::ui
