#pragma once
// The primary display through DXGI desktop duplication and Direct3D 11.
#ifdef _WIN32
#include <windows.h>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include <d3d11.h>
#include <dxgi1_2.h>

#include "media/capture.hpp"

namespace vovere::media::win {

// The I/O error kind of a DXGI result.
ScreenIoKind screen_io_kind(HRESULT hr);

// Output 0 of adapter 0, else of adapter 1; holds a reference to both.
struct PrimaryOutput {
  DXGI_OUTPUT_DESC desc{};
  IDXGIOutput1* output = nullptr;
  IDXGIAdapter1* adapter = nullptr;
  PrimaryOutput() = default;
  PrimaryOutput(PrimaryOutput&& other) noexcept;
  PrimaryOutput& operator=(PrimaryOutput&&) = delete;
  ~PrimaryOutput();
};
std::expected<PrimaryOutput, ScreenIoKind> find_primary_output();
// Right minus left, bottom minus top of the desktop coordinates.
std::pair<std::uint32_t, std::uint32_t> desktop_size(const PrimaryOutput& output);

class ScreenCapture final : public VideoSource {
 public:
  static std::expected<std::unique_ptr<ScreenCapture>, CaptureError> open(
      std::uint32_t target_width, std::uint32_t target_height);
  ~ScreenCapture() override;

  FrameResult next_frame() override;
  VideoSizePreset target_size() const override { return preset_; }
  void pause() override { paused_ = true; }
  void resume() override { paused_ = false; }

 private:
  ScreenCapture() = default;
  // The next desktop image, or the failure's kind; on success the pixels are held.
  std::expected<void, ScreenIoKind> acquire_desktop_frame();
  void release_frame();

  ID3D11Device* device_ = nullptr;
  ID3D11DeviceContext* context_ = nullptr;
  IDXGIOutputDuplication* duplication_ = nullptr;
  IDXGISurface* staging_ = nullptr;
  bool mapped_desktop_ = false;
  const std::uint8_t* pixels_ = nullptr;
  std::size_t length_ = 0;
  std::uint32_t pitch_ = 0;
  // The acquired image's own size (the texture's, or the duplication mode's).
  std::uint32_t frame_width_ = 0;
  std::uint32_t frame_height_ = 0;
  bool system_memory_ = false;
  FrameTurn turn_ = FrameTurn::None;
  std::uint32_t mode_width_ = 0;
  std::uint32_t mode_height_ = 0;
  VideoSizePreset preset_;
  bool paused_ = false;
};

}  // namespace vovere::media::win
#endif
