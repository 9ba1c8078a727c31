/*
 * Decodes PNG bytes into an RGBA image, or returns an error text with the decoder's reason.
 */
#include "gui/window/icon.hpp"

#include <limits>

#include <stb_image.h>

namespace vovere::gui {

std::expected<IconImage, std::string> load_window_icon(core::ByteView png) {
  // stb_image takes the length as an int, which a larger size would not fit.
  if (png.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected("failed to decode embedded app icon: too large");
  }
  int w = 0;
  int h = 0;
  int channels = 0;
  unsigned char* pixels =
      stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &w, &h, &channels, 4);
  if (pixels == nullptr) {
    const char* reason = stbi_failure_reason();
    return std::unexpected(std::string("failed to decode embedded app icon: ") +
                           (reason != nullptr ? reason : "unknown"));
  }
  IconImage icon;
  icon.width = w;
  icon.height = h;
  // The 4 passed to the decoder forces four bytes per pixel: 16 by 16 gives 1024 bytes.
  icon.rgba.assign(pixels, pixels + static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
  stbi_image_free(pixels);
  return icon;
}

}  // namespace vovere::gui
