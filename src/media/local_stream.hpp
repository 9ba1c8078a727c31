#pragma once
// The local camera and screen-share streams: start and stop with their texts, and the pump
// that captures, encodes, cuts and posts one frame per interval.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "media/capture.hpp"
#include "media/encoder.hpp"
#include "media/ports.hpp"

namespace vovere::media {

using SteadyTime = std::chrono::steady_clock::time_point;

struct LocalStreamStats {
  std::optional<std::string> last_capture_error;
  std::optional<SteadyTime> last_frame_at;
  std::optional<SteadyTime> next_retry_at;
  std::optional<SteadyTime> last_recovery_at;
  std::uint64_t frames_sent = 0;
  std::uint64_t keyframes_sent = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t placeholder_frames = 0;
  std::uint64_t keyframe_requests_served = 0;
  std::uint64_t capture_failures = 0;
  std::uint64_t retry_attempts = 0;
  std::uint64_t recoveries = 0;
  std::uint64_t last_frame_bytes = 0;
  std::uint64_t last_sent_ms = 0;  // Unix ms
  bool placeholder_fallback = false;
};

enum class LocalStreamKind : std::uint8_t { Camera, Screen };

// The camera's settings, and the screen's for a canvas size.
VideoEncoderConfig camera_stream_config();
VideoEncoderConfig screen_stream_config(std::uint32_t width, std::uint32_t height);
// The share's canvas for a display of that size (1280 x 720 when unknown or empty): fitted
// into 1280 x 720, never enlarged, even sides of at least 2.
std::pair<std::uint32_t, std::uint32_t> screen_canvas_size(
    std::optional<std::pair<std::uint32_t, std::uint32_t>> display);

// Where sources and encoders come from: the platform's, or synthetic ones in tests.
struct VideoBackends {
  std::function<std::expected<std::unique_ptr<VideoSource>, CaptureError>(
      const std::optional<std::string>& camera_name)>
      open_camera;
  // The primary display's size, when it can be read.
  std::function<std::optional<std::pair<std::uint32_t, std::uint32_t>>()> display_size;
  std::function<std::expected<std::unique_ptr<VideoSource>, CaptureError>(std::uint32_t width,
                                                                          std::uint32_t height)>
      open_screen;
  std::function<std::expected<std::unique_ptr<VideoEncoder>, std::string>(
      const VideoEncoderConfig&)>
      make_encoder = create_video_encoder;
};

// What one start, stop or pump round works with.
struct LocalStreamInputs {
  const std::optional<VoiceTarget>& call_target;
  MediaOut& out;
  MediaReport& report;
  MediaCounters& counters;
  SteadyTime now;
  std::uint64_t unix_ms = 0;
};

class LocalVideoStream {
 public:
  explicit LocalVideoStream(LocalStreamKind kind);
  ~LocalVideoStream();
  LocalVideoStream(LocalVideoStream&&) noexcept;
  LocalVideoStream& operator=(LocalVideoStream&&) noexcept;

  void start(const LocalStreamInputs& in, const VideoBackends& backends,
             const std::optional<std::string>& camera_name = std::nullopt);
  void stop(const LocalStreamInputs& in);
  // One round; call it every GUI frame while a call is current and the stream is active.
  void pump(const LocalStreamInputs& in);
  // A peer asked for a keyframe of `stream_id`: true when it names this active stream.
  bool on_keyframe_request(const StreamId& stream_id);

  bool active() const { return stream_.has_value(); }
  LocalStreamKind kind() const { return kind_; }
  const std::optional<OutgoingVideoStream>& stream() const { return stream_; }
  const LocalStreamStats& stats() const { return stats_; }
  const std::optional<Canvas>& last_frame() const { return last_frame_; }

 private:
  void reset_stats();

  LocalStreamKind kind_;
  std::optional<OutgoingVideoStream> stream_;
  std::unique_ptr<VideoSource> source_;
  std::unique_ptr<VideoEncoder> encoder_;
  std::optional<Canvas> last_frame_;
  std::optional<SteadyTime> last_capture_;
  std::optional<SteadyTime> silent_since_;
  LocalStreamStats stats_;
};

}  // namespace vovere::media
