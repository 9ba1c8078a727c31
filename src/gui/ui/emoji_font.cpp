/*
 * Turns a code point into a square RGBA picture by rasterising a colour font face with FreeType.
 * open_system_emoji_source takes a path from find_emoji_font_path, opens the face, fixes its pixel
 * size once and hands library and face to a FreeTypeEmoji, which owns both from then on. Each
 * render call loads one glyph into the face's shared glyph slot and box-filters that bitmap to the
 * requested size. Failures come back as an empty path, a null source or nullopt.
 */
#include "gui/ui/emoji_font.hpp"

#include <algorithm>
#include <cstdlib>

#include <ft2build.h>
#include FT_FREETYPE_H
#ifndef _WIN32
#include <fontconfig/fontconfig.h>
#endif

#include "core/log.hpp"

namespace vovere::gui::ui {

namespace {

auto gui_log() {
  return log::get("vovere::gui");
}

class FreeTypeEmoji final : public EmojiSource {
 public:
  FreeTypeEmoji(FT_Library library, FT_Face face) : library_(library), face_(face) {}
  ~FreeTypeEmoji() override {
    // The face goes first: FT_Done_FreeType also destroys the faces still open in the library,
    // which would leave face_ dangling.
    FT_Done_Face(face_);
    FT_Done_FreeType(library_);
  }

  std::optional<RgbaPicture> render(char32_t cp, int size) override {
    if (size <= 0) return std::nullopt;
    const FT_UInt index = FT_Get_Char_Index(face_, cp);
    // Index 0 is the font's missing-glyph entry; returning nothing lets the caller choose its own
    // substitute.
    if (index == 0) return std::nullopt;
    if (FT_Load_Glyph(face_, index, FT_LOAD_COLOR | FT_LOAD_RENDER) != 0) return std::nullopt;
    const FT_Bitmap& bitmap = face_->glyph->bitmap;
    // Blank glyphs have an empty bitmap, and the scaling below divides by the longer side.
    if (bitmap.width == 0 || bitmap.rows == 0) return std::nullopt;
    return scale_into_square(bitmap, size);
  }

 private:
  // Reads one source pixel as straight RGBA.
  static void read_pixel(const FT_Bitmap& b, unsigned x, unsigned y, float out[4]) {
    // pitch is the byte distance between rows, which may exceed the pixels' own bytes because of
    // padding.
    const unsigned char* row = b.buffer + static_cast<std::ptrdiff_t>(y) * b.pitch;
    if (b.pixel_mode == FT_PIXEL_MODE_BGRA) {
      const unsigned char* p = row + x * 4;
      // Premultiplied BGRA.
      out[0] = p[2], out[1] = p[1], out[2] = p[0], out[3] = p[3];
    } else {
      // Coverage in all four channels is white premultiplied by its alpha, the same form as the
      // BGRA branch, so both can be averaged alike.
      const unsigned char a = b.pixel_mode == FT_PIXEL_MODE_GRAY ? row[x] : 255;
      out[0] = a, out[1] = a, out[2] = a, out[3] = a;
    }
  }

