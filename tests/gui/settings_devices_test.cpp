// The device pickers: the combo texts and entries, change detection, the status texts of a
// choice (camera off, both changed, a failing camera restart, a failing audio restart, a save
// the node did not take), and Refresh devices on its worker.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "gui/screens/devices/devices.hpp"
#include "gui/screens/settings/settings_window.hpp"
#include "settings_support.hpp"

namespace vovere::gui::testing {
namespace {

using screens::DeviceChoice;

// The id and the name get the same string, so a test can pass "Mic A" both as the saved choice and
// as the text it expects to see.
media::AudioDeviceInfo device(std::string name, bool is_default = false) {
  media::AudioDeviceInfo d;
  d.id = d.name = std::move(name);
  d.is_default = is_default;
  return d;
}

TEST(DevicePickers, ComboTexts) {
  // Mic B carries the default mark, though it is second in the list, so the tests can tell "the
  // default device" from "the first device".
  const std::vector<media::AudioDeviceInfo> two = {device("Mic A"), device("Mic B", true)};
  using screens::device_combo_label;
  const std::string_view fb = screens::kDefaultMicrophone;
  struct Case {
    std::vector<media::AudioDeviceInfo> list;
    std::optional<std::string> saved;
    std::string want;
  };
  // With nothing saved, the label names the device marked as default; a list that is empty or has
  // no marked device gives the fallback text. A saved choice is shown as it is when listed and as
  // "Missing: ..." when not. The last case matches on the raw name, and only the shown text has
  // its line break turned into a space.
  const Case cases[] = {
      {two, std::nullopt, "Default (Mic B)"},
      {{}, std::nullopt, "System default microphone"},
      {{device("Mic A")}, std::nullopt, "System default microphone"},
      {two, "Mic A", "Mic A"},
      {two, "mic a", "Missing: mic a"},  // byte for byte
      {{}, "Headset", "Missing: Headset"},
      {{device("Two\nlines")}, "Two\nlines", "Two lines"},
  };
  for (const auto& c : cases) EXPECT_EQ(device_combo_label(c.list, c.saved, fb), c.want);
  EXPECT_EQ(device_combo_label({}, std::nullopt, screens::kDefaultSpeaker), "System default speaker");

  // Cameras are saved by path but shown by name: "/dev/video2" reads "Back". A path that is not
  // listed has no name to show, so the path itself follows "Missing: ".
  const std::vector<media::CameraInfo> cams = {{"/dev/video0", "Front", true}, {"/dev/video2", "Back", false}};
  EXPECT_EQ(screens::camera_combo_label(cams, std::nullopt), "Default (Front)");
  EXPECT_EQ(screens::camera_combo_label(cams, "/dev/video2"), "Back");
  EXPECT_EQ(screens::camera_combo_label(cams, "/dev/video9"), "Missing: /dev/video9");
  EXPECT_EQ(screens::camera_combo_label({}, "/dev/video0"), "Missing: /dev/video0");
  EXPECT_EQ(screens::camera_combo_label({}, std::nullopt), "System default camera");

  // The entry without a value, which stands for the system default, comes first. The " (default)"
  // mark belongs to the label alone: the value to save stays "Mic B", or the saved choice would no
  // longer match the listed device.
  EXPECT_EQ(screens::microphone_choices(two),
            (std::vector<DeviceChoice>{{std::nullopt, "System default microphone", ui::colour::kRowText},
                                       {"Mic A", "Mic A", {}},
                                       {"Mic B", "Mic B (default)", {}}}));
  // Index 1 is the first real camera, since index 0 is the system default entry.
  EXPECT_EQ(screens::camera_choices(cams)[1], (DeviceChoice{"/dev/video0", "Front (default)", {}}));
  // Even with no devices the system default can still be picked.
  EXPECT_EQ(screens::speaker_choices({}).size(), 1u);

  using screens::choice_changed;
  // No choice is a value of its own here: going from it to a device is a change, while none to
  // none is not. Names compare by case, as in the combo label.
  EXPECT_TRUE(choice_changed(std::nullopt, std::string("a")));
  EXPECT_FALSE(choice_changed(std::string("a"), std::string("a")));
  EXPECT_TRUE(choice_changed(std::string("a"), std::string("A")));
  EXPECT_FALSE(choice_changed(std::nullopt, std::nullopt));
}

// A port whose camera can be told to fail its start.
class CameraPort : public TilePort {
 public:
  std::optional<std::string> start_camera(const std::optional<VoiceTarget>& t,
                                          const std::optional<std::string>& name) override {
    // This branch returns before the base port is reached, so it records the call itself;
    // otherwise a failed start would be absent from the call list. The returned text is the error,
    // and an empty optional means success.
    if (fail_start) {
      calls.push_back("start_camera");
      return std::string("Requested camera '") + name.value_or("") + "' is unavailable";
    }
    return TilePort::start_camera(t, name);
  }
  bool fail_start = false;
};

// Runs apply_device_choices and reset_preferences on a bare state, without drawing. The port in
// the state is the same object as the port member, so a test can set up failures and read back the
// calls in the order they were made.
class Choices : public ::testing::Test {
 protected:
  void SetUp() override {
    f.state->media = port;
    f.state->devices.microphone_list = {device("Mic A"), device("Mic B", true)};
    f.state->devices.camera_list = {{"/dev/video0", "Front", true}, {"/dev/video2", "Back", false}};
  }
  void in_call() {
    f.state->call_target = VoiceTarget::hub_channel(filled(1), filled(2));
    f.state->audio_engine = AudioEngineState{true, true, true, "a", "b", {}, {}};
  }
  // Counts the save commands sent so far without using them up, so the numbers in a test add up
  // from one step to the next.
  std::size_t saves() { return f.commands_of<SupervisorCommand::SaveAppPreferences>().size(); }

