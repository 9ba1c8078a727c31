// A camera and a screen share between two real supervisors on loopback: A's local streams
// post through its command channel, B's node events feed B's remote streams, as the window
// does each frame.
#include <map>

#include <gtest/gtest.h>

#include "gui/live_media_port.hpp"
#include "media/linux/x11_screen.hpp"
#include "media/local_stream.hpp"
#include "media/remote_video.hpp"
#include "media/video_picture.hpp"
#include "support/real_nodes.hpp"
// Xlib's macros last.
#include "media/video_xvfb.hpp"

namespace vovere::peer {
namespace {

using namespace testing;
namespace m = vovere::media;

// The window side's posts, over a node's command channel.
struct NodeOut final : m::MediaOut {
  // Keeps a reference, so the node must outlive this port. The test declares its `Pair` before
  // both ports, which gives that order.
  explicit NodeOut(EstablishNode& n) : node(n) {}
  EstablishNode& node;
  // Optional hook, empty on B's port. It runs for each fragment before posting, so it also sees
  // fragments whose post is then refused.
  std::function<void(const m::VideoFragment&, bool)> on_fragment;

  // Folds the sender's result into the bool that `MediaOut` promises: anything other than `Posted`
  // counts as refused.
  bool posted(SupervisorCommand command) {
    return node.supervisor->command_sender().try_post(std::move(command)) ==
           supervisor::PostResult::Posted;
  }
  // This call carries no voice, so a voice frame is reported as refused and reaches no node.
  bool post_voice_frame(m::VoiceFrame) override { return false; }
  bool start_stream(const m::VoiceTarget& target, const m::StreamId& id, bool screen) override {
    if (screen) return posted(SupervisorCommand::StartScreenShare{target, 1, id});
    return posted(SupervisorCommand::StartVideo{target, 1, id});
  }
  bool stop_stream(const m::VoiceTarget& target, bool screen) override {
    if (screen) return posted(SupervisorCommand::StopScreenShare{target});
    return posted(SupervisorCommand::StopVideo{target});
  }
  bool post_fragment(const m::VoiceTarget& target, m::VideoFragment f, bool screen) override {
    // The hook must come before the command is built, because the next line moves the fragment
    // away and its payload would be gone.
    if (on_fragment) on_fragment(f, screen);
    return posted(gui::fragment_command(target, std::move(f), screen));
  }
  bool request_keyframe(const m::VoiceTarget& target, const m::StreamId& id, bool screen) override {
    if (screen) return posted(SupervisorCommand::RequestScreenShareKeyframe{target, id});
    return posted(SupervisorCommand::RequestVideoKeyframe{target, id});
  }
};

// Keeps the errors so the test can require that there were none; the other two kinds of text are
// dropped.
struct Quiet final : m::MediaReport {
  std::vector<std::string> errors;
  void media_error(std::string text) override { errors.push_back(std::move(text)); }
  void system_message(std::string) override {}
  void status(std::string) override {}
};

// Moving colour bars, a new picture on every poll.
struct Bars final : m::VideoSource {
  // The picture number advances per poll, not per sent frame. Frame numbers on the wire may
  // therefore drift from it, which is why the test compares canvases and not picture numbers.
  std::uint32_t next = 0;
  m::FrameResult next_frame() override {
    return std::optional(m::testing::moving_bars(320, 240, next++));
  }
  // The default preset is 320x240, the same size as the bars drawn above.
  m::VideoSizePreset target_size() const override { return {}; }
  void pause() override {}
  void resume() override {}
};

TEST(VideoCall, CameraAndScreenShareReachThePeerDecodedAndStopWithTheirStreams) {
  // Declared first so that it is destroyed last: the painter and the screen capture both use its
  // display.
  m::testing::Xvfb xvfb;
  ASSERT_TRUE(xvfb.running());
  m::testing::Painter painter(xvfb.display());
  // Two rectangles of different colour and size give the share edges and flat areas. Nothing
  // repaints them later, so the screen stays the same for the whole test.
  painter.fill(200, 150, 700, 400, 200, 60, 40);
  painter.fill(1000, 500, 600, 400, 40, 90, 220);

  Pair pair;
  pair.start();
  // A dials B. The commands further down need the link, hence the wait for `linked` before any
  // stream starts.
  pair.a.post(
      supervisor::command::ConnectToAddress{pair.b.supervisor->bind_addr(), pair.b.id(), 0});
  ASSERT_TRUE(pair.linked(15s));
  // One target serves both sides: A streams to it, B names it in its keyframe requests, and
  // `a_step` compares incoming requests with it.
  const auto call = std::optional(m::VoiceTarget::direct(pair.a.id(), pair.b.id()));

  // A: the camera on bars, the share of the test's screen.
  NodeOut a_out(pair.a), b_out(pair.b);
  Quiet a_report;
  m::MediaCounters a_counters, b_counters;
  m::LocalVideoStream camera(m::LocalStreamKind::Camera), screen(m::LocalStreamKind::Screen);
  m::VideoBackends backends;
  // Whatever device is asked for, the camera is the bars, so the test needs no hardware.
  backends.open_camera = [](const std::optional<std::string>&)
      -> std::expected<std::unique_ptr<m::VideoSource>, m::CaptureError> {
    return std::make_unique<Bars>();
  };
  // Reads the size from the virtual display, not from the desktop the test runs on. No output
  // gives nullopt instead of a made-up size.
  backends.display_size = [&]() -> std::optional<std::pair<std::uint32_t, std::uint32_t>> {
    auto rect = m::find_primary_output(xvfb.display());
    if (!rect) return std::nullopt;
    return std::pair{rect->width, rect->height};
  };
  backends.open_screen =
      [&](std::uint32_t w,
          std::uint32_t h) -> std::expected<std::unique_ptr<m::VideoSource>, m::CaptureError> {
    auto s = m::ScreenCapture::open(w, h, {xvfb.display()});
    if (!s) return std::unexpected(s.error());
    return std::unique_ptr<m::VideoSource>(std::move(*s));
  };
  // Built anew for every call so that each start, pump and stop gets the current time; the ports,
  // report and counters stay the same objects.
  auto a_in = [&] {
    return m::LocalStreamInputs{call, a_out, a_report, a_counters, std::chrono::steady_clock::now(),
                                1};
  };
  // What A sent: each camera frame's canvas, and whether a served request was answered by a
  // keyframe.
  std::map<std::uint32_t, m::Canvas> sent_canvases;
  bool awaiting_answer = false;
  int answered = 0;
  // Runs inside `camera.pump` or `camera.start`, while the frame is being posted. Fragment 0 is
  // enough, as the others of that frame belong to the same canvas.
  a_out.on_fragment = [&](const m::VideoFragment& f, bool is_screen) {
    if (is_screen || f.index != 0) return;
    // Relies on the stream having set its last frame before it posts the fragments. A null there
    // would crash here.
    sent_canvases[f.frame_number] = *camera.last_frame();
    // The first camera frame sent after a served request has to be the keyframe itself; a delta
    // frame first would mean the answer came late.
    if (awaiting_answer) {
      EXPECT_FALSE(f.delta) << "frame " << f.frame_number;
      awaiting_answer = false;
      ++answered;
    }
  };
  // The hook is already in place, so no camera frame can be posted without its canvas being kept.
  camera.start(a_in(), backends);
  screen.start(a_in(), backends);
  ASSERT_TRUE(camera.active());
  ASSERT_TRUE(screen.active()) << a_report.errors.size();

  // B: the remote streams, fed as the event pump will.
  m::RemoteVideo remote([](const PeerId&) { return std::optional<std::string>(); });
  std::optional<std::uint32_t> first_key;
  std::map<std::uint32_t, double> decoded;  // camera frame number -> PSNR against A's canvas
  int screen_frames = 0;
  double screen_psnr = 0;
  bool asked = false;
  // Empties B's event queue without waiting, so one step handles whatever has arrived and then
  // returns to the loop.
  auto b_step = [&] {
    const auto now = std::chrono::steady_clock::now();
    while (auto e = pair.b.events->try_receive()) {
      if (const auto* s = e->get_if<NodeEvent::VideoStarted>()) {
        remote.ensure(s->peer, s->stream_id, s->codec, false);
        // B asks for a keyframe as soon as the stream is announced, since delta frames cannot be
        // decoded without one. For the camera this leads to the first of the two answers awaited
        // below.
        remote.send_keyframe_request(*call, s->peer, s->stream_id, false, now, b_out);
      } else if (const auto* s = e->get_if<NodeEvent::ScreenShareStarted>()) {
        remote.ensure(s->peer, s->stream_id, s->codec, true);
        remote.send_keyframe_request(*call, s->peer, s->stream_id, true, now, b_out);
      } else if (e->is<NodeEvent::VideoStopped>() || e->is<NodeEvent::ScreenShareStopped>()) {
        const bool is_screen = e->is<NodeEvent::ScreenShareStopped>();
        const auto& peer = is_screen ? e->get_if<NodeEvent::ScreenShareStopped>()->peer
                                     : e->get_if<NodeEvent::VideoStopped>()->peer;
        remote.remove(peer, is_screen);
      } else if (e->is<NodeEvent::VideoFrame>() || e->is<NodeEvent::ScreenShareFrame>()) {
        // Camera and screen frames share the `MediaFrame` base, so one path handles both and the
        // flag picks the stream.
        const bool is_screen = e->is<NodeEvent::ScreenShareFrame>();
        using Frame = supervisor::node_event::MediaFrame;
        const Frame& ev = is_screen
                              ? static_cast<const Frame&>(*e->get_if<NodeEvent::ScreenShareFrame>())
                              : static_cast<const Frame&>(*e->get_if<NodeEvent::VideoFrame>());
        const auto& f = ev.fragment;
        b_counters.packets_received += 1;
        auto* before = remote.find(ev.peer, is_screen);
        // Remembered before the fragment goes in, because a changed number afterwards is the sign
        // that this fragment completed a picture.
        const auto last = before ? before->last_frame_number : std::nullopt;
        auto outcome =
            remote.handle_fragment(ev.peer, f.stream_id,
                                   {f.frame_number, f.width, f.height, f.fragment_index,
                                    f.fragment_count, f.send_time, f.keyframe, f.codec, f.payload},
                                   is_screen, now);
        if (outcome.keyframe_needed)
          (void)remote.request_keyframe_if_due(*call, ev.peer, f.stream_id, is_screen, now, b_out);
        auto* s = remote.find(ev.peer, is_screen);
        // Leaves out fragments that finished nothing. If frame 12 comes in three pieces after
        // frame 11, the number stays 11 for two of them and the comparison below runs once, on the
        // third.
        if (s == nullptr || !s->last_frame_number || s->last_frame_number == last) continue;
        if (is_screen) {
          ++screen_frames;
          // After A's stop, late frames have no canvas to compare with.
          if (screen.last_frame()) screen_psnr = m::testing::psnr(*s->image, *screen.last_frame());
          continue;
        }
        const auto number = *s->last_frame_number;
        // Counting starts at the first decoded keyframe, so losses before it do not weigh on the
        // 90 % below.
        if (!first_key && s->last_was_keyframe) first_key = number;
        // The `contains` test matters: indexing a missing number would insert an empty canvas and
        // also raise the count of sent frames.
        if (first_key && sent_canvases.contains(number))
          decoded[number] = m::testing::psnr(*s->image, sent_canvases[number]);
      }
    }
  };
  // Requests are taken before pumping, so a keyframe B asked for can go out in the same step.
  auto a_step = [&] {
    while (auto e = pair.a.events->try_receive()) {
      if (const auto* r = e->get_if<NodeEvent::VideoKeyframeRequested>()) {
        // Waits for an answer only if the camera accepted the request; a refused one promises no
        // keyframe.
        if (r->target == *call && camera.on_keyframe_request(r->stream_id)) awaiting_answer = true;
      } else if (const auto* r = e->get_if<NodeEvent::ScreenShareKeyframeRequested>()) {
        if (r->target == *call) (void)screen.on_keyframe_request(r->stream_id);
      }
    }
    if (camera.active()) camera.pump(a_in());
    if (screen.active()) screen.pump(a_in());
  };

  const bool flowed = run_until(
      pair.io,
      [&] {
        a_step();
        b_step();
        // Midway B asks for a fresh keyframe.
        if (!asked && decoded.size() >= 15) {
          asked = true;
          // The entry exists here: 15 camera frames were decoded through it, and A stops nothing
          // until this loop has ended.
          const auto* s = remote.find(pair.a.id(), false);
          remote.send_keyframe_request(*call, pair.a.id(), s->stream_id, false,
                                       std::chrono::steady_clock::now(), b_out);
        }
        // Two answers are the one to the request at the start and the one to the request midway.
        // Stopping at 40 decoded frames leaves 25 after the midway request.
        return decoded.size() >= 40 && screen_frames >= 2 && answered >= 2;
      },
      40s);
  ASSERT_TRUE(flowed) << "decoded " << decoded.size() << ", screen frames " << screen_frames
                      << ", answered " << answered;
  EXPECT_TRUE(a_report.errors.empty());

  // At least 90 % of A's frames from the first keyframe on, each at 30 dB or more.
  std::size_t sent_since_key = 0;
  // Frames after the last decoded one may still be on their way and are not counted as lost.
  // `rbegin` is valid because the loop ended with at least 40 entries.
  for (const auto& [number, canvas] : sent_canvases)
    if (number >= *first_key && number <= decoded.rbegin()->first) ++sent_since_key;
  // The 90 % in whole numbers: 40 decoded of 44 sent pass with 400 against 396, 40 of 45 fail with
  // 400 against 405.
  EXPECT_GE(decoded.size() * 10, sent_since_key * 9) << decoded.size() << " of " << sent_since_key;
  for (const auto& [number, quality] : decoded) EXPECT_GE(quality, 30.0) << "frame " << number;
  EXPECT_GE(screen_psnr, 30.0);
  const auto* share = remote.find(pair.a.id(), true);
  ASSERT_TRUE(share);
  EXPECT_EQ(share->width, 1280u);
  EXPECT_EQ(share->height, 720u);

  // A's stops remove B's entries.
  camera.stop(a_in());
  // From here only B is stepped. A has nothing left to pump, and its stop commands travel while
  // `run_until` drives the io.
  screen.stop(a_in());
  EXPECT_TRUE(run_until(
      pair.io,
      [&] {
        b_step();
        return remote.streams(false).empty() && remote.streams(true).empty();
      },
      10s));
}

}  // namespace
}  // namespace vovere::peer
