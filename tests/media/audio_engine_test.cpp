// The engine over a scripted device layer: which directions open on which device, the texts of
// every failure, the listing, and that a stopped stream calls back no more.
#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "fake_audio_host.hpp"
#include "media/audio_io.hpp"
#include "support/log_capture.hpp"

namespace vovere::media {
namespace {

using testing::FakeAudioHost;
using testing::FakeDevice;

// Starts AudioEngine on a fake host and checks which streams open, the error and log texts, the
// sound passing through and the device listings. Each direction opens on its own: start() fails
// only if neither runs, and a failed one leaves its text in capture_error or playback_error. The
// test and the engine share the host through a factory, so a test can change devices between two
// starts and use last_stream to deliver input, pull output or raise errors. Log captures are set
// up before the calls they watch.
FakeDevice device(std::string name, bool input, bool output, std::uint32_t rate = 48000) {
  FakeDevice d;
  d.name = std::move(name);
  d.input = input;
  d.output = output;
  // Input is mono and output stereo unless a case replaces the configuration, so positions in
  // pulled output count two values per frame.
  d.input_config = StreamConfig{SampleFormat::F32, rate, 1};
  d.output_config = StreamConfig{SampleFormat::F32, rate, 2};
  return d;
}

bool logged(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

struct StartCase {
  const char* name;
  std::function<void(FakeAudioHost&)> script;
  AudioEngineConfig config;
  // Set just where both directions fail; one working direction is enough for start() to succeed.
  std::optional<std::string> start_error;
  std::optional<std::string> capture_error;   // absent: capture runs
  std::optional<std::string> playback_error;  // absent: playback runs
  std::optional<std::uint32_t> capture_rate;  // the rate of the device that opened
};

TEST(AudioEngine, StartOpensWhatItCanAndNamesWhatFailed) {
  AudioEngineConfig headset;
  headset.input_device = "Headset";
  AudioEngineConfig mic;
  mic.input_device = "Mic";
  AudioEngineConfig unknown;
  unknown.input_device = "Unknown";
  const StartCase cases[] = {
      {"a missing requested input with a working output",
       [](FakeAudioHost& h) {
         // A default Mic is there, but a requested name that is missing must fail and not fall
         // back to it.
         h.devices_list = {device("Mic", true, false), device("Speakers", false, true)};
         h.default_input = 0;
         h.default_output = 1;
       },
       headset, std::nullopt, "requested input device 'Headset' is unavailable", std::nullopt,
       std::nullopt},
      {"no devices at all",
       [](FakeAudioHost&) {},
       {},
       "audio capture unavailable (no input device available) and playback unavailable (no output "
       "device available)",
       "no input device available",
       "no output device available",
       std::nullopt},
      {"an I32 default format in each direction",
       [](FakeAudioHost& h) {
         // The format is refused in both directions, so the start error joins the two texts.
         auto d = device("Card", true, true);
         d.input_config = StreamConfig{SampleFormat::I32, 48000, 2};
         d.output_config = StreamConfig{SampleFormat::I32, 48000, 2};
         h.devices_list = {d};
         h.default_input = h.default_output = 0;
       },
       {},
       "audio capture unavailable (unsupported input sample format I32) and playback unavailable "
       "(unsupported output sample format I32)",
       "unsupported input sample format I32",
       "unsupported output sample format I32",
       std::nullopt},
      {"two devices with one name: the first opens",
       [](FakeAudioHost& h) {
         // The two Mics differ only in rate, so an opened rate of 44100 shows that the first in
         // list order was taken.
         h.devices_list = {device("Speakers", false, true), device("Mic", true, false, 44100),
                           device("Mic", true, false, 16000)};
         h.default_output = 0;
       },
       mic, std::nullopt, std::nullopt, std::nullopt, 44100},
      {"an unreadable name opens as Unknown",
       [](FakeAudioHost& h) {
         // A device with an unreadable name matches a request for "Unknown". It stands before one
         // really named so, and the rate of 32000 against 16000 tells which opened.
         auto d = device("", true, true, 32000);
         d.name = std::unexpected(std::string("name not readable"));
         h.devices_list = {d, device("Unknown", true, true, 16000)};
         h.default_output = 1;
       },
       unknown, std::nullopt, std::nullopt, std::nullopt, 32000},
      {"enumeration fails for a requested name",
       [](FakeAudioHost& h) {
         // The failure touches inputs only. Playback has no requested name and opens its default,
         // so start() still succeeds.
         h.devices_list = {device("Mic", true, true)};
         h.default_output = 0;
         h.input_enumeration_error = "bus gone";
       },
       mic, std::nullopt, "failed to enumerate input devices: bus gone", std::nullopt,
       std::nullopt},
      {"no default configuration, a failed build",
       [](FakeAudioHost& h) {
         auto d = device("Card", true, true);
         // The input fails before a stream can be built, for want of a configuration, while the
         // output fails in the build itself. Each step has its own text.
         d.input_config = std::unexpected(std::string("format query refused"));
         auto out = device("Out", false, true);
         out.build_error = "no memory";
         h.devices_list = {d, out};
         h.default_input = 0;
         h.default_output = 1;
       },
       {},
       "audio capture unavailable (no usable input format: format query refused) and playback "
       "unavailable (failed to build output stream: no memory)",
       "no usable input format: format query refused",
       "failed to build output stream: no memory",
       std::nullopt},
      {"a failing start",
       [](FakeAudioHost& h) {
         auto d = device("Card", true, true);
         // The stream is built but does not start, which must count as a failed capture and leave
         // no capture in the engine.
         d.start_error = "device busy";
         h.devices_list = {d, device("Out", false, true)};
         h.default_input = 0;
         h.default_output = 1;
       },
       {},
       std::nullopt,
       "failed to start input stream: device busy",
       std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = std::make_shared<FakeAudioHost>();
    c.script(*host);
    vovere::testing::LogCapture log("vovere_media::audio_io");
    AudioEngine engine(c.config, testing::factory_of(host));
    auto started = engine.start();
    if (c.start_error) {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error(), *c.start_error);
    } else {
      EXPECT_TRUE(started) << started.error();
    }
    // Exactly one of the two is set after a start: a running direction has no error text, and a
    // failed one has no stream.
    EXPECT_EQ(engine.capture.has_value(), !c.capture_error);
    EXPECT_EQ(engine.capture_error, c.capture_error);
    EXPECT_EQ(engine.playback.has_value(), !c.playback_error);
    EXPECT_EQ(engine.playback_error, c.playback_error);
    const auto lines = log.lines();
    if (c.capture_error) {
      EXPECT_TRUE(logged(lines, "warning capture start failed: " + *c.capture_error));
    } else {
      EXPECT_TRUE(logged(lines, "info audio capture started"));
    }
    if (c.playback_error) {
      EXPECT_TRUE(logged(lines, "warning playback start failed: " + *c.playback_error));
    }
    if (c.capture_rate) {
      ASSERT_TRUE(engine.capture);
      auto stream = host->last_stream(Direction::Input);
      ASSERT_TRUE(stream);
      // The stream's own rate identifies the device where names are equal or unreadable.
      EXPECT_EQ(stream->config().sample_rate, *c.capture_rate);
      // Reads the requested name without a check, so a case that gives a capture_rate must also
      // request an input device.
      EXPECT_EQ(engine.capture->device_name, *c.config.input_device);
    }
  }
}

TEST(AudioEngine, OpeningLogsTheDeviceAndItsFormat) {
  auto host = std::make_shared<FakeAudioHost>();
  auto d = device("USB Headset", true, true, 44100);
  // The two directions use different formats, so a line that logged the wrong direction's
  // configuration would not match.
  d.input_config = StreamConfig{SampleFormat::I16, 44100, 2};
  d.output_config = StreamConfig{SampleFormat::U16, 44100, 2};
  host->devices_list = {d};
  host->default_input = host->default_output = 0;
  vovere::testing::LogCapture log("vovere_media::audio_io");
  // An empty configuration requests no names, so both directions open the host's defaults.
  AudioEngine engine({}, testing::factory_of(host));
  ASSERT_TRUE(engine.start());
  const auto lines = log.lines();
  EXPECT_TRUE(logged(
      lines, "info opening input device device=USB Headset rate=44100 channels=2 format=I16"));
  EXPECT_TRUE(logged(
      lines, "info opening output device device=USB Headset rate=44100 channels=2 format=U16"));
  EXPECT_TRUE(logged(lines, "info audio playback started"));
  EXPECT_EQ(engine.playback->device_name, "USB Headset");
}

TEST(AudioEngine, StartTwiceReopensNothingAndAFailedDirectionOpensLater) {
  auto host = std::make_shared<FakeAudioHost>();
  auto d = device("Card", true, true);
  // Card is used for input only, since the default output is the second device. Playback therefore
  // runs while capture fails.
  d.start_error = "device busy";
  host->devices_list = {d, device("Out", false, true)};
  host->default_input = 0;
  host->default_output = 1;
  AudioEngine engine({}, testing::factory_of(host));
  ASSERT_TRUE(engine.start());
  EXPECT_EQ(engine.capture_error, "failed to start input stream: device busy");
  // The failed input counts too, because its stream was built before the start was refused.
  EXPECT_EQ(host->builds(), 2u);

  // The engine looks at the same host, so clearing the error here lets the next start() succeed.
  host->devices_list[0].start_error.reset();
  ASSERT_TRUE(engine.start());
  EXPECT_TRUE(engine.capture);
  EXPECT_FALSE(engine.capture_error) << "a successful open clears the old error";
  EXPECT_EQ(host->builds(), 3u) << "playback was left alone";

  // Begins after the earlier starts, so their lines are not caught and the log must stay empty.
  vovere::testing::LogCapture log("vovere_media::audio_io");
  ASSERT_TRUE(engine.start());
  EXPECT_EQ(host->builds(), 3u);
  EXPECT_TRUE(log.lines().empty()) << "a running engine is not touched";
}

TEST(AudioEngine, StopDropsBothStreamsAndLogsEvenWhenNothingRan) {
  {
    vovere::testing::LogCapture log("vovere_media::audio_io");
    AudioEngine idle({}, testing::factory_of(std::make_shared<FakeAudioHost>()));
    // Nothing was started, yet stop() is allowed and still logs its line.
    idle.stop();
    EXPECT_EQ(log.lines(), std::vector<std::string>{"info audio engine stopped"});
  }
  auto host = std::make_shared<FakeAudioHost>();
  auto card = device("Card", true, true);
  // A paced device makes its callbacks without the test driving it, which the wait below relies
  // on.
  card.paced = true;
  card.source.assign(48000, 0.25f);
  host->devices_list = {card};
  host->default_input = host->default_output = 0;
  AudioEngine engine({}, testing::factory_of(host));
  ASSERT_TRUE(engine.start());
  // Both streams are fetched while they run; the test's own pointers let it read their counters
  // after the engine has let go of them.
  auto input = host->last_stream(Direction::Input);
  auto output = host->last_stream(Direction::Output);
  // Waits for three callbacks each way, so that stop() meets streams that are really running.
  while (input->calls() < 3 || output->calls() < 3)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  engine.stop();
  EXPECT_FALSE(engine.capture);
  EXPECT_FALSE(engine.playback);
  // The counts are read after stop() has returned, so a callback that was still to come would show
  // up as a difference 50 ms later.
  const auto in_calls = input->calls();
  const auto out_calls = output->calls();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(input->calls(), in_calls) << "no capture callback after stop";
  EXPECT_EQ(output->calls(), out_calls) << "no playback callback after stop";
  EXPECT_TRUE(input->dropped());
}

TEST(AudioEngine, CapturedChunksReachTheWindowAndMixedChunksThePlayback) {
  auto host = std::make_shared<FakeAudioHost>();
  host->devices_list = {device("Card", true, true)};
  host->default_input = host->default_output = 0;
  AudioEngine engine({}, testing::factory_of(host));
  ASSERT_TRUE(engine.start());
  auto input = host->last_stream(Direction::Input);
  // The device is not paced, so the test delivers the input itself: 960 mono samples, 20 ms at 48
  // kHz.
  ASSERT_TRUE(input->deliver(std::vector<float>(960, 0.5f)));
  auto chunk = try_recv_audio_chunk(*engine.capture_receiver());
  ASSERT_TRUE(chunk);
  // 0.5 * 32767 is 16383.5, and the fraction is cut off.
  EXPECT_EQ(chunk->samples, std::vector<std::int16_t>(960, 16383));
  EXPECT_EQ(chunk->sample_rate, 48000u);
  EXPECT_FALSE(try_recv_audio_chunk(*engine.capture_receiver()));

  // 64 slots: the 65th chunk is dropped.
  for (int i = 0; i < 65; ++i) {
    // Chunk i holds ten samples of i * 100, so a value in the output tells which chunk it came
    // from. Nothing pulls during this loop, so the channel really fills up.
    try_send_audio_chunk(
        *engine.playback_sender(),
        AudioChunk{std::vector<std::int16_t>(10, static_cast<std::int16_t>(i * 100)), 48000, 1});
  }
  auto output = host->last_stream(Direction::Output);
  // 65 chunks of 10 frames make 650 frames, enough to reach the place where the dropped chunk
  // would have played.
  auto written = output->pull(2 * 650);  // stereo
  ASSERT_TRUE(written);
  // Frame 639 is the last of the chunk with i = 63, whose samples are 6300. The factor 2 picks the
  // first channel of the stereo frame.
  EXPECT_NEAR((*written)[2 * 639], 6300.0 / 32767.0, 1e-6) << "the 64th chunk plays";
  // With the channel empty the output is exact silence, not a repeat of the last sample.
  EXPECT_EQ((*written)[2 * 640], 0.0) << "the 65th was dropped";
}

TEST(AudioEngine, ARunningStreamFailureIsLeftOnceForTheWindow) {
  auto host = std::make_shared<FakeAudioHost>();
  host->devices_list = {device("Card", true, true)};
  host->default_input = host->default_output = 0;
  vovere::testing::LogCapture log("vovere_media::audio_io");
  AudioEngine engine({}, testing::factory_of(host));
  ASSERT_TRUE(engine.start());
  host->last_stream(Direction::Input)->raise_error("device unplugged");
  // A second error in the same direction is logged, but it must not replace the first one kept for
  // the window.
  host->last_stream(Direction::Input)->raise_error("device unplugged again");
  host->last_stream(Direction::Output)->raise_error("gone");
  const auto lines = log.lines();
  EXPECT_TRUE(logged(lines, "error audio input error: device unplugged"));
  EXPECT_TRUE(logged(lines, "error audio input error: device unplugged again"));
  EXPECT_TRUE(logged(lines, "error audio output error: gone"));
  // take() hands over what is stored and empties it, so a second call gives nothing.
  const auto left = engine.stream_errors().take();
  ASSERT_EQ(left.size(), 2u);
  // At most one entry per direction, with the input first.
  EXPECT_EQ(left[0], std::make_pair(Direction::Input, std::string("device unplugged")));
  EXPECT_EQ(left[1], std::make_pair(Direction::Output, std::string("gone")));
  EXPECT_TRUE(engine.stream_errors().take().empty());
  EXPECT_TRUE(engine.capture) << "the stream stays in the engine";
}

TEST(AudioEngine, ListingGivesFixedRatesDefaultChannelsAndTheDefaultMark) {
  FakeAudioHost host;
  auto headset = device("Headset", true, true);
  headset.input_range_channels = 1;
  headset.output_range_channels = 2;
  auto broken = device("Broken", true, true);
  // Without a default configuration the listing uses one channel for input and two for output. The
  // six range channels set below must not show up.
  broken.input_config = std::unexpected(std::string("refused"));
  broken.output_config = std::unexpected(std::string("refused"));
  broken.input_range_channels = 6;
  broken.output_range_channels = 6;
  auto unnamed = device("", true, false);
  unnamed.name = std::unexpected(std::string("unreadable"));
  // Its configuration has one channel, but the expected list says 4, so the count comes from the
  // range.
  unnamed.input_range_channels = 4;
  host.devices_list = {headset, broken, unnamed, device("Speakers", false, true)};
  // The same rates are expected for each device, whatever rate its configuration has or whether it
  // has one.
  const std::vector<std::uint32_t> rates{8000, 16000, 24000, 48000, 96000};

  // The default is passed as a name, and the entry with that name gets the mark. Speakers has no
  // input and is missing from the result.
  auto inputs = list_input_devices(host, *host.devices(Direction::Input), std::string("Headset"));
  ASSERT_EQ(inputs.size(), 3u);
  const std::vector<AudioDeviceInfo> want_inputs{{"Headset", "Headset", rates, 1, true},
                                                 {"Broken", "Broken", rates, 1, false},
                                                 {"Unknown", "Unknown", rates, 4, false}};
  EXPECT_EQ(inputs, want_inputs);
  // Devices of the list that do not support the direction are skipped.
  auto outputs = list_output_devices(
      host, {DeviceHandle{0}, DeviceHandle{1}, DeviceHandle{2}, DeviceHandle{3}}, std::nullopt);
  // Handle 2, the unnamed device, has no output and drops out. No default name was given, so no
  // entry is marked.
  const std::vector<AudioDeviceInfo> want_outputs{{"Headset", "Headset", rates, 2, false},
                                                  {"Broken", "Broken", rates, 2, false},
                                                  {"Speakers", "Speakers", rates, 2, false}};
  EXPECT_EQ(outputs, want_outputs);
}

}  // namespace
}  // namespace vovere::media
