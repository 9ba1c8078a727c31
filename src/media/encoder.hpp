#pragma once
// Video encoders behind one interface, the per-stream sender state with its keyframe rule,
// and the cutting of encoded frames into fragments.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "media/capture.hpp"
#include "media/ports.hpp"

namespace vovere::media {

enum class VideoCodec : std::uint8_t { Raw = 0, Vp8 = 1, Vp9 = 2, Av1 = 3 };
// "Raw", "Vp8", "Vp9", "Av1".
std::string_view codec_display_name(VideoCodec codec);

struct VideoEncoderConfig {
  VideoSizePreset size;
  std::uint32_t fps = 0;
  std::uint32_t bitrate = 0;  // bits per second
  std::uint32_t keyframe_interval = 0;
  VideoCodec codec = VideoCodec::Vp8;
  bool operator==(const VideoEncoderConfig&) const = default;
};

inline constexpr std::size_t kVideoFragmentBytes = 1200;

class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;
  // An empty result: no picture came out this time (dropped, or a logged failure).
  virtual core::Bytes encode(core::ByteView canvas, std::uint32_t width, std::uint32_t height,
                             bool force_keyframe) = 0;
  virtual bool is_vpx() const = 0;
  virtual std::uint8_t tag_byte() const = 0;
};

// Sends the canvas as it is.
class StubVideoEncoder final : public VideoEncoder {
 public:
  core::Bytes encode(core::ByteView canvas, std::uint32_t, std::uint32_t, bool) override {
    return core::Bytes(canvas.begin(), canvas.end());
  }
  bool is_vpx() const override { return false; }
  std::uint8_t tag_byte() const override { return 75; }
};

// Raw: the stub; Vp8: libvpx, or the set-up failure's text; Vp9 and Av1 are refused.
std::expected<std::unique_ptr<VideoEncoder>, std::string> create_video_encoder(
    const VideoEncoderConfig& config);

// The sender state of one local stream.
struct OutgoingVideoStream {
  StreamId stream_id{};
  std::uint32_t frame_number = 0;
  std::uint32_t frames_since_keyframe = 0;
  VideoEncoderConfig config;
  bool keyframe_requested = false;
  bool sending = true;

  // A random stream id; the first frame is a keyframe.
  static OutgoingVideoStream create(const VideoEncoderConfig& config);
  // Whether the next frame is a keyframe: requested, or the interval is reached.
  bool next_is_keyframe() const;
};

// Nothing when the stream is not sending; else the frame's fragments in index order (none
// for empty bytes, while the frame still counts).
std::optional<std::vector<VideoFragment>> packetize_video_frame(OutgoingVideoStream& stream,
                                                                core::Bytes encoded);

}  // namespace vovere::media
