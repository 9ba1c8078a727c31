#pragma once
// Pictures for the toolkit to draw (video tiles, screen shares): RGBA textures, linear
// filtering, clamped edges, no mipmaps, made and changed on the window thread only.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include <imgui.h>

namespace vovere::gui {

struct TextureHandle {
  std::uint64_t value = 0;  // 0: none
  explicit operator bool() const { return value != 0; }
  bool operator==(const TextureHandle&) const = default;
};

// The largest side any texture may have, whatever the renderer allows.
inline constexpr std::uint32_t kTextureSideLimit = 4096;

class TextureHost {
 public:
  virtual ~TextureHost() = default;
  // A new texture from `rgba` (width * height * 4 bytes).
  virtual std::expected<TextureHandle, std::string> create(std::uint32_t width,
                                                           std::uint32_t height,
                                                           std::span<const std::uint8_t> rgba) = 0;
  // New pixels for a texture; the same size is written in place, another size respecifies it.
  virtual std::expected<void, std::string> update(TextureHandle texture, std::uint32_t width,
                                                  std::uint32_t height,
                                                  std::span<const std::uint8_t> rgba) = 0;
  virtual void release(TextureHandle texture) = 0;
  // What ImGui::Image takes.
  virtual ImTextureID imgui_id(TextureHandle texture) const = 0;
  // The largest side this host accepts.
  virtual std::uint32_t max_side() const = 0;
  // Raised by every texture made, changed or released: what is drawn may differ though the
  // draw data does not.
  std::uint64_t generation() const { return generation_; }

 protected:
  void changed() { ++generation_; }

 private:
  std::uint64_t generation_ = 0;
};

// The check every host makes: sizes, and the pixel count against the data.
std::expected<void, std::string> check_texture_size(std::uint32_t width, std::uint32_t height,
                                                    std::size_t bytes, std::uint32_t max_side);

// OpenGL textures (2.1 or 3.2 core); needs the window's context current.
class GlTextureHost final : public TextureHost {
 public:
  GlTextureHost();
  std::expected<TextureHandle, std::string> create(std::uint32_t width, std::uint32_t height,
                                                   std::span<const std::uint8_t> rgba) override;
  std::expected<void, std::string> update(TextureHandle texture, std::uint32_t width,
                                          std::uint32_t height,
                                          std::span<const std::uint8_t> rgba) override;
  void release(TextureHandle texture) override;
  ImTextureID imgui_id(TextureHandle texture) const override;
  std::uint32_t max_side() const override { return max_side_; }
  // The context is going away: later calls do no GL work (releases become no-ops).
  void invalidate() { valid_ = false; }

 private:
  bool valid_ = true;
  struct Size {
    std::uint32_t width, height;
  };
  std::uint32_t max_side_;
  std::vector<std::pair<std::uint32_t, Size>> sizes_;
};

// A host that keeps what it was asked, for tests; no GL.
class RecordingTextureHost final : public TextureHost {
 public:
  struct Call {
    enum Kind { Create, Update, Release } kind;
    TextureHandle texture;
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
  };
  explicit RecordingTextureHost(std::uint32_t max_side = kTextureSideLimit) : max_side_(max_side) {}

  std::expected<TextureHandle, std::string> create(std::uint32_t width, std::uint32_t height,
                                                   std::span<const std::uint8_t> rgba) override;
  std::expected<void, std::string> update(TextureHandle texture, std::uint32_t width,
                                          std::uint32_t height,
                                          std::span<const std::uint8_t> rgba) override;
  void release(TextureHandle texture) override;
  ImTextureID imgui_id(TextureHandle texture) const override;
  std::uint32_t max_side() const override { return max_side_; }

  const std::vector<Call>& calls() const { return calls_; }
  // Textures made and not yet released.
  std::size_t live() const;

 private:
  std::uint32_t max_side_;
  std::uint64_t next_ = 1;
  std::vector<Call> calls_;
  std::vector<std::uint64_t> live_;
};

}  // namespace vovere::gui
