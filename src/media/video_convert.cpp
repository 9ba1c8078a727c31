#include "media/video_convert.hpp"

#include <algorithm>
#include <cstring>

#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>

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

// libyuv names its packed formats by the 32-bit word: its "ARGB" is B, G, R, A in memory
// (our BGRA), its "ABGR" is R, G, B, A (our RGBA). Its BT.601 matrices are the limited-range
// ones of the functions above. Sides are checked here before a call: libyuv takes int sides.
namespace {

bool fits_int(std::uint32_t w, std::uint32_t h) {
  return w <= 0x7FFFFFFFu / 4 && h <= 0x7FFFFFFFu;
}

}  // namespace

void bgra_to_i420(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
                  std::uint8_t* y, std::uint8_t* u, std::uint8_t* v) {
  bgra_to_i420(bgra, width, height, {y, width}, {u, width / 2}, {v, width / 2});
}

void bgra_to_i420(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height, PlaneSpan y,
                  PlaneSpan u, PlaneSpan v) {
  if (width == 0 || height == 0 || !fits_int(width, height)) return;
  const int w = static_cast<int>(width), h = static_cast<int>(height);
  libyuv::ARGBToI420(bgra, w * 4, y.data, static_cast<int>(y.stride), u.data,
                     static_cast<int>(u.stride), v.data, static_cast<int>(v.stride), w & ~1,
                     h & ~1);
}

core::Bytes bgra_to_planar(core::ByteView bgra, std::uint32_t width, std::uint32_t height) {
  const auto pixels = area(width, height);
  if (!pixels) return {};
  core::Bytes out(*pixels + *pixels / 2, 0);
  // A whole canvas of even sides: one call, the chroma in (V, U) pairs as NV21 lays them.
  if (bgra.size() >= *pixels * 4 && width % 2 == 0 && height % 2 == 0 && *pixels > 0 &&
      fits_int(width, height)) {
    const int w = static_cast<int>(width), h = static_cast<int>(height);
    libyuv::ARGBToNV21(bgra.data(), w * 4, out.data(), w, out.data() + *pixels, w, w, h);
    return out;
  }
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

RgbaPicture i420_to_rgba(PlaneView y, PlaneView u, PlaneView v, std::uint32_t width,
                         std::uint32_t height) {
  RgbaPicture out;
  i420_to_rgba(y, u, v, width, height, out);
  return out;
}

void i420_to_rgba(PlaneView y, PlaneView u, PlaneView v, std::uint32_t width, std::uint32_t height,
                  RgbaPicture& out) {
  out.width = width;
  out.height = height;
  if (width == 0 || height == 0 || !fits_int(width, height)) {
    out.pixels.clear();
    return;
  }
  // Every byte is written below: a buffer of the right size is reused as it is.
  out.pixels.resize(static_cast<std::size_t>(width) * height * 4);
  const int w = static_cast<int>(width);
  libyuv::I420ToABGR(y.data, static_cast<int>(y.stride), u.data, static_cast<int>(u.stride), v.data,
                     static_cast<int>(v.stride), out.pixels.data(), w * 4, w,
                     static_cast<int>(height));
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
  if (*pixels == 0) return out;
  if (!fits_int(width, height)) return std::nullopt;
  out.pixels.resize(*pixels * 4);
  const int w = static_cast<int>(width);
  libyuv::NV21ToABGR(bytes.data(), w, bytes.data() + *pixels, w, out.pixels.data(), w * 4, w,
                     static_cast<int>(height));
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
  // Red and blue trade places, alpha is opaque: one word at a time, which vectorises.
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    std::uint32_t p;
    std::memcpy(&p, bytes.data() + i, 4);
    p = ((p & 0xFFu) << 16) | (p & 0xFF00u) | ((p >> 16) & 0xFFu) | 0xFF000000u;
    std::memcpy(out.pixels.data() + i, &p, 4);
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
