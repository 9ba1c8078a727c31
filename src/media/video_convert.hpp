#pragma once
// Pixel conversions of the video path: BGRA canvases to I420 and to the planar NV21 layout
// (BT.601 limited range, integer), their inverses to RGBA pictures, and the run-length code
// of the lossless planar format.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/bytes.hpp"

namespace vovere::media {

// Width x height x 4 bytes, rows top to bottom, red, green, blue, alpha (always 255).
struct RgbaPicture {
  core::Bytes pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The luma of one BGRA pixel and the chroma of the 2 x 2 block at its averaged colour.
std::uint8_t bt601_y(int r, int g, int b);
std::uint8_t bt601_u(int r, int g, int b);
std::uint8_t bt601_v(int r, int g, int b);

// Fills y (w x h), u and v ((w/2) x (h/2)) from a packed BGRA canvas of even size.
void bgra_to_i420(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
                  std::uint8_t* y, std::uint8_t* u, std::uint8_t* v);
// The same into planes of their own strides (an encoder's image).
struct PlaneSpan {
  std::uint8_t* data = nullptr;
  std::size_t stride = 0;
};
void bgra_to_i420(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height, PlaneSpan y,
                  PlaneSpan u, PlaneSpan v);

// The planar frame: w x h luma bytes, then one (V, U) pair per 2 x 2 block in row order.
// Pixels past the canvas's length stay zero.
core::Bytes bgra_to_planar(core::ByteView bgra, std::uint32_t width, std::uint32_t height);

// One plane of an I420 picture with its own stride.
struct PlaneView {
  const std::uint8_t* data = nullptr;
  std::size_t stride = 0;
};
RgbaPicture i420_to_rgba(PlaneView y, PlaneView u, PlaneView v, std::uint32_t width,
                         std::uint32_t height);
// The same into `out`, whose pixel buffer is kept (not cleared first) when it has the size.
void i420_to_rgba(PlaneView y, PlaneView u, PlaneView v, std::uint32_t width, std::uint32_t height,
                  RgbaPicture& out);

// Exactly w x h + (w x h) / 2 bytes, else nothing; sizes are checked in 64 bits.
std::optional<RgbaPicture> nv21_to_rgba(core::ByteView bytes, std::uint32_t width,
                                        std::uint32_t height);

// A packed BGRA picture of exactly w x h x 4 bytes to RGBA with alpha 255.
std::optional<RgbaPicture> bgra_to_rgba(core::ByteView bytes, std::uint32_t width,
                                        std::uint32_t height);

// (run length 1..255, byte) pairs.
core::Bytes run_length_encode(core::ByteView bytes);
// Nothing when the code is odd in length or does not give exactly `expected` bytes; never
// grows past `expected`.
std::optional<core::Bytes> run_length_decode(core::ByteView code, std::size_t expected);

// The lossless planar encoding: a keyframe codes the planar frame, a delta its XOR with the
// previous one (a keyframe too when there is none of the same length).
struct PlanarEncoded {
  core::Bytes code;
  core::Bytes planar;
};
PlanarEncoded encode_planar_frame(core::ByteView bgra, std::uint32_t width, std::uint32_t height,
                                  const core::Bytes* previous, bool keyframe);

}  // namespace vovere::media

namespace vovere::media {

// Pictures from peers are taken up to 3840 x 2160 pixels with no side above 4096.
bool video_size_allowed(std::uint64_t width, std::uint64_t height);
// "video frame {}x{} exceeds the size limit".
std::string video_oversize_text(std::uint64_t width, std::uint64_t height);

}  // namespace vovere::media
