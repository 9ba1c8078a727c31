#pragma once
// libvpx: the realtime VP8 encoder and the VP8/VP9 decoders.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/bytes.hpp"
#include "media/encoder.hpp"
#include "media/video_convert.hpp"

struct vpx_codec_ctx;
struct vpx_image;

namespace vovere::media {

// The VP8 encoder with its fixed realtime configuration and one I420 image reused per frame.
class VpxEncoder final : public VideoEncoder {
 public:
  // The set-up failure's text: "video encoder resolution must be non-zero", "libvpx requires
  // even video dimensions, got {}x{}", "libvpx init failed: {}", "image allocation failed".
  static std::expected<std::unique_ptr<VpxEncoder>, std::string> create(
      const VideoEncoderConfig& config);
  ~VpxEncoder() override;

  core::Bytes encode(core::ByteView canvas, std::uint32_t width, std::uint32_t height,
                     bool force_keyframe) override;
  // Whether libvpx marked the last frame it gave out as a keyframe.
  bool last_was_keyframe() const { return last_key_; }
  bool is_vpx() const override { return true; }
  std::uint8_t tag_byte() const override { return 63; }

 private:
  VpxEncoder() = default;
  // Encodes the image as converted into its planes.
  core::Bytes encode_image(bool force_keyframe);

  std::unique_ptr<vpx_codec_ctx> ctx_;
  bool ctx_ready_ = false;
  vpx_image* image_ = nullptr;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint64_t pts_ = 0;
  bool last_key_ = false;
  VideoCodec codec_ = VideoCodec::Vp8;
};

// A decoder context for codec byte 1 (VP8) or 2 (VP9).
class VpxDecoder {
 public:
  // "libvpx decoder init failed: {}".
  static std::expected<std::unique_ptr<VpxDecoder>, std::string> create(std::uint8_t codec);
  ~VpxDecoder();
  std::uint8_t codec() const { return codec_; }
  vpx_codec_ctx* context() { return ctx_.get(); }

 private:
  VpxDecoder() = default;
  std::unique_ptr<vpx_codec_ctx> ctx_;
  std::uint8_t codec_ = 0;
};

// The picture size a VP8 or VP9 frame declares, read from its header without decoding;
// nothing when the header does not give one (an inter frame).
std::optional<std::pair<std::uint32_t, std::uint32_t>> peek_vpx_frame_size(std::uint8_t codec,
                                                                           core::ByteView frame);

// Decodes one whole frame to RGBA at the displayed size. Errors: "libvpx decode failed: {}",
// "libvpx decoder produced no frame", "high bit-depth VP9 video is not supported in the GUI
// renderer", "libvpx decoder read failed: {}", "libvpx decoder drain failed: {}".
std::expected<RgbaPicture, std::string> decode_vpx_frame(VpxDecoder& decoder, core::ByteView frame);
// The same into `out`, reusing its pixel buffer (a stream decodes each frame into the buffer
// of the picture before the last); on failure `out` is no picture to show.
std::expected<void, std::string> decode_vpx_frame(VpxDecoder& decoder, core::ByteView frame,
                                                  RgbaPicture& out);

}  // namespace vovere::media
