#pragma once
// The font set: every size and weight the screens use, built into the toolkit's atlas at the
// content scale, with the slot glyphs of the astral table (colour emoji, or a framed box).
#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <vector>

#include <imgui.h>

#include "gui/ui/astral.hpp"
#include "gui/ui/emoji_font.hpp"

namespace vovere::gui::ui {

enum class TextSize : std::uint8_t {
  Small,
  Body,
  Heading,
  Size15,
  Size16,
  Size18,
  Size28,
  Mono34,
  Mono14,  // monospace at the body size
};
enum class Weight : std::uint8_t { Regular, Strong, Italic };

inline constexpr float point_size(TextSize size) {
  switch (size) {
    case TextSize::Small:
      return 12;
    case TextSize::Body:
      return 14;
    case TextSize::Heading:
      return 20;
    case TextSize::Size15:
      return 15;
    case TextSize::Size16:
      return 16;
    case TextSize::Size18:
      return 18;
    case TextSize::Size28:
      return 28;
    case TextSize::Mono34:
      return 34;
    case TextSize::Mono14:
      return 14;
  }
  return 14;
}

// At most this many slots get their own colour picture; the rest share the box.
inline constexpr std::size_t kColourGlyphLimit = 2048;

class FontSet {
 public:
  // Rebuilds `atlas` at `scale`: the faces, then a glyph for every slot of `table`. `emoji`
  // may be null (every slot is a box). Run between frames; the font texture must be made anew.
  void build(ImFontAtlas& atlas, float scale, const AstralTable& table, EmojiSource* emoji);

  ImFont* get(TextSize size, Weight weight) const;
  float scale() const { return scale_; }
  // Whether slots were given since the last build, or the scale changed.
  bool stale(const AstralTable& table, float scale) const {
    return table.used() != slots_built_ || scale != scale_;
  }
  std::size_t colour_glyphs() const { return colour_glyphs_; }

 private:
  static constexpr std::size_t kSizes = 9;
  static constexpr std::size_t kWeights = 3;
  std::array<std::array<ImFont*, kWeights>, kSizes> fonts_{};
  float scale_ = 0;
  std::size_t slots_built_ = 0;
  std::size_t colour_glyphs_ = 0;
  // Pictures already rendered, by (code point, pixel size): rebuilds do not render again.
  std::map<std::pair<char32_t, int>, std::optional<RgbaPicture>> pictures_;
};

// The glyph ranges of fonts that show user text.
const ImWchar* wide_ranges();

}  // namespace vovere::gui::ui
