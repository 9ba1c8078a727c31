// The program's media port under a GuiState: the scripted audio device layer, synthetic
// camera pictures through real VP8, and the state's channels.
#include "gui/live_media_port.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "gui/screens/diagnostics/media_tab.hpp"
#include "gui/state_support.hpp"
#include "media/fake_audio_host.hpp"
#include "media/video_picture.hpp"

namespace vovere::gui {
namespace {

using namespace std::chrono_literals;
using testing::filled;
using testing::StateFixture;
using testing::stream;
namespace m = vovere::media;
using C = SupervisorCommand;

std::vector<float> tone(std::size_t samples, float amplitude) {
  std::vector<float> out(samples);
  for (std::size_t i = 0; i < samples; ++i)
    out[i] = amplitude * static_cast<float>(std::sin(2.0 * 3.14159265 * 440.0 * i / 48000.0));
  return out;
}

// 960 raw little-endian samples of one value: a frame under codec byte 1.
core::Bytes raw_frame(std::int16_t value) {
  core::Bytes out;
  for (int i = 0; i < 960; ++i) {
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
  }
  return out;
}

// Moving colour bars, a new picture on every poll.
struct Bars final : m::VideoSource {
  std::uint32_t next = 0;
  m::FrameResult next_frame() override {
    return std::optional(m::testing::moving_bars(320, 240, next++));
  }
  m::VideoSizePreset target_size() const override { return {}; }
  void pause() override {}
  void resume() override {}
};

m::VideoBackends bars_backends() {
  m::VideoBackends b;
  b.open_camera = [](const std::optional<std::string>&)
      -> std::expected<std::unique_ptr<m::VideoSource>, m::CaptureError> {
    return std::make_unique<Bars>();
  };
  b.display_size = [] { return std::optional(std::pair<std::uint32_t, std::uint32_t>{640, 360}); };
  b.open_screen =
      [](std::uint32_t,
         std::uint32_t) -> std::expected<std::unique_ptr<m::VideoSource>, m::CaptureError> {
    return std::make_unique<Bars>();
  };
  return b;
}

// A state over the live port on a scripted host with a microphone and a speaker apart.
struct LiveFixture {
  explicit LiveFixture(std::size_t media_capacity = 0)
      : host(make_host()),
        port(std::make_shared<LiveMediaPort>(
            LiveMediaOptions{m::testing::factory_of(host), bars_backends()})),
        f(256, 256, 1, port, media_capacity) {
    f.state->app_preferences.microphone = "Desk mic";
    f.state->app_preferences.speaker = "Desk speaker";
  }
  static std::shared_ptr<m::testing::FakeAudioHost> make_host() {
    auto host = std::make_shared<m::testing::FakeAudioHost>();
    m::testing::FakeDevice mic;
    mic.name = std::string("Desk mic");
    mic.output = false;
    m::testing::FakeDevice speaker;
    speaker.name = std::string("Desk speaker");
    speaker.input = false;
    host->devices_list = {mic, speaker};
    host->default_input = 0;
    host->default_output = 1;
    return host;
  }
  std::vector<C> media_items() {
    std::vector<C> out;
    if (!f.media_rx) return out;
    while (auto item = f.media_rx->try_receive()) out.push_back(std::move(*item));
    return out;
  }
  // The voice frames posted since the last call: from the media channel when the state has
  // one, else from the commands.
  std::vector<C::SendVoiceFrame> voice_frames() {
    std::vector<C::SendVoiceFrame> out;
    if (f.media_rx) {
      for (auto& c : media_items())
        if (auto* v = c.get_if<C::SendVoiceFrame>()) out.push_back(*v);
      return out;
    }
    // The commands' new frames; the commands stay recorded for commands_of.
    while (auto c = f.commands_rx->try_receive()) {
      if (auto* v = c->get_if<C::SendVoiceFrame>()) out.push_back(*v);
      f.posted.push_back(std::move(*c));
    }
    return out;
  }

