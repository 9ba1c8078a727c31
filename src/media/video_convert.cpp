#include "media/video_convert.hpp"

#include <algorithm>

namespace vovere::media {

namespace {

// w x h (and w x h x k) in 64 bits; nothing when it does not fit memory sizes.
std::optional<std::size_t> area(std::uint32_t w, std::uint32_t h) {
  const std::uint64_t a = static_cast<std::uint64_t>(w) * h;
  if (a > (std::uint64_t{1} << 60)) return std::nullopt;
  return static_cast<std::size_t>(a);
}

}  // namespace

std::uint8_t bt601_y(int r, int g, int b) {
  return static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
}
std::uint8_t bt601_u(int r, int g, int b) {
  return static_cast<std::uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
}
std::uint8_t bt601_v(int r, int g, int b) {
  return static_cast<std::uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
}

void bgra_to_i420(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
                  std::uint8_t* y, std::uint8_t* u, std::uint8_t* v) {
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  // Luma in one plain pass per row, which the compiler can vectorise.
  for (std::uint32_t r = 0; r < height; ++r) {
    const std::uint8_t* src = bgra + static_cast<std::size_t>(r) * row;
    std::uint8_t* dst = y + static_cast<std::size_t>(r) * width;
    for (std::uint32_t x = 0; x < width; ++x) {
      const int b = src[4 * x], g = src[4 * x + 1], rr = src[4 * x + 2];
      dst[x] = static_cast<std::uint8_t>(((66 * rr + 129 * g + 25 * b + 128) >> 8) + 16);
    }
  }
  const std::uint32_t cw = width / 2;
  for (std::uint32_t r = 0; r < height / 2; ++r) {
    const std::uint8_t* top = bgra + static_cast<std::size_t>(2 * r) * row;
    const std::uint8_t* bottom = top + row;
    std::uint8_t* ur = u + static_cast<std::size_t>(r) * cw;
    std::uint8_t* vr = v + static_cast<std::size_t>(r) * cw;
    for (std::uint32_t c = 0; c < cw; ++c) {
      const std::uint8_t* a = top + c * 8u;
      const std::uint8_t* b = bottom + c * 8u;
      const int rs = (a[2] + a[6] + b[2] + b[6]) >> 2;
      const int gs = (a[1] + a[5] + b[1] + b[5]) >> 2;
      const int bs = (a[0] + a[4] + b[0] + b[4]) >> 2;
      ur[c] = bt601_u(rs, gs, bs);
      vr[c] = bt601_v(rs, gs, bs);
    }
  }
}

core::Bytes bgra_to_planar(core::ByteView bgra, std::uint32_t width, std::uint32_t height) {
  const auto pixels = area(width, height);
  if (!pixels) return {};
  core::Bytes out(*pixels + *pixels / 2, 0);
  const std::size_t have = std::min(*pixels, bgra.size() / 4);
  for (std::size_t i = 0; i < have; ++i) {
    const std::uint8_t* p = bgra.data() + i * 4;
    out[i] = bt601_y(p[2], p[1], p[0]);
  }
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  std::size_t pair = *pixels;
  for (std::uint32_t r = 0; r < height / 2; ++r) {
    for (std::uint32_t c = 0; c < width / 2; ++c, pair += 2) {
      const std::size_t at = static_cast<std::size_t>(2 * r) * row + c * 8u;
      if (at + row + 8 > bgra.size()) continue;
      const std::uint8_t* a = bgra.data() + at;
      const std::uint8_t* b = a + row;
      const int rs = (a[2] + a[6] + b[2] + b[6]) >> 2;
      const int gs = (a[1] + a[5] + b[1] + b[5]) >> 2;
      const int bs = (a[0] + a[4] + b[0] + b[4]) >> 2;
      out[pair] = bt601_v(rs, gs, bs);
      out[pair + 1] = bt601_u(rs, gs, bs);
    }
  }
  return out;
}

namespace {

// The terms of the integer BT.601 inverse, by component value.
struct YuvTables {
  int y[256];   // 298 (max(Y, 16) - 16) + 128
  int rv[256];  // 409 (V - 128)
  int gu[256];  // -100 (U - 128)
  int gv[256];  // -208 (V - 128)
  int bu[256];  // 516 (U - 128)
  YuvTables() {
    for (int v = 0; v < 256; ++v) {
      y[v] = 298 * (std::max(v, 16) - 16) + 128;
      rv[v] = 409 * (v - 128);
      gu[v] = -100 * (v - 128);
      gv[v] = -208 * (v - 128);
      bu[v] = 516 * (v - 128);
    }
  }
};
const YuvTables& yuv_tables() {
  static const YuvTables tables;
  return tables;
}

inline std::uint8_t clamp_shifted(int v) {
  v >>= 8;
  return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

}  // namespace

RgbaPicture i420_to_rgba(PlaneView y, PlaneView u, PlaneView v, std::uint32_t width,
                         std::uint32_t height) {
  const auto& t = yuv_tables();
  RgbaPicture out;
  out.width = width;
  out.height = height;
  out.pixels.resize(static_cast<std::size_t>(width) * height * 4);
  std::uint8_t* dst = out.pixels.data();
  std::vector<int> r_term((width + 1) / 2), g_term((width + 1) / 2), b_term((width + 1) / 2);
  for (std::uint32_t row = 0; row < height; ++row) {
    // One chroma row serves two luma rows.
    if (row % 2 == 0) {
      const std::uint8_t* ur = u.data + static_cast<std::size_t>(row / 2) * u.stride;
      const std::uint8_t* vr = v.data + static_cast<std::size_t>(row / 2) * v.stride;
      for (std::uint32_t k = 0; k < (width + 1) / 2; ++k) {
        r_term[k] = t.rv[vr[k]];
        g_term[k] = t.gu[ur[k]] + t.gv[vr[k]];
        b_term[k] = t.bu[ur[k]];
      }
    }
    const std::uint8_t* yr = y.data + static_cast<std::size_t>(row) * y.stride;
    for (std::uint32_t x = 0; x < width; ++x, dst += 4) {
      const int c = t.y[yr[x]];
      const std::uint32_t k = x / 2;
      dst[0] = clamp_shifted(c + r_term[k]);
      dst[1] = clamp_shifted(c + g_term[k]);
      dst[2] = clamp_shifted(c + b_term[k]);
      dst[3] = 255;
    }
  }
  return out;
}

std::optional<RgbaPicture> nv21_to_rgba(core::ByteView bytes, std::uint32_t width,
                                        std::uint32_t height) {
  const auto pixels = area(width, height);
  if (!pixels || bytes.size() != *pixels + *pixels / 2) return std::nullopt;
  // With an odd side the chroma pairs of the last column or row lie past the buffer.
  if (width % 2 != 0 || height % 2 != 0) return std::nullopt;
  RgbaPicture out;
  out.width = width;
  out.height = height;
  out.pixels.resize(*pixels * 4);
  std::uint8_t* dst = out.pixels.data();
  const std::uint8_t* chroma = bytes.data() + *pixels;
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* yr = bytes.data() + static_cast<std::size_t>(y) * width;
    const std::uint8_t* cr = chroma + static_cast<std::size_t>(y / 2) * width;
    for (std::uint32_t x = 0; x < width; ++x, dst += 4) {
      const std::uint8_t* pair = cr + (x & ~1u);
      const float c = static_cast<float>(std::max(yr[x] - 16, 0));
      const float d = static_cast<float>(pair[1] - 128);
      const float e = static_cast<float>(pair[0] - 128);
      const auto to_byte = [](float f) {
        return static_cast<std::uint8_t>(std::clamp(f, 0.0f, 255.0f));
      };
      dst[0] = to_byte(1.164f * c + 1.596f * e);
      dst[1] = to_byte(1.164f * c - 0.813f * e - 0.391f * d);
      dst[2] = to_byte(1.164f * c + 2.018f * d);
      dst[3] = 255;
    }
  }
  return out;
}

std::optional<RgbaPicture> bgra_to_rgba(core::ByteView bytes, std::uint32_t width,
                                        std::uint32_t height) {
  const auto pixels = area(width, height);
  if (!pixels || bytes.size() / 4 != *pixels || bytes.size() % 4 != 0) return std::nullopt;
  RgbaPicture out;
  out.width = width;
  out.height = height;
  out.pixels.resize(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    out.pixels[i] = bytes[i + 2];
    out.pixels[i + 1] = bytes[i + 1];
    out.pixels[i + 2] = bytes[i];
    out.pixels[i + 3] = 255;
  }
  return out;
}

core::Bytes run_length_encode(core::ByteView bytes) {
  core::Bytes out;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::uint8_t b = bytes[i];
    std::size_t n = 1;
    while (i + n < bytes.size() && n < 255 && bytes[i + n] == b) ++n;
    out.push_back(static_cast<std::uint8_t>(n));
    out.push_back(b);
    i += n;
  }
  return out;
}

