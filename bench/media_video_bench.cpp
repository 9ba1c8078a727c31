// Video path costs as ratios against a floor measured in turns within the same run:
// VP8 encoding from BGRA against libvpx fed I420, the conversion against the encode, the
// fitter against one summing pass, remote decoding against bare libvpx decoding, the screen
// grab against XShmGetImage and an idle poll against XPending, and a pump round against the
// encode alone. The counter "*_over_floor" is ours over the floor (lower is better).
#include <chrono>
#include <cstring>
#include <thread>

#include <benchmark/benchmark.h>
#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include "media/encoder.hpp"
#include "media/linux/x11_screen.hpp"
#include "media/local_stream.hpp"
#include "media/remote_video.hpp"
#include "media/video_convert.hpp"
#include "media/video_picture.hpp"
#include "media/vpx.hpp"
// Xlib's macros last.
#include "media/video_xvfb.hpp"

namespace vovere::media {
namespace {

using Clock = std::chrono::steady_clock;
// The encoding benchmarks reuse this many ready-made pictures through i % kFrames, so drawing them
// stays out of the timed spans. Keyframes come every 30 rounds, out of step with the 32 pictures:
// round 30 keys picture 30, round 60 keys picture 28.
constexpr int kFrames = 32;

// Both arguments are sums of ticks in the same unit, so 6 ms over 4 ms gives 1.5. A floor of zero
// ticks yields 0 instead of a division by zero.
double ratio(Clock::duration ours, Clock::duration floor) {
  return floor.count() == 0
             ? 0
             : static_cast<double>(ours.count()) / static_cast<double>(floor.count());
}

// The returned size has to equal the pictures the caller makes, since RawVp8 allocates its image
// from it and copies whole planes. The callers here pass widths 320 and 1280.
VideoEncoderConfig config_for(std::uint32_t w) {
  return w <= 320 ? camera_stream_config() : screen_stream_config(1280, 720);
}

// libvpx configured as the encoder configures itself, fed I420 directly.
struct RawVp8 {
  // The struct owns both the codec context and the image, and releases them together in the
  // destructor.
  vpx_codec_ctx_t ctx{};
  vpx_image_t* image = nullptr;
  std::uint64_t pts = 0;
  explicit RawVp8(const VideoEncoderConfig& c) {
    vpx_codec_enc_cfg_t cfg;
    vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg, 0);
    cfg.g_w = c.size.width();
    cfg.g_h = c.size.height();
    // One tick of the timebase is one frame, so encode() can count pts up by one and pass a
    // duration of 1.
    cfg.g_timebase = {1, static_cast<int>(c.fps)};
    cfg.g_threads = std::min(std::thread::hardware_concurrency(), 4u);
    cfg.g_error_resilient = 1;
    cfg.rc_end_usage = VPX_CBR;
    // With a drop threshold set, libvpx may skip a frame to hold the bitrate; encode() then finds
    // no frame packet and returns 0.
    cfg.rc_dropframe_thresh = 30;
    // libvpx takes kilobits per second while the config holds bits per second: 500,000 becomes
    // 500.
    cfg.rc_target_bitrate = c.bitrate / 1000;
    cfg.rc_min_quantizer = 0;
    cfg.rc_max_quantizer = 63;
    // The largest distance keeps libvpx from adding keyframes by frame count, so the rhythm is set
    // by the caller's key flag.
    cfg.kf_max_dist = 0xFFFFFFFFu;
    vpx_codec_enc_init(&ctx, vpx_codec_vp8_cx(), &cfg, 0);
    // Controls need an initialised context, so they follow vpx_codec_enc_init.
    vpx_codec_control(&ctx, VP8E_SET_CQ_LEVEL, 10);
    vpx_codec_control(&ctx, VP8E_SET_CPUUSED, 12);
    vpx_codec_control(&ctx, VP8E_SET_NOISE_SENSITIVITY, 0);
    vpx_codec_control(&ctx, VP8E_SET_STATIC_THRESHOLD, 1);
    vpx_codec_control(&ctx, VP8E_SET_MAX_INTRA_BITRATE_PCT, 300);
    // Alignment 1 leaves no padding at the row ends for the even widths used here, which is what
    // lets encode() copy each plane with a single memcpy.
    image = vpx_img_alloc(nullptr, VPX_IMG_FMT_I420, cfg.g_w, cfg.g_h, 1);
  }
  ~RawVp8() {
    vpx_img_free(image);
    vpx_codec_destroy(&ctx);
  }
  // `i420` is Y, U, V packed at alignment 1, as the image's planes are.
  std::size_t encode(const core::Bytes& i420, bool key) {
    // Y takes 2/3 of the buffer, U and V 1/6 each. At 320x240 the buffer has 115,200 bytes: Y
    // fills 76,800, U starts there with 19,200, and V starts at 96,000, which is 5/6.
    std::memcpy(image->planes[0], i420.data(), i420.size() * 2 / 3);
    std::memcpy(image->planes[1], i420.data() + i420.size() * 2 / 3, i420.size() / 6);
    std::memcpy(image->planes[2], i420.data() + i420.size() * 5 / 6, i420.size() / 6);
    // pts moves on with each call, even when the encoder drops the frame, because timestamps have
    // to keep rising.
    vpx_codec_encode(&ctx, image, static_cast<vpx_codec_pts_t>(pts++), 1,
                     key ? VPX_EFLAG_FORCE_KF : 0, VPX_DL_REALTIME);
    std::size_t out = 0;
    vpx_codec_iter_t it = nullptr;
    // A null iterator starts at the first packet, and the loop drains the output until libvpx
    // returns null. Packets of other kinds are passed over, so the result is the size of the
    // compressed frame.
    while (const auto* pkt = vpx_codec_get_cx_data(&ctx, &it))
      if (pkt->kind == VPX_CODEC_CX_FRAME_PKT) out = pkt->data.frame.sz;
    return out;
  }
};

// Width and height must be even, as each chroma plane has half of both. At 1280x720 Y ends at byte
// 921,600, V starts at 1,152,000 (5/4 of the pixel count) and the buffer ends at 1,382,400 (3/2).
core::Bytes to_i420(const Canvas& canvas, std::uint32_t w, std::uint32_t h) {
  core::Bytes out(static_cast<std::size_t>(w) * h * 3 / 2);
  bgra_to_i420(canvas.data(), w, h, out.data(), out.data() + w * h, out.data() + w * h * 5 / 4);
  return out;
}

// Both encoders get the same pictures and the same keyframe requests in turns, so a slow spell of
// the machine falls on both. The I420 planes are made before the loop: conversion counts in our
// time only, while the floor still includes copying the planes into the libvpx image.
void BM_Vp8EncodeOverRawLibvpx(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const std::uint32_t h = w == 320 ? 240 : 720;
  const auto config = config_for(w);
  std::vector<Canvas> canvases;
  std::vector<core::Bytes> planes;
  for (int i = 0; i < kFrames; ++i) {
    canvases.push_back(testing::moving_bars(w, h, i));
    planes.push_back(to_i420(canvases.back(), w, h));
  }
  auto ours = VpxEncoder::create(config);
  RawVp8 raw(config);
  Clock::duration t_ours{}, t_raw{};
  int i = 0;
  for (auto _ : state) {
    // Round 0 is a keyframe, then every 30th; 300 iterations ask for 10.
    const bool key = i % 30 == 0;
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize((*ours)->encode(canvases[i % kFrames], w, h, key));
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(raw.encode(planes[i % kFrames], key));
    const auto t2 = Clock::now();
    t_ours += t1 - t0;
    t_raw += t2 - t1;
    ++i;
  }
  // The ratio is taken of the summed times, not averaged over frames, so costly keyframes weigh in
  // by their real duration.
  state.counters["ours_over_floor"] = ratio(t_ours, t_raw);
}
// The fixed iteration count gives each repetition the same mix of keyframes and deltas, and each
// repetition starts with fresh encoders.
BENCHMARK(BM_Vp8EncodeOverRawLibvpx)
    ->Arg(320)
    ->Arg(1280)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(300)
    ->Repetitions(3);

void BM_BgraToI420OverVp8Encode(benchmark::State& state) {
  const std::uint32_t w = 1280, h = 720;
  const auto config = config_for(w);
  std::vector<Canvas> canvases;
  for (int i = 0; i < kFrames; ++i) canvases.push_back(testing::moving_bars(w, h, i));
  auto encoder = VpxEncoder::create(config);
  // Allocated once outside the loop, so the conversion is timed without an allocation.
  core::Bytes i420(w * h * 3 / 2);
  Clock::duration t_convert{}, t_encode{};
  int i = 0;
  for (auto _ : state) {
    const auto& canvas = canvases[i % kFrames];
    const auto t0 = Clock::now();
    bgra_to_i420(canvas.data(), w, h, i420.data(), i420.data() + w * h,
                 i420.data() + w * h * 5 / 4);
    benchmark::DoNotOptimize(i420.data());
    const auto t1 = Clock::now();
    // The encoder is handed the BGRA canvas, so this time includes its own conversion; the counter
    // reads as the share of a whole encode that conversion takes.
    benchmark::DoNotOptimize((*encoder)->encode(canvas, w, h, i % 30 == 0));
    const auto t2 = Clock::now();
    t_convert += t1 - t0;
    t_encode += t2 - t1;
    ++i;
  }
  state.counters["ours_over_floor"] = ratio(t_convert, t_encode);
}
BENCHMARK(BM_BgraToI420OverVp8Encode)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200)
    ->Repetitions(3);

