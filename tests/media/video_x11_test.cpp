// The X11 screen capture against an Xvfb the test starts: the primary output, pixels at
// their fitted places, idle polls, new drawings, the XGetImage and no-DAMAGE paths, and a
// server that goes away.
#include <set>

#include <gtest/gtest.h>

#include "media/linux/x11_screen.hpp"
#include "media/local_stream.hpp"
#include "video_fakes.hpp"
// Xlib's macros last.
#include "video_xvfb.hpp"

namespace vovere::media {
namespace {

using namespace std::chrono_literals;
using testing::Painter;
using testing::Xvfb;

struct Rgb {
  int r, g, b;
};

// Four rectangles on black, in screen pixels, and where their centres land in 1280 x 720.
struct Rect {
  int x, y;
  unsigned w, h;
  Rgb colour;
};
// The gaps between the rectangles matter too: columns 750 to 1169 and rows 450 to 629 stay black,
// so the screen centre is free for the background check and for a later drawing.
const Rect kRects[] = {
    {150, 90, 600, 360, {220, 40, 40}},
    {1170, 90, 600, 360, {40, 200, 60}},
    {150, 630, 600, 360, {30, 60, 230}},
    {1170, 630, 600, 360, {240, 220, 30}},
};

void draw_rects(Painter& painter) {
  for (const auto& r : kRects) painter.fill(r.x, r.y, r.w, r.h, r.colour.r, r.colour.g, r.colour.b);
}

// The canvas pixel at (x, y), as RGB with alpha.
struct Px {
  int r, g, b, a;
};
// Reads four bytes per pixel in the order B, G, R, A, from rows packed without padding; `w` is the
// canvas width in pixels. Nothing checks the position, so it must lie inside the canvas.
Px at(const Canvas& c, std::uint32_t w, std::uint32_t x, std::uint32_t y) {
  const auto* p = c.data() + (static_cast<std::size_t>(y) * w + x) * 4;
  return {p[2], p[1], p[0], p[3]};
}

void expect_rects(const Canvas& canvas) {
  // A wrong size ends only this helper, before any pixel is read; the calling test goes on.
  ASSERT_EQ(canvas.size(), 1280u * 720 * 4);
  for (const auto& r : kRects) {
    // Both axes shrink by 2/3. The first rectangle's centre is (150 + 300, 90 + 180) = (450, 270),
    // which lands at (300, 180).
    const auto cx = static_cast<std::uint32_t>((r.x + r.w / 2) * 2 / 3);
    const auto cy = static_cast<std::uint32_t>((r.y + r.h / 2) * 2 / 3);
    const auto p = at(canvas, 1280, cx, cy);
    EXPECT_NEAR(p.r, r.colour.r, 2) << cx << "," << cy;
    EXPECT_NEAR(p.g, r.colour.g, 2) << cx << "," << cy;
    EXPECT_NEAR(p.b, r.colour.b, 2) << cx << "," << cy;
    EXPECT_EQ(p.a, 255);
  }
  // Canvas (640, 360) is screen (960, 540), inside the black gap.
  const auto background = at(canvas, 1280, 640, 360);
  EXPECT_EQ(background.r + background.g + background.b, 0);
  EXPECT_EQ(background.a, 255);
}

// Polls until a frame comes (bounded).
std::optional<Canvas> poll_frame(VideoSource& source) {
  // At most 300 polls with 10 ms between them, so about 3 s plus the time the polls take.
  for (int i = 0; i < 300; ++i) {
    auto frame = source.next_frame();
    // A result has two layers: an error is recorded and stops the polling, while an empty success
    // means no picture yet.
    if (!frame) {
      ADD_FAILURE() << frame.error().display();
      return std::nullopt;
    }
    if (*frame) return std::move(**frame);
    std::this_thread::sleep_for(10ms);
  }
  // Running out of polls records no failure, so callers have to assert on the result.
  return std::nullopt;
}

TEST(X11Screen, FindsThePrimaryOutputAndItsShareCanvas) {
  Xvfb server;
  ASSERT_TRUE(server.running());
  auto rect = find_primary_output(server.display());
  ASSERT_TRUE(rect);
  EXPECT_EQ(*rect, (ScreenRect{0, 0, 1920, 1080}));
  EXPECT_EQ(screen_canvas_size(std::pair{rect->width, rect->height}),
            (std::pair<std::uint32_t, std::uint32_t>{1280, 720}));
  EXPECT_EQ(find_primary_output(":4077").error(), ScreenIoKind::NotFound);
  auto none = ScreenCapture::open(1280, 720, {":4077"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(),
            "Camera device error: Failed to get primary display: entity not found");
}

TEST(X11Screen, CapturesDrawingsWhereTheyFitAndOnlyWhenTheScreenChanged) {
  // `shm` and `damage` are what the capture should report, not what it is asked for.
  struct Case {
    const char* name;
    std::vector<std::string> server_args;
    bool shm, damage;
  } cases[] = {
      {"MIT-SHM and DAMAGE", {}, true, true},
      {"XGetImage without MIT-SHM", {"-extension", "MIT-SHM"}, false, true},
      {"a hash compare without DAMAGE", {"-extension", "DAMAGE"}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Xvfb server(c.server_args);
    ASSERT_TRUE(server.running());
    Painter painter(server.display());
    ASSERT_TRUE(painter.ok());
    draw_rects(painter);
    // Every case opens with the same options, so a fallback comes from the extension its server
    // lacks. The rectangles are already on the screen, which lets the very first frame be checked
    // without polling.
    auto capture = ScreenCapture::open(1280, 720, {server.display(), true, true, 0ms});
    ASSERT_TRUE(capture) << capture.error().display();
    EXPECT_EQ((*capture)->uses_shm(), c.shm);
    EXPECT_EQ((*capture)->uses_damage(), c.damage);
    EXPECT_EQ((*capture)->target_size(), VideoSizePreset::custom(1280, 720));
    auto first = (*capture)->next_frame();
    ASSERT_TRUE(first && *first) << (first ? "no frame" : first.error().display());
    expect_rects(**first);
    // Nothing changed: no frame, however often it is asked.
    for (int i = 0; i < 5; ++i) {
      auto idle = (*capture)->next_frame();
      ASSERT_TRUE(idle);
      EXPECT_FALSE(*idle);
    }
    // A new drawing gives a frame with it.
    painter.fill(900, 480, 120, 120, 250, 250, 250);
    // The square covers 900 to 1019 by 480 to 599, so its centre lands on canvas (640, 360), the
    // pixel expect_rects found black. A stale picture would fail the checks below.
    auto next = poll_frame(**capture);
    ASSERT_TRUE(next);
    const auto p = at(*next, 1280, 640, 360);
    EXPECT_NEAR(p.r, 250, 2);
    EXPECT_NEAR(p.b, 250, 2);
  }
}

TEST(X11Screen, TheScreenPumpResendsAnIdleScreenOncePerSecond) {
  Xvfb server;
  ASSERT_TRUE(server.running());
  Painter painter(server.display());
  draw_rects(painter);
  VideoBackends backends;
  backends.display_size = [&] {
    auto rect = find_primary_output(server.display());
    return rect ? std::optional(std::pair{rect->width, rect->height}) : std::nullopt;
  };
  // The counting source keeps pointers to these, so they are declared before `share` and destroyed
  // after it.
  int polls = 0, pictures = 0;
  backends.open_screen =
      [&](std::uint32_t w,
          std::uint32_t h) -> std::expected<std::unique_ptr<VideoSource>, CaptureError> {
    // Counts what the real source gives.
    struct Counting final : VideoSource {
      std::unique_ptr<VideoSource> inner;
      int* polls;
      int* pictures;
      FrameResult next_frame() override {
        ++*polls;
        auto f = inner->next_frame();
        // An idle poll or an error raises `polls` alone, which separates asking from getting.
        if (f && *f) ++*pictures;
        return f;
      }
      VideoSizePreset target_size() const override { return inner->target_size(); }
      void pause() override {}
      void resume() override {}
    };
    auto real = ScreenCapture::open(w, h, {server.display()});
    if (!real) return std::unexpected(real.error());
    auto counting = std::make_unique<Counting>();
    counting->inner = std::move(*real);
    counting->polls = &polls;
    counting->pictures = &pictures;
    return std::unique_ptr<VideoSource>(std::move(counting));
  };
  testing::RecordingOut out;
  testing::RecordingReport report;
  MediaCounters counters;
  const std::optional<VoiceTarget> call = VoiceTarget{};
  LocalVideoStream share(LocalStreamKind::Screen);
  // The clock is a plain variable. `in` captures it by reference, so each call carries the current
  // step and no real second has to pass.
  auto now = SteadyTime{} + 10h;
  auto in = [&] { return LocalStreamInputs{call, out, report, counters, now, 0}; };
  share.start(in(), backends);
  ASSERT_TRUE(share.active()) << report.statuses.back();
  EXPECT_EQ(share.stream()->config.size, VideoSizePreset::custom(1280, 720));
  std::set<std::uint32_t> frames;
  // The steps run from 0 to 2490 ms: room for the first send and two resends a second apart. The
  // set folds a frame's fragments, and those seen in earlier rounds, into one number.
  for (int i = 0; i < 250; ++i, now += 10ms) {
    share.pump(in());
    for (const auto& f : out.fragments) frames.insert(f.fragment.frame_number);
  }
  EXPECT_EQ(frames, (std::set<std::uint32_t>{0, 1, 2}));
  // Three frames came from one picture, so the later two repeat it, although the source was still
  // being polled.
  EXPECT_EQ(pictures, 1);
  EXPECT_GT(polls, 100);
  EXPECT_TRUE(report.errors.empty());
}

TEST(X11Screen, AServerThatGoesAwayEndsTheCaptureNotTheProcess) {
  Xvfb server;
  ASSERT_TRUE(server.running());
  {
    // The painter closes its connection while the server still answers. Its window goes with it,
    // so the frame taken below is not checked for rectangles.
    Painter painter(server.display());
    draw_rects(painter);
  }
  auto capture = ScreenCapture::open(1280, 720, {server.display()});
  ASSERT_TRUE(capture);
  ASSERT_TRUE(poll_frame(**capture));
  // stop returns once the killed process is reaped, so the next capture call meets a dead
  // connection.
  server.stop(SIGKILL);
  const std::string lost = "Frame capture failed: screen capture failed: connection aborted";
  // The second round checks that the loss stays an error with the same text.
  for (int i = 0; i < 2; ++i) {
    auto frame = (*capture)->next_frame();
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().display(), lost);
  }
  // Destroys the capture on its dead connection. Xlib by default exits the process on an I/O
  // error, so getting past this line is part of the check.
  capture->reset();
  // The process goes on, and a new server can be captured.
  Xvfb again;
  ASSERT_TRUE(again.running());
  auto rect = find_primary_output(again.display());
  EXPECT_TRUE(rect);
}

}  // namespace
}  // namespace vovere::media