std::optional<core::Bytes> run_length_decode(core::ByteView code, std::size_t expected) {
  if (code.size() % 2 != 0) return std::nullopt;
  core::Bytes out;
  out.reserve(std::min<std::size_t>(expected, code.size() / 2 * 255));
  for (std::size_t i = 0; i < code.size(); i += 2) {
    const std::size_t n = code[i];
    if (n > expected - out.size()) return std::nullopt;
    out.insert(out.end(), n, code[i + 1]);
  }
  if (out.size() != expected) return std::nullopt;
  return out;
}

PlanarEncoded encode_planar_frame(core::ByteView bgra, std::uint32_t width, std::uint32_t height,
                                  const core::Bytes* previous, bool keyframe) {
  PlanarEncoded out;
  out.planar = bgra_to_planar(bgra, width, height);
  if (keyframe || previous == nullptr || previous->size() != out.planar.size()) {
    out.code = run_length_encode(out.planar);
  } else {
    core::Bytes diff(out.planar.size());
    for (std::size_t i = 0; i < diff.size(); ++i) diff[i] = out.planar[i] ^ (*previous)[i];
    out.code = run_length_encode(diff);
  }
  return out;
}

}  // namespace vovere::media

namespace vovere::media {

bool video_size_allowed(std::uint64_t width, std::uint64_t height) {
  return width <= 4096 && height <= 4096 && width * height <= std::uint64_t{3840} * 2160;
}

std::string video_oversize_text(std::uint64_t width, std::uint64_t height) {
  return "video frame " + std::to_string(width) + "x" + std::to_string(height) +
         " exceeds the size limit";
}

}  // namespace vovere::media
