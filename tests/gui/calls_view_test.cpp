// The calls view: the call state and its two facts, the button sets, the media and times
// lines, and Answer, Decline and Start Call through the real call actions.
#include "gui/screens/calls/calls_view.hpp"

#include <gtest/gtest.h>

#include "gui/sidebar_support.hpp"

namespace vovere::gui::testing {
namespace {

using screens::CallButtons;
using screens::CallState;

// The fill bytes matter: 0xa1 is what makes ModelPerCase expect the header "Call a1a1a1a1". kOther
// stands for a second peer that has no record in these logs.
const PeerId kPeer = filled(0xa1);
const PeerId kOther = filled(0xb2);

// Builds a log entry whose peer is kPeer. The default start is in milliseconds since the Unix
// epoch: 1'700'000'000 s is 22:13:20 UTC, which gives "Started: 22:13" in the model test. Pass an
// explicit start only where the order of records is under test.
CallRecord record(const PeerId& local, bool outgoing, std::optional<std::uint64_t> answered,
                  std::optional<std::uint64_t> ended,
                  std::uint64_t started = 1'700'000'000'000ULL) {
  // The first value is the same in each record and the target puts kPeer first even for an
  // outgoing call, so records differ just by direction and times. That is why the tie test further
  // down compares addresses and not contents.
  return CallRecord{filled(0x99), kPeer, VoiceTarget::direct(kPeer, local), outgoing, started,
                    answered,     ended};
}

// Target and record vary independently here, because in_call_with looks at the current target
// while ringing and call_state look at the logged record. An end time outranks a missing answer: a
// record with no answer and an end of 6 reads "ended", not "ringing".
TEST(CallsView, StateAndFacts) {
  const PeerId local = filled(0x01);
  struct Case {
    const char* name;
    std::optional<VoiceTarget> target;
    std::optional<CallRecord> latest;
    bool in_call;
    bool ringing;
    std::string state;
  } cases[] = {
      {"local first", VoiceTarget::direct(local, kPeer), record(local, true, {}, {}), true, false,
       "dialing"},
      {"local second", VoiceTarget::direct(kPeer, local), record(local, false, {}, {}), true, true,
       "ringing"},
      {"local absent", VoiceTarget::direct(kPeer, kOther), record(local, false, 5, {}), false,
       false, "active"},
      {"another peer", VoiceTarget::direct(local, kOther), record(local, false, 5, 6), false, false,
       "ended"},
      {"a hub target never counts", VoiceTarget::hub_channel(local, kPeer),
       record(local, false, {}, {}), false, true, "ringing"},
      {"no call", std::nullopt, record(local, false, {}, 6), false, false, "ended"},
      {"an answered incoming call is not ringing", std::nullopt, record(local, false, 5, {}), false,
       false, "active"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(screens::in_call_with(c.target, local, kPeer), c.in_call) << c.name;
    EXPECT_EQ(screens::ringing(c.latest ? &*c.latest : nullptr), c.ringing) << c.name;
    // This dereferences latest with no check, so each case has to supply a record; the null case
    // of ringing is tested separately after the loop.
    EXPECT_EQ(screens::call_state_text(screens::call_state(*c.latest)), c.state) << c.name;
  }
  EXPECT_FALSE(screens::ringing(nullptr));
  // Equal start times: the later record decides.
  std::vector<CallRecord> log = {record(local, false, {}, {}, 10), record(local, true, {}, {}, 10),
                                 record(local, false, {}, {}, 9)};
  // The choice goes by start time first, then by position. With starts 10, 10, 9 the last entry
  // loses although it is newest in the vector, and the tie between the first two goes to index 1.
  // A peer without records yields null.
  EXPECT_EQ(screens::latest_call_record(log, kPeer), &log[1]);
  EXPECT_EQ(screens::latest_call_record(log, kOther), nullptr);
}

// Each case changes the call log, the call target or the media, and one call to calls_view_model
// must turn them into the button set and text lines. The expected strings are compared whole, so a
// change of wording or separator in the view has to be made here too.
TEST(CallsView, ModelPerCase) {
  struct Case {
    const char* name;
    std::function<void(StateFixture&)> setup;
    CallButtons buttons;
    std::string state;
    std::string media_line;
    std::string times;
  } cases[] = {
      {"no record", [](StateFixture&) {}, CallButtons::StartCall, "",
       "Voice: idle | Camera: off | Screen: off", ""},
      {"a hub call with the camera on",
       [](StateFixture& f) {
         // A hub channel target is not a call with kPeer, so voice stays "idle" and Start Call
         // stays on offer. The camera text still says "on" because it follows the media, not the
         // call.
         f.state->call_target = VoiceTarget::hub_channel(filled(1), filled(2));
         f.media->camera = true;
       },
       CallButtons::StartCall, "", "Voice: idle | Camera: on | Screen: off", ""},
      {"dialing",
       [](StateFixture& f) {
         // Dialing needs both halves: the record gives the state "dialing" and the times line, the
         // direct target gives "Voice: connected". The ringing case below sets just the record and
         // therefore stays "Voice: idle".
         f.state->call_log.push_back(record(f.local(), true, {}, {}));
         f.state->call_target = VoiceTarget::direct(f.local(), kPeer);
         f.media->screen = true;
       },
       CallButtons::InCall, "dialing", "Voice: connected | Camera: off | Screen: on",
       "Started: 22:13 | Answered: not yet | Ended: active"},
      {"ringing",
       [](StateFixture& f) { f.state->call_log.push_back(record(f.local(), false, {}, {})); },
       CallButtons::Ringing, "ringing", "Voice: idle | Camera: off | Screen: off",
       "Started: 22:13 | Answered: not yet | Ended: active"},
      {"declined",
       [](StateFixture& f) {
         // The end is 60 s after the default start, so 22:13:20 becomes 22:14:20 and prints as
         // 22:14. Unanswered and ended still reads "ended", and the buttons return to Start Call.
         f.state->call_log.push_back(record(f.local(), false, {}, 1'700'000'060'000ULL));
       },
       CallButtons::StartCall, "ended", "Voice: idle | Camera: off | Screen: off",
       "Started: 22:13 | Answered: not yet | Ended: 22:14"},
  };
  for (const auto& c : cases) {
    StateFixture f;
    // The peer is what turns the placeholder off; the fixture after the loop leaves it unset and
    // gets the placeholder.
    f.state->direct_call_peer = kPeer;
    c.setup(f);
    const auto m = screens::calls_view_model(*f.state);
    EXPECT_FALSE(m.placeholder) << c.name;
    EXPECT_EQ(m.header, "Call a1a1a1a1") << c.name;
    EXPECT_EQ(m.buttons, c.buttons) << c.name;
    EXPECT_EQ(m.state, c.state) << c.name;
    EXPECT_EQ(m.media_line, c.media_line) << c.name;
    EXPECT_EQ(m.times, c.times) << c.name;
    EXPECT_EQ(m.video, f.media->camera ? "Stop Video" : "Start Video") << c.name;
    EXPECT_EQ(m.share, f.media->screen ? "Stop Share" : "Share Screen") << c.name;
  }
  StateFixture f;
  EXPECT_TRUE(screens::calls_view_model(*f.state).placeholder);
}

TEST(CallsView, StartAnswerAndHangUpThroughTheCallActions) {
  ScreenFixture f;
  auto& s = *f.state;
  s.sidebar_tab = SidebarTab::Calls;
  s.direct_call_peer = kPeer;
  f.frame();
  ASSERT_TRUE(f.click("Start Call"));
  ASSERT_EQ(s.call_log.size(), 1u);
  EXPECT_TRUE(s.call_log[0].outgoing);
  EXPECT_EQ(s.call_log[0].target, VoiceTarget::direct(f.local(), kPeer));
  // An outgoing target names the local side first, while the incoming one below names kPeer first.
  EXPECT_EQ(s.call_target, VoiceTarget::direct(f.local(), kPeer));
  EXPECT_NE(f.frame().find("dialing"), nullptr);
  EXPECT_NE(f.harness.last().find("Hang Up"), nullptr);
  ASSERT_TRUE(f.click("Hang Up"));
  EXPECT_FALSE(s.call_target);
  EXPECT_TRUE(s.call_log[0].ended_at);
  EXPECT_NE(f.frame().find("Start Call"), nullptr);

  // An incoming call rings; Answer joins its own target and marks it answered.
  const VoiceTarget incoming = VoiceTarget::direct(kPeer, f.local());
  s.upsert_call_record(kPeer, incoming, false);
  f.clocks->advance(std::chrono::seconds(1));
  f.frame();
  ASSERT_NE(f.harness.last().find("ringing"), nullptr);
  // Drops the commands of the earlier Start Call and Hang Up, so the JoinVoice count of one
  // belongs to Answer alone.
  f.clear_commands();
  ASSERT_TRUE(f.click("Answer"));
  EXPECT_EQ(s.call_target, incoming);
  EXPECT_TRUE(s.call_log.back().answered_at);
  EXPECT_EQ(s.sidebar_tab, SidebarTab::Calls);
  EXPECT_EQ(f.commands_of<SupervisorCommand::JoinVoice>().size(), 1u);
  EXPECT_NE(f.frame().find("active"), nullptr);
}

// Declining ends the record when the command is sent or queued, and also when the node has
// stopped. If the node is merely busy the record stays open, so the user keeps the Answer and
// Decline buttons and can try again.
TEST(CallsView, DeclineNeverJoinsAndReportsACommandNotTaken) {
  struct Case {
    const char* name;
    std::size_t capacity;
    std::function<void(ScreenFixture&)> block;
    std::string status;
    bool ended;
  } cases[] = {
      {"taken", 256, [](ScreenFixture&) {}, "Ready", true},
      {"queued behind a full channel", 1,
       [](ScreenFixture& f) {
         // With a capacity of 1 this post fills the channel, so the decline has to wait in the
         // backlog. Waiting counts as taken: the status stays "Ready" and the call ends.
         f.state->post(SupervisorCommand(SupervisorCommand::LoadAppPreferences{}));
       },
       "Ready", true},
      {"the node has stopped", 256, [](ScreenFixture& f) { f.commands_rx.reset(); },
       "Decline not sent: the node has stopped", true},
      {"the node is busy", 1,
       [](ScreenFixture& f) {
         f.state->post(SupervisorCommand(SupervisorCommand::LoadAppPreferences{}));
         // The first post fills the channel of 1 and the next kBacklogLimit posts fill the
         // backlog, which leaves no room for the decline.
         for (std::size_t i = 0; i < GuiState::kBacklogLimit; ++i)
           f.state->post(SupervisorCommand(SupervisorCommand::LoadAppPreferences{}));
       },
       "Decline not sent: the node is busy", false},
  };
  for (const auto& c : cases) {
    ScreenFixture f(c.capacity);
    auto& s = *f.state;
    s.sidebar_tab = SidebarTab::Calls;
    s.direct_call_peer = kPeer;
    s.upsert_call_record(kPeer, VoiceTarget::direct(kPeer, f.local()), false);
    f.clear_commands();
    c.block(f);
    // Set after the blocking posts, so that the status read after the click can be put down to
    // Decline.
    s.status_text = "Ready";
    f.frame();
    ASSERT_TRUE(f.click("Decline")) << c.name;
    EXPECT_FALSE(s.call_target) << c.name;
    EXPECT_EQ(f.media->count("start_audio"), 0u) << c.name;
    EXPECT_EQ(s.status_text, c.status) << c.name;
    EXPECT_EQ(s.call_log.back().ended_at.has_value(), c.ended) << c.name;
    if (c.ended) {
      EXPECT_NE(f.frame().find("Start Call"), nullptr) << c.name;
    } else {
      EXPECT_NE(f.frame().find("Answer"), nullptr) << c.name;
    }
    // This selects just the "taken" case; the others have a capacity of 1 or a failure text. The
    // leave must carry the caller's own target, with kPeer first.
    if (c.capacity == 256 && c.status == "Ready") {
      const auto leaves = f.commands_of<SupervisorCommand::LeaveVoice>();
      ASSERT_EQ(leaves.size(), 1u);
      EXPECT_EQ(leaves[0].target, VoiceTarget::direct(kPeer, f.local()));
    }
  }
}

}  // namespace
}  // namespace vovere::gui::testing
