#pragma once
// The window icon, decoded from the PNG carried in the program.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "core/bytes.hpp"

namespace vovere::gui {

struct IconImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

// Error: "failed to decode embedded app icon: {}" with the decoder's reason.
std::expected<IconImage, std::string> load_window_icon(core::ByteView png);

}  // namespace vovere::gui
