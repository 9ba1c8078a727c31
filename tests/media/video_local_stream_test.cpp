// The local camera and screen-share streams with scripted sources and encoders, a fake
// clock and recording ports.
#include <gtest/gtest.h>

#include "media/local_stream.hpp"
#include "video_fakes.hpp"

namespace vovere::media {
namespace {

using namespace std::chrono_literals;
using testing::RecordingOut;
using testing::RecordingReport;
using testing::ScriptedEncoder;
using testing::ScriptedSource;
using testing::solid_canvas;

// Every byte is set to `b`, so ids made from different values never compare equal.
core::PeerId peer_id(std::uint8_t b) {
  core::PeerId id;
  id.fill(b);
  return id;
}

// Drives one LocalVideoStream with everything around it faked. The knobs below have to be set
// before start(), which hands them to the new source and encoder. The callbacks from backends()
// capture `this`, so a Harness must stay where it is while they can still run.
struct Harness {
  explicit Harness(LocalStreamKind kind) : stream(kind) {}

  // Resetting this is how a test leaves the call; start() and stop() behave differently without
  // it.
  std::optional<VoiceTarget> call = VoiceTarget::direct(peer_id(1), peer_id(2));
  RecordingOut out;
  RecordingReport report;
  MediaCounters counters;
  // Starting far from the clock's zero leaves room for a test to step the time backwards.
  SteadyTime now = SteadyTime{} + 1000h;
  std::uint64_t unix_ms = 1'700'000'000'000;
  LocalVideoStream stream;

  // What the next start gets.
  std::optional<CaptureError> open_error;
  std::optional<std::string> encoder_error;
  std::deque<FrameResult> script;
  // What the source answers once `script` has run out. The empty canvas stands for a source that
  // has nothing new, which is not an error.
  FrameResult then = std::optional<Canvas>{};
  std::size_t encoded_bytes = 100;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> display{{1920, 1080}};
  // What it was asked and what it made.
  std::optional<std::optional<std::string>> asked_camera;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> asked_screen;
  // These handles are shared with the source and encoder, which the stream takes over and may
  // destroy. A test can therefore still read them after a stop. They are null until the matching
  // object has been made.
  std::shared_ptr<int> polls;
  std::shared_ptr<bool> source_alive;
  std::shared_ptr<bool> silent;
  std::shared_ptr<std::vector<bool>> forced;

