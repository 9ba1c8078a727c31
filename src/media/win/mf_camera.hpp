#pragma once
// Cameras through Media Foundation: COM and Media Foundation start-up, the camera listing,
// and a camera source whose reader runs asynchronously and keeps only the newest sample.
#ifdef _WIN32
#include <windows.h>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/capture.hpp"

struct IMFSourceReader;
struct IMFMediaSource;

namespace vovere::media::win {

// The system's text for an HRESULT.
std::string hresult_text(HRESULT hr);

// What a start-up must undo later.
struct MediaFoundationStart {
  bool uninitialize_com = false;
  bool shutdown_media_foundation = false;
};
std::expected<MediaFoundationStart, CaptureError> start_media_foundation();
// MFShutdown (a failure ignored), then CoUninitialize, as the start-up asks.
void stop_media_foundation(const MediaFoundationStart& start);

// The cameras by friendly name and symbolic link; Media Foundation must be started.
std::expected<std::vector<CameraDevice>, CaptureError> enumerate_cameras();
// The listing with its own start-up and shut-down around it, for any thread.
std::expected<std::vector<CameraDevice>, CaptureError> list_camera_devices();

class ReaderCallback;

class CameraCapture final : public VideoSource {
 public:
  static std::expected<std::unique_ptr<CameraCapture>, CaptureError> open(
      const std::optional<std::string>& name);
  ~CameraCapture() override;

  // The newest sample that arrived since the last call, or none; never waits.
  FrameResult next_frame() override;
  VideoSizePreset target_size() const override { return VideoSizePreset{}; }
  void pause() override { paused_ = true; }
  void resume() override { paused_ = false; }

 private:
  CameraCapture() = default;

  std::string name_;
  IMFMediaSource* source_ = nullptr;
  IMFSourceReader* reader_ = nullptr;
  ReaderCallback* callback_ = nullptr;
  std::uint32_t width_ = 320;
  std::uint32_t height_ = 240;
  std::uint32_t stride_ = 320 * 4;
  bool bottom_up_ = false;
  MediaFoundationStart start_;
  bool paused_ = false;
};

}  // namespace vovere::media::win
#endif
