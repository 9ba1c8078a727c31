// The call and media events: voice joins, leaves and frames, remote streams, keyframe
// requests, call records coming back and restored, and a partner going offline.
#include <gtest/gtest.h>

#include "gui/state_support.hpp"

namespace vovere::gui::testing {
namespace {

// A peer without a known name is shown by four bytes of its id in hex, so these ids read as
// "a0a0a0a0" and "b0b0b0b0" in the status and activity texts expected below.
const PeerId kAnna = filled(0xa0);
const PeerId kBert = filled(0xb0);

// Gives the command names posted since the previous reading, less history loads and read receipts,
// which would blur an exact comparison of the call commands. A reading uses the names up, while
// commands_of can still fetch the same commands afterwards.
std::vector<std::string> names(StateFixture& f) {
  std::vector<std::string> out;
  for (const auto& name : f.new_command_names())
    if (name != "LoadChannelHistoryPage" && name != "SendReadReceipt") out.push_back(name);
  return out;
}

// The stream byte defaults to 1, so two joins built alike describe the same stream; pass another
// byte to make the peer appear to join anew.
NodeEvent joined(const PeerId& peer, const VoiceTarget& target, std::uint8_t stream_byte = 1) {
  return NodeEvent(NodeEvent::VoiceJoined{peer, target, stream(stream_byte), 0});
}

// With bytes set to 0 the frame has an empty payload: it still counts as a received packet, but it
// marks the peer as not sending audio.
NodeEvent frame(const PeerId& peer, const VoiceTarget& target, std::uint32_t seq,
                std::size_t bytes = 40, std::uint8_t stream_byte = 1) {
  return NodeEvent(NodeEvent::VoiceFrame{peer, target, stream(stream_byte), seq, seq * 960, 0,
                                         core::Bytes(bytes, 1)});
}

// Builds a whole frame in one fragment, so one event is enough to show a picture status and adds
// exactly 300 received bytes. The stream id is 5 for camera and screen alike; the event type alone
// tells the two apart.
NodeEvent video(const PeerId& peer, const VoiceTarget& target, std::uint32_t number,
                bool screen = false) {
  supervisor::MediaFragment fragment;
  fragment.payload = core::Bytes(300, 2);
  fragment.stream_id = stream(5);
  fragment.frame_number = number;
  fragment.fragment_count = 1;
  fragment.target = target;
  fragment.codec = 1;
  if (screen) return NodeEvent(NodeEvent::ScreenShareFrame{{peer, fragment}});
  return NodeEvent(NodeEvent::VideoFrame{{peer, fragment}});
}

// Takes a pointer to the member so that one helper can load whichever atomic counter a test names.
std::uint64_t counter(StateFixture& f, std::atomic<std::uint64_t> media::MediaCounters::*field) {
  return ((*f.state->media_counters).*field).load();
}

TEST(CallEvents, PeersJoiningAHubCall) {
  StateFixture f;
  const VoiceTarget call = VoiceTarget::hub_channel(filled(1), filled(2));
  f.state->join_voice_call(call);
  // Joining posts commands and calls the port itself; both lists are emptied so that the counts
  // below come from the peers' joins alone.
  f.clear_commands();
  f.media->calls.clear();
  f.pump(joined(kAnna, call, 1));
  f.pump(joined(kAnna, call, 1));  // again: reset, no announcement
  f.pump(
      joined(kBert, VoiceTarget::hub_channel(filled(1), filled(3)), 1));  // not this call: ignored
  EXPECT_EQ(names(f), (std::vector<std::string>{"AnnounceVoiceJoin"}));
  // Both of Anna's joins reset her buffer, though only the first was announced. Bert's join for
  // channel 3 adds neither a reset nor a participant.
  EXPECT_EQ(f.media->count("reset_peer"), 2u);
  const auto announce = f.commands_of<SupervisorCommand::AnnounceVoiceJoin>();
  EXPECT_EQ(announce[0].peer, kAnna);
  // The announcement to the peer carries the local stream's id, not the one from the peer's join.
  EXPECT_EQ(announce[0].stream_id, *f.state->local_voice_stream);
  EXPECT_EQ(announce[0].target, call);
  EXPECT_EQ(f.activity_texts().back(), "a0a0a0a0 is in 01010101:02020202");
  EXPECT_EQ(f.state->voice_participants.size(), 1u);
  // A new stream id is a new join: announced again.
  f.pump(joined(kAnna, call, 2));
  EXPECT_EQ(names(f), (std::vector<std::string>{"AnnounceVoiceJoin"}));
}

TEST(CallEvents, VoiceFramesOfTheCall) {
  StateFixture f;
  const VoiceTarget call = VoiceTarget::hub_channel(filled(1), filled(2));
  f.state->join_voice_call(call);
  f.media->calls.clear();
  // A frame from someone not yet known joins the participants and gets a buffer first.
  f.pump({frame(kAnna, call, 1, 40), frame(kAnna, call, 2, 0), frame(kAnna, call, 3, 40, 9)});
  // Three frames give two resets: frame 1 brings in Anna with stream 1, frame 2 continues that
  // stream, and frame 3 arrives on stream 9, which starts her buffer over. No packet is lost to
  // this, as the next check shows.
  EXPECT_EQ(f.media->calls, (std::vector<std::string>{"reset_peer", "reset_peer"}));
  EXPECT_EQ(f.media->packets,
            (std::vector<std::pair<PeerId, std::uint32_t>>{{kAnna, 1}, {kAnna, 2}, {kAnna, 3}}));
  EXPECT_EQ(f.state->voice_participants.at(kAnna).stream_id, stream(9));
  EXPECT_TRUE(f.state->voice_participants.at(kAnna).sending_audio);
  EXPECT_EQ(counter(f, &media::MediaCounters::packets_received), 3u);
  // 40 + 0 + 40 bytes: the empty frame counts as a packet without adding to the bytes.
  EXPECT_EQ(counter(f, &media::MediaCounters::bytes_received), 80u);
  EXPECT_EQ(counter(f, &media::MediaCounters::packets_dropped), 0u);
  // Deafened: counted and flagged, but no buffer gets them.
  f.state->call_deafened = true;
  f.pump({frame(kAnna, call, 4, 0, 9), frame(kAnna, call, 5, 10, 9)});
  EXPECT_EQ(f.media->packets.size(), 3u);
  EXPECT_EQ(counter(f, &media::MediaCounters::packets_received), 5u);
  EXPECT_EQ(counter(f, &media::MediaCounters::packets_dropped), 2u);
  // The flag follows the latest frame even while deafened: empty frame 4 clears it and frame 5
  // with 10 bytes sets it again.
  EXPECT_TRUE(f.state->voice_participants.at(kAnna).sending_audio);
  f.state->call_deafened = false;
  // The port has a deafened state of its own, and it alone is enough to keep packets from the
  // buffer. The empty frame also clears the sending flag, although nothing is played.
  f.media->deafened_flag = true;
  f.pump(frame(kAnna, call, 6, 0, 9));
  EXPECT_FALSE(f.state->voice_participants.at(kAnna).sending_audio);
  EXPECT_EQ(counter(f, &media::MediaCounters::packets_dropped), 3u);
  // A buffer that refuses a packet counts it dropped; frames of another call do nothing.
  f.media->deafened_flag = false;
  f.media->refuse_packets = true;
  f.pump({frame(kAnna, call, 7), frame(kBert, VoiceTarget::hub_channel(filled(1), filled(9)), 1)});
  EXPECT_EQ(counter(f, &media::MediaCounters::packets_dropped), 4u);
  // Only Anna's frame 7 is added to the six before it. Bert's frame names channel 9, so it is
  // neither counted nor allowed to make him a participant.
  EXPECT_EQ(counter(f, &media::MediaCounters::packets_received), 7u);
  EXPECT_FALSE(f.state->voice_participants.contains(kBert));
}

TEST(CallEvents, LeavingAndGoingOffline) {
  StateFixture f;
  const VoiceTarget call = VoiceTarget::hub_channel(filled(1), filled(2));
  f.state->join_voice_call(call);
  f.pump({joined(kAnna, call), joined(kBert, call)});
  f.pump(NodeEvent(NodeEvent::VoiceLeft{kAnna, call}));
  EXPECT_EQ(f.activity_texts().back(), "a0a0a0a0 left 01010101:02020202");
  EXPECT_FALSE(f.state->voice_participants.contains(kAnna));
  EXPECT_EQ(f.media->count("remove_peer"), 1u);
  // A disconnect names no target, so the peer has to be found in the call by id alone.
  f.pump(NodeEvent(NodeEvent::PeerDisconnected{kBert}));
  EXPECT_FALSE(f.state->voice_participants.contains(kBert));
  EXPECT_EQ(f.media->count("remove_peer"), 2u);
  // Read once at the end, this count covers Anna's leave and Bert's disconnect together.
  EXPECT_EQ(f.media->count("remove_remote_stream"), 2u);
  EXPECT_TRUE(f.state->call_target);  // the hub call goes on

  // The direct-call partner leaving ends the call.
  StateFixture g;
  g.state->dial_peer(kBert);
  // The partner puts himself first in the target, while the local call has the local id first.
  // Both orders must be taken as the same direct call, here and in the leave below.
  g.pump(joined(kBert, VoiceTarget::direct(kBert, g.local())));
  g.clear_commands();
  g.pump(NodeEvent(NodeEvent::VoiceLeft{kBert, VoiceTarget::direct(kBert, g.local())}));
  EXPECT_EQ(g.state->status_text, "Call with b0b0b0b0 ended");
  EXPECT_FALSE(g.state->call_target);
  EXPECT_TRUE(g.state->call_log[0].ended_at);
  // The closed record is reported before the voice session is left.
  EXPECT_EQ(names(g), (std::vector<std::string>{"RecordDirectCall", "LeaveVoice"}));

  // ... and so does the partner going offline.
  StateFixture h;
  h.state->dial_peer(kBert);
  // The entry gives Bert a name for the status text. Since the same event also removes the entry,
  // the name has to be looked up before the list drops it. No join was pumped, so this also covers
  // a call that was still unanswered.
  h.state->peer_list.push_back(PeerListEntry{"Bert", kBert, PeerRoute::Direct, true});
  h.pump(NodeEvent(NodeEvent::PeerDisconnected{kBert}));
  EXPECT_EQ(h.state->status_text, "Call with Bert ended: they went offline");
  EXPECT_FALSE(h.state->call_target);
  EXPECT_TRUE(h.state->peer_list.empty());
  EXPECT_EQ(h.activity_texts().back(), "b0b0b0b0 went offline");
  EXPECT_TRUE(h.state->call_log[0].ended_at);
}

TEST(CallEvents, ACallerHangingUpBeforeTheAnswerEndsTheRing) {
  for (bool in_call : {false, true}) {
    SCOPED_TRACE(in_call ? "while in another call" : "while idle");
    StateFixture f;
    // The second pass has a call with Anna in progress, which Bert's hanging up must leave alone.
    if (in_call) f.state->dial_peer(kAnna);
    const VoiceTarget ring = VoiceTarget::direct(kBert, f.local());
    f.pump(joined(kBert, ring));
    f.clear_commands();
    // Counted after the ring has written its own text, so any growth would come from the leave.
    const std::size_t texts = f.activity_texts().size();
    f.pump(NodeEvent(NodeEvent::VoiceLeft{kBert, ring}));
    // There is no LeaveVoice, because the local side never joined the ringing call; posting one in
    // the second pass would drop the call with Anna.
    EXPECT_EQ(names(f), (std::vector<std::string>{"RecordDirectCall"}));
    EXPECT_EQ(f.state->call_log.back().state_text(), "ended");
    EXPECT_EQ(f.state->status_text, "Call with b0b0b0b0 ended");
    EXPECT_EQ(f.activity_texts().size(), texts);  // no "{} left {}"
    EXPECT_EQ(f.state->call_target.has_value(), in_call);
  }
  // A leave for another target than the ringing record's changes nothing.
  StateFixture f;
  f.pump(joined(kBert, VoiceTarget::direct(kBert, f.local())));
  // The ring was recorded with Bert's id first. The same two ids in the other order are a
  // different target here, so the record stays open.
  f.pump(NodeEvent(NodeEvent::VoiceLeft{kBert, VoiceTarget::direct(f.local(), kBert)}));
  EXPECT_EQ(f.state->call_log.back().state_text(), "ringing");
}

TEST(CallEvents, CallRecordsComingBackAndRestored) {
  StateFixture f;
  f.state->dial_peer(kBert);
  f.state->mark_call_answered(kBert);
  const CallRecord answered = f.state->call_log[0];
  // The first report (still "dialing") comes back later: the log keeps the answer.
  const auto reports = f.commands_of<SupervisorCommand::RecordDirectCall>();
  // Dialing makes the first report and the answer the second. The echo below is built from the
  // first, so it has the same call id but no answer time.
  ASSERT_EQ(reports.size(), 2u);
  storage::DirectCallEvent echo{
      reports[0].call_id,    reports[0].peer,        reports[0].target,   true,
      reports[0].started_at, reports[0].answered_at, reports[0].ended_at, false};
  f.pump(NodeEvent(echo));
  // Comparing the whole list shows both that the echo added no second record and that its empty
  // answer time did not overwrite the known one.
  EXPECT_EQ(f.state->call_log, std::vector<CallRecord>{answered});
  // A record this run does not know is appended.
  storage::DirectCallEvent elsewhere{
      filled(0x55), kAnna, VoiceTarget::direct(kAnna, f.local()), false, 7, {}, {}, false};
  f.pump(NodeEvent(elsewhere));
  EXPECT_EQ(f.state->call_log.size(), 2u);
  // Drops the two reports made by dialing and answering, so that only those caused by restoring
  // are counted later.
  f.clear_commands();
  // Restored open records are closed at their answer time, else their start, and stored.
  storage::DirectCallEvent open_answered{
      filled(0x61), kAnna, VoiceTarget::direct(kAnna, f.local()), false, 100, 150, {}, true};
  storage::DirectCallEvent open_ringing{
      filled(0x62), kAnna, VoiceTarget::direct(kAnna, f.local()), false, 200, {}, {}, true};
  storage::DirectCallEvent closed{
      filled(0x55), kAnna, VoiceTarget::direct(kAnna, f.local()), false, 7, {}, 9, true};
  f.pump({NodeEvent(open_answered), NodeEvent(open_ringing), NodeEvent(closed)});
  ASSERT_EQ(f.state->call_log.size(), 4u);
  // Id 0x55 is already in the log, so its closed form takes that place: two records and three
  // events make four, not five.
  EXPECT_EQ(f.state->call_log[1].ended_at, 9u);  // replaced by id
  EXPECT_EQ(f.state->call_log[2].ended_at, 150u);
  EXPECT_EQ(f.state->call_log[3].ended_at, 200u);
  const auto stored = f.commands_of<SupervisorCommand::RecordDirectCall>();
  // The third restored record came with an end time, so nothing had to be changed or stored again.
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].call_id, filled(0x61));
  EXPECT_EQ(stored[0].ended_at, 150u);
  EXPECT_EQ(stored[1].ended_at, 200u);
}