void BM_FitOverByteSum(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0));
  const std::uint32_t h = w == 1920 ? 1080 : 480;
  // Full HD input goes with the Hd preset, the 640x480 input with the default one.
  const auto preset = w == 1920 ? VideoSizePreset{VideoSizePreset::Kind::Hd} : VideoSizePreset{};
  const auto source = testing::moving_bars(w, h, 7);
  Clock::duration t_fit{}, t_sum{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // The fourth argument is the row stride in bytes: four per pixel without padding, 7,680 for a
    // width of 1920.
    auto canvas = fit_frame_into_canvas(source, w, h, w * 4u, preset);
    benchmark::DoNotOptimize(canvas->data());
    const auto t1 = Clock::now();
    std::uint64_t sum = 0;
    // The floor reads each source byte once. Handing the sum to DoNotOptimize keeps the compiler
    // from removing the loop.
    for (const auto b : source) sum += b;
    benchmark::DoNotOptimize(sum);
    const auto t2 = Clock::now();
    t_fit += t1 - t0;
    t_sum += t2 - t1;
  }
  state.counters["ours_over_floor"] = ratio(t_fit, t_sum);
}
BENCHMARK(BM_FitOverByteSum)->Arg(1920)->Arg(640)->Unit(benchmark::kMillisecond)->Repetitions(3);

