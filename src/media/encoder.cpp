/*
 * Picks the encoder for a codec and cuts encoded frames into numbered fragments. The stream state
 * links one frame to the next: packetize_video_frame asks next_is_keyframe and then updates the
 * counters, so whoever needs the answer for a frame has to ask before that frame is packetized.
 * The delta flag comes from these counters, not from the encoded bytes.
 */
#include "media/encoder.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "core/random.hpp"
#include "media/vpx.hpp"

namespace vovere::media {

std::string_view codec_display_name(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::Raw:
      return "Raw";
    case VideoCodec::Vp8:
      return "Vp8";
    case VideoCodec::Vp9:
      return "Vp9";
    case VideoCodec::Av1:
      return "Av1";
  }
  return "Raw";
}

std::expected<std::unique_ptr<VideoEncoder>, std::string> create_video_encoder(
    const VideoEncoderConfig& config) {
  switch (config.codec) {
    case VideoCodec::Vp9:
    case VideoCodec::Av1:
      return std::unexpected(std::string(codec_display_name(config.codec)) +
                             " is disabled in the production VP8-only media path");
    case VideoCodec::Raw:
      return std::make_unique<StubVideoEncoder>();
    case VideoCodec::Vp8:
      break;
  }
  auto made = VpxEncoder::create(config);
  if (!made) {
    log::get("vovere_media::encoder")->warn("libvpx Vp8 encoder unavailable: {}", made.error());
    return std::unexpected(made.error());
  }
  return std::unique_ptr<VideoEncoder>(std::move(*made));
}

OutgoingVideoStream OutgoingVideoStream::create(const VideoEncoderConfig& config) {
  OutgoingVideoStream s;
  core::os_random_bytes(s.stream_id);
  // One short of the interval, so the first frame reaches it. With 30 the counter starts at 29,
  // frame 0 is a keyframe and resets it to 0, and frame 30 is the next one. With 0 every frame is
  // a keyframe.
  s.frames_since_keyframe = config.keyframe_interval == 0 ? 0 : config.keyframe_interval - 1;
  s.config = config;
  return s;
}

bool OutgoingVideoStream::next_is_keyframe() const {
  // Stops at the largest value, since wrapping to 0 would put the keyframe off by a whole
  // interval.
  const std::uint32_t next =
      frames_since_keyframe == 0xFFFFFFFFu ? frames_since_keyframe : frames_since_keyframe + 1;
  return keyframe_requested || next >= config.keyframe_interval;
}

std::optional<std::vector<VideoFragment>> packetize_video_frame(OutgoingVideoStream& stream,
                                                                core::Bytes encoded) {
  // Returns before the counters change, so a stopped stream uses up no frame number and keeps a
  // pending keyframe request.
  if (!stream.sending) return std::nullopt;
  bool delta = true;
  if (stream.next_is_keyframe()) {
    stream.frames_since_keyframe = 0;
    stream.keyframe_requested = false;
    delta = false;
  } else {
    ++stream.frames_since_keyframe;
  }
  const std::uint32_t number = stream.frame_number++;
  std::vector<VideoFragment> out;
  // Rounds up: 2500 bytes give (2500 + 1199) / 1200 = 3 fragments, the last with 100 bytes.
  const std::size_t count = (encoded.size() + kVideoFragmentBytes - 1) / kVideoFragmentBytes;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    VideoFragment f;
    const std::size_t at = i * kVideoFragmentBytes;
    const std::size_t end = std::min(encoded.size(), at + kVideoFragmentBytes);
    f.payload.assign(encoded.begin() + static_cast<std::ptrdiff_t>(at),
                     encoded.begin() + static_cast<std::ptrdiff_t>(end));
    f.stream_id = stream.stream_id;
    f.frame_number = number;
    f.width = stream.config.size.width();
    f.height = stream.config.size.height();
    f.index = static_cast<std::uint16_t>(i);
    f.count = static_cast<std::uint16_t>(count);
    f.delta = delta;
    f.codec = static_cast<std::uint8_t>(stream.config.codec);
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace vovere::media