  StateFixture f;
  std::shared_ptr<CameraPort> port = std::make_shared<CameraPort>();
};

TEST_F(Choices, StatusTextsOfEachChoice) {
  auto& s = *f.state;
  // This is a reference to the live preferences: the checks below see each new choice, and passing
  // p.speaker or p.camera back in means "leave this one as it is".
  const auto& p = s.app_preferences;
  // Outside a call a new microphone is only saved.
  screens::apply_device_choices(s, "Mic A", p.speaker, p.camera);
  // Microphone and speaker are applied as one audio choice, so the text names both although only
  // the microphone changed.
  EXPECT_EQ(s.status_text, "Saved microphone and speaker selection");
  EXPECT_EQ(p.microphone, "Mic A");
  EXPECT_EQ(saves(), 1u);
  EXPECT_TRUE(port->calls.empty());
  // Re-choosing the selected entry changes nothing.
  s.status_text = "unchanged";
  screens::apply_device_choices(s, "Mic A", p.speaker, p.camera);
  // The marker text set just before survives only if the call writes no status at all.
  EXPECT_EQ(s.status_text, "unchanged");
  EXPECT_EQ(saves(), 1u);
  // A camera chosen while it is off is saved without opening it.
  screens::apply_device_choices(s, p.microphone, p.speaker, "/dev/video2");
  EXPECT_EQ(s.status_text, "Applied camera selection");
  EXPECT_EQ(port->count("start_camera"), 0u);

  // In a call with the camera on, both change: audio first, the camera last.
  in_call();
  // Set directly on the port, not through start_camera, so that the call list holds just what the
  // choice itself causes.
  port->camera = true;
  port->calls.clear();
  screens::apply_device_choices(s, std::nullopt, "Speaker", "/dev/video0");
  // One stop and start of the audio covers the microphone and the speaker together.
  EXPECT_EQ(port->calls, (std::vector<std::string>{"stop_audio", "start_audio", "stop_camera",
                                                    "start_camera"}));
  EXPECT_EQ(port->camera_name, "/dev/video0");
  // Both parts succeed, so the text of the camera, applied last, is the one that remains.
  EXPECT_EQ(s.status_text, "Applied camera selection");
  // The count fits one save per part changed: the microphone, then the camera, then audio and
  // camera together in the last call.
  EXPECT_EQ(saves(), 3u + 1u);
}

TEST_F(Choices, AFailureIsNotCoveredByALaterSuccessText) {
  auto& s = *f.state;
  in_call();
  port->camera = true;
  // A camera that does not open again.
  port->fail_start = true;
  screens::apply_device_choices(s, std::nullopt, std::nullopt, "/dev/video2");
  // The port's own error text reaches the status line unaltered.
  EXPECT_EQ(s.status_text, "Requested camera '/dev/video2' is unavailable");
  EXPECT_EQ(s.app_preferences.camera, "/dev/video2");  // the choice stays saved
  ASSERT_FALSE(s.media_errors.empty());

  // An audio restart that fails next to a camera change.
  port->fail_start = false;
  // The failed start never reached the base port, so the camera is switched on again by hand; with
  // it off, the next choice would only be saved and no restart would be tried.
  port->camera = true;
  port->audio_result.failed = "device busy";
  screens::apply_device_choices(s, "Mic B", std::nullopt, "/dev/video0");
  // The camera is applied after the audio and succeeds, yet its "Applied camera selection" must
  // not replace this error, or the user would not learn that the audio is down.
  EXPECT_EQ(s.status_text, "Audio restart failed: device busy");
  // The same failure is also logged as the newest media error and as the newest activity entry.
  EXPECT_EQ(s.media_errors.entries().back().text, "Audio restart failed: device busy");
  EXPECT_EQ(f.activity_texts().back(), "Audio restart failed: device busy");
  EXPECT_EQ(port->camera_name, "/dev/video0");  // the camera followed its choice anyway
  // A failed restart keeps the engine state and marks its capture as off with the reason, instead
  // of clearing the state.
  ASSERT_TRUE(s.audio_engine);
  EXPECT_FALSE(s.audio_engine->capture);
  EXPECT_EQ(s.audio_engine->capture_error, "device busy");

  // A save the node did not take.
  f.commands_rx.reset();
  // With the audio working again and the camera choice unchanged, the lost save is the one failure
  // left to report.
  port->audio_result.failed.reset();
  screens::apply_device_choices(s, "Mic A", std::nullopt, s.app_preferences.camera);
  EXPECT_EQ(s.status_text, "Settings not sent: the node has stopped");
  // The new choice stays in the local preferences even though the node never received it.
  EXPECT_EQ(s.app_preferences.microphone, "Mic A");
}

TEST_F(Choices, ResetReadsTheFirstFailure) {
  auto& s = *f.state;
  in_call();
  port->camera = true;
  // A microphone other than the default gives the reset an audio change to apply, which in a call
  // means a restart that can fail.
  s.app_preferences.microphone = "Mic A";
  s.app_preferences.relay_endpoints.clear();
  port->audio_result.failed = "device busy";
  screens::reset_preferences(s);
  EXPECT_EQ(s.app_preferences, storage::AppPreferences{});
  // The failure is appended to the reset text after "; ", as the reset itself did happen.
  EXPECT_EQ(s.status_text, "Reset local preferences; Audio restart failed: device busy");
  EXPECT_EQ(port->camera_name, std::nullopt);  // restarted on the default camera
  port->audio_result.failed.reset();
  // With the call ended and the camera off there is nothing to restart, so the plain text stands
  // alone.
  s.call_target.reset();
  port->camera = false;
  screens::reset_preferences(s);
  EXPECT_EQ(s.status_text, "Reset local preferences");
}

// A listing that waits until the test lets it go.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int listings = 0;
  void release() {
    // Setting the flag under the lock keeps the worker from testing it, finding it false and then
    // going to sleep after the notification has passed.
    std::lock_guard lock(m);
    open = true;
    cv.notify_all();
  }
};

// A lister that counts its calls and gives `lists` once `gate` opens.
std::function<media::MediaDeviceLists()> gated_lister(std::shared_ptr<Gate> gate,
                                                      media::MediaDeviceLists lists) {
  // The lambda shares ownership of the gate, so the worker can still use it if the test ends
  // early. The lists are copied out on return, which leaves the lister fit for another call.
  return [gate = std::move(gate), lists = std::move(lists)] {
    std::unique_lock lock(gate->m);
    // Counted before the wait, so a listing still held at the gate is already included.
    ++gate->listings;
    // The wait gives up the mutex while it sleeps, which is what lets release() take it. If the
    // gate is already open it returns at once.
    gate->cv.wait(lock, [&] { return gate->open; });
    return lists;
  };
}

TEST(DeviceRefresh, ListsOnItsWorkerAndAppliesTheResultOnce) {
  Screen s;
  auto gate = std::make_shared<Gate>();
  s.state->settings_screens.list_devices = gated_lister(
      gate, media::MediaDeviceLists{std::unexpected(std::string("no sound server")),
                                    std::vector<media::CameraInfo>{{"/dev/video0", "Cam", true}}});
  // An old entry makes it visible when the result is applied: it must stay while the listing runs
  // and go afterwards.
  s.state->devices.microphone_list = {device("old")};
  s.state->show_settings = true;
  s.state->settings_tab = static_cast<std::uint8_t>(screens::SettingsTab::Devices);
  s.frame();
  ASSERT_TRUE(s.click("refresh-devices"));
  const auto& waiting = s.frame();
  const auto* button = waiting.find_id("refresh-devices");
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->text, "Refreshing devices...");
  EXPECT_FALSE(button->enabled);
  // Holds if the click is refused, and also if it is taken but starts no second listing.
  EXPECT_FALSE(s.click("refresh-devices") && gate->listings > 1);
  EXPECT_EQ(s.state->devices.microphone_list.size(), 1u);  // not yet
  gate->release();
  // running() stays true until a frame has polled the result, so the loop has to draw as well as
  // sleep. It gives up after 500 rounds of 10 ms, about five seconds.
  for (int i = 0; i < 500 && s.state->settings_screens.device_refresh.running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    s.frame();
  }
  const auto& done = s.frame();
  // A failed audio listing empties the old list instead of leaving devices that may be gone.
  EXPECT_TRUE(s.state->devices.microphone_list.empty());
  EXPECT_EQ(s.state->devices.audio_device_error, "no sound server");
  // The two halves of the result are independent: the cameras are applied although the audio
  // listing failed.
  ASSERT_EQ(s.state->devices.camera_list.size(), 1u);
  EXPECT_EQ(s.state->media_errors.size(), 1u);
  EXPECT_EQ(s.state->media_errors.entries()[0].text, "Audio device refresh failed: no sound server");
  const auto* error = done.find("Audio inventory error: no sound server", "label");
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->colour, ui::rgb_code(ui::colour::kRed));
  EXPECT_TRUE(done.find_id("refresh-devices")->enabled);
  // A result that was not used up by the first poll would log its error again in these frames.
  s.frames(3);
  EXPECT_EQ(s.state->media_errors.size(), 1u);  // applied once
  EXPECT_EQ(gate->listings, 1);
}