void BM_RemoteDecodeOverRawDecode(benchmark::State& state) {
  const std::uint32_t w = 1280, h = 720;
  // One keyframe and delta frames, cut as the sender cuts them.
  auto config = screen_stream_config(w, h);
  // 64 frames never come near this interval, so the key flag below alone decides where the
  // keyframe falls.
  config.keyframe_interval = 1u << 30;  // one keyframe, then deltas
  auto encoder = create_video_encoder(config);
  auto stream = OutgoingVideoStream::create(config);
  std::vector<std::vector<VideoFragment>> frames;
  // A dropped frame comes back empty and is skipped while i still moves the picture on.
  // frames.empty() stays true until something is stored, so the keyframe request is repeated until
  // the first frame exists.
  for (std::uint32_t i = 0; frames.size() < 64; ++i) {
    auto bytes = (*encoder)->encode(testing::moving_bars(w, h, i), w, h, frames.empty());
    if (bytes.empty()) continue;
    frames.push_back(*packetize_video_frame(stream, std::move(bytes)));
  }
  // The raw decoder needs whole frames, so the pieces are joined again in their order; both sides
  // thus decode the same bytes.
  std::vector<core::Bytes> joined;
  for (const auto& f : frames) {
    joined.emplace_back();
    for (const auto& piece : f) core::append(joined.back(), piece.payload);
  }
  Clock::duration t_ours{}, t_raw{}, t_rgba{};
  const PeerId peer{};
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration plays the sequence from its keyframe again, so both sides start with new
    // decoder state. The callback gives a name for whatever peer is asked about.
    RemoteVideo remote([](const PeerId&) { return std::optional<std::string>("peer"); });
    vpx_codec_ctx_t raw{};
    state.ResumeTiming();
    const auto t0 = Clock::now();
    for (const auto& frame : frames)
      for (const auto& f : frame)
        benchmark::DoNotOptimize(remote.handle_fragment(
            peer, f.stream_id,
            {f.frame_number, f.width, f.height, f.index, f.count, 0, !f.delta, f.codec, f.payload},
            true, Clock::now()));
    vpx_codec_dec_init(&raw, vpx_codec_vp8_dx(), nullptr, 0);
    const auto t1 = Clock::now();
    Clock::duration rgba{};
    for (const auto& bytes : joined) {
      vpx_codec_decode(&raw, bytes.data(), static_cast<unsigned>(bytes.size()), nullptr, 0);
      vpx_codec_iter_t it = nullptr;
      // The image belongs to the decoder and is valid only until the next decode call, so it is
      // converted inside this loop.
      while (vpx_image_t* img = vpx_codec_get_frame(&raw, &it)) {
        benchmark::DoNotOptimize(img->planes[0]);
        // Not part of the floor: the conversion's own cost, for its share.
        const auto c0 = Clock::now();
        // The strides are passed along because libvpx pads its rows beyond the visible width d_w.
        auto pic = i420_to_rgba({img->planes[0], static_cast<std::size_t>(img->stride[0])},
                                {img->planes[1], static_cast<std::size_t>(img->stride[1])},
                                {img->planes[2], static_cast<std::size_t>(img->stride[2])},
                                img->d_w, img->d_h);
        benchmark::DoNotOptimize(pic.pixels.data());
        rgba += Clock::now() - c0;
      }
    }
    const auto t2 = Clock::now();
    vpx_codec_destroy(&raw);
    t_ours += t1 - t0;
    // The conversion ran inside the raw span and is taken out again: a span of 10 ms with 4 ms of
    // conversion adds 6 ms to the floor.
    t_raw += (t2 - t1) - rgba;
    t_rgba += rgba;
  }
  state.counters["ours_over_floor"] = ratio(t_ours, t_raw);
  state.counters["rgba_share"] = ratio(t_rgba, t_ours);
}
BENCHMARK(BM_RemoteDecodeOverRawDecode)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(3);

