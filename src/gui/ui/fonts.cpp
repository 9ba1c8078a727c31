/*
 * Fills the Dear ImGui atlas with the embedded faces and gives each slot of the astral table a
 * glyph, either a colour picture or a framed box. build works in a fixed order: add fonts, reserve
 * rectangles, build the texture, paint into the rectangles, then add glyphs that point at them.
 * Rectangles have no position and fonts no metrics until atlas.Build has run, so the later steps
 * cannot move ahead of it. Rendered pictures outlive a rebuild, while the fonts that get returns
 * do not.
 */
#include "gui/ui/fonts.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <imgui_freetype.h>

#include "gui/ui/font_data.hpp"

namespace vovere::gui::ui {

// Inclusive first and last pairs, ended by 0. The array is static because the atlas keeps the
// pointer and reads the ranges only when it builds.
const ImWchar* wide_ranges() {
  static const ImWchar ranges[] = {
      0x0020, 0x024F,  // Basic Latin, Latin-1, Latin Extended-A and -B
      0x0250, 0x02FF,  // IPA, spacing modifiers
      0x0300, 0x036F,  // combining marks
      0x0370, 0x03FF,  // Greek
      0x0400, 0x052F,  // Cyrillic and its supplement
      0x1E00, 0x1FFF,  // Latin Extended Additional, Greek Extended
      0x2000, 0x206F,  // punctuation
      0x20A0, 0x20CF,  // currency
      0x2100, 0x214F,  // letterlike
      0x2190, 0x21FF,  // arrows
      0x2200, 0x22FF,  // mathematical operators
      0x2300, 0x23FF,  // technical
      0x2460, 0x24FF,  // enclosed
      0x2500, 0x25FF,  // box drawing, blocks, shapes
      0x2600, 0x26FF,  // symbols
      0x2700, 0x27BF,  // dingbats
      0xFFFD, 0xFFFD, 0,
  };
  return ranges;
}

namespace {

const ImWchar* plain_ranges() {
  // Latin-1, the dashes, quotes, bullet and ellipsis, the box and the replacement mark.
  static const ImWchar ranges[] = {0x0020, 0x00FF, 0x2010, 0x2027, 0x25A1,
                                   0x25A1, 0xFFFD, 0xFFFD, 0};
  return ranges;
}

// Size and weight also index fonts_, so a pair may stand only once in kFaces; a second row would
// replace the first one's font.
struct FaceSpec {
  TextSize size;
  Weight weight;
  bool user_text;
};

// Every font of the set; user-text fonts take the wide ranges and the slot glyphs.
constexpr FaceSpec kFaces[] = {
    {TextSize::Body, Weight::Regular, true},  // first: the default font
    {TextSize::Body, Weight::Strong, true},     {TextSize::Body, Weight::Italic, true},
    {TextSize::Small, Weight::Regular, true},   {TextSize::Small, Weight::Strong, true},
    {TextSize::Small, Weight::Italic, true},    {TextSize::Heading, Weight::Regular, false},
    {TextSize::Heading, Weight::Strong, false}, {TextSize::Size15, Weight::Strong, true},
    {TextSize::Size16, Weight::Strong, false},  {TextSize::Size18, Weight::Strong, true},
    {TextSize::Size28, Weight::Strong, false},  {TextSize::Mono34, Weight::Regular, false},
    {TextSize::Mono34, Weight::Strong, false},  {TextSize::Mono14, Weight::Regular, false},
};

// The monospace sizes know only two faces, so any weight but Strong gives the regular one there.
std::span<const unsigned char> face_data(const FaceSpec& f) {
  if (f.size == TextSize::Mono34 || f.size == TextSize::Mono14)
    return f.weight == Weight::Strong ? mono_bold_ttf() : mono_regular_ttf();
  switch (f.weight) {
    case Weight::Strong:
      return sans_bold_ttf();
    case Weight::Italic:
      return sans_oblique_ttf();
    case Weight::Regular:
      break;
  }
  return sans_regular_ttf();
}

// A white one-pixel frame inside a size x size square; the text colour tints it.
void draw_box(unsigned char* tex, int tex_w, int x0, int y0, int size) {
  // The frame is inset by an eighth, at least one pixel: size 28 gives 3, so it runs from pixel 3
  // to pixel 24.
  const int inset = std::max(1, size / 8);
  for (int y = inset; y < size - inset; ++y) {
    for (int x = inset; x < size - inset; ++x) {
      const bool edge = x == inset || y == inset || x == size - inset - 1 || y == size - inset - 1;
      unsigned char* p =
          tex + (static_cast<std::size_t>(y0 + y) * tex_w + static_cast<std::size_t>(x0 + x)) * 4;
      // The inside is white too, with alpha 0, so texture filtering fades the frame's inner edge
      // without darkening it.
      p[0] = p[1] = p[2] = 255;
      p[3] = edge ? 255 : 0;
    }
  }
}

}  // namespace

void FontSet::build(ImFontAtlas& atlas, float scale, const AstralTable& table, EmojiSource* emoji) {
  // Clear destroys the earlier fonts, so an ImFont pointer taken from get before this call must
  // not be used after it.
  atlas.Clear();
  atlas.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  atlas.FontBuilderFlags = ImGuiFreeTypeBuilderFlags_LightHinting;
  atlas.Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
  atlas.TexDesiredWidth = 4096;
  fonts_ = {};
  for (const FaceSpec& f : kFaces) {
    ImFontConfig config;
    // The font bytes are static program data; the atlas would otherwise try to free them.
    config.FontDataOwnedByAtlas = false;
    config.OversampleH = 1;
    config.OversampleV = 1;
    config.PixelSnapH = true;
    const auto data = face_data(f);
    // Sizes are rounded to whole pixels: 15 at scale 1.25 is 18.75 and becomes 19. The px values
    // further down repeat this formula and must stay in step with it.
    ImFont* font = atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(data.data()),
                                              static_cast<int>(data.size()),
                                              std::round(point_size(f.size) * scale), &config,
                                              f.user_text ? wide_ranges() : plain_ranges());
    fonts_[static_cast<std::size_t>(f.size)][static_cast<std::size_t>(f.weight)] = font;
  }

