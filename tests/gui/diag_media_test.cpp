// The diagnostics Media tab: route and audio statuses, the retry texts, capture modes, the local
// and remote stream lines, the newest media errors and the non-public address line.
#include <gtest/gtest.h>

#include "gui/screens/diagnostics/media_tab.hpp"
#include "settings_support.hpp"

namespace vovere::gui::testing {
namespace {

using screens::StatusLine;
namespace colour = ui::colour;

// Feeds hand-made state to the functions behind the Media tab and compares the texts and colours
// they return, without drawing a frame. Route and audio statuses and the top and bottom blocks are
// read from a GuiState, while the stream lines take a status or a map of streams together with a
// fixed time, which makes the retry texts exact. Most checks go through this helper, which drops
// spacing lines, so an index into its result counts text lines only, whereas an index into the
// DiagLines themselves counts the spacing too.
std::vector<std::string> texts(const screens::DiagLines& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.kind != screens::DiagLine::Kind::Space) out.push_back(l.text);
  return out;
}

PeerListEntry relayed(std::string name, std::uint8_t id) {
  PeerListEntry p = peer_entry(std::move(name), id);
  p.route = PeerRoute::Relay;
  return p;
}

// For a direct call the peer looked up is the side that is not local, whichever position it has in
// the target; if neither side is local there is no peer to route to.
TEST(MediaTabRoute, ByCallKindAndTheParticipantsRoutes) {
  StateFixture f;
  auto& s = *f.state;
  const PeerId me = f.local();
  const PeerId bob = filled(0xb0);
  const auto hub_call = VoiceTarget::hub_channel(filled(1), filled(2));
  struct Case {
    const char* what;
    std::optional<VoiceTarget> target;
    std::vector<PeerListEntry> peers;
    std::vector<std::uint8_t> participants;
    StatusLine want;
  };
  // In a hub call one participant without a relay is enough for green: b relayed and c direct give
  // green, both relayed give amber. A participant missing from a list that holds other peers is
  // awaited, in amber, while an empty peer list gives red for the same participant.
  const Case cases[] = {
      {"no call", std::nullopt, {}, {}, {"Idle", colour::kMuted}},
      {"direct, relayed", VoiceTarget::direct(me, bob), {relayed("b", 0xb0)}, {},
       {"Relay-only route active", colour::kAmber}},
      {"direct, second side local", VoiceTarget::direct(bob, me), {peer_entry("b", 0xb0)}, {},
       {"Direct or punched route active", colour::kGreen}},
      {"direct, not listed", VoiceTarget::direct(me, bob), {peer_entry("c", 0xc0)}, {},
       {"No active route to call peer", colour::kRed}},
      {"direct, neither side local", VoiceTarget::direct(filled(7), bob), {peer_entry("b", 0xb0)}, {},
       {"No active route to call peer", colour::kRed}},
      {"hub, nobody listed but peers", hub_call, {peer_entry("c", 0xc0)}, {0xb0},
       {"Awaiting remote call participants", colour::kAmber}},
      {"hub, no peers", hub_call, {}, {0xb0}, {"No active route to call peer", colour::kRed}},
      {"hub, relay and lan", hub_call, {relayed("b", 0xb0), peer_entry("c", 0xc0)}, {0xb0, 0xc0},
       {"Direct or punched route active", colour::kGreen}},
      {"hub, all relayed", hub_call, {relayed("b", 0xb0), relayed("c", 0xc0)}, {0xb0, 0xc0},
       {"Relay-only route active", colour::kAmber}},
  };
  for (const auto& c : cases) {
    s.call_target = c.target;
    s.peer_list = c.peers;
    // The state is shared by the cases and operator[] below only adds, so participants of the case
    // before would linger without this.
    s.voice_participants.clear();
    for (auto id : c.participants) s.voice_participants[filled(id)] = VoiceParticipant{};
    EXPECT_EQ(screens::route_status(s), c.want) << c.what;
  }
}

TEST(MediaTabAudio, StatusOfEachDirection) {
  StateFixture f;
  auto& s = *f.state;
  // The second argument picks the direction: true is capture, false is playback. Without a call
  // the answer is Idle, even though no engine exists yet either.
  EXPECT_EQ(screens::audio_status(s, true), (StatusLine{"Idle", colour::kMuted}));
  s.call_target = VoiceTarget::hub_channel(filled(1), filled(2));
  EXPECT_EQ(screens::audio_status(s, true), (StatusLine{"Audio engine not started", colour::kRed}));
  AudioEngineState e;
  e.started = true;
  e.capture = true;
  e.capture_device = "vovere_mic_a";
  // 60 characters with a line break in the middle. The status keeps the first 48, turns the break
  // into a space (30 + 1 + 17) and adds three dots, so a long device error stays on one short
  // line.
  const std::string long_error = std::string(30, 'a') + "\n" + std::string(29, 'b');
  e.playback_error = long_error;
  s.audio_engine = e;
  EXPECT_EQ(screens::audio_status(s, true), (StatusLine{"Live (vovere_mic_a)", colour::kGreen}));
  EXPECT_EQ(screens::audio_status(s, false).text,
            "Unavailable (" + std::string(30, 'a') + " " + std::string(17, 'b') + "...)");
  // Playback is still not running, but with no error to quote the brackets go as well.
  s.audio_engine->playback_error.reset();
  EXPECT_EQ(screens::audio_status(s, false), (StatusLine{"Unavailable", colour::kRed}));
}

TEST(MediaTabStreams, RetryTextsCaptureModesAndTheBlocks) {
  const Instant now{std::chrono::seconds(1000)};
  using std::chrono::milliseconds;
  struct Retry {
    std::optional<Instant> at;
    const char* want;
  };
  // Units are rounded down: 90 s reads 1m and half a second reads <1s. A time equal to now is
  // already due, just like one in the past, and no time at all reads idle.
  for (const auto& c : {Retry{now + milliseconds(90'000), "1m"}, Retry{now + milliseconds(30'000), "30s"},
                        Retry{now + milliseconds(500), "<1s"}, Retry{now - milliseconds(1), "due now"},
                        Retry{now, "due now"}, Retry{std::nullopt, "idle"}})
    EXPECT_EQ(screens::retry_text(c.at, now), c.want);

  LocalStreamStatus on;
  // Having a config is what makes the stream count as active; the second status below has none and
  // gets the Inactive line.
  on.config = media::camera_stream_config();
  on.stats.frames_sent = 12;
  on.stats.keyframes_sent = 1;
  on.stats.last_frame_bytes = 2048;
  on.stats.next_retry_at = now + milliseconds(30'000);
  EXPECT_EQ(screens::capture_mode(on), "placeholder only");
  on.capturing = true;
  EXPECT_EQ(screens::capture_mode(on), "live capture");
  // capturing is still true here, so this shows that the fallback flag outranks it.
  on.stats.placeholder_fallback = true;
  EXPECT_EQ(screens::capture_mode(on), "placeholder fallback");
  auto lines = screens::local_stream_lines("Camera", on, now);
  EXPECT_EQ(lines[0].colour, colour::kAccent);
  const auto t = texts(lines);
  EXPECT_EQ(t[1], "  Vp8 | 320x240 | 12 fps | target 350 kbps");
  // 2048 bytes read 2.0 KB, so a KB is 1024 bytes here.
  EXPECT_EQ(t[2], "  Frames sent: 12 | Keyframes: 1 | Last frame: 2.0 KB | Capture: placeholder fallback");
  EXPECT_EQ(t[4], "  Capture failures: 0 | Retry attempts: 0 | Recoveries: 0 | Next retry: 30s");

  LocalStreamStatus off;
  off.stats.frames_sent = 40;
  off.stats.capture_failures = 2;
  off.stats.last_capture_error = "camera gone";
  const auto off_lines = screens::local_stream_lines("Screen Share", off, now);
  EXPECT_EQ(off_lines[0].colour, colour::kMuted);
  // An inactive stream keeps the totals of its last session on one line, and the error line
  // follows because an error is set. The whole list is compared, so an extra text line would fail.
  EXPECT_EQ(texts(off_lines),
            (std::vector<std::string>{"Screen Share",
                                      "  Inactive | last session frames=40 keyframes=0 placeholder "
                                      "frames=0 failures=2",
                                      "  Last capture error: camera gone"}));
}

TEST(MediaTabStreams, RemoteGroupsSortByLabelBytes) {
  const Instant now{std::chrono::seconds(1000)};
  std::map<PeerId, media::RemoteVideoStream> streams;
  // The ids run against the wanted order: the map yields beta, alpha, al, and the lines must come
  // out as al, alpha, beta, with a label ahead of the longer one it begins.
  for (auto [id, label] : {std::pair{1, "beta"}, std::pair{2, "alpha"}, std::pair{3, "al"}}) {
    media::RemoteVideoStream& r = streams[filled(static_cast<std::uint8_t>(id))];
    r.label = label;
    // Only beta gets failures, so only its title line should turn amber.
    r.decode_failures = id == 1 ? 2 : 0;
  }
  const auto lines = screens::remote_stream_lines("Camera", &streams, now);
  const auto t = texts(lines);
  EXPECT_EQ(t[0], "Camera");
  // A stream takes four text lines after the heading, hence the titles at 1, 5 and 9.
  EXPECT_EQ(t[1], "  al");
  EXPECT_EQ(t[5], "  alpha");
  EXPECT_EQ(t[9], "  beta");
  EXPECT_EQ(lines[9].colour, colour::kAmber);  // decode failures
  EXPECT_EQ(lines[1].colour, colour::kGreen);
  // A null map is allowed and reads as no streams.
  EXPECT_EQ(texts(screens::remote_stream_lines("Screen Share", nullptr, now)),
            std::vector<std::string>{"Screen Share: none"});
}

TEST(MediaTabLines, ErrorsAddressAndVoice) {
  StateFixture f;
  auto& s = *f.state;
  auto bottom = texts(screens::media_tab_bottom(s));
  EXPECT_NE(std::find(bottom.begin(), bottom.end(), "Voice session inactive"), bottom.end());
  EXPECT_NE(std::find(bottom.begin(), bottom.end(), "No remote video or screen-share streams"),
            bottom.end());
  for (int i = 0; i < 12; ++i) s.record_media_error_owned("error " + std::to_string(i));
  bottom = texts(screens::media_tab_bottom(s));
  const auto heading = std::find(bottom.begin(), bottom.end(), "Recent Media Errors");
  ASSERT_NE(heading, bottom.end());
  // The heading and eight errors end the tab. Of the twelve recorded, numbers 0 to 11, the newest
  // comes first, so 11 down to 4 remain.
  ASSERT_EQ(bottom.end() - heading, 9);
  // Only the end is compared, because what stands before the bracket varies from run to run.
  EXPECT_TRUE(heading[1].ends_with("] error 11"));
  EXPECT_TRUE(heading[8].ends_with("] error 4"));

  s.advertised_addr = core::SocketAddr::v4({192, 168, 0, 10}, 4000);
  auto top = texts(screens::media_tab_top(s));
  EXPECT_EQ(top.back(), "Advertised address is non-public: 192.168.0.10:4000");
  s.advertised_addr = core::SocketAddr::v4({8, 8, 8, 8}, 4000);
  top = texts(screens::media_tab_top(s));
  EXPECT_TRUE(top.back().starts_with("Media bytes: "));
  EXPECT_EQ(top[1], "Route: Idle");

  s.call_target = VoiceTarget::hub_channel(filled(1), filled(2));
  s.voice_participants[filled(3)].sending_audio = true;
  // operator[] alone inserts a participant with default values: it counts as a remote peer but not
  // as speaking, giving 2 and 1 below.
  s.voice_participants[filled(4)];
  s.call_muted = true;
  bottom = texts(screens::media_tab_bottom(s));
  EXPECT_TRUE(bottom[1].ends_with("| Remote peers: 2 | Speaking now: 1"));
  EXPECT_EQ(bottom[2], "Muted: true | Deafened: false");
}

}  // namespace
}  // namespace vovere::gui::testing
