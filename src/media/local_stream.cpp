/*
 * Runs one outgoing video stream, camera or screen, from opening its source to posting its
 * packets. Starting opens the source, then the encoder, and creates the stream state only when
 * both exist, so a failure on the way leaves the object inactive. Each pump round then takes a
 * picture, encodes it, cuts it into fragments and posts them, with the time of the last capture
 * setting the pace. A round that meets a failed source or a silent encoder stops the stream
 * itself, so the caller must expect it to be inactive after a pump.
 */
#include "media/local_stream.hpp"

#include <cmath>
#include <limits>

namespace vovere::media {

namespace {

using namespace std::chrono_literals;

// The texts of one kind of stream.
struct StreamTexts {
  // Names ending in _system go to the system messages and those ending in _status to the status
  // line. The open_failed and capture_failed texts are prefixes that get the error's own text
  // appended.
  const char* join_first;
  const char* already_active;
  const char* open_failed_system;
  const char* open_failed_status;
  const char* initialized;
  const char* started_system;
  const char* started_status;
  const char* stopped_system;
  const char* stopped_status;
  const char* no_source;
  const char* capture_failed;
  const char* encoder_silent_error;
  const char* encoder_silent_status;
};

// Filled by position: the strings must keep the order of the fields. All fields have the same
// type, so a swapped pair still compiles and shows the wrong text.
constexpr StreamTexts kCameraTexts{
    "Join a call before starting video",
    "Video already active",
    "Camera capture unavailable: ",
    "Camera unavailable: ",
    "Camera capture initialized",
    "Started local video stream",
    "Local camera active",
    "Stopped local video stream",
    "Local camera stopped",
    "Camera capture is not available",
    "Camera capture failed: ",
    "VP8 encoder failed to produce a frame",
    "The camera stopped: the video encoder produced no picture.",
};

constexpr StreamTexts kScreenTexts{
    "Join a call before starting screen share",
    "Screen share already active",
    "Screen capture unavailable: ",
    "Screen capture unavailable: ",
    "Screen capture initialized",
    "Started local screen share",
    "Local screen share active",
    "Stopped local screen share",
    "Local screen share stopped",
    "Screen capture is not available",
    "Screen capture failed: ",
    "VP8 screen-share encoder failed to produce a frame",
    "Screen sharing stopped: the video encoder produced no picture.",
};

const StreamTexts& texts(LocalStreamKind kind) {
  return kind == LocalStreamKind::Camera ? kCameraTexts : kScreenTexts;
}

// Time from one point to the other, zero when they are in the wrong order, so callers never see a
// negative duration.
SteadyTime::duration elapsed(SteadyTime from, SteadyTime to) {
  return to > from ? to - from : SteadyTime::duration{0};
}

// The negated test catches NaN along with zero and negatives. The upper limit matters because
// converting a double outside the target's range is undefined.
std::uint32_t rounded_side(double v) {
  const double r = std::round(v);
  if (!(r > 0)) return 0;
  if (r >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

}  // namespace

VideoEncoderConfig camera_stream_config() {
  return {VideoSizePreset{}, 12, 350000, 30, VideoCodec::Vp8};
}

VideoEncoderConfig screen_stream_config(std::uint32_t width, std::uint32_t height) {
  return {VideoSizePreset::custom(width, height), 8, 1000000, 32, VideoCodec::Vp8};
}

std::pair<std::uint32_t, std::uint32_t> screen_canvas_size(
    std::optional<std::pair<std::uint32_t, std::uint32_t>> display) {
  double w = 1280, h = 720;
  if (display && display->first != 0 && display->second != 0) {
    w = display->first;
    h = display->second;
  }
  // The smaller ratio wins so that both sides fit. A 1080 x 1920 display gives 1280/1080 = 1.19
  // and 720/1920 = 0.375, so 0.375 is used and the result is 404 x 720.
  double scale = 1280.0 / w;
  const double other = 720.0 / h;
  if (other < scale || std::isnan(scale)) scale = other;
  // A display that already fits keeps its size: 800 x 600 would give 1.2 and stays at 1.
  if (scale > 1) scale = 1;
  auto side = [](double v) {
    // Clearing the lowest bit rounds an odd side down, 405 to 404. A side of 0 or 1 becomes 0 that
    // way and is raised to 2.
    std::uint32_t s = rounded_side(v) & ~1u;
    return s < 3 ? 2u : s;
  };
  return {side(w * scale), side(h * scale)};
}

LocalVideoStream::LocalVideoStream(LocalStreamKind kind) : kind_(kind) {}
LocalVideoStream::~LocalVideoStream() = default;
LocalVideoStream::LocalVideoStream(LocalVideoStream&&) noexcept = default;
LocalVideoStream& LocalVideoStream::operator=(LocalVideoStream&&) noexcept = default;

void LocalVideoStream::reset_stats() {
  stats_ = LocalStreamStats{};
}

void LocalVideoStream::start(const LocalStreamInputs& in, const VideoBackends& backends,
                             const std::optional<std::string>& camera_name) {
  const auto& t = texts(kind_);
  if (!in.call_target) {
    in.report.status(t.join_first);
    return;
  }
  if (stream_) {
    in.report.status(t.already_active);
    return;
  }
  const bool screen = kind_ == LocalStreamKind::Screen;
  VideoEncoderConfig config;
  std::expected<std::unique_ptr<VideoSource>, CaptureError> source;
  if (!screen) {
    config = camera_stream_config();
    // Counters start over with each attempt, even one that fails to open. After a stop they stay
    // readable until the next start.
    reset_stats();
    // Calling an empty std::function would throw, so an absent backend is reported as a missing
    // device instead.
    source = backends.open_camera ? backends.open_camera(camera_name)
                                  : std::unexpected(CaptureError::no_device());
  } else {
    // The canvas is fixed before opening, so the source and the encoder settings get the same
    // size.
    const auto [w, h] =
        screen_canvas_size(backends.display_size ? backends.display_size() : std::nullopt);
    config = screen_stream_config(w, h);
    reset_stats();
    source = backends.open_screen ? backends.open_screen(w, h)
                                  : std::unexpected(CaptureError::no_device());
  }
  if (!source) {
    const auto text = source.error().display();
    in.report.system_message(t.open_failed_system + text);
    in.report.status(t.open_failed_status + text);
    return;
  }
  in.report.system_message(t.initialized);
  auto encoder = backends.make_encoder ? backends.make_encoder(config)
                                       : std::unexpected(std::string("no encoder"));
  // The source is still a local here, so returning destroys it and the capture does not stay open
  // without a stream.
  if (!encoder) {
    const auto text = "VP8 encoder unavailable: " + encoder.error();
    in.report.system_message(text);
    in.report.status(text);
    return;
  }
  // From here on the stream counts as active. Clearing the times below makes the first pump
  // capture at once and keeps an earlier stream's silence from counting against this one.
  stream_ = OutgoingVideoStream::create(config);
  last_capture_.reset();
  silent_since_.reset();
  last_frame_.reset();
  source_ = std::move(*source);
  encoder_ = std::move(*encoder);
  (void)in.out.start_stream(*in.call_target, stream_->stream_id, screen);
  in.report.system_message(t.started_system);
  in.report.status(t.started_status);
}

// Does nothing when inactive, so a second stop repeats no message. The call is told only while
// there is a target, but the local parts are released either way.
void LocalVideoStream::stop(const LocalStreamInputs& in) {
  if (!stream_) return;
  const auto& t = texts(kind_);
  if (in.call_target) (void)in.out.stop_stream(*in.call_target, kind_ == LocalStreamKind::Screen);
  stream_.reset();
  source_.reset();
  encoder_.reset();
  last_capture_.reset();
  silent_since_.reset();
  last_frame_.reset();
  stats_.next_retry_at.reset();
  stats_.placeholder_fallback = false;
  in.report.system_message(t.stopped_system);
  in.report.status(t.stopped_status);
}

// Only sets a flag and encodes nothing itself. Several requests before the next frame are each
// counted.
bool LocalVideoStream::on_keyframe_request(const StreamId& stream_id) {
  if (!stream_ || stream_->stream_id != stream_id) return false;
  ++stats_.keyframe_requests_served;
  stream_->keyframe_requested = true;
  return true;
}

void LocalVideoStream::pump(const LocalStreamInputs& in) {
  if (!stream_ || !in.call_target) return;
  const auto& t = texts(kind_);
  // Read once, before packetizing gets the stream by mutable reference, so the encoder and the
  // keyframe count use the same answer.
  const bool preview_keyframe = stream_->next_is_keyframe();
  const auto fps = stream_->config.fps;
  // Whole milliseconds: 12 fps gives 83 ms. Rates below 2 use one second, which also keeps a rate
  // of 0 out of the division.
  const SteadyTime::duration interval =
      fps < 2 ? SteadyTime::duration(1s)
              : SteadyTime::duration(std::chrono::milliseconds(1000 / fps));
  if (!last_capture_) last_capture_ = in.now - interval;  // the first round captures at once
  if (elapsed(*last_capture_, in.now) < interval) return;
  if (!source_) {
    in.report.status(t.no_source);
    stop(in);
    return;
  }

  auto next = source_->next_frame();
  // An error ends the stream, while a success without a picture only means that nothing is new.
  if (!next) {
    const auto text = t.capture_failed + next.error().display();
    in.report.media_error(text);
    in.report.status(text);
    stop(in);
    return;
  }
  // A new picture becomes the last one; without one the last is sent again after a second.
  if (*next) {
    last_frame_ = std::move(**next);
  } else if (!last_frame_ || std::chrono::duration_cast<std::chrono::seconds>(
                                 elapsed(*last_capture_, in.now)) < 1s) {
    // The capture time stays as it was, so the following rounds ask the source again without
    // waiting another interval. The cast drops fractions: 999 ms still counts as 0 s.
    return;
  }
  const Canvas& canvas = *last_frame_;

  stats_.last_capture_error.reset();
  stats_.next_retry_at.reset();
  stats_.placeholder_fallback = false;
  if (!encoder_) return;

  const auto& size = stream_->config.size;
  auto encoded = encoder_->encode(canvas, size.width(), size.height(), preview_keyframe);
  if (!encoded.empty()) {
    silent_since_.reset();
    auto fragments = packetize_video_frame(*stream_, std::move(encoded));
    std::uint64_t total = 0;
    bool refused = false;
    if (fragments && !fragments->empty()) {
      const bool screen = kind_ == LocalStreamKind::Screen;
      for (auto& f : *fragments) total += f.payload.size();
      for (auto& f : *fragments) {
        f.timestamp = in.unix_ms;
        // Taken now because the fragment is moved away in the next call.
        const std::size_t bytes = f.payload.size();
        if (!in.out.post_fragment(*in.call_target, std::move(f), screen)) {
          // The rest of this frame could not be completed anywhere.
          refused = true;
          break;
        }
        in.counters.packets_sent.fetch_add(1, std::memory_order_relaxed);
        in.counters.bytes_sent.fetch_add(bytes, std::memory_order_relaxed);
      }
    }
    // The shared counters include each accepted packet, but these statistics only frames that were
    // not cut short. If the third of five fragments is refused, packets_sent grows by 2 and
    // frames_sent not at all.
    if (!refused) {
      ++stats_.frames_sent;
      if (preview_keyframe) ++stats_.keyframes_sent;
      stats_.bytes_sent += total;
      stats_.last_frame_bytes = total;
      stats_.last_sent_ms = in.unix_ms;
      stats_.last_frame_at = in.now;
    }
    // Set after a refused frame too, so it is not retried. Using the current time rather than
    // adding an interval means a late round causes no burst of catching up.
    last_capture_ = in.now;
    return;
  }

  if (!silent_since_) silent_since_ = in.now;
  // Fractions are dropped, so 4.9 s still counts as 4 and the stream gives up once 5 s have
  // passed. Until then the encoder is tried again at the normal pace.
  if (std::chrono::duration_cast<std::chrono::seconds>(elapsed(*silent_since_, in.now)) <= 4s) {
    last_capture_ = in.now;
    return;
  }
  in.report.media_error(t.encoder_silent_error);
  in.report.status(t.encoder_silent_status);
  stop(in);
}

}  // namespace vovere::media
