#pragma once
// Video sources and the fitting of their pictures into a fixed BGRA canvas (rows top to
// bottom, no padding, bytes blue, green, red, alpha).
// Standard library only: the Windows backends include this header.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vovere::media {

using Canvas = std::vector<std::uint8_t>;

// The canvas size of a video stream.
struct VideoSizePreset {
  enum class Kind : std::uint8_t { Small, Medium, Hd, FullHd, Custom };
  Kind kind = Kind::Small;
  std::uint32_t custom_width = 0;
  std::uint32_t custom_height = 0;

  static VideoSizePreset custom(std::uint32_t width, std::uint32_t height) {
    return {Kind::Custom, width, height};
  }
  std::uint32_t width() const;
  std::uint32_t height() const;
  bool operator==(const VideoSizePreset&) const = default;
};

struct CaptureError {
  enum class Kind : std::uint8_t { NoDevice, Device, Capture, Encoding };
  Kind kind = Kind::NoDevice;
  std::string detail;

  static CaptureError no_device() { return {Kind::NoDevice, {}}; }
  static CaptureError device(std::string text) { return {Kind::Device, std::move(text)}; }
  static CaptureError capture(std::string text) { return {Kind::Capture, std::move(text)}; }
  // "No camera/screen device found", "Camera device error: {}", "Frame capture failed: {}",
  // "Frame encoding error: {}".
  std::string display() const;
  bool operator==(const CaptureError&) const = default;
};

// A canvas, no new picture (nullopt), or the failure.
using FrameResult = std::expected<std::optional<Canvas>, CaptureError>;

// A camera or the screen, polled on the window thread.
class VideoSource {
 public:
  virtual ~VideoSource() = default;
  virtual FrameResult next_frame() = 0;
  virtual VideoSizePreset target_size() const = 0;
  // While paused, next_frame gives no frame without touching the device.
  virtual void pause() = 0;
  virtual void resume() = 0;
};

// One camera found by a listing.
struct CameraDevice {
  std::string friendly_name;
  std::string symbolic_link;
  bool operator==(const CameraDevice&) const = default;
};

// The first camera when no name is chosen, else the first whose link or name equals it;
// "Requested camera '{}' is unavailable" when none does.
std::expected<std::size_t, CaptureError> choose_camera(const std::vector<CameraDevice>& cameras,
                                                       const std::optional<std::string>& name);

// Kinds of screen-capture failures, with their display texts.
enum class ScreenIoKind : std::uint8_t {
  InvalidData,        // "invalid data"
  ConnectionRefused,  // "connection refused"
  Interrupted,        // "operation interrupted"
  ConnectionReset,    // "connection reset"
  TimedOut,           // "timed out"
  WouldBlock,         // "operation would block"
  ConnectionAborted,  // "connection aborted"
  PermissionDenied,   // "permission denied"
  NotFound,           // "entity not found"
  Other,              // "other error"
};
std::string_view screen_io_text(ScreenIoKind kind);
// The duplication and DXGI results by their HRESULT bits.
ScreenIoKind screen_io_kind_of_hresult(std::uint32_t hresult);
// Timed out and would block (also the socket code 10035) mean "no new picture".
bool screen_io_means_no_frame(ScreenIoKind kind);

// The turn that makes a source picture upright, clockwise.
enum class FrameTurn : std::uint8_t { None, Cw90, Cw180, Cw270 };

// The turn for a display rotation as DXGI numbers it (1 identity, 2 90, 3 180, 4 270
// degrees): the duplicated image comes in the panel's own orientation.
FrameTurn frame_turn_for_display_rotation(std::uint32_t rotation);

// UTF-16 to UTF-8, an unpaired surrogate becoming U+FFFD.
std::string utf16_to_utf8(std::u16string_view text);

// A packed copy of a picture (stride = width x 4) turned upright; width and height swap for
// quarter turns. Errors as the fitter's checks.
struct TurnedFrame {
  Canvas pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
std::expected<TurnedFrame, CaptureError> turn_frame(std::span<const std::uint8_t> pixels,
                                                    std::uint32_t width, std::uint32_t height,
                                                    std::size_t stride, FrameTurn turn);

// Scales a BGRA picture into the preset's canvas with a box filter, aspect kept, centred,
// black opaque border; the picture keeps its averaged alpha. With bottom_up the buffer's
// first row is the picture's last. With opaque the source's alpha is taken as 255 without
// being read (as if it had been forced there).
std::expected<Canvas, CaptureError> fit_frame_into_canvas(
    std::span<const std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
    std::size_t stride, VideoSizePreset preset, bool bottom_up = false, bool opaque = false);

}  // namespace vovere::media
