// Calls and call records with a recording media port, and the call and media events.
#include <gtest/gtest.h>

#include "gui/state_support.hpp"

namespace vovere::gui::testing {
namespace {

using hub_rules::ChannelType;
const PeerId kAnna = filled(0xa0);
const PeerId kBert = filled(0xb0);
const PeerId kCara = filled(0xc0);

// The names of the call commands posted since the last call, with their targets' peers.
std::vector<std::string> call_commands(StateFixture& f) {
  // Typing notices are left out as well, since they say nothing about the order of call commands.
  std::vector<std::string> out;
  for (const auto& name : f.new_command_names())
    if (name != "LoadChannelHistoryPage" && name != "SendReadReceipt" && name != "SendTyping")
      out.push_back(name);
  return out;
}

// Turns the reports into CallRecord values that can be compared with the log directly. Unlike
// call_commands it does not use anything up: the list keeps growing until clear_commands, so tests
// index into it and check running totals.
std::vector<CallRecord> recorded(StateFixture& f) {
  std::vector<CallRecord> out;
  for (const auto& r : f.commands_of<SupervisorCommand::RecordDirectCall>())
    out.push_back(CallRecord{r.call_id, r.peer, r.target, r.outgoing, r.started_at, r.answered_at,
                             r.ended_at});
  return out;
}

// The default stream byte is 1, so a frame for a peer who joined with another byte comes on a
// different stream.
NodeEvent voice_frame(const PeerId& peer, const VoiceTarget& target, std::uint32_t seq,
                      std::size_t bytes = 40, std::uint8_t stream_byte = 1) {
  return NodeEvent(NodeEvent::VoiceFrame{peer, target, stream(stream_byte), seq, seq * 960, 0,
                                         core::Bytes(bytes, 1)});
}

NodeEvent joined(const PeerId& peer, const VoiceTarget& target, std::uint8_t stream_byte = 1) {
  return NodeEvent(NodeEvent::VoiceJoined{peer, target, stream(stream_byte), 0});
}

// Sets the call fields directly instead of joining or dialing, so that only the matching rule is
// tested. A hub call needs an equal target. A direct call goes by the peer, whatever direct target
// is given. Without a call, a ringing peer matches if the record is open and its target is equal,
// order of ids included.
TEST(CurrentCallTarget, Rules) {
  struct Case {
    const char* name;
    std::function<void(StateFixture&)> setup;
    // A function rather than a value, because the local id is known only once the case's own
    // fixture exists.
    std::function<VoiceTarget(StateFixture&)> target;
    PeerId peer;
    bool want;
  };
  const VoiceTarget hub_call = VoiceTarget::hub_channel(filled(1), filled(2));
  // These helpers return functions that run later, in the loop below, so their arguments are
  // captured by value.
  auto in_call = [](VoiceTarget t) { return [t](StateFixture& f) { f.state->call_target = t; }; };
  auto in_direct = [](const PeerId& p) {
    return [p](StateFixture& f) { f.state->call_target = VoiceTarget::direct(f.local(), p); };
  };
  // Rebuilds the state an incoming ring leaves behind: the peer noted and an open incoming record
  // with the caller's id first. With current_call set, a call with Anna is already in progress.
  auto ringing = [](const PeerId& p, bool current_call) {
    return [p, current_call](StateFixture& f) {
      if (current_call) f.state->call_target = VoiceTarget::direct(f.local(), kAnna);
      f.state->direct_call_peer = p;
      f.state->call_log.push_back(
          CallRecord{filled(9), p, VoiceTarget::direct(p, f.local()), false, 1, {}, {}});
    };
  };
  auto direct = [](const PeerId& a, bool local_first) {
    return [a, local_first](StateFixture& f) {
      return local_first ? VoiceTarget::direct(f.local(), a) : VoiceTarget::direct(a, f.local());
    };
  };
  const std::vector<Case> cases = {
      {"the hub call itself", in_call(hub_call), [&](StateFixture&) { return hub_call; }, kBert,
       true},
      {"another channel of the hub", in_call(hub_call),
       [](StateFixture&) { return VoiceTarget::hub_channel(filled(1), filled(3)); }, kBert, false},
      {"hub ids in the other order", in_call(hub_call),
       [](StateFixture&) { return VoiceTarget::hub_channel(filled(2), filled(1)); }, kBert, false},
      {"no call, a hub target", [](StateFixture&) {}, [&](StateFixture&) { return hub_call; },
       kBert, false},
      {"the partner, ids in either order", in_direct(kAnna), direct(kAnna, false), kAnna, true},
      {"the partner, any direct target", in_direct(kAnna),
       [](StateFixture&) { return VoiceTarget::direct(kCara, kBert); }, kAnna, true},
      {"someone else in a direct call", in_direct(kAnna), direct(kBert, false), kBert, false},
      {"no call, ringing with an open record", ringing(kBert, false), direct(kBert, false), kBert,
       true},
      {"no call, ringing, record ids in the other order", ringing(kBert, false),
       direct(kBert, true), kBert, false},
      {"no call, ringing peer differs", ringing(kBert, false), direct(kCara, false), kCara, false},
      {"a second caller during a call is not current", ringing(kBert, true), direct(kBert, false),
       kBert, false},
      {"a second caller during a hub call is not current",
       [&](StateFixture& f) {
         // The ring is set up without a call and the hub call is added afterwards, since the
         // helper can only place a direct call beside the ring.
         ringing(kBert, false)(f);
         f.state->call_target = hub_call;
       },
       direct(kBert, false), kBert, false},
      {"no call, ringing record closed",
       [&](StateFixture& f) {
         ringing(kBert, false)(f);
         // Any end time closes the record, and a closed record no longer makes its peer current.
         f.state->call_log.back().ended_at = 5;
       },
       direct(kBert, false), kBert, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture for each case keeps records and calls from one case out of the next.
    StateFixture f;
    c.setup(f);
    EXPECT_EQ(f.state->is_current_call_target(c.target(f), c.peer), c.want);
  }
}

TEST(Calls, JoiningWhileInACallLeavesFirst) {
  StateFixture f;
  f.node_ms = 1000;
  auto hub = f.node->create_hub("Home");
  ASSERT_TRUE(hub);
  auto voice = f.node->create_channel(*hub, "Lounge", ChannelType::Voice);
  ASSERT_TRUE(voice);
  f.state->refresh_hub_lists();
  // The first target exists in the node, so its text reads "Home / Lounge". The second is made of
  // ids that no hub has, so it falls back to "44444444:45454545".
  const VoiceTarget first = VoiceTarget::hub_channel(*hub, voice->first);
  const VoiceTarget second = VoiceTarget::hub_channel(filled(0x44), filled(0x45));
  f.state->join_voice_call(first);
  // Set so that the check below can show that muting does not carry over into the next call.
  f.state->call_muted = true;
  f.state->join_voice_call(second);
  EXPECT_EQ(call_commands(f), (std::vector<std::string>{"JoinVoice", "LeaveVoice", "JoinVoice"}));
  const auto joins = f.commands_of<SupervisorCommand::JoinVoice>();
  ASSERT_EQ(joins.size(), 2u);
  // Each join needs a new stream id: peers take a known id for the same join and would not
  // announce themselves again.
  EXPECT_NE(joins[0].stream_id, joins[1].stream_id);
  EXPECT_EQ(joins[1].target, second);
  EXPECT_EQ(joins[1].codec, 0);
  EXPECT_EQ(f.state->local_voice_stream, joins[1].stream_id);
  EXPECT_FALSE(f.state->call_muted);
  EXPECT_EQ(f.activity_texts(), (std::vector<std::string>{"Joined Home / Lounge", "Left call",
                                                          "Joined 44444444:45454545"}));
  // The first call is taken down completely before the second opens: camera, screen share and
  // audio stop, then the session closes and the remote streams are released. Opening goes in the
  // order session, remote streams, audio.
  EXPECT_EQ(f.media->calls,
            (std::vector<std::string>{
                "open_voice_session", "release_remote_streams", "start_audio", "stop_camera",
                "stop_screen_share", "stop_audio", "close_voice_session", "release_remote_streams",
                "open_voice_session", "release_remote_streams", "start_audio"}));
  EXPECT_EQ(f.state->status_text, "Ready");
}

TEST(Calls, AudioFailuresGoToTheErrorListAndTheCallGoesOn) {
  StateFixture f;
  // The first field is a failure of the audio start as a whole; the second and third, used further
  // down, are failures of capture and of playback alone.
  f.media->audio_result = AudioStart{std::string("no such device"), {}, {}, {}, {}};
  const VoiceTarget target = VoiceTarget::hub_channel(filled(1), filled(2));
  f.state->join_voice_call(target);
  ASSERT_EQ(f.state->media_errors.size(), 1u);
  EXPECT_EQ(f.state->media_errors.entries().back().text, "Audio start failed: no such device");
  EXPECT_EQ(f.activity_texts(), (std::vector<std::string>{"Audio start failed: no such device",
                                                          "Joined 01010101:02020202"}));
  // The join is still sent, so the others in the channel learn of it although no sound can be
  // played or recorded here.
  EXPECT_EQ(f.commands_of<SupervisorCommand::JoinVoice>().size(), 1u);
  EXPECT_TRUE(f.state->call_target && f.state->voice_session && f.state->audio_engine);
  f.state->leave_call();
  f.media->audio_result =
      AudioStart{std::nullopt, std::string("capture gone"), std::string("no speaker"), {}, {}};
  f.state->join_voice_call(target);
  EXPECT_EQ(f.state->media_errors.entries().back().text, "Audio playback unavailable: no speaker");
  // One entry from the first attempt and two from this one, capture before playback. The list is
  // not emptied by leaving the call.
  EXPECT_EQ(f.state->media_errors.size(), 3u);
  EXPECT_FALSE(f.state->audio_engine->capture);
}

TEST(Calls, TheDefaultPortOpensNothing) {
  StateFixture f;
  // The port is replaced before joining, because the join is what opens the session and starts
  // audio.
  f.state->media = std::make_shared<NoMediaPort>();
  f.state->join_voice_call(VoiceTarget::hub_channel(filled(1), filled(2)));
  EXPECT_EQ(f.state->media_errors.entries().back().text,
            "Audio start failed: no audio layer in this build");
  // The failed audio start does not undo the session, so leaving still has something to close.
  EXPECT_TRUE(f.state->media_live());  // the session itself
  f.state->leave_call();
  EXPECT_FALSE(f.state->media_live());
}

TEST(Calls, JoiningAHubCallOpensItsTextChannelUnlessTheHubIsOpen) {
  StateFixture f;
  f.node_ms = 1000;
  auto home = f.node->create_hub("Home");
  auto away = f.node->create_hub("Away");
  ASSERT_TRUE(home && away);
  auto home_text = f.node->create_channel(*home, "chat", ChannelType::Text);
  auto home_voice = f.node->create_channel(*home, "talk", ChannelType::Voice);
  // The voice channel is created first and has the name that sorts first. Taking simply the first
  // channel of the hub would therefore select "a-talk", and the test would fail.
  auto away_voice = f.node->create_channel(*away, "a-talk", ChannelType::Voice);
  auto away_text = f.node->create_channel(*away, "z-text", ChannelType::Text);
  ASSERT_TRUE(home_text && home_voice && away_voice && away_text);
  f.state->refresh_hub_lists();
  f.state->select_channel(*home, home_text->first, false);
  f.state->join_voice_call(VoiceTarget::hub_channel(*home, home_voice->first));
  // Home is already open, so joining its voice channel keeps the selected text channel.
  EXPECT_EQ(f.state->selected_channel_entry()->channel_id, home_text->first);
  // Without this, the history load from selecting Home's channel could be counted below.
  f.clear_commands();
  f.state->join_voice_call(VoiceTarget::hub_channel(*away, away_voice->first));
  EXPECT_EQ(f.state->selected_channel_entry()->channel_id, away_text->first);
  EXPECT_EQ(f.commands_of<SupervisorCommand::LoadChannelHistoryPage>().size(), 1u);
}

TEST(Calls, RecordsOpenAnswerAndEnd) {
  StateFixture f;
  const VoiceTarget target = VoiceTarget::direct(f.local(), kBert);
  f.clocks->set_system_ms(1000);
  f.state->dial_peer(kBert);
  EXPECT_EQ(f.state->sidebar_tab, SidebarTab::Calls);
  EXPECT_EQ(f.state->direct_call_peer, kBert);
  ASSERT_EQ(f.state->call_log.size(), 1u);
  EXPECT_EQ(f.state->call_log[0].state_text(), "dialing");
  EXPECT_TRUE(f.state->call_log[0].outgoing);
  EXPECT_EQ(f.state->call_log[0].target, target);
  // The same peer, target and direction reuse the open record; the ids reversed do not.
  f.state->upsert_call_record(kBert, target, true);
  f.state->upsert_call_record(kBert, VoiceTarget::direct(kBert, f.local()), true);
  ASSERT_EQ(f.state->call_log.size(), 2u);
  // Dialing, reusing and adding each report once: a reused record is reported again under its old
  // id, even though nothing in the log was added.
  EXPECT_EQ(recorded(f).size(), 3u);
  EXPECT_EQ(recorded(f)[1].call_id, f.state->call_log[0].call_id);
  EXPECT_NE(f.state->call_log[1].call_id, f.state->call_log[0].call_id);
  // Ends log[1], the later of Bert's two open records, and leaves the dialed one open for the
  // answer that follows.
  f.state->end_call_record(kBert);  // the newest open one
  EXPECT_TRUE(f.state->call_log[1].ended_at);
  f.clocks->set_system_ms(2000);
  f.state->mark_call_answered(kBert);
  f.clocks->set_system_ms(3000);
  f.state->mark_call_answered(kBert);
  // The first answer time stands; the one at 3000 is ignored.
  EXPECT_EQ(f.state->call_log[0].answered_at, 2000u);
  EXPECT_EQ(f.state->call_log[0].state_text(), "active");
  // Three reports from opening, one from ending log[1] and one from the first answer.
  EXPECT_EQ(recorded(f).size(), 5u);  // the second answer reports nothing
  f.state->leave_call();
  EXPECT_EQ(f.state->call_log[0].ended_at, 3000u);
  EXPECT_EQ(f.state->call_log[0].answered_at, 2000u);
  // The sixth report comes from leaving, and it equals the log entry, with answer 2000 and end
  // 3000.
  EXPECT_EQ(recorded(f).back(), f.state->call_log[0]);
  EXPECT_EQ(f.state->direct_call_peer, kBert);  // kept after leaving
  f.state->mark_call_answered(kBert);
  f.state->end_call_record(kBert);
  // Bert has no open record left, so answering or ending finds nothing to change and reports
  // nothing.
  EXPECT_EQ(recorded(f).size(), 6u);
  // Leaving a hub call or no call touches no record.
  f.state->join_voice_call(VoiceTarget::hub_channel(filled(1), filled(2)));
  f.clear_commands();
  f.state->leave_call();
  // The second leave has no call to end and must post no second LeaveVoice.
  f.state->leave_call();
  EXPECT_EQ(call_commands(f), (std::vector<std::string>{"LeaveVoice"}));
  EXPECT_EQ(f.activity_texts().back(), "Left call");
}

TEST(Calls, ARedialStartsANewRecordAndKeepsTheAnswer) {
  StateFixture f;
  f.state->dial_peer(kBert);
  // Bert joining the dialed call counts as his answer, although his target has the ids in the
  // other order.
  f.pump(joined(kBert, VoiceTarget::direct(kBert, f.local())));
  ASSERT_TRUE(f.state->call_log[0].answered_at);
  f.clear_commands();
  f.state->dial_peer(kBert);
  // The old record must be closed before the new one is opened. Peer, target and direction are the
  // same, so a record still open would be reused and its answer would appear on the new call.
  EXPECT_EQ(call_commands(f), (std::vector<std::string>{"RecordDirectCall", "LeaveVoice",
                                                        "RecordDirectCall", "JoinVoice"}));
  ASSERT_EQ(f.state->call_log.size(), 2u);
  EXPECT_TRUE(f.state->call_log[0].answered_at);
  EXPECT_TRUE(f.state->call_log[0].ended_at);
  EXPECT_TRUE(f.state->call_log[1].open());
  EXPECT_FALSE(f.state->call_log[1].answered_at);
}

TEST(Calls, APeerRingingAndHangingUpInALoopKeepsOnlyItsNewestRecords) {
  StateFixture f;
  // Cara's record is older than all of Bert's, so a limit on the whole log would drop it first.
  f.state->dial_peer(kCara);
  f.state->leave_call();
  const VoiceTarget from_bert = VoiceTarget::direct(kBert, f.local());
  for (std::uint64_t cycle = 0; cycle < 300; ++cycle) {
    // Gives each ring its own start time, 10000 to 10299, which shows afterwards which records
    // were kept.
    f.clocks->set_system_ms(10'000 + cycle);
    f.pump(joined(kBert, from_bert));
    f.pump(NodeEvent(NodeEvent::VoiceLeft{kBert, from_bert}));
  }
  std::vector<std::uint64_t> bert_starts;
  std::size_t cara = 0;
  for (const auto& r : f.state->call_log) {
    if (r.peer_id == kBert) bert_starts.push_back(r.started_at);
    if (r.peer_id == kCara) ++cara;
  }
  ASSERT_EQ(bert_starts.size(), 256u);
  // 300 rings with room for 256 drop the first 44, so the oldest one left started at 10044.
  EXPECT_EQ(bert_starts.front(), 10'000u + 300 - 256) << "the oldest went first";
  EXPECT_EQ(bert_starts.back(), 10'000u + 299);
  EXPECT_EQ(cara, 1u) << "another peer's record stays";
  // Restored records of the peer are bounded the same way.
  for (std::uint8_t i = 0; i < 10; ++i) {
    // The ids differ from one another, so none replaces another by id, and the end time of 600
    // means none needs closing. Ten more records would make 266 without the limit.
    NodeEvent::DirectCall restored{filled(static_cast<std::uint8_t>(0x10 + i)), kBert, from_bert,
                                   false, 500u + i, std::nullopt, 600u, true};
    f.pump(NodeEvent(restored));
  }
  EXPECT_EQ(std::count_if(f.state->call_log.begin(), f.state->call_log.end(),
                          [](const CallRecord& r) { return r.peer_id == kBert; }),
            256);
}

TEST(Calls, IncomingRingsDuringHubAndDirectCalls) {
  for (bool in_direct : {false, true}) {
    SCOPED_TRACE(in_direct ? "during a direct call" : "during a hub call");
    StateFixture f;
    if (in_direct) {
      f.state->dial_peer(kAnna);
    } else {
      f.state->join_voice_call(VoiceTarget::hub_channel(filled(1), filled(2)));
    }
    // Dialing has already moved the sidebar to the calls tab. Moving it away again makes sure that
    // the switch checked below comes from the ring.
    f.state->sidebar_tab = SidebarTab::Hubs;
    f.clear_commands();
    const VoiceTarget ring = VoiceTarget::direct(kBert, f.local());
    f.pump(joined(kBert, ring, 7));
    EXPECT_EQ(f.state->direct_call_peer, kBert);
    EXPECT_EQ(f.state->sidebar_tab, SidebarTab::Calls);
    EXPECT_EQ(f.state->status_text, "Incoming call from b0b0b0b0");
    EXPECT_EQ(f.activity_texts().back(), "Incoming call from b0b0b0b0");
    ASSERT_EQ(f.toasts.size(), 1u);
    EXPECT_EQ(f.toasts[0], (Toast{"Incoming VOVERE call", "b0b0b0b0 is calling"}));
    // The ring only opens a record: the call in progress is not left, and the new one is not
    // joined until it is answered.
    EXPECT_EQ(call_commands(f), (std::vector<std::string>{"RecordDirectCall"}));
    EXPECT_EQ(f.state->call_log.back().state_text(), "ringing");
    EXPECT_EQ(f.state->call_log.back().target, ring);
    // The caller's voice is not mixed into the call in progress.
    f.pump(voice_frame(kBert, ring, 1));
    EXPECT_TRUE(f.media->packets.empty());
    EXPECT_FALSE(f.state->voice_participants.contains(kBert));
    // Like a frame from another channel, the ringing caller's frame is not even counted as
    // received.
    EXPECT_EQ(f.state->media_counters->packets_received.load(), 0u);
    // The switch for incoming calls silences the next ring.
    f.state->app_preferences.notifications.notify_incoming_calls = false;
    f.pump(joined(kCara, VoiceTarget::direct(kCara, f.local())));
    EXPECT_EQ(f.toasts.size(), 1u);
  }
}

}  // namespace
}  // namespace vovere::gui::testing