  // One picture per (slot, pixel size), shared by the fonts of that size.
  struct SlotRect {
    char32_t slot;
    int px;
    // Kept as an index, because the atlas may move its rectangles as more are added.
    int rect;
    bool colour;
  };
  std::vector<SlotRect> rects;
  std::map<int, int> box_rect;  // px -> rect
  // The distinct pixel sizes of the user-text fonts; at scale 1 these are 14, 12, 15 and 18.
  std::vector<int> sizes;
  for (const FaceSpec& f : kFaces) {
    if (!f.user_text) continue;
    const int px = static_cast<int>(std::round(point_size(f.size) * scale));
    if (std::find(sizes.begin(), sizes.end(), px) == sizes.end()) sizes.push_back(px);
  }
  for (int px : sizes) box_rect[px] = atlas.AddCustomRectRegular(px, px);
  colour_glyphs_ = 0;
  for (std::size_t i = 0; i < table.used(); ++i) {
    const char32_t slot = kFirstSlot + static_cast<char32_t>(i);
    const char32_t real = *table.real_of(slot);
    bool has_picture = false;
    // The limit counts slots, not pictures: a slot drawn at four sizes uses up one.
    if (emoji != nullptr && colour_glyphs_ < kColourGlyphLimit) {
      for (int px : sizes) {
        auto key = std::make_pair(real, px);
        auto it = pictures_.find(key);
        // An empty result is stored as well, so a code point without a glyph is not tried again on
        // the next rebuild.
        if (it == pictures_.end()) it = pictures_.emplace(key, emoji->render(real, px)).first;
        if (it->second) {
          rects.push_back({slot, px, atlas.AddCustomRectRegular(px, px), true});
          has_picture = true;
        }
      }
    }
    if (has_picture) ++colour_glyphs_;
  }
  atlas.Build();
  unsigned char* tex = nullptr;
  int tex_w = 0;
  int tex_h = 0;
  // This is the atlas's own pixel buffer, so what is painted below ends up in the texture made
  // from it.
  atlas.GetTexDataAsRGBA32(&tex, &tex_w, &tex_h);