// One Xvfb for the screen benchmarks.
testing::Xvfb& bench_server() {
  // Started on the first call and kept until the process exits, so server start-up is not repeated
  // for each repetition.
  static testing::Xvfb server;
  return server;
}

void BM_ScreenGrabOverShmGet(benchmark::State& state) {
  auto& server = bench_server();
  if (!server.running()) return state.SkipWithError("Xvfb did not start");
  testing::Painter painter(server.display());
  painter.fill(100, 100, 800, 500, 200, 80, 40);
  auto capture = ScreenCapture::open(1280, 720, {server.display()});
  // Without shared memory, grab_only() would not be the floor this benchmark names, so the run is
  // skipped.
  if (!capture || !(*capture)->uses_shm()) return state.SkipWithError("no MIT-SHM capture");
  Clock::duration t_grab{}, t_shm{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto frame = (*capture)->grab_now();
    benchmark::DoNotOptimize(frame);
    const auto t1 = Clock::now();
    // The floor uses the same capture object, hence the same server connection and screen size as
    // the full grab.
    benchmark::DoNotOptimize((*capture)->grab_only());
    const auto t2 = Clock::now();
    t_grab += t1 - t0;
    t_shm += t2 - t1;
  }
  state.counters["ours_over_floor"] = ratio(t_grab, t_shm);
}
BENCHMARK(BM_ScreenGrabOverShmGet)->Unit(benchmark::kMillisecond)->Iterations(100)->Repetitions(3);

