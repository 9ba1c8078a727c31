// Converts arbitrary bytes as NV21 pictures of sizes taken from the input: only an exact
// length converts, and the picture is whole and opaque.
#include <cstring>

#include "check.hpp"
#include "media/video_convert.hpp"

using namespace vovere;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint32_t width = 0, height = 0;
  std::memcpy(&width, data, 4);
  std::memcpy(&height, data + 4, 4);
  const core::ByteView bytes(data + 8, size - 8);
  // Small sides from the low bits too, so that exact lengths are met.
  for (auto [w, h] : {std::pair{width, height}, std::pair{width & 0x3F, height & 0x3F}}) {
    auto picture = media::nv21_to_rgba(bytes, w, h);
    if (!picture) continue;
    check(bytes.size() == std::size_t{w} * h + std::size_t{w} * h / 2);
    check(picture->pixels.size() == std::size_t{w} * h * 4);
    for (std::size_t i = 3; i < picture->pixels.size(); i += 4) check(picture->pixels[i] == 255);
  }
  return 0;
}
