/*
 * Wraps libvpx contexts for realtime encoding of BGRA canvases and for decoding frames to RGBA. On
 * the way out, create configures the context and allocates one image; encode then checks a canvas,
 * converts it into that image and passes it to encode_image, which submits it and copies out the
 * packet. On the way in, decode_vpx_frame feeds a decoder's context, converts the first picture it
 * yields and drains the others. Contexts carry state from frame to frame, so the frames of one
 * stream must go through the same object in order.
 */
#include "media/vpx.hpp"

#include <algorithm>
#include <thread>

#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include "core/log.hpp"

namespace vovere::media {

namespace {

const std::shared_ptr<spdlog::logger>& elog() {
  static const auto logger = log::get("vovere_media::encoder");
  return logger;
}

// Reads the error state stored in the context, so call it straight after the failing call, before
// another libvpx call replaces that state. The detail may be null or empty and is then left out.
std::string codec_error(vpx_codec_ctx_t* ctx) {
  const char* detail = vpx_codec_error_detail(ctx);
  std::string text = vpx_codec_error(ctx);
  if (detail != nullptr && *detail != '\0') text += std::string(" (") + detail + ")";
  return text;
}

std::string size_text(std::uint32_t w, std::uint32_t h) {
  return std::to_string(w) + "x" + std::to_string(h);
}

// Only 2 selects VP9; other bytes, 0 included, fall to VP8, so a caller has to validate the byte
// itself.
vpx_codec_iface_t* decoder_iface(std::uint8_t codec) {
  return codec == 2 ? vpx_codec_vp9_dx() : vpx_codec_vp8_dx();
}

}  // namespace

// From the allocation of enc onwards, an early return lets its destructor free whatever has been
// set up so far.
std::expected<std::unique_ptr<VpxEncoder>, std::string> VpxEncoder::create(
    const VideoEncoderConfig& config) {
  const std::uint32_t w = config.size.width(), h = config.size.height();
  if (w == 0 || h == 0)
    return std::unexpected(std::string("video encoder resolution must be non-zero"));
  // I420 stores one chroma sample per 2 x 2 block, and bgra_to_i420 rounds sides down to even,
  // which would leave the last column or row of an odd picture unwritten.
  if (w % 2 != 0 || h % 2 != 0)
    return std::unexpected("libvpx requires even video dimensions, got " + size_text(w, h));

  vpx_codec_enc_cfg_t cfg;
  if (const auto err = vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg, 0);
      err != VPX_CODEC_OK)
    return std::unexpected(std::string("libvpx init failed: ") + vpx_codec_err_to_string(err));
  cfg.g_w = w;
  cfg.g_h = h;
  // One tick lasts one frame, which is why pts_ can simply count frames: at 30 fps, pts 30 is one
  // second in. The floor of 1 keeps an fps of 0 from giving a zero denominator.
  cfg.g_timebase.num = 1;
  cfg.g_timebase.den = static_cast<int>(std::max<std::uint32_t>(config.fps, 1));
  // hardware_concurrency returns 0 when the count is unknown; libvpx's default thread setting then
  // stays in place.
  if (const unsigned processors = std::thread::hardware_concurrency(); processors != 0)
    cfg.g_threads = std::min(processors, 4u);
  cfg.g_error_resilient = 1;
  cfg.rc_end_usage = VPX_CBR;
  // Lets the rate control skip frames when its buffer runs low, so a successful encode may give no
  // packet; encode_image has to cope with that.
  cfg.rc_dropframe_thresh = 30;
  // libvpx takes kilobits per second: 1,500,000 becomes 1500, and the remainder is cut off.
  cfg.rc_target_bitrate = config.bitrate / 1000;
  cfg.rc_min_quantizer = 0;
  cfg.rc_max_quantizer = 63;
  // Puts the periodic keyframe out of practical reach, so a receiver that needs a fresh start
  // depends on force_keyframe.
  cfg.kf_max_dist = 0xFFFFFFFFu;