// A result that arrives once the device block is gone (another tab, or the window closed) is
// still taken, by the next frame, and once.
TEST(DeviceRefresh, TheResultIsTakenWhileTheDeviceBlockIsNotDrawn) {
  struct Case {
    const char* name;
    std::function<void(GuiState&)> hide;
  };
  const std::vector<Case> cases = {
      {"another settings tab",
       [](GuiState& s) {
         s.settings_tab = static_cast<std::uint8_t>(screens::SettingsTab::Profile);
       }},
      {"the settings window closed", [](GuiState& s) { s.show_settings = false; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Screen s;
    auto gate = std::make_shared<Gate>();
    s.state->settings_screens.list_devices =
        gated_lister(gate, media::MediaDeviceLists{media::AudioDeviceLists{{device("New mic")}, {}},
                                                   std::unexpected(std::string("no cameras"))});
    s.state->show_settings = true;
    s.state->settings_tab = static_cast<std::uint8_t>(screens::SettingsTab::Devices);
    s.frame();
    ASSERT_TRUE(s.click("refresh-devices"));
    ASSERT_TRUE(s.state->settings_screens.device_refresh.running());
    // The worker is still held at the gate, so the result cannot arrive before the device block is
    // gone.
    c.hide(*s.state);
    const auto& hidden = s.frame();
    ASSERT_EQ(hidden.find_id("refresh-devices"), nullptr);
    gate->release();
    for (int i = 0; i < 500 && s.state->settings_screens.device_refresh.running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      s.frame();
    }
    // Tells a result that was taken from a loop that merely ran out of rounds.
    EXPECT_FALSE(s.state->settings_screens.device_refresh.running());
    ASSERT_EQ(s.state->devices.microphone_list.size(), 1u);
    EXPECT_EQ(s.state->devices.microphone_list[0].name, "New mic");
    EXPECT_EQ(s.state->devices.camera_device_error, "no cameras");
    s.frames(3);
    EXPECT_EQ(s.state->media_errors.size(), 1u);
    EXPECT_EQ(gate->listings, 1);
  }
}

TEST(DevicePickersFrames, AComboEntryIsPickedByItsLabel) {
  Screen s;
  s.state->devices.microphone_list = {device("Mic A"), device("Mic B", true)};
  s.state->show_settings = true;
  s.state->settings_tab = static_cast<std::uint8_t>(screens::SettingsTab::Devices);
  const auto& first = s.frame();
  const auto* combo = first.find_id("##microphone");
  ASSERT_NE(combo, nullptr);
  EXPECT_EQ(combo->text, "Default (Mic B)");
  // The click opens the list, and its entries are looked for in the frame after it.
  ASSERT_TRUE(s.click("##microphone"));
  ASSERT_NE(s.frame().find("Mic B (default)", "selectable"), nullptr);
  ASSERT_TRUE(s.click("Mic A", "selectable"));
  // Picking an entry applies and saves it at once, with no separate confirmation.
  EXPECT_EQ(s.state->app_preferences.microphone, "Mic A");
  EXPECT_EQ(s.status(), "Saved microphone and speaker selection");
  EXPECT_EQ(s.frame().find_id("##microphone")->text, "Mic A");
}

// The worker's thread is started once and serves the jobs in turn: each result is polled once,
// a job that throws gives none and the next one still runs, a thread that cannot start says
// why, and dropping the job waits for the work it runs.
TEST(WorkerJob, OneKeptThreadServesTheJobsInTurn) {
  int started = 0;
  const screens::ThreadStarter counting = [&started](std::function<void()> body) {
    ++started;
    return std::thread(std::move(body));
  };
  // The outer optional says whether a result has arrived, the inner one whether the work gave a
  // value; a job that threw arrives as an outer value holding nothing. The wait is at most 500
  // rounds of 2 ms, about one second.
  auto result = [](screens::WorkerJob<int>& job) {
    std::optional<std::optional<int>> out;
    for (int i = 0; i < 500 && !(out = job.poll()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return out;
  };
  struct Case {
    const char* what;
    std::function<int()> work;
    std::optional<int> value;
  };
  // The order matters: the throw sits between two values, so the last case shows that the thread
  // outlived it.
  const Case cases[] = {
      {"a value", [] { return 7; }, 7},
      {"a throw", []() -> int { throw std::runtime_error("gone"); }, std::nullopt},
      {"after a throw", [] { return 9; }, 9},
  };
  screens::WorkerJob<int> job;
  for (const auto& c : cases) {
    ASSERT_EQ(job.start(c.work, counting), std::nullopt) << c.what;
    // The work may be finished by now, so this holds only because a job counts as running until
    // its result is polled.
    EXPECT_TRUE(job.running()) << c.what;
    const auto out = result(job);
    ASSERT_TRUE(out) << c.what;
    EXPECT_EQ(*out, c.value) << c.what;
    EXPECT_FALSE(job.running()) << c.what;
    EXPECT_FALSE(job.poll()) << c.what;  // taken once
  }
  EXPECT_EQ(started, 1);

  screens::WorkerJob<int> refused;
  // Throws the kind of exception std::thread itself throws when the system has no thread to give;
  // start() must turn it into a text and leave the job idle.
  const screens::ThreadStarter failing = [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  const auto why = refused.start([] { return 1; }, failing);
  ASSERT_TRUE(why);
  EXPECT_FALSE(why->empty());
  EXPECT_FALSE(refused.running());

  // Written by the worker and read by the test, hence atomic; declared outside the block so that
  // it outlives the job that writes to it.
  std::atomic<bool> finished{false};
  {
    screens::WorkerJob<int> dropped;
    ASSERT_EQ(dropped.start(
                  [&finished] {
                    // Long enough that the job is normally destroyed while its work is still
                    // running.
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    finished = true;
                    return 1;
                  },
                  counting),
              std::nullopt);
  }
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace vovere::gui::testing