void BM_ScreenIdlePollOverXPending(benchmark::State& state) {
  auto& server = bench_server();
  if (!server.running()) return state.SkipWithError("Xvfb did not start");
  auto capture = ScreenCapture::open(1280, 720, {server.display()});
  // A separate connection has its own event queue, so XPending here cannot take events away from
  // the capture.
  Display* bare = XOpenDisplay(server.display().c_str());
  if (!capture || bare == nullptr) return state.SkipWithError("no display");
  (void)(*capture)->next_frame();  // the first poll grabs
  Clock::duration t_poll{}, t_pending{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize((*capture)->next_frame());
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(XPending(bare));
    const auto t2 = Clock::now();
    t_poll += t1 - t0;
    t_pending += t2 - t1;
  }
  XCloseDisplay(bare);
  state.counters["ours_over_floor"] = ratio(t_poll, t_pending);
}
BENCHMARK(BM_ScreenIdlePollOverXPending)->Iterations(20000)->Repetitions(3);

// Accepts everything, so the pump never sees a refused send and no network cost enters the round.
struct NullOut final : MediaOut {
  bool post_voice_frame(VoiceFrame) override { return true; }
  bool start_stream(const VoiceTarget&, const StreamId&, bool) override { return true; }
  bool post_fragment(const VoiceTarget&, VideoFragment f, bool) override {
    benchmark::DoNotOptimize(f.payload.data());
    return true;
  }
};
struct NullReport final : MediaReport {
  void media_error(std::string) override {}
  void system_message(std::string) override {}
  void status(std::string) override {}
};
struct BarsSource final : VideoSource {
  // Borrowed, not owned: it must be set before the first next_frame(), hold kFrames pictures and
  // outlive the source.
  std::vector<Canvas>* frames;
  int next = 0;
  // Each call copies a picture out of the pool, and that copy counts in the pump's time.
  FrameResult next_frame() override { return std::optional((*frames)[next++ % kFrames]); }
  VideoSizePreset target_size() const override { return {}; }
  void pause() override {}
  void resume() override {}
};

void BM_PumpRoundOverEncode(benchmark::State& state) {
  std::vector<Canvas> frames;
  for (int i = 0; i < kFrames; ++i) frames.push_back(testing::moving_bars(320, 240, i));
  NullOut out;
  NullReport report;
  MediaCounters counters;
  const std::optional<VoiceTarget> call = VoiceTarget{};
  VideoBackends backends;
  backends.open_camera = [&](const std::optional<std::string>&)
      -> std::expected<std::unique_ptr<VideoSource>, CaptureError> {
    auto s = std::make_unique<BarsSource>();
    s->frames = &frames;
    return std::unique_ptr<VideoSource>(std::move(s));
  };
  LocalVideoStream camera(LocalStreamKind::Camera);
  // The stream is given its time as an argument, so the benchmark runs on a made-up clock and
  // never sleeps.
  auto now = Clock::time_point{} + std::chrono::hours(1);
  // Starting happens before the loop, which keeps opening the camera out of the timed rounds.
  camera.start({call, out, report, counters, now, 0}, backends);
  auto alone = VpxEncoder::create(camera_stream_config());
  Clock::duration t_pump{}, t_encode{};
  int i = 0;
  for (auto _ : state) {
    // Each round moves the made-up clock by 84 ms, so 300 rounds cover 25.2 seconds of stream
    // time.
    now += std::chrono::milliseconds(84);
    const auto t0 = Clock::now();
    camera.pump({call, out, report, counters, now, 0});
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize((*alone)->encode(frames[i % kFrames], 320, 240, i % 30 == 0));
    const auto t2 = Clock::now();
    t_pump += t1 - t0;
    t_encode += t2 - t1;
    ++i;
  }
  state.counters["ours_over_floor"] = ratio(t_pump, t_encode);
}
BENCHMARK(BM_PumpRoundOverEncode)->Unit(benchmark::kMillisecond)->Iterations(300)->Repetitions(3);

}  // namespace
}  // namespace vovere::media