TEST(CallEvents, RemoteStreamsAndFragments) {
  StateFixture f;
  const VoiceTarget call = VoiceTarget::hub_channel(filled(1), filled(2));
  f.state->join_voice_call(call);
  f.media->calls.clear();
  f.pump(NodeEvent(NodeEvent::VideoStarted{{kAnna, call, stream(5), 1}}));
  f.pump(NodeEvent(NodeEvent::ScreenShareStarted{{kAnna, call, stream(6), 1}}));
  // The stream is set up before the keyframe is asked for, once for the camera and once for the
  // screen.
  EXPECT_EQ(f.media->calls,
            (std::vector<std::string>{"ensure_remote_stream", "send_keyframe_request(camera)",
                                      "ensure_remote_stream", "send_keyframe_request(screen)"}));
  EXPECT_EQ(f.activity_texts().back(), "a0a0a0a0 started screen share in 01010101:02020202");
  f.pump(video(kAnna, call, 41));
  EXPECT_EQ(f.state->status_text, "Receiving video from a0a0a0a0 (frame #41, 300 bytes)");
  // Makes the port report that decoding cannot go on without a keyframe. It stays set for frame
  // 43, where only keyframe_due differs.
  f.media->keyframe_needed = true;
  f.pump(video(kAnna, call, 42, true));
  EXPECT_EQ(f.state->status_text, "Receiving screen share from a0a0a0a0 (frame #42, 300 bytes)");
  EXPECT_EQ(f.state->media_errors.entries().back().text,
            "Screen-share decode failed for a0a0a0a0; requested a fresh keyframe");
  // The two requests made when the streams started are not in this counter; it shows the one that
  // followed the failed decode.
  EXPECT_EQ(counter(f, &media::MediaCounters::keyframe_requests_sent), 1u);
  // While no further request is due, a failing frame adds neither a request nor an error entry, so
  // a run of bad frames does not flood the list. The fragment still counts as received: 3 × 300 =
  // 900 bytes.
  f.media->keyframe_due = false;
  const std::size_t errors = f.state->media_errors.size();
  f.pump(video(kAnna, call, 43));
  EXPECT_EQ(f.state->media_errors.size(), errors);
  EXPECT_EQ(counter(f, &media::MediaCounters::keyframe_requests_sent), 1u);
  EXPECT_EQ(counter(f, &media::MediaCounters::packets_received), 3u);
  EXPECT_EQ(counter(f, &media::MediaCounters::bytes_received), 900u);
  // Fragments of another call are dropped.
  f.pump(video(kAnna, VoiceTarget::hub_channel(filled(1), filled(7)), 44));
  EXPECT_EQ(counter(f, &media::MediaCounters::packets_received), 3u);
  f.pump(NodeEvent(NodeEvent::VideoStopped{{kAnna, call}}));
  EXPECT_EQ(f.activity_texts().back(), "a0a0a0a0 stopped video in 01010101:02020202");
}