  // Box-filters the bitmap into a size x size square, aspect kept, centred.
  static RgbaPicture scale_into_square(const FT_Bitmap& b, int size) {
    RgbaPicture pic;
    pic.size = size;
    pic.rgba.assign(static_cast<std::size_t>(size) * size * 4, 0);
    // The longer side fills the square: a 136 x 128 bitmap at size 34 gives scale 0.25, a 34 x 32
    // image and oy = 1, so one clear row stays above and below.
    const float scale = static_cast<float>(size) / static_cast<float>(std::max(b.width, b.rows));
    const int w = std::max(1, static_cast<int>(static_cast<float>(b.width) * scale));
    const int h = std::max(1, static_cast<int>(static_cast<float>(b.rows) * scale));
    const int ox = (size - w) / 2;
    const int oy = (size - h) / 2;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const unsigned sx0 = static_cast<unsigned>(static_cast<float>(x) / scale);
        const unsigned sy0 = static_cast<unsigned>(static_cast<float>(y) / scale);
        // At scale 0.25 target column 3 averages source columns 12 to 15. When enlarging, sx0 + 1
        // still gives one column to read, and the min keeps the box inside the bitmap.
        const unsigned sx1 =
            std::min<unsigned>(b.width, std::max(sx0 + 1, static_cast<unsigned>((x + 1) / scale)));
        const unsigned sy1 =
            std::min<unsigned>(b.rows, std::max(sy0 + 1, static_cast<unsigned>((y + 1) / scale)));
        float sum[4] = {0, 0, 0, 0};
        unsigned n = 0;
        for (unsigned sy = sy0; sy < sy1; ++sy) {
          for (unsigned sx = sx0; sx < sx1; ++sx) {
            float px[4];
            read_pixel(b, sx, sy, px);
            for (int k = 0; k < 4; ++k) sum[k] += px[k];
            ++n;
          }
        }
        if (n == 0) continue;
        // Premultiplied sums weight colour by coverage: one opaque red and one clear pixel give
        // alpha 127.5 and red 127.5 * 255 / 127.5 = 255, so edges do not darken.
        const float a = sum[3] / static_cast<float>(n);
        unsigned char* out =
            &pic.rgba[(static_cast<std::size_t>(oy + y) * size + static_cast<std::size_t>(ox + x)) *
                      4];
        if (a <= 0.0f) continue;
        // Back to straight alpha.
        for (int k = 0; k < 3; ++k)
          out[k] = static_cast<unsigned char>(
              std::clamp(sum[k] / static_cast<float>(n) * 255.0f / a, 0.0f, 255.0f));
        out[3] = static_cast<unsigned char>(std::clamp(a, 0.0f, 255.0f));
      }
    }
    return pic;
  }

  FT_Library library_;
  FT_Face face_;
};

}  // namespace

std::string find_emoji_font_path() {
#ifdef _WIN32
  const char* windir = std::getenv("WINDIR");
  return std::string(windir != nullptr ? windir : "C:\\Windows") + "\\Fonts\\seguiemj.ttf";
#else
  FcConfig* config = FcInitLoadConfigAndFonts();
  if (config == nullptr) return {};
  std::string path;
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("emoji:color=true"));
  if (pattern != nullptr) {
    FcConfigSubstitute(config, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    // FcFontMatch returns the nearest font even when none is a colour face, hence the check of
    // FC_COLOR before its path is accepted.
    FcPattern* match = FcFontMatch(config, pattern, &result);
    if (match != nullptr) {
      FcBool colour = FcFalse;
      FcChar8* file = nullptr;
      if (FcPatternGetBool(match, FC_COLOR, 0, &colour) == FcResultMatch && colour == FcTrue &&
          FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file != nullptr) {
        // The string belongs to the match, so it is copied before the pattern is destroyed.
        path = reinterpret_cast<const char*>(file);
      }
      FcPatternDestroy(match);
    }
    FcPatternDestroy(pattern);
  }
  FcConfigDestroy(config);
  return path;
#endif
}

std::unique_ptr<EmojiSource> open_system_emoji_source() {
  const std::string path = find_emoji_font_path();
  if (path.empty()) {
    gui_log()->info("no colour emoji face found; emoji show as boxes");
    return nullptr;
  }
  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library) != 0) return nullptr;
  FT_Face face = nullptr;
  if (FT_New_Face(library, path.c_str(), 0, &face) != 0) {
    // No FreeTypeEmoji exists yet to release the library, so this path must do it.
    FT_Done_FreeType(library);
    gui_log()->warn("could not open the emoji face {}", log::kv("path", path));
    return nullptr;
  }
  // Bitmap colour faces come in fixed sizes: take the largest; outline faces are sized here.
  if (face->num_fixed_sizes > 0) {
    int best = 0;
    for (int i = 1; i < face->num_fixed_sizes; ++i) {
      if (face->available_sizes[i].height > face->available_sizes[best].height) best = i;
    }
    FT_Select_Size(face, best);
  } else {
    FT_Set_Pixel_Sizes(face, 0, 64);
  }
  return std::make_unique<FreeTypeEmoji>(library, face);
}

}  // namespace vovere::gui::ui