  std::unique_ptr<VpxEncoder> enc(new VpxEncoder());
  enc->ctx_ = std::make_unique<vpx_codec_ctx_t>();
  if (vpx_codec_enc_init(enc->ctx_.get(), vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK)
    return std::unexpected("libvpx init failed: " + codec_error(enc->ctx_.get()));
  // Set only after a successful init, so that the destructor does not destroy a context that was
  // never initialised.
  enc->ctx_ready_ = true;
  enc->image_ = vpx_img_alloc(nullptr, VPX_IMG_FMT_I420, w, h, 1);
  if (enc->image_ == nullptr) return std::unexpected(std::string("image allocation failed"));
  // Controls act on a live context and so follow the init. The last one caps a keyframe as a
  // percentage of the average frame budget: at 1500 kbit/s and 30 fps the average is 50 kbit, so
  // 300 allows about 150 kbit.
  const std::pair<int, int> controls[] = {{VP8E_SET_CQ_LEVEL, 10},
                                          {VP8E_SET_CPUUSED, 12},
                                          {VP8E_SET_NOISE_SENSITIVITY, 0},
                                          {VP8E_SET_STATIC_THRESHOLD, 1},
                                          {VP8E_SET_MAX_INTRA_BITRATE_PCT, 300}};
  for (const auto& [id, value] : controls) {
    if (vpx_codec_control_(enc->ctx_.get(), id, value) != VPX_CODEC_OK)
      return std::unexpected("libvpx init failed: " + codec_error(enc->ctx_.get()));
  }
  enc->width_ = w;
  enc->height_ = h;
  enc->codec_ = config.codec;
  return enc;
}

VpxEncoder::~VpxEncoder() {
  if (ctx_ready_) vpx_codec_destroy(ctx_.get());
  if (image_ != nullptr) vpx_img_free(image_);
}

// Each failure logs a warning and returns empty bytes, and a frame dropped by the rate control is
// empty too; the return value alone does not tell them apart.
core::Bytes VpxEncoder::encode(core::ByteView canvas, std::uint32_t width, std::uint32_t height,
                               bool force_keyframe) {
  const auto name = codec_display_name(codec_);
  auto fail = [&](const std::string& text) {
    elog()->warn("{} {}", text, log::kv("codec", name));
    return core::Bytes{};
  };
  if (width != width_ || height != height_)
    return fail("encoder expected " + size_text(width_, height_) + ", got " +
                size_text(width, height));
  // bgra_to_i420 gets a bare pointer, so this exact length check is what bounds its reads. 1920 x
  // 1080 needs 8,294,400 bytes; the product is formed in 64 bits so that large sides cannot wrap.
  const std::uint64_t need = static_cast<std::uint64_t>(width) * height * 4;
  if (canvas.size() != need)
    return fail("expected " + std::to_string(need) + " BGRA bytes, got " +
                std::to_string(canvas.size()));
  if (width % 2 != 0 || height % 2 != 0)
    return fail("libvpx requires even video dimensions, got " + size_text(width, height));
  if (image_->d_w != width || image_->d_h != height)
    return fail("I420 image does not match frame dimensions");
  // Straight into the encoder's image, each plane at its own stride.
  auto plane = [&](int p) {
    return PlaneSpan{image_->planes[p], static_cast<std::size_t>(image_->stride[p])};
  };
  bgra_to_i420(canvas.data(), width, height, plane(VPX_PLANE_Y), plane(VPX_PLANE_U),
               plane(VPX_PLANE_V));
  return encode_image(force_keyframe);
}

core::Bytes VpxEncoder::encode_image(bool force_keyframe) {
  const auto name = codec_display_name(codec_);
  if (vpx_codec_encode(ctx_.get(), image_, static_cast<vpx_codec_pts_t>(pts_), 1,
                       force_keyframe ? VPX_EFLAG_FORCE_KF : 0, VPX_DL_REALTIME) != VPX_CODEC_OK) {
    elog()->warn("libvpx encode failed: {} {}", codec_error(ctx_.get()), log::kv("codec", name));
    return {};
  }
  // libvpx wants rising timestamps. The count moves on for a dropped frame as well, because its
  // time has passed, but not after a failed call.
  ++pts_;
  core::Bytes out;
  bool got = false;
  vpx_codec_iter_t iter = nullptr;
  while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(ctx_.get(), &iter)) {
    if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
    const auto* data = static_cast<const std::uint8_t*>(pkt->data.frame.buf);
    // The packet's buffer belongs to the encoder, so the bytes are copied before the context is
    // used again. last_key_ changes only here and keeps its old value across a dropped frame.
    out.assign(data, data + pkt->data.frame.sz);
    last_key_ = (pkt->data.frame.flags & VPX_FRAME_IS_KEY) != 0;
    got = true;
  }
  if (!got) elog()->debug("libvpx dropped a frame to hold the bitrate {}", log::kv("codec", name));
  return out;
}

