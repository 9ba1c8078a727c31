// The pump's steps around the drain, and posting through a full command channel.
#include <gtest/gtest.h>

#include "gui/state_support.hpp"
#include "support/log_capture.hpp"

namespace vovere::gui::testing {
namespace {

// One answer goes through the receiver: the first pump finds no lists and keeps waiting, the
// second takes them and lets the receiver go, and the third shows that pumping without a receiver
// changes nothing.
TEST(PumpSteps, DeviceListsAreTakenOnce) {
  StateFixture f;
  f.state->pump_node_events();
  ASSERT_TRUE(f.state->device_list_rx);
  media::AudioDeviceInfo mic;
  mic.id = mic.name = "mic";
  // One answer carries a value and an error together: a list with one microphone for audio and an
  // error text for the camera. Both halves have to land in devices, so a failed camera listing
  // must not discard the microphones.
  f.device_lists->put(media::MediaDeviceLists{media::AudioDeviceLists{{mic}, {}},
                                              std::unexpected(std::string("no camera"))});
  f.state->pump_node_events();
  f.state->pump_node_events();
  EXPECT_FALSE(f.state->device_list_rx);
  ASSERT_EQ(f.state->devices.microphone_list.size(), 1u);
  EXPECT_EQ(f.state->devices.microphone_list[0].name, "mic");
  EXPECT_EQ(f.state->devices.camera_device_error, "no camera");
  // The launch's listing records no error.
  EXPECT_TRUE(f.state->media_errors.empty());
}

TEST(PumpSteps, HubListsAreRebuiltAfterMoreThanThreeSeconds) {
  StateFixture f;
  f.node_ms = 1000;
  ASSERT_TRUE(f.node->create_hub("Later"));
  // The limit is exclusive. At exactly 3 s the list stays empty although the hub already exists,
  // and one millisecond more brings it in.
  f.clocks->advance(std::chrono::seconds(3));
  f.state->pump_node_events();
  EXPECT_TRUE(f.state->hub_list.empty());  // exactly 3 s
  f.clocks->advance(std::chrono::milliseconds(1));
  f.state->pump_node_events();
  EXPECT_EQ(f.state->hub_list.size(), 1u);
  ASSERT_TRUE(f.node->create_hub("Another"));
  // This is 5.001 s after the start but 2 s after the rebuild. If the time were still measured
  // from the start, the second hub would already be listed here.
  f.clocks->advance(std::chrono::seconds(2));
  f.state->pump_node_events();
  EXPECT_EQ(f.state->hub_list.size(), 1u);  // the clock restarted at the rebuild
}

TEST(PumpSteps, VoiceRunsOnlyWithASessionAndRunningAudio) {
  StateFixture f;
  // Hands over the steps recorded since the last call and empties the record, so each expectation
  // sees the work of the pump just before it.
  auto voice_calls = [&] {
    auto out = f.media->voice_steps;
    f.media->voice_steps.clear();
    return out;
  };
  f.media->running = true;
  f.state->pump_node_events();
  EXPECT_TRUE(voice_calls().empty());  // no session
  f.state->join_voice_call(VoiceTarget::hub_channel(filled(1), filled(2)));
  f.media->running = false;
  f.state->pump_node_events();
  EXPECT_TRUE(voice_calls().empty());  // no audio
  f.media->running = true;
  f.state->pump_node_events();
  EXPECT_EQ(voice_calls(), (std::vector<std::string>{"send_voice_frames", "play_out_voice"}));
}

TEST(PumpSteps, EventsAppliedInArrivalOrderIncludingThoseArrivingMeanwhile) {
  StateFixture f(256, 4);
  // The drain keeps going while the channel refills: 4 slots, 12 events in one pump.
  int sent = 0;
  f.media->calls.clear();
  // Fills the four slots before the thread starts, so the thread can post n4 only after a pump has
  // taken something out.
  for (; sent < 4; ++sent) f.send(NodeEvent(NodeEvent::StatusText{"n" + std::to_string(sent)}));
  // A sender that refills as the window drains, like a waiting supervisor.
  std::thread refill([&] {
    for (int i = 4; i < 12; ++i) {
      // try_send does not wait for room, so the same number is tried again until it is posted.
      // Moving on after a refusal would lose a text and break the expected order n0 to n11.
      while (f.events_tx.try_send(NodeEvent(NodeEvent::StatusText{"n" + std::to_string(i)})) !=
             PostResult::Posted) {
        std::this_thread::yield();
      }
    }
  });
  while (f.activity_texts().size() < 12) f.state->pump_node_events();
  // Joined after the pump loop, because the sender needs the drain to finish. Joining first would
  // hang: the channel would stay full and the sender would never get n11 in.
  refill.join();
  std::vector<std::string> want;
  for (int i = 0; i < 12; ++i) want.push_back("n" + std::to_string(i));
  EXPECT_EQ(f.activity_texts(), want);
}

TEST(Posting, ControlCommandsWaitBehindAFullChannel) {
  StateFixture f(4);
  supervisor::MediaFragment fragment;
  fragment.payload = core::Bytes(1200, 7);
  // Six fragments meet four slots, so the last two find no room. They are not kept for later,
  // which the backlog size below confirms.
  for (int i = 0; i < 6; ++i) {
    f.state->post_media(SupervisorCommand(SupervisorCommand::SendVideoFragment{fragment}));
  }
  const VoiceTarget target = VoiceTarget::hub_channel(filled(1), filled(2));
  EXPECT_EQ(f.state->post(SupervisorCommand(SupervisorCommand::LeaveVoice{target})),
            PostOutcome::Queued);
  EXPECT_EQ(f.state->post(SupervisorCommand(SupervisorCommand::SaveAppPreferences{})),
            PostOutcome::Queued);
  // Two means the control commands alone: the surplus fragments did not enter the backlog.
  EXPECT_EQ(f.state->backlog_size(), 2u);
  // Media waits for nothing: dropped while control commands wait.
  f.new_command_names();  // the supervisor takes the fragments
  // The channel has room again, yet the fragment is refused because the backlog is not empty.
  // Letting it in would put it ahead of the waiting LeaveVoice.
  EXPECT_FALSE(
      f.state->post_media(SupervisorCommand(SupervisorCommand::SendVideoFragment{fragment})));
  // Moves the waiting commands into the channel in the order they were posted. Once none wait,
  // media is accepted again and a control command is Sent at once instead of Queued.
  f.state->flush_backlog();
  EXPECT_EQ(f.new_command_names(), (std::vector<std::string>{"LeaveVoice", "SaveAppPreferences"}));
  EXPECT_EQ(f.state->backlog_size(), 0u);
  EXPECT_TRUE(
      f.state->post_media(SupervisorCommand(SupervisorCommand::SendVideoFragment{fragment})));
  EXPECT_EQ(f.state->post(SupervisorCommand(SupervisorCommand::LoadDirectCalls{})),
            PostOutcome::Sent);
}

TEST(Posting, TheBacklogIsBoundedAndAClosedChannelTakesNothing) {
  StateFixture f(1);
  vovere::testing::LogCapture log("vovere::gui");
  EXPECT_EQ(f.state->post(SupervisorCommand(SupervisorCommand::LoadDirectCalls{})),
            PostOutcome::Sent);
  // The first command holds the only slot and nobody receives, so exactly kBacklogLimit more can
  // queue. The next one is refused.
  for (std::size_t i = 0; i < GuiState::kBacklogLimit; ++i) {
    ASSERT_EQ(f.state->post(SupervisorCommand(SupervisorCommand::LoadDirectCalls{})),
              PostOutcome::Queued);
  }
  // A different command from the queued ones, so the log line shows that the newcomer was dropped
  // and not an older entry.
  EXPECT_EQ(f.state->post(SupervisorCommand(SupervisorCommand::LoadFileTransfers{})),
            PostOutcome::NotTaken);
  const auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "warning GUI command dropped: backlog full command=LoadFileTransfers");
  // The supervisor goes away: what waits is dropped, later commands are not taken.
  f.commands_rx.reset();
  f.state->flush_backlog();
  EXPECT_EQ(f.state->backlog_size(), 0u);
  // The backlog is empty by now, so this refusal comes from the closed channel and not from the
  // limit.
  EXPECT_EQ(f.state->post(SupervisorCommand(SupervisorCommand::LoadDirectCalls{})),
            PostOutcome::NotTaken);
  EXPECT_FALSE(f.state->post_media(SupervisorCommand(SupervisorCommand::LoadDirectCalls{})));
}

TEST(Posting, TheSettingsSnapshotCarriesTheWholeRecord) {
  StateFixture f;
  // Changes one direct member and one nested member, so comparing whole records notices a snapshot
  // that leaves out either level.
  f.state->app_preferences.camera = "cam0";
  f.state->app_preferences.notifications.notify_incoming_calls = false;
  EXPECT_EQ(send_settings_snapshot(*f.state), PostOutcome::Sent);
  const auto saved = f.commands_of<SupervisorCommand::SaveAppPreferences>();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].preferences, f.state->app_preferences);
}

}  // namespace
}  // namespace vovere::gui::testing
