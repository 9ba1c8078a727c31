#pragma once
// Synthetic moving pictures and picture comparisons for the video tests.
#include <cmath>
#include <cstdint>
#include <limits>

#include "media/capture.hpp"
#include "media/video_convert.hpp"

namespace vovere::media::testing {

// Colour bars with a soft gradient and a square that moves with `frame`.
inline Canvas moving_bars(std::uint32_t w, std::uint32_t h, std::uint32_t frame) {
  static constexpr std::uint8_t kBars[8][3] = {{235, 235, 235}, {16, 235, 235}, {235, 235, 16},
                                               {16, 235, 16},   {235, 16, 235}, {16, 16, 235},
                                               {235, 16, 16},   {16, 16, 16}};
  Canvas out(static_cast<std::size_t>(w) * h * 4);
  const std::uint32_t side = std::max(8u, h / 5);
  const std::uint32_t sx = (frame * 6) % std::max(1u, w - side),
                      sy = (frame * 4) % std::max(1u, h - side);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = out.data() + (static_cast<std::size_t>(y) * w + x) * 4;
      const auto* bar = kBars[x * 8 / w];
      const int shade = static_cast<int>(y * 40 / h) - 20;
      for (int c = 0; c < 3; ++c)
        p[c] = static_cast<std::uint8_t>(std::clamp(bar[c] + shade, 0, 255));
      if (x >= sx && x < sx + side && y >= sy && y < sy + side) p[0] = 40, p[1] = 200, p[2] = 120;
      p[3] = 255;
    }
  return out;
}

// PSNR of an RGBA picture against a BGRA canvas of the same size, over the colour channels.
inline double psnr(const RgbaPicture& picture, const Canvas& canvas) {
  if (picture.pixels.size() != canvas.size() || canvas.empty()) return 0;
  double se = 0;
  for (std::size_t i = 0; i < canvas.size(); i += 4) {
    for (int c = 0; c < 3; ++c) {
      const double d = double(picture.pixels[i + c]) - double(canvas[i + 2 - c]);
      se += d * d;
    }
  }
  const double mse = se / (canvas.size() / 4 * 3);
  if (mse == 0) return std::numeric_limits<double>::infinity();
  return 10 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace vovere::media::testing
