// Device listing over a scripted layer and camera lister, applying listings to the window's
// lists, the listing thread's hand-over, and the restart of a call's audio.
#include <thread>

#include <gtest/gtest.h>

#include "fake_audio_host.hpp"
#include "media/devices.hpp"
#include "media/session.hpp"

namespace vovere::media {
namespace {

using testing::FakeAudioHost;
using testing::FakeDevice;

// Feeds scripted devices and cameras through enumeration, the update of DeviceState, the worker's
// slot and the restart of a call's audio, and compares lists and texts exactly. Enumeration
// returns audio and cameras as two separate results, and apply_device_lists puts each into the
// state and passes errors to a MediaReport, here a recorder that keeps the three kinds of report
// apart. The restart test shares one fake host between its blocks, so stream counts carry over and
// the block that expects zero builds must run first.
struct RecordingReport : MediaReport {
  std::vector<std::string> errors, messages, statuses;
  void media_error(std::string t) override { errors.push_back(std::move(t)); }
  void system_message(std::string t) override { messages.push_back(std::move(t)); }
  void status(std::string t) override { statuses.push_back(std::move(t)); }
};

FakeDevice device(std::string name, bool input, bool output) {
  FakeDevice d;
  d.name = std::move(name);
  d.input = input;
  d.output = output;
  return d;
}

// The lambda holds its own copy of the list, so the lister can be called after the argument is
// gone and gives the same cameras again.
CameraLister cameras(std::vector<ListedCamera> list) {
  return [list] { return std::expected<std::vector<ListedCamera>, std::string>(list); };
}

// The default mark becomes part of the string, so a default "Mic" compares as "Mic*" and one
// vector comparison checks both name and mark.
std::vector<std::string> names(const std::vector<AudioDeviceInfo>& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(d.name + (d.is_default ? "*" : ""));
  return out;
}

struct ListingCase {
  const char* name;
  std::function<void(FakeAudioHost&)> script;
  CameraLister lister;
  // When this is set, the audio result must be an error and the two name lists below are not
  // compared.
  std::optional<std::string> audio_error;
  std::vector<std::string> inputs, outputs;  // "*" marks the default
  std::optional<std::string> camera_error;
  std::vector<CameraInfo> cameras;
};

TEST(MediaDevices, ListingGivesListsOrTheirErrors) {
  const ListingCase cases[] = {
      {"no camera gives the error text",
       [](FakeAudioHost& h) {
         h.devices_list = {device("Mic", true, false), device("Speakers", false, true)};
         // The defaults are indexes into devices_list, so 0 is the Mic and 1 the Speakers.
         h.default_input = 0;
         h.default_output = 1;
       },
       stand_in_camera_lister(),
       std::nullopt,
       {"Mic*"},
       {"Speakers*"},
       "No camera/screen device found",
       {}},
      {"no audio input device is not an error",
       [](FakeAudioHost& h) {
         h.devices_list = {device("Speakers", false, true), device("Headphones", false, true)};
         h.default_output = 1;
       },
       cameras({}),
       std::nullopt,
       {},
       {"Speakers", "Headphones*"},
       std::nullopt,
       {}},
      {"an output enumeration failure empties the input list too",
       [](FakeAudioHost& h) {
         // The Mic itself could be listed, but inputs and outputs share one result, so an error on
         // the output side loses both.
         h.devices_list = {device("Mic", true, false)};
         h.output_enumeration_error = "host gone";
       },
       cameras({}),
       "failed to enumerate output devices: host gone",
       {},
       {},
       std::nullopt,
       {}},
      {"an input enumeration failure",
       [](FakeAudioHost& h) { h.input_enumeration_error = "no bus"; },
       cameras({}),
       "failed to enumerate input devices: no bus",
       {},
       {},
       std::nullopt,
       {}},
      {"of two cameras only the first is the default",
       [](FakeAudioHost&) {},
       cameras({{"/dev/video0", "Front"}, {"/dev/video2", "Back"}}),
       std::nullopt,
       {},
       {},
       std::nullopt,
       {{"/dev/video0", "Front", true}, {"/dev/video2", "Back", false}}},
      {"an unreadable default name marks nothing",
       [](FakeAudioHost& h) {
         // The device is the default in both directions, yet its real name cannot be read. It is
         // listed as "Unknown" and gets no mark.
         auto d = device("", true, true);
         d.name = std::unexpected(std::string("unreadable"));
         h.devices_list = {d};
         h.default_input = h.default_output = 0;
       },
       cameras({}),
       std::nullopt,
       {"Unknown"},
       {"Unknown"},
       std::nullopt,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAudioHost host;
    c.script(host);
    auto lists = enumerate_media_devices(host, c.lister);
    if (c.audio_error) {
      ASSERT_FALSE(lists.audio);
      EXPECT_EQ(lists.audio.error(), *c.audio_error);
    } else {
      ASSERT_TRUE(lists.audio) << lists.audio.error();
      EXPECT_EQ(names(lists.audio->inputs), c.inputs);
      EXPECT_EQ(names(lists.audio->outputs), c.outputs);
    }
    // The camera result is checked whatever the audio gave, since either can fail without the
    // other.
    if (c.camera_error) {
      ASSERT_FALSE(lists.cameras);
      EXPECT_EQ(lists.cameras.error(), *c.camera_error);
    } else {
      ASSERT_TRUE(lists.cameras);
      EXPECT_EQ(*lists.cameras, c.cameras);
    }
  }
}

MediaDeviceLists some_lists() {
  MediaDeviceLists lists{AudioDeviceLists{{AudioDeviceInfo{"Mic", "Mic", {}, 1, true}},
                                          {AudioDeviceInfo{"Out", "Out", {}, 2, true}}},
                         std::vector<CameraInfo>{{"/dev/video0", "Cam", true}}};
  return lists;
}

TEST(MediaDevices, ApplyingAListingReportsErrorsOnlyOnARefresh) {
  FakeAudioHost host;
  // A working microphone is present on purpose: its list must still come out empty when the
  // outputs fail.
  host.devices_list = {device("Mic", true, false)};
  host.output_enumeration_error = "host gone";
  for (const bool refresh : {false, true}) {
    SCOPED_TRACE(refresh ? "a user refresh" : "the launch listing");
    DeviceState state;
    RecordingReport report;
    // Fills the state first, so that the empty lists checked below can only come from the failed
    // listing clearing old entries.
    apply_device_lists(state, some_lists(), refresh, report);
    EXPECT_EQ(state.camera_list.size(), 1u);
    apply_device_lists(state, enumerate_media_devices(host, stand_in_camera_lister()), refresh,
                       report);
    EXPECT_TRUE(state.microphone_list.empty());
    EXPECT_TRUE(state.speaker_list.empty());
    EXPECT_TRUE(state.camera_list.empty());
    // The state keeps both error texts on either pass; the refresh flag decides only whether they
    // are also reported.
    EXPECT_EQ(state.audio_device_error, "failed to enumerate output devices: host gone");
    EXPECT_EQ(state.camera_device_error, "No camera/screen device found");
    if (refresh) {
      EXPECT_EQ(report.errors,
                (std::vector<std::string>{
                    "Audio device refresh failed: failed to enumerate output devices: host gone",
                    "Camera device refresh failed: No camera/screen device found"}));
    } else {
      EXPECT_TRUE(report.errors.empty());
    }
    // A good listing after a bad one must clear both errors and fill the lists again.
    apply_device_lists(state, some_lists(), refresh, report);
    EXPECT_FALSE(state.audio_device_error);
    EXPECT_FALSE(state.camera_device_error);
    EXPECT_EQ(state.microphone_list.size(), 1u);
    EXPECT_TRUE(report.messages.empty());
    EXPECT_TRUE(report.statuses.empty());
  }
}

TEST(MediaDevices, TheListingThreadHandsOverOnceOrDropsItQuietly) {
  auto host = std::make_shared<FakeAudioHost>();
  host->devices_list = {device("Mic", true, false)};
  auto slot = std::make_shared<DeviceListSlot>();
  // The thread gets a weak pointer, so listing devices does not keep the slot alive. The join
  // comes before take(), so the result is already there and no waiting is needed.
  std::thread([weak = std::weak_ptr<DeviceListSlot>(slot), host] {
    enumerate_devices_worker(weak, testing::factory_of(host), stand_in_camera_lister());
  }).join();
  auto lists = slot->take();
  ASSERT_TRUE(lists);
  ASSERT_TRUE(lists->audio);
  EXPECT_EQ(names(lists->audio->inputs), std::vector<std::string>{"Mic"});
  EXPECT_FALSE(slot->take()) << "one message";

  std::weak_ptr<DeviceListSlot> gone;
  {
    // The slot dies at the end of this block, as it would when its owner goes away before the
    // listing is done.
    auto dropped = std::make_shared<DeviceListSlot>();
    gone = dropped;
  }
  // Called directly on this thread: with the slot gone, the worker must simply return.
  enumerate_devices_worker(gone, testing::factory_of(host), stand_in_camera_lister());
  EXPECT_TRUE(gone.expired());
}

TEST(MediaDevices, ApplyingAudioDevicesRestartsOnlyACall) {
  auto host = std::make_shared<FakeAudioHost>();
  // Headset is the default in neither direction, so finding it in the engine later proves that the
  // selection was used.
  host->devices_list = {device("Mic", true, false), device("Headset", true, true),
                        device("Speakers", false, true)};
  host->default_input = 0;
  host->default_output = 2;
  const std::optional<std::string> headset = "Headset";
  const std::optional<std::string> none;

  {
    SCOPED_TRACE("outside a call");
    std::optional<VoiceTarget> no_call;
    std::optional<AudioEngine> engine;
    RecordingReport report;
    apply_audio_devices({no_call, engine, nullptr, false, false, headset, headset, report,
                         testing::factory_of(host)});
    EXPECT_FALSE(engine);
    EXPECT_TRUE(report.statuses.empty());
    // No stream was built at all, not even one that was closed again.
    EXPECT_EQ(host->builds(), 0u);
  }
  {
    SCOPED_TRACE("a muted call stays muted");
    std::optional<VoiceTarget> call = VoiceTarget::direct(core::PeerId{1}, core::PeerId{2});
    std::optional<AudioEngine> engine;
    // The old engine has no device selected, so it opens the defaults, Mic and Speakers.
    engine.emplace(AudioEngineConfig{}, testing::factory_of(host));
    ASSERT_TRUE(engine->start());
    // Fetched before the restart, after which last_stream would give the new engine's input.
    auto old_input = host->last_stream(Direction::Input);
    VoiceSession session = VoiceSession::create(StreamId{});
    RecordingReport report;
    // Both flags go in as true, and the session must hold both once the new engine runs.
    apply_audio_devices(
        {call, engine, &session, true, true, headset, headset, report, testing::factory_of(host)});
    EXPECT_TRUE(old_input->dropped()) << "the old engine was stopped";
    ASSERT_TRUE(engine);
    ASSERT_TRUE(engine->capture);
    EXPECT_EQ(engine->capture->device_name, "Headset");
    EXPECT_EQ(engine->playback->device_name, "Headset");
    EXPECT_TRUE(session.muted);
    EXPECT_TRUE(session.deafened);
    EXPECT_EQ(report.statuses,
              std::vector<std::string>{"Applied microphone and speaker selection"});
    EXPECT_TRUE(report.errors.empty());
  }
  {
    SCOPED_TRACE("a restart that opens nothing");
    std::optional<VoiceTarget> call = VoiceTarget::direct(core::PeerId{1}, core::PeerId{2});
    std::optional<AudioEngine> engine;
    engine.emplace(AudioEngineConfig{}, testing::factory_of(host));
    ASSERT_TRUE(engine->start());
    // No device has this name, so both directions fail and the restart ends with nothing open.
    const std::optional<std::string> missing = "Gone";
    RecordingReport report;
    apply_audio_devices(
        {call, engine, nullptr, false, false, missing, missing, report, testing::factory_of(host)});
    // The optional still holds an engine after the failure, so its presence does not mean that
    // audio runs; running() tells that.
    ASSERT_TRUE(engine);
    EXPECT_FALSE(engine->running());
    const std::string text =
        "Audio restart failed: audio capture unavailable (requested input device 'Gone' is "
        "unavailable) and playback "
        "unavailable (requested output device 'Gone' is unavailable)";
    // The same text goes out as an error, a system message and a status.
    EXPECT_EQ(report.errors, std::vector<std::string>{text});
    EXPECT_EQ(report.messages, std::vector<std::string>{text});
    EXPECT_EQ(report.statuses, std::vector<std::string>{text});
  }
}

}  // namespace
}  // namespace vovere::media