// A port whose remote streams are the test's.
class ListedStreamsPort final : public RecordingMediaPort {
 public:
  // The test and the state hold the same port, so changing this list in the middle of a test
  // changes what the next pump sees. Screen streams are always reported as none.
  std::vector<RemoteStreamInfo> cameras;
  std::vector<RemoteStreamInfo> remote_streams(MediaKind kind) const override {
    return kind == MediaKind::Camera ? cameras : std::vector<RemoteStreamInfo>{};
  }
};

// "Receiving video from {} ..." says what is true now: it clears once the stream has ended or
// sent no frame for 5 s, and a text that took its place stays.
TEST(CallEvents, AStreamStatusClearsWhenTheStreamEndsOrFallsQuiet) {
  using namespace std::chrono_literals;
  const VoiceTarget call = VoiceTarget::hub_channel(filled(1), filled(2));
  struct Case {
    const char* what;
    std::chrono::milliseconds quiet;
    bool stream_ends;
    bool other_text;
    bool cleared;
  };
  // The limit includes its edge: 4900 ms keeps the text and 5000 ms clears it. The ended stream is
  // quiet for only 10 ms, so its end alone must clear the text, and the last case is well past the
  // limit but shows a different text.
  const Case cases[] = {
      {"frames 4.9 s ago", 4900ms, false, false, false},
      {"no frame for 5 s", 5000ms, false, false, true},
      {"the stream ended", 10ms, true, false, true},
      {"another text since", 6000ms, false, true, false},
  };
  for (const auto& c : cases) {
    auto port = std::make_shared<ListedStreamsPort>();
    StateFixture f(256, 256, 1, port);
    // The stream has to be listed from the start, or it would look ended and the text would clear
    // in the 4.9 s case too.
    port->cameras = {RemoteStreamInfo{kAnna, "a0a0a0a0", 1, 300, false, std::nullopt}};
    f.state->join_voice_call(call);
    f.pump(video(kAnna, call, 41));
    ASSERT_TRUE(f.state->status_text.starts_with("Receiving video from a0a0a0a0")) << c.what;
    f.clocks->advance(c.quiet);
    if (c.stream_ends) port->cameras.clear();
    if (c.other_text) f.state->status_text = "Copied file path";
    // Taken after the possible replacement, so in the last case it holds "Copied file path".
    const std::string before = f.state->status_text;
    // No event is queued: the pump itself checks whether the status has gone stale.
    f.state->pump_node_events();
    EXPECT_EQ(f.state->status_text, c.cleared ? std::string() : before) << c.what;
  }
}

