#pragma once
// The primary display through X11: XRandR finds its rectangle, MIT-SHM (or XGetImage) reads
// it, DAMAGE tells when it changed. The capture has its own connection, which never ends the
// process when the server goes away.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "media/capture.hpp"

namespace vovere::media {

// A rectangle of the root window.
struct ScreenRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ScreenRect&) const = default;
};

struct X11CaptureOptions {
  // The display to connect to; empty: $DISPLAY.
  std::string display;
  bool use_shm = true;
  bool use_damage = true;
  // Without DAMAGE the screen is grabbed at most this often and compared with the last grab.
  std::chrono::milliseconds poll_interval{125};
};

// The CRTC of the primary output, else of the first connected output with a CRTC, else the
// root window. NotFound when there is no display.
std::expected<ScreenRect, ScreenIoKind> find_primary_output(const std::string& display = {});

class ScreenCapture final : public VideoSource {
 public:
  static std::expected<std::unique_ptr<ScreenCapture>, CaptureError> open(
      std::uint32_t target_width, std::uint32_t target_height,
      const X11CaptureOptions& options = {});
  ~ScreenCapture() override;

  // No frame while nothing changed since the last grab.
  FrameResult next_frame() override;
  VideoSizePreset target_size() const override { return preset_; }
  void pause() override { paused_ = true; }
  void resume() override { paused_ = false; }

  const ScreenRect& rect() const { return rect_; }
  bool uses_shm() const;
  bool uses_damage() const;

  // For benchmarks: the grab alone (the rectangle into the image, no fitting), and a grab
  // with its fitting whether or not the screen changed.
  bool grab_only();
  FrameResult grab_now();

  struct State;

 private:
  ScreenCapture();
  std::expected<std::optional<Canvas>, CaptureError> grab_and_fit();

  std::unique_ptr<State> state_;
  ScreenRect rect_;
  VideoSizePreset preset_;
  bool paused_ = false;
};

}  // namespace vovere::media