std::expected<std::unique_ptr<VpxDecoder>, std::string> VpxDecoder::create(std::uint8_t codec) {
  std::unique_ptr<VpxDecoder> dec(new VpxDecoder());
  dec->ctx_ = std::make_unique<vpx_codec_ctx_t>();
  dec->codec_ = codec;
  if (const auto err = vpx_codec_dec_init(dec->ctx_.get(), decoder_iface(codec), nullptr, 0);
      err != VPX_CODEC_OK) {
    std::string text = std::string("libvpx decoder init failed: ") + vpx_codec_err_to_string(err);
    // A non-null ctx_ means an initialised context to the destructor, so the failed one is freed
    // here first.
    dec->ctx_.reset();
    return std::unexpected(std::move(text));
  }
  return dec;
}

VpxDecoder::~VpxDecoder() {
  if (ctx_) vpx_codec_destroy(ctx_.get());
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> peek_vpx_frame_size(std::uint8_t codec,
                                                                           core::ByteView frame) {
  if (frame.empty() || frame.size() > 0xFFFFFFFFu) return std::nullopt;
  vpx_codec_stream_info_t info{};
  // libvpx checks this size field before filling the struct. The rest starts at zero, so a size
  // that was not reported shows up as 0 x 0 below.
  info.sz = sizeof(info);
  if (vpx_codec_peek_stream_info(decoder_iface(codec), frame.data(),
                                 static_cast<unsigned>(frame.size()), &info) != VPX_CODEC_OK)
    return std::nullopt;
  if (info.w == 0 && info.h == 0) return std::nullopt;
  return std::pair<std::uint32_t, std::uint32_t>{info.w, info.h};
}

std::expected<RgbaPicture, std::string> decode_vpx_frame(VpxDecoder& decoder,
                                                         core::ByteView frame) {
  RgbaPicture out;
  if (auto decoded = decode_vpx_frame(decoder, frame, out); !decoded)
    return std::unexpected(std::move(decoded.error()));
  return out;
}

std::expected<void, std::string> decode_vpx_frame(VpxDecoder& decoder, core::ByteView frame,
                                                  RgbaPicture& out) {
  auto* ctx = decoder.context();
  if (frame.size() > 0xFFFFFFFFu)
    return std::unexpected(std::string("libvpx decode failed: frame too large"));
  if (vpx_codec_decode(ctx, frame.data(), static_cast<unsigned>(frame.size()), nullptr, 0) !=
      VPX_CODEC_OK)
    return std::unexpected("libvpx decode failed: " + codec_error(ctx));
  vpx_codec_iter_t iter = nullptr;
  vpx_image_t* image = vpx_codec_get_frame(ctx, &iter);
  if (image == nullptr) return std::unexpected(std::string("libvpx decoder produced no frame"));
  auto format_text = [](vpx_image_t* img) {
    return "unsupported image format " + std::to_string(static_cast<int>(img->fmt));
  };
  std::expected<void, std::string> result;
  if (image->fmt == VPX_IMG_FMT_I420) {
    // Checked before i420_to_rgba sizes the output: 8192 x 8192 would ask for 268,435,456 bytes.
    // 4096 x 2160 is refused too, since its 8,847,360 pixels exceed 8,294,400 although both sides
    // fit.
    if (!video_size_allowed(image->d_w, image->d_h)) {
      result = std::unexpected(video_oversize_text(image->d_w, image->d_h));
    } else {
      i420_to_rgba(
          {image->planes[VPX_PLANE_Y], static_cast<std::size_t>(image->stride[VPX_PLANE_Y])},
          {image->planes[VPX_PLANE_U], static_cast<std::size_t>(image->stride[VPX_PLANE_U])},
          {image->planes[VPX_PLANE_V], static_cast<std::size_t>(image->stride[VPX_PLANE_V])},
          image->d_w, image->d_h, out);
    }
  } else if (image->fmt == VPX_IMG_FMT_I42016) {
    result = std::unexpected(
        std::string("high bit-depth VP9 video is not supported in the GUI renderer"));
  } else {
    result = std::unexpected("libvpx decoder read failed: " + format_text(image));
  }
  // Continues with the same iterator, even after an error, to empty the decoder's list of
  // pictures. Further pictures are discarded, and the test on result keeps the first error from
  // being overwritten.
  while (vpx_image_t* more = vpx_codec_get_frame(ctx, &iter)) {
    if (result && more->fmt != VPX_IMG_FMT_I420)
      result = std::unexpected("libvpx decoder drain failed: " + format_text(more));
  }
  return result;
}

}  // namespace vovere::media