  std::shared_ptr<m::testing::FakeAudioHost> host;
  std::shared_ptr<LiveMediaPort> port;
  StateFixture f;
};

TEST(LiveMediaPort, ACallOpensTheChosenDevicesAndSendsVoiceOnTheMediaChannelWhenThereIsOne) {
  for (std::size_t media_capacity : {std::size_t{0}, std::size_t{64}}) {
    SCOPED_TRACE(media_capacity);
    LiveFixture x(media_capacity);
    const VoiceTarget target = VoiceTarget::hub_channel(filled(1), filled(2));
    x.f.state->join_voice_call(target);
    ASSERT_TRUE(x.f.state->audio_engine);
    EXPECT_EQ(x.f.state->audio_engine->capture_device, "Desk mic");
    EXPECT_EQ(x.f.state->audio_engine->playback_device, "Desk speaker");
    EXPECT_TRUE(x.f.state->media_errors.empty());
    const auto joins = x.f.commands_of<C::JoinVoice>();
    ASSERT_EQ(joins.size(), 1u);
    ASSERT_NE(x.port->session(), nullptr);
    EXPECT_EQ(joins[0].stream_id, x.port->session()->local_stream_id);

    auto mic = x.host->last_stream(m::Direction::Input);
    ASSERT_TRUE(mic);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(mic->deliver(tone(480, 0.5f)));
    x.f.state->pump_node_events();
    const auto frames = x.voice_frames();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].sequence, 0u);
    EXPECT_EQ(frames[0].target, target);
    EXPECT_EQ(frames[0].stream_id, joins[0].stream_id);
    EXPECT_EQ(frames[0].codec, 0u);
    EXPECT_FALSE(frames[0].payload.empty());
    EXPECT_EQ(x.f.state->media_counters->packets_sent.load(), frames.size());
    // With a media channel no frame takes a command slot.
    if (media_capacity > 0) {
      EXPECT_TRUE(x.f.commands_of<C::SendVoiceFrame>().empty());
    }

    // Muted: the microphone still runs, nothing leaves.
    x.f.state->call_muted = true;
    x.f.state->media->set_voice_switches(true, false);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(mic->deliver(tone(480, 0.5f)));
    x.f.state->pump_node_events();
    EXPECT_TRUE(x.voice_frames().empty());

    x.f.state->leave_call();
    EXPECT_TRUE(mic->dropped());
    EXPECT_TRUE(x.host->last_stream(m::Direction::Output)->dropped());
    EXPECT_EQ(x.port->session(), nullptr);
    EXPECT_FALSE(x.f.state->media->audio_running());
  }
}

TEST(LiveMediaPort, AFullMediaChannelDropsFramesAndLeavesTheCommandsAlone) {
  LiveFixture x(1);
  x.f.state->join_voice_call(VoiceTarget::hub_channel(filled(1), filled(2)));
  auto mic = x.host->last_stream(m::Direction::Input);
  ASSERT_TRUE(mic);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(mic->deliver(tone(480, 0.5f)));
  x.f.state->pump_node_events();
  // One slot: the first frame is queued, the others are dropped and not counted as sent.
  ASSERT_GE(x.port->session()->sequence, 2u);
  EXPECT_EQ(x.media_items().size(), 1u);
  EXPECT_EQ(x.f.state->media_tx.dropped(), x.port->session()->sequence - 1);
  EXPECT_EQ(x.f.state->media_counters->packets_sent.load(), 1u);
  EXPECT_EQ(x.f.state->backlog_size(), 0u);
  EXPECT_EQ(x.f.state->post(C(C::ListHubs{})), PostOutcome::Sent);
}