  for (auto [px, index] : box_rect) {
    const ImFontAtlasCustomRect* r = atlas.GetCustomRectByIndex(index);
    draw_box(tex, tex_w, r->X, r->Y, px);
  }
  for (const SlotRect& s : rects) {
    const ImFontAtlasCustomRect* r = atlas.GetCustomRectByIndex(s.rect);
    const RgbaPicture& pic = *pictures_.at({*table.real_of(s.slot), s.px});
    for (int y = 0; y < pic.size; ++y) {
      // Copied row by row, since an atlas row is tex_w pixels wide and a picture row only
      // pic.size.
      std::memcpy(tex + (static_cast<std::size_t>(r->Y + y) * tex_w + r->X) * 4,
                  pic.rgba.data() + static_cast<std::size_t>(y) * pic.size * 4,
                  static_cast<std::size_t>(pic.size) * 4);
    }
  }

  // The glyphs: every slot of every user-text font, coloured where a picture exists.
  for (const FaceSpec& f : kFaces) {
    if (!f.user_text) continue;
    ImFont* font = get(f.size, f.weight);
    const int px = static_cast<int>(std::round(point_size(f.size) * scale));
    const float advance = static_cast<float>(px) + std::max(1.0f, scale);
    // Descent is negative, so the difference is the line's height. With ascent 13, descent -4 and
    // px 14, the square starts at 1.5, rounded to 2.
    const float top = std::round((font->Ascent - font->Descent - static_cast<float>(px)) / 2.0f);
    auto add = [&](char32_t slot, int rect_index, bool colour) {
      const ImFontAtlasCustomRect* r = atlas.GetCustomRectByIndex(rect_index);
      ImVec2 uv0;
      ImVec2 uv1;
      atlas.CalcCustomRectUV(r, &uv0, &uv1);
      font->AddGlyph(nullptr, static_cast<ImWchar>(slot), 0, top, static_cast<float>(px),
                     top + static_cast<float>(px), uv0.x, uv0.y, uv1.x, uv1.y, advance);
      // A coloured glyph keeps its own RGB and takes only the alpha of the text colour; the box
      // stays tinted.
      font->Glyphs.back().Colored = colour ? 1 : 0;
    };
    // Tracked per font, because a slot can have a picture at one size and need the box at another.
    std::vector<bool> done(table.used(), false);
    for (const SlotRect& s : rects) {
      if (s.px != px) continue;
      add(s.slot, s.rect, true);
      done[s.slot - kFirstSlot] = true;
    }
    for (std::size_t i = 0; i < table.used(); ++i) {
      if (!done[i]) add(kFirstSlot + static_cast<char32_t>(i), box_rect.at(px), false);
    }
    // Glyphs added after Build are found by text drawing only once the lookup table is made again.
    font->BuildLookupTable();
  }
  scale_ = scale;
  slots_built_ = table.used();
}

// A weight that was not loaded falls back to Strong, then Regular, then the body font: Size18
// Regular gives Size18 Strong, and Mono14 Strong gives Mono14 Regular. Before the first build the
// result is null.
ImFont* FontSet::get(TextSize size, Weight weight) const {
  const auto& row = fonts_[static_cast<std::size_t>(size)];
  if (ImFont* f = row[static_cast<std::size_t>(weight)]) return f;
  if (ImFont* f = row[static_cast<std::size_t>(Weight::Strong)]) return f;
  if (ImFont* f = row[static_cast<std::size_t>(Weight::Regular)]) return f;
  return fonts_[static_cast<std::size_t>(TextSize::Body)][0];
}

}  // namespace vovere::gui::ui
