// Decodes arbitrary run-length codes against a size from the input: a result has exactly that
// size and codes back to the same bytes.
#include <cstring>

#include "check.hpp"
#include "media/video_convert.hpp"

using namespace vovere;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  std::uint32_t expected = 0;
  std::memcpy(&expected, data, 3);
  const core::ByteView code(data + 3, size - 3);
  auto decoded = media::run_length_decode(code, expected);
  if (decoded) {
    check(decoded->size() == expected);
    check(media::run_length_decode(media::run_length_encode(*decoded), expected) == decoded);
  }
  return 0;
}