// A microphone that hands over 10 s of audio at once: the frame sends the newest 100 ms,
// counts the rest as dropped and keeps nothing of it for the next frame.
TEST(LiveMediaPort, TenSecondsOfCapturedAudioAtOnceCostOneFrameAHundredMilliseconds) {
  LiveFixture x(4096);
  x.f.state->join_voice_call(VoiceTarget::hub_channel(filled(1), filled(2)));
  auto mic = x.host->last_stream(m::Direction::Input);
  ASSERT_TRUE(mic);
  ASSERT_TRUE(mic->deliver(tone(480'000, 0.5f)));
  x.f.state->pump_node_events();
  const auto frames = x.voice_frames();
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames[0].sequence, 0u);
  EXPECT_EQ(x.f.state->media_counters->capture_chunks_dropped.load(), 495u);
  x.f.state->pump_node_events();
  EXPECT_TRUE(x.voice_frames().empty());
  EXPECT_EQ(x.port->session()->sequence, 5u);
  const auto top = screens::media_tab_top(*x.f.state);
  EXPECT_TRUE(std::any_of(top.begin(), top.end(), [](const auto& line) {
    return line.text == "Captured audio dropped: 495 chunks";
  }));
}

TEST(LiveMediaPort, ReceivedVoicePlaysOnTheSpeakerUntilDeafened) {
  LiveFixture x;
  const PeerId peer = filled(0x50);
  const VoiceTarget target = VoiceTarget::direct(x.f.local(), peer);
  x.f.state->join_voice_call(target);
  x.f.pump(NodeEvent(NodeEvent::VoiceJoined{peer, target, stream(7), 1}));
  ASSERT_TRUE(x.f.state->media->has_buffer(peer));
  x.f.pump(NodeEvent(NodeEvent::VoiceFrame{peer, target, stream(7), 0, 0, 1, raw_frame(16384)}));
  // The buffer holds the first packet for its start delay.
  x.f.clocks->advance(100ms);
  x.f.state->pump_node_events();
  auto speaker = x.host->last_stream(m::Direction::Output);
  ASSERT_TRUE(speaker);
  auto played = speaker->pull(960);
  ASSERT_TRUE(played);
  double loudest = 0;
  for (double v : *played) loudest = std::max(loudest, std::abs(v));
  EXPECT_NEAR(loudest, 0.5, 0.01);
  EXPECT_EQ(x.f.state->media_counters->packets_dropped.load(), 0u);

  x.f.state->call_deafened = true;
  x.f.state->media->set_voice_switches(false, true);
  x.f.pump(NodeEvent(NodeEvent::VoiceFrame{peer, target, stream(7), 1, 960, 1, raw_frame(16384)}));
  EXPECT_EQ(x.f.state->media_counters->packets_dropped.load(), 1u);
  EXPECT_TRUE(x.port->session()->jitter_buffers.at(peer).packets.empty());
  // A duplicate is refused by the buffer and counted as dropped too.
  x.f.state->call_deafened = false;
  x.f.state->media->set_voice_switches(false, false);
  x.f.pump(NodeEvent(NodeEvent::VoiceFrame{peer, target, stream(7), 5, 0, 1, raw_frame(1)}));
  x.f.pump(NodeEvent(NodeEvent::VoiceFrame{peer, target, stream(7), 5, 0, 1, raw_frame(1)}));
  EXPECT_EQ(x.f.state->media_counters->packets_dropped.load(), 2u);
}

// Without a speaker nothing plays: what a peer's buffer holds stays within its capacity of the
// largest payload a codec makes (a 20 ms frame of raw PCM at 48 kHz mono), whatever is sent.
TEST(LiveMediaPort, WithoutASpeakerAPeersBufferStaysWithinItsCapacityInBytes) {
  struct Case {
    const char* name;
    std::uint8_t codec;
    std::size_t bytes;
    bool held;
  };
  const Case cases[] = {
      {"raw PCM frames", 1, 1920, true},
      {"raw PCM one byte over a frame", 1, 1921, false},
      {"Opus packets at their largest", 0, 1276, true},
      {"Opus packets one byte larger", 0, 1277, false},
      {"64 KiB payloads", 1, 65536, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LiveFixture x;
    x.f.state->app_preferences.speaker = "Gone";
    const PeerId peer = filled(0x51);
    const VoiceTarget target = VoiceTarget::direct(x.f.local(), peer);
    x.f.state->join_voice_call(target);
    ASSERT_TRUE(x.f.state->audio_engine);
    ASSERT_FALSE(x.f.state->audio_engine->playback);
    x.f.pump(NodeEvent(NodeEvent::VoiceJoined{peer, target, stream(7), c.codec}));
    for (std::uint32_t sequence = 0; sequence < 150; ++sequence) {
      x.f.send(NodeEvent(NodeEvent::VoiceFrame{peer, target, stream(7), sequence, sequence * 960,
                                               c.codec, core::Bytes(c.bytes, 0x11)}));
      if (sequence % 50 == 49) {
        x.f.state->pump_node_events();
        x.f.clocks->advance(1s);
      }
    }
    const auto& buffer = x.port->session()->jitter_buffers.at(peer);
    std::size_t held = 0;
    for (const auto& [sequence, packet] : buffer.packets) held += packet.payload.size();
    EXPECT_LE(held, 100u * 1920u);
    EXPECT_EQ(buffer.packets.size(), c.held ? 100u : 0u);
    EXPECT_EQ(x.f.state->media_counters->packets_dropped.load(), c.held ? 0u : 150u);
  }
}

TEST(LiveMediaPort, DeviceFailuresReachTheErrorListOnce) {
  LiveFixture x;
  x.f.state->app_preferences.microphone = "Gone";
  x.f.state->join_voice_call(VoiceTarget::hub_channel(filled(1), filled(2)));
  ASSERT_TRUE(x.f.state->audio_engine);
  EXPECT_FALSE(x.f.state->audio_engine->capture);
  EXPECT_TRUE(x.f.state->audio_engine->playback);
  ASSERT_EQ(x.f.state->media_errors.size(), 1u);
  EXPECT_TRUE(
      x.f.state->media_errors.entries().back().text.starts_with("Audio capture unavailable: "));
  EXPECT_TRUE(x.f.state->media->audio_running());

  // The speaker dies in the call: one entry, however many frames follow.
  x.host->last_stream(m::Direction::Output)->raise_error("unplugged");
  x.f.state->pump_node_events();
  x.f.state->pump_node_events();
  ASSERT_EQ(x.f.state->media_errors.size(), 2u);
  EXPECT_EQ(x.f.state->media_errors.entries().back().text, "Audio output error: unplugged");

  // Nothing opens at all: the call goes on without audio.
  x.f.state->leave_call();
  x.host->devices_list.clear();
  x.f.state->join_voice_call(VoiceTarget::hub_channel(filled(1), filled(2)));
  EXPECT_TRUE(x.f.state->media_errors.entries().back().text.starts_with("Audio start failed: "));
  EXPECT_FALSE(x.f.state->media->audio_running());
  EXPECT_TRUE(x.f.state->call_target);
}

TEST(LiveMediaPort, TheCameraSendsFragmentsThatThePortDecodesAsAPeersStream) {
  LiveFixture x(4096);
  const PeerId peer = filled(0x60);
  const VoiceTarget target = VoiceTarget::direct(x.f.local(), peer);
  x.f.state->join_voice_call(target);
  EXPECT_FALSE(x.f.state->media->start_camera(x.f.state->call_target, std::nullopt));
  ASSERT_TRUE(x.f.state->media->camera_active());
  const auto local = x.f.state->media->local_stream_id(MediaKind::Camera);
  ASSERT_TRUE(local);
  const auto starts = x.f.commands_of<C::StartVideo>();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].stream_id, *local);
  EXPECT_EQ(starts[0].codec, 1u);

  for (int i = 0; i < 3; ++i) {
    x.f.state->media->run_camera_pump();
    x.f.clocks->advance(200ms);
  }
  std::vector<supervisor::MediaFragment> fragments;
  for (auto& c : x.media_items())
    if (auto* v = c.get_if<C::SendVideoFragment>()) fragments.push_back(v->fragment);
  ASSERT_FALSE(fragments.empty());
  EXPECT_TRUE(fragments[0].keyframe);
  EXPECT_EQ(fragments[0].target, target);
  const LocalStreamStatus status = x.f.state->media->local_stream_status(MediaKind::Camera);
  EXPECT_TRUE(status.config);
  EXPECT_GE(status.stats.frames_sent, 1u);

  // The same fragments as the peer's camera: started, then decoded to a picture.
  x.f.pump(NodeEvent(NodeEvent::VideoStarted{{peer, target, *local, 1}}));
  ASSERT_EQ(x.f.commands_of<C::RequestVideoKeyframe>().size(), 1u);
  for (auto& fragment : fragments) x.f.send(NodeEvent(NodeEvent::VideoFrame{{peer, fragment}}));
  x.f.state->pump_node_events();
  const auto remote = x.f.state->media->remote_streams(MediaKind::Camera);
  ASSERT_EQ(remote.size(), 1u);
  EXPECT_EQ(remote[0].peer, peer);
  EXPECT_EQ(remote[0].frame_number, fragments.back().frame_number);
  EXPECT_FALSE(remote[0].awaiting_keyframe);
  ASSERT_NE(x.f.state->media->remote_video(), nullptr);
  const auto* decoded = x.f.state->media->remote_video()->find(peer, false);
  ASSERT_NE(decoded, nullptr);
  EXPECT_TRUE(decoded->image);
  EXPECT_GT(decoded->width, 0u);

  // A request for our stream marks the next frame a keyframe.
  x.f.pump(NodeEvent(NodeEvent::VideoKeyframeRequested{{peer, target, *local}}));
  EXPECT_EQ(x.f.state->media->local_stream_status(MediaKind::Camera).stats.keyframe_requests_served,
            1u);

  x.f.state->leave_call();
  EXPECT_FALSE(x.f.state->media->camera_active());
  EXPECT_EQ(x.f.commands_of<C::StopVideo>().size(), 1u);
  EXPECT_TRUE(x.f.state->media->remote_streams(MediaKind::Camera).empty());
}

// A remote camera is named by its sender's registry name cut to 16 bytes, else by the first 4
// id bytes in hex; the peer list's 12-byte cut never names it, also after a rename.
TEST(LiveMediaPort, RemoteStreamsAreNamedByTheRegistryElseTheShortId) {
  LiveFixture x;
  StateFixture named(16, 16, 9);
  const PeerId listed = filled(0x61);
  x.f.state->peer_list = {PeerListEntry{"Listed Only Name", listed},
                          PeerListEntry{"Bart", named.local()}};
  auto label_of = [&](const PeerId& peer) {
    for (const auto& s : x.f.state->media->remote_streams(MediaKind::Camera))
      if (s.peer == peer) return s.label;
    return std::string("<no stream>");
  };
  auto start = [&](const PeerId& peer) {
    const VoiceTarget target = VoiceTarget::hub_channel(filled(1), filled(2));
    if (!x.f.state->call_target) x.f.state->join_voice_call(target);
    x.f.pump(NodeEvent(NodeEvent::VideoStarted{{peer, target, stream(7), 1}}));
  };
  start(listed);
  start(named.local());
  EXPECT_EQ(label_of(listed), short_hex(listed));
  EXPECT_EQ(label_of(named.local()), short_hex(named.local()));
  // The name arrives: the stream takes it, cut; a peer without one keeps its short id.
  auto announced = named.node->announce_identity("Bartholomew Quince", std::nullopt);
  ASSERT_TRUE(announced);
  ASSERT_TRUE(x.f.node->receive_identity_event(*announced));
  x.f.pump({NodeEvent(NodeEvent::IdentityUpdated{named.local()}),
            NodeEvent(NodeEvent::IdentityUpdated{listed})});
  EXPECT_EQ(label_of(named.local()), "Bartholomew Quin");
  EXPECT_EQ(label_of(listed), short_hex(listed));
  x.f.state->leave_call();
}

}  // namespace
}  // namespace vovere::gui