TEST(CallEvents, KeyframeRequestsForTheLocalStreams) {
  StateFixture f;
  f.state->join_voice_call(VoiceTarget::direct(f.local(), kAnna));
  f.media->local_camera = stream(3);
  f.media->calls.clear();
  const VoiceTarget same = VoiceTarget::direct(f.local(), kAnna);
  const VoiceTarget reversed = VoiceTarget::direct(kAnna, f.local());
  // Each request misses by one thing: the ids reversed, stream 4 instead of 3, or the camera's
  // stream asked for as a screen share. Unlike a partner's voice join, a keyframe request must
  // match the call's target exactly.
  f.pump({NodeEvent(NodeEvent::VideoKeyframeRequested{{kAnna, reversed, stream(3)}}),
          NodeEvent(NodeEvent::VideoKeyframeRequested{{kAnna, same, stream(4)}}),
          NodeEvent(NodeEvent::ScreenShareKeyframeRequested{{kAnna, same, stream(3)}})});
  EXPECT_TRUE(f.media->calls.empty());
  f.pump(NodeEvent(NodeEvent::VideoKeyframeRequested{{kAnna, same, stream(3)}}));
  // A matching request only marks the camera in the port, for the stream that is already running.
  EXPECT_EQ(f.media->calls, std::vector<std::string>{"mark_keyframe_requested(camera)"});
  EXPECT_EQ(f.state->status_text, "a0a0a0a0 requested a fresh video frame");
}

}  // namespace
}  // namespace vovere::gui::testing
