/*
 * Implements two texture hosts behind one interface, one backed by OpenGL and one that only
 * records its calls. Both send create and update through the same size check first, so a picture
 * refused there leaves their lists and the generation unchanged. The GL host lists the names it
 * made with their sizes, and update and release look a handle up in that list before using it. Its
 * uploads save the bound texture and bind it again afterwards, so drawing code around them keeps
 * its binding.
 */
#include "gui/window/texture_host.hpp"

#include <algorithm>

#include <fmt/format.h>

#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>

namespace vovere::gui {

// The sides are tested before the byte count, so an empty or oversized picture is reported as such
// whatever data came with it.
std::expected<void, std::string> check_texture_size(std::uint32_t width, std::uint32_t height,
                                                    std::size_t bytes, std::uint32_t max_side) {
  if (width == 0 || height == 0)
    return std::unexpected(fmt::format("empty texture: {}x{}", width, height));
  if (width > max_side || height > max_side) {
    return std::unexpected(
        fmt::format("texture too large: {}x{} (max: {})", width, height, max_side));
  }
  // The cast makes the product in size_t rather than in 32 bits. Rows carry no padding: a 2x3
  // picture needs exactly 24 bytes.
  if (bytes != static_cast<std::size_t>(width) * height * 4) {
    return std::unexpected(
        fmt::format("texture data of {} bytes for {}x{} RGBA", bytes, width, height));
  }
  return {};
}

GlTextureHost::GlTextureHost() {
  // Stays 0 if the query writes nothing; the limit is then 0 and every size is refused.
  GLint max = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max);
  // The smaller limit wins: a renderer limit of 16384 gives 4096, one of 2048 gives 2048.
  max_side_ =
      std::min<std::uint32_t>(kTextureSideLimit, max > 0 ? static_cast<std::uint32_t>(max) : 0);
}

namespace {

void upload(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba) {
  // Rows are tightly packed. Under an alignment of 8, for instance, a row of 3 pixels (12 bytes)
  // would be read as 16.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(width), static_cast<GLsizei>(height),
               0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
}

}  // namespace

std::expected<TextureHandle, std::string> GlTextureHost::create(
    std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba) {
  if (auto ok = check_texture_size(width, height, rgba.size(), max_side_); !ok)
    return std::unexpected(ok.error());
  // Remembered so that the caller's binding can be put back after the upload.
  GLint previous = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
  GLuint name = 0;
  glGenTextures(1, &name);
  if (name == 0) return std::unexpected("could not create a texture");
  glBindTexture(GL_TEXTURE_2D, name);
  // The default minifying filter reads mipmaps; with level 0 alone the texture would count as
  // incomplete and not be sampled properly.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  upload(width, height, rgba);
  const GLenum error = glGetError();
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
  // The name is given back here, before it enters the list, so a failed create leaves no entry.
  if (error != GL_NO_ERROR) {
    glDeleteTextures(1, &name);
    return std::unexpected(
        fmt::format("could not create a {}x{} texture: GL error {:#x}", width, height, error));
  }
  sizes_.emplace_back(name, Size{width, height});
  changed();
  return TextureHandle{name};
}

std::expected<void, std::string> GlTextureHost::update(TextureHandle texture, std::uint32_t width,
                                                       std::uint32_t height,
                                                       std::span<const std::uint8_t> rgba) {
  if (auto ok = check_texture_size(width, height, rgba.size(), max_side_); !ok)
    return std::unexpected(ok.error());
  auto it = std::find_if(sizes_.begin(), sizes_.end(),
                         [&](const auto& s) { return s.first == texture.value; });
  // Refused before any GL call, so a foreign or released handle never reaches glBindTexture.
  if (it == sizes_.end()) return std::unexpected("unknown texture");
  GLint previous = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
  glBindTexture(GL_TEXTURE_2D, it->first);
  // The same size overwrites the existing storage; another size allocates it anew, and the
  // recorded size follows so that the next update compares against the right one.
  if (it->second.width == width && it->second.height == height) {
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(width),
                    static_cast<GLsizei>(height), GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  } else {
    upload(width, height, rgba);
    it->second = Size{width, height};
  }
  const GLenum error = glGetError();
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
  changed();
  if (error != GL_NO_ERROR)
    return std::unexpected(fmt::format("could not update a texture: GL error {:#x}", error));
  return {};
}

void GlTextureHost::release(TextureHandle texture) {
  // After invalidate() the names belong to a context that is going away, so neither GL nor the
  // list is touched.
  if (!valid_) return;
  auto it = std::find_if(sizes_.begin(), sizes_.end(),
                         [&](const auto& s) { return s.first == texture.value; });
  if (it == sizes_.end()) return;
  const GLuint name = it->first;
  glDeleteTextures(1, &name);
  sizes_.erase(it);
  changed();
}

ImTextureID GlTextureHost::imgui_id(TextureHandle texture) const {
  // Goes through an integer of pointer width first, since the handle value is 64 bits on every
  // platform.
  return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(texture.value));
}

std::expected<TextureHandle, std::string> RecordingTextureHost::create(
    std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba) {
  if (auto ok = check_texture_size(width, height, rgba.size(), max_side_); !ok)
    return std::unexpected(ok.error());
  // Counting starts at 1, which keeps 0 free for "none", and a released number is not handed out
  // again.
  const TextureHandle handle{next_++};
  // The pixels are copied because the span does not own them and the record outlives the call.
  calls_.push_back(
      {Call::Create, handle, width, height, std::vector<std::uint8_t>(rgba.begin(), rgba.end())});
  live_.push_back(handle.value);
  changed();
  return handle;
}

std::expected<void, std::string> RecordingTextureHost::update(TextureHandle texture,
                                                              std::uint32_t width,
                                                              std::uint32_t height,
                                                              std::span<const std::uint8_t> rgba) {
  if (auto ok = check_texture_size(width, height, rgba.size(), max_side_); !ok)
    return std::unexpected(ok.error());
  if (std::find(live_.begin(), live_.end(), texture.value) == live_.end())
    return std::unexpected("unknown texture");
  calls_.push_back(
      {Call::Update, texture, width, height, std::vector<std::uint8_t>(rgba.begin(), rgba.end())});
  changed();
  return {};
}

void RecordingTextureHost::release(TextureHandle texture) {
  auto it = std::find(live_.begin(), live_.end(), texture.value);
  // A second release of the same handle leaves no record and does not raise the generation.
  if (it == live_.end()) return;
  live_.erase(it);
  calls_.push_back({Call::Release, texture, 0, 0, {}});
  changed();
}

ImTextureID RecordingTextureHost::imgui_id(TextureHandle texture) const {
  return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(texture.value));
}

std::size_t RecordingTextureHost::live() const {
  return live_.size();
}

}  // namespace vovere::gui