  // A failed open returns before the handles are touched, so after it `polls` and `source_alive`
  // still hold what they held before.
  std::expected<std::unique_ptr<VideoSource>, CaptureError> make_source(VideoSizePreset preset) {
    if (open_error) return std::unexpected(*open_error);
    auto s = std::make_unique<ScriptedSource>();
    // The script is moved out, so it serves one start only; a second start needs it filled again.
    s->script = std::move(script);
    s->then = then;
    s->preset = preset;
    polls = s->polls;
    source_alive = s->alive;
    return std::unique_ptr<VideoSource>(std::move(s));
  }
  VideoBackends backends() {
    VideoBackends b;
    b.open_camera = [this](const std::optional<std::string>& name) {
      // Noted before make_source() can fail, so the name is known even for a camera that does not
      // open. The outer optional says whether a camera was asked for at all, the inner one whether
      // a name was given.
      asked_camera = name;
      return make_source(VideoSizePreset{});
    };
    b.display_size = [this] { return display; };
    b.open_screen = [this](std::uint32_t w, std::uint32_t h) {
      asked_screen = {w, h};
      return make_source(VideoSizePreset::custom(w, h));
    };
    // The config is ignored: the size of the encoded output comes from `encoded_bytes`, whatever
    // the stream asks for.
    b.make_encoder = [this](const VideoEncoderConfig&)
        -> std::expected<std::unique_ptr<VideoEncoder>, std::string> {
      if (encoder_error) return std::unexpected(*encoder_error);
      auto e = std::make_unique<ScriptedEncoder>();
      e->bytes = encoded_bytes;
      silent = e->silent;
      forced = e->forced;
      return std::unique_ptr<VideoEncoder>(std::move(e));
    };
    return b;
  }
  // Built anew for every call, so each one sees the call and both clocks as the test last set
  // them.
  LocalStreamInputs in() { return {call, out, report, counters, now, unix_ms}; }
  void start(std::optional<std::string> camera = std::nullopt) {
    stream.start(in(), backends(), camera);
  }
  void pump() { stream.pump(in()); }
  void stop() { stream.stop(in()); }
  // Pumps every 10 ms for `span`, as the GUI's repaints do.
  void pump_for(SteadyTime::duration span) {
    // The end is fixed before the loop because `now` moves inside it. The first pump comes before
    // any time passes and the last one 10 ms before the end: 3500 ms gives 350 pumps, at 0 to 3490
    // ms.
    const auto until = now + span;
    for (; now < until; now += 10ms, unix_ms += 10) pump();
  }
  // Counts a frame by its first fragment, so a frame cut short after that fragment is still
  // listed.
  std::vector<std::uint32_t> frame_numbers() const {
    std::vector<std::uint32_t> out_numbers;
    for (const auto& f : out.fragments)
      if (f.fragment.index == 0) out_numbers.push_back(f.fragment.frame_number);
    return out_numbers;
  }
};

Canvas camera_canvas(std::uint8_t v = 80) {
  return solid_canvas(320, 240, v);
}

TEST(LocalVideoStream, StartsAndRefusesWithTheirTexts) {
  struct Case {
    const char* name;
    LocalStreamKind kind;
    bool in_call, second_start, open_fails, encoder_fails;
    std::vector<std::string> system, statuses;
    bool active;
  } cases[] = {
      {"camera outside a call",
       LocalStreamKind::Camera,
       false,
       false,
       false,
       false,
       {},
       {"Join a call before starting video"},
       false},
      {"screen outside a call",
       LocalStreamKind::Screen,
       false,
       false,
       false,
       false,
       {},
       {"Join a call before starting screen share"},
       false},
      {"camera",
       LocalStreamKind::Camera,
       true,
       false,
       false,
       false,
       {"Camera capture initialized", "Started local video stream"},
       {"Local camera active"},
       true},
      {"screen",
       LocalStreamKind::Screen,
       true,
       false,
       false,
       false,
       {"Screen capture initialized", "Started local screen share"},
       {"Local screen share active"},
       true},
      {"camera twice",
       LocalStreamKind::Camera,
       true,
       true,
       false,
       false,
       {"Camera capture initialized", "Started local video stream"},
       {"Local camera active", "Video already active"},
       true},
      {"screen twice",
       LocalStreamKind::Screen,
       true,
       true,
       false,
       false,
       {"Screen capture initialized", "Started local screen share"},
       {"Local screen share active", "Screen share already active"},
       true},
      {"camera that does not open",
       LocalStreamKind::Camera,
       true,
       false,
       true,
       false,
       {"Camera capture unavailable: Camera device error: gone"},
       {"Camera unavailable: Camera device error: gone"},
       false},
      {"screen that does not open",
       LocalStreamKind::Screen,
       true,
       false,
       true,
       false,
       {"Screen capture unavailable: Camera device error: gone"},
       {"Screen capture unavailable: Camera device error: gone"},
       false},
      {"camera without an encoder",
       LocalStreamKind::Camera,
       true,
       false,
       false,
       true,
       {"Camera capture initialized", "VP8 encoder unavailable: libvpx init failed: no"},
       {"VP8 encoder unavailable: libvpx init failed: no"},
       false},
      {"screen without an encoder",
       LocalStreamKind::Screen,
       true,
       false,
       false,
       true,
       {"Screen capture initialized", "VP8 encoder unavailable: libvpx init failed: no"},
       {"VP8 encoder unavailable: libvpx init failed: no"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(c.kind);
    if (!c.in_call) h.call.reset();
    if (c.open_fails) h.open_error = CaptureError::device("gone");
    if (c.encoder_fails) h.encoder_error = "libvpx init failed: no";
    // Screen cases are given the camera name too; only the camera cases check it below.
    h.start("cam-1");
    // The second start passes no name. If it got as far as opening a camera, `asked_camera` would
    // lose "cam-1" and the check at the end would fail, so that check also proves the refusal
    // comes first.
    if (c.second_start) h.start();
    EXPECT_EQ(h.report.system, c.system);
    EXPECT_EQ(h.report.statuses, c.statuses);
    // Refused and failed starts speak through the statuses and system messages; the error list is
    // for streams that were already running.
    EXPECT_TRUE(h.report.errors.empty());
    EXPECT_EQ(h.stream.active(), c.active);
    ASSERT_EQ(h.out.started.size(), c.active ? 1u : 0u);
    if (c.active) {
      EXPECT_EQ(h.out.started[0].stream_id, h.stream.stream()->stream_id);
      EXPECT_EQ(h.out.started[0].screen, c.kind == LocalStreamKind::Screen);
      EXPECT_EQ(h.out.started[0].target, *h.call);
    }
    // A source made for a failed start is not kept.
    if (c.encoder_fails) {
      // The source is opened before the encoder is made, so here it did exist and the handle is
      // set. In the cases where the open fails the handle is null and must not be read.
      EXPECT_FALSE(*h.source_alive);
    }
    if (c.in_call && c.kind == LocalStreamKind::Camera) {
      EXPECT_EQ(h.asked_camera, std::optional<std::string>("cam-1"));
    }
  }
}

// The display is shrunk to fit 1280x720 with its shape kept, and never enlarged. For 1024x768 the
// height decides: 720 / 768 = 0.9375, and 1024 * 0.9375 = 960. Both sides come out even, so
// 801x601 gives 800x600 and 3x3 gives 2x2. An unknown display or one with a zero side falls back
// to 1280x720.
TEST(LocalVideoStream, TheScreenCanvasFitsTheDisplayIntoHd) {
  struct Case {
    std::optional<std::pair<std::uint32_t, std::uint32_t>> display;
    std::pair<std::uint32_t, std::uint32_t> canvas;
  } cases[] = {
      {{{2560, 1440}}, {1280, 720}},
      {{{1366, 768}}, {1280, 720}},
      {{{1024, 768}}, {960, 720}},
      {{{800, 600}}, {800, 600}},
      {std::nullopt, {1280, 720}},
      {{{0, 1080}}, {1280, 720}},
      {{{3, 3}}, {2, 2}},
      {{{801, 601}}, {800, 600}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(screen_canvas_size(c.display), c.canvas)
        << (c.display ? c.display->first : 0) << "x" << (c.display ? c.display->second : 0);
  }
  Harness h(LocalStreamKind::Screen);
  h.display = {{1024, 768}};
  h.start();
  // The same sizing has to reach both the source and the encoder config, or the pictures would not
  // match what the encoder was set up for.
  EXPECT_EQ(h.asked_screen, (std::pair<std::uint32_t, std::uint32_t>{960, 720}));
  EXPECT_EQ(h.stream.stream()->config, screen_stream_config(960, 720));
  EXPECT_EQ(screen_stream_config(960, 720).fps, 8u);
  EXPECT_EQ(camera_stream_config(),
            (VideoEncoderConfig{VideoSizePreset{}, 12, 350000, 30, VideoCodec::Vp8}));
}

// Frames come at once, then at most one per interval; a source with nothing new is asked again
// every GUI frame without moving the clock.
TEST(LocalVideoStream, PacesCapturesByTheStreamsInterval) {
  // The intervals are whole milliseconds: 8 frames a second give 1000 / 8 = 125, and 12 give 83.3,
  // cut to 83.
  struct Case {
    LocalStreamKind kind;
    SteadyTime::duration interval;
  } cases[] = {{LocalStreamKind::Camera, 83ms}, {LocalStreamKind::Screen, 125ms}};
  for (const auto& c : cases) {
    Harness h(c.kind);
    h.then = std::optional<Canvas>(c.kind == LocalStreamKind::Camera ? camera_canvas()
                                                                     : solid_canvas(1280, 720, 3));
    h.start();
    h.pump();
    EXPECT_EQ(h.frame_numbers().size(), 1u);
    // One millisecond short of the interval must send nothing; the next millisecond makes the
    // frame due.
    h.now += c.interval - 1ms;
    h.pump();
    EXPECT_EQ(h.frame_numbers().size(), 1u);
    h.now += 1ms;
    h.pump();
    EXPECT_EQ(h.frame_numbers(), (std::vector<std::uint32_t>{0, 1}));
    // The early pump did not even ask the source, so only the two pumps that sent a frame count.
    EXPECT_EQ(*h.polls, 2);
    // A clock that went back counts as no time.
    h.now -= 50ms;
    h.pump();
    // A negative elapsed time must neither wrap round to a huge one nor make a frame due.
    EXPECT_EQ(*h.polls, 2);
  }
}

TEST(LocalVideoStream, AnIdleSourceIsResentOncePerSecondAndPolledMeanwhile) {
  Harness h(LocalStreamKind::Screen);
  // One picture, then nothing new, as with a screen that does not change.
  h.script.push_back(std::optional<Canvas>(solid_canvas(1280, 720, 9)));
  h.start();
  h.pump_for(3500ms);
  // Frame 0 is the picture itself, and 1 to 3 are its repeats as each further second passes within
  // the 3.5 s.
  EXPECT_EQ(h.frame_numbers(), (std::vector<std::uint32_t>{0, 1, 2, 3}));
  // Every GUI frame after the first interval asks the source again.
  EXPECT_GT(*h.polls, 250);
  for (const auto& f : h.out.fragments) EXPECT_EQ(f.fragment.codec, 1);
  EXPECT_EQ(h.stream.stats().frames_sent, 4u);
}

// The once-a-second resend needs an earlier picture to repeat. Without one nothing goes out, and
// waiting for the first picture does not end the stream.
TEST(LocalVideoStream, AnIdleSourceWithNoPictureYetSendsNothing) {
  Harness h(LocalStreamKind::Camera);
  h.start();
  h.pump_for(2500ms);
  EXPECT_TRUE(h.out.fragments.empty());
  EXPECT_TRUE(h.stream.active());
}

TEST(LocalVideoStream, ASourceErrorStopsTheStream) {
  struct Case {
    LocalStreamKind kind;
    std::string text;
    std::vector<std::string> system_tail;
    std::string stopped_status;
  } cases[] = {
      {LocalStreamKind::Camera,
       "Camera capture failed: Frame capture failed: unplugged",
       {"Stopped local video stream"},
       "Local camera stopped"},
      {LocalStreamKind::Screen,
       "Screen capture failed: Frame capture failed: unplugged",
       {"Stopped local screen share"},
       "Local screen share stopped"},
  };
  for (const auto& c : cases) {
    Harness h(c.kind);
    h.script.push_back(std::unexpected(CaptureError::capture("unplugged")));
    h.start();
    h.pump();
    EXPECT_EQ(h.report.errors, std::vector<std::string>{c.text});
    // Guards the index two from the end just below.
    ASSERT_GE(h.report.statuses.size(), 2u);
    // The order matters: the cause is reported first and the ordinary stop follows, so the last
    // status is the stopped one.
    EXPECT_EQ(h.report.statuses[h.report.statuses.size() - 2], c.text);
    EXPECT_EQ(h.report.statuses.back(), c.stopped_status);
    EXPECT_EQ(h.report.system.back(), c.system_tail.back());
    EXPECT_FALSE(h.stream.active());
    EXPECT_FALSE(*h.source_alive);
    // The call is still on, so the other side is told once that the stream ended, with the flag
    // saying whether it was the screen.
    EXPECT_EQ(h.out.stopped, std::vector<bool>{c.kind == LocalStreamKind::Screen});
  }
}

TEST(LocalVideoStream, AnEncoderSilentForFiveWholeSecondsStopsTheStream) {
  struct Case {
    LocalStreamKind kind;
    SteadyTime::duration silent_for;
    bool stops;
    std::string error, status;
  } cases[] = {
      {LocalStreamKind::Camera, 4900ms, false, "", ""},
      {LocalStreamKind::Camera, 5000ms, true, "VP8 encoder failed to produce a frame",
       "The camera stopped: the video encoder produced no picture."},
      {LocalStreamKind::Screen, 4999ms, false, "", ""},
      {LocalStreamKind::Screen, 5000ms, true, "VP8 screen-share encoder failed to produce a frame",
       "Screen sharing stopped: the video encoder produced no picture."},
  };
  for (const auto& c : cases) {
    Harness h(c.kind);
    // The source always has a picture, so the missing output can only be the encoder's doing.
    h.then = std::optional<Canvas>(solid_canvas(8, 8, 1));
    h.start();
    *h.silent = true;
    // The encoder is made during start(), so its silence can only be switched on afterwards. This
    // pump is the first empty encode and the one below comes `silent_for` later; the limit is
    // inclusive, so 4999 ms goes on and 5000 ms stops.
    h.pump();
    h.now += c.silent_for;
    h.pump();
    EXPECT_EQ(h.stream.active(), !c.stops);
    if (c.stops) {
      EXPECT_EQ(h.report.errors, std::vector<std::string>{c.error});
      // Searched for anywhere in the list because the stop adds a status of its own. Unlike a
      // source error, the status here is worded differently from the error.
      EXPECT_NE(std::find(h.report.statuses.begin(), h.report.statuses.end(), c.status),
                h.report.statuses.end());
    } else {
      EXPECT_TRUE(h.report.errors.empty());
    }
    EXPECT_TRUE(h.out.fragments.empty());
    // An empty encode consumes no frame number.
    if (!c.stops) {
      // Asked only while the stream is active, as stream() is dereferenced.
      EXPECT_EQ(h.stream.stream()->frame_number, 0u);
    }
  }
}

TEST(LocalVideoStream, StoppingOutsideACallPostsNothingAndReleasesEverything) {
  Harness h(LocalStreamKind::Camera);
  h.then = std::optional<Canvas>(camera_canvas());
  h.start();
  h.pump();
  // With the call gone first there is nobody to notify, yet the source, the last frame and the
  // local messages must be dealt with as in any other stop.
  h.call.reset();
  h.stop();
  EXPECT_TRUE(h.out.stopped.empty());
  EXPECT_FALSE(h.stream.active());
  EXPECT_FALSE(*h.source_alive);
  EXPECT_FALSE(h.stream.last_frame());
  EXPECT_EQ(h.report.system.back(), "Stopped local video stream");
  EXPECT_EQ(h.report.statuses.back(), "Local camera stopped");
  // The statistics stay for the diagnostics; a second stop does nothing.
  EXPECT_EQ(h.stream.stats().frames_sent, 1u);
  const auto messages = h.report.system.size();
  h.stop();
  EXPECT_EQ(h.report.system.size(), messages);
  // A new start clears them.
  h.call = VoiceTarget::direct(peer_id(1), peer_id(2));
  // The call had to be restored above, since a start outside a call is refused.
  h.start();
  EXPECT_EQ(h.stream.stats().frames_sent, 0u);
}

TEST(LocalVideoStream, AKeyframeRequestMakesTheNextFrameAKeyframe) {
  Harness h(LocalStreamKind::Camera);
  h.then = std::optional<Canvas>(camera_canvas());
  h.start();
  // Sends frames at 0, 83 and 166 ms and leaves the clock at 249 ms, so the first pump after the
  // request is due at once.
  for (int i = 0; i < 3; ++i, h.now += 83ms) h.pump();
  auto other = h.stream.stream()->stream_id;
  // One flipped bit makes the id of some other stream; a request for it is turned down and not
  // counted as served.
  other[0] ^= 1;
  EXPECT_FALSE(h.stream.on_keyframe_request(other));
  EXPECT_TRUE(h.stream.on_keyframe_request(h.stream.stream()->stream_id));
  EXPECT_EQ(h.stream.stats().keyframe_requests_served, 1u);
  h.pump();
  h.now += 83ms;
  h.pump();
  std::vector<bool> keyframes;
  for (const auto& f : h.out.fragments) keyframes.push_back(!f.fragment.delta);
  // At 100 bytes each frame is a single fragment, so this list has one entry per frame. The first
  // frame is a keyframe by itself, the fourth because of the request, and the fifth shows that one
  // request forces one keyframe only.
  EXPECT_EQ(keyframes, (std::vector<bool>{true, false, false, true, false}));
  EXPECT_EQ(*h.forced, keyframes);
  EXPECT_EQ(h.stream.stats().keyframes_sent, 2u);
  EXPECT_EQ(h.stream.stats().frames_sent, 5u);
}

TEST(LocalVideoStream, SentFramesCountInTheStatisticsAndCounters) {
  Harness h(LocalStreamKind::Camera);
  h.then = std::optional<Canvas>(camera_canvas());
  h.encoded_bytes = 2500;
  h.start();
  h.pump();
  // 2500 bytes split at 1200 per fragment: 1200 + 1200 + 100.
  ASSERT_EQ(h.out.fragments.size(), 3u);
  for (const auto& f : h.out.fragments) {
    // All fragments of a frame carry the same wall-clock time, while `last_frame_at` below follows
    // the steady clock.
    EXPECT_EQ(f.fragment.timestamp, h.unix_ms);
    EXPECT_EQ(f.target, *h.call);
    EXPECT_FALSE(f.screen);
  }
  const auto& s = h.stream.stats();
  EXPECT_EQ(s.frames_sent, 1u);
  EXPECT_EQ(s.bytes_sent, 2500u);
  EXPECT_EQ(s.last_frame_bytes, 2500u);
  EXPECT_EQ(s.last_sent_ms, h.unix_ms);
  EXPECT_EQ(s.last_frame_at, h.now);
  // The counters go by fragment and the stream statistics by frame. Both byte totals hold the
  // encoded data alone, without headers.
  EXPECT_EQ(h.counters.packets_sent.load(), 3u);
  EXPECT_EQ(h.counters.bytes_sent.load(), 2500u);
}

TEST(LocalVideoStream, ARefusedFragmentEndsItsFrameUncounted) {
  Harness h(LocalStreamKind::Camera);
  h.then = std::optional<Canvas>(camera_canvas());
  h.encoded_bytes = 2500;  // three fragments
  h.start();
  h.pump();
  const auto sent_ms = h.unix_ms;
  // Three fragments of the first frame and one of the second are accepted before the refusal.
  h.out.refuse_after = 4;  // the second fragment of the next frame
  h.now += 83ms;
  h.unix_ms += 83;
  h.pump();
  EXPECT_EQ(h.out.fragments.size(), 4u);
  const auto& s = h.stream.stats();
  // The statistics still describe the first frame alone, because a frame enters them only when all
  // its fragments were taken.
  EXPECT_EQ(s.frames_sent, 1u);
  EXPECT_EQ(s.keyframes_sent, 1u);
  EXPECT_EQ(s.bytes_sent, 2500u);
  EXPECT_EQ(s.last_sent_ms, sent_ms);
  EXPECT_EQ(h.counters.packets_sent.load(), 4u);
  // The counters keep what did go out: the whole first frame plus one full fragment of the second,
  // 3700 bytes in 4 packets.
  EXPECT_EQ(h.counters.bytes_sent.load(), 2500u + 1200u);
  // The clock moved as after a sent frame, and the next frame takes the next number.
  h.now += 82ms;
  h.pump();
  // 82 ms after the broken frame it is still too early, so the refusal brings no immediate retry.
  EXPECT_EQ(*h.polls, 2);
  h.out.refuse_after.reset();
  h.now += 1ms;
  h.pump();
  // Frame 1 is listed because its first fragment got out. Its number is not used again, so
  // fragments of two different pictures never share one.
  EXPECT_EQ(h.frame_numbers(), (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(h.stream.stats().frames_sent, 2u);
}

}  // namespace
}  // namespace vovere::media
