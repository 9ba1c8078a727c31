// The PortAudio device layer on ALSA test devices: two capture PCMs reading prepared raw files
// and a playback PCM writing one, each a plug with a fixed S16_LE 48 kHz mono slave over a file
// PCM over null, and the default an asym of the first capture PCM and the playback PCM; and the
// window's "Refresh devices" listing them through the same host.
// The null PCM is not paced in real time, so these tests check content and counts, never time.
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "gui/screens/devices/devices.hpp"
#include "gui/state_support.hpp"
#include "media/audio_io.hpp"
#include "media/devices.hpp"
#include "media/portaudio_host.hpp"

namespace vovere::media {
namespace {

namespace fs = std::filesystem;

fs::path g_home;

fs::path mic_file(char which) {
  return g_home / (std::string("mic_") + which + ".raw");
}
fs::path speaker_file() {
  return g_home / "speaker.raw";
}

// A 960-sample-periodic ramp pattern per capture PCM, so chunks can be matched by position.
std::int16_t mic_sample(char which, std::size_t i) {
  // Distinct values along the file, so a position can be told from the value.
  const std::uint32_t mix =
      static_cast<std::uint32_t>(i) * (which == 'a' ? 2654435761u : 2246822519u);
  return static_cast<std::int16_t>(static_cast<int>(mix >> 17) - 16384);
}

void write_mic(char which, std::size_t samples) {
  std::ofstream out(mic_file(which), std::ios::binary);
  for (std::size_t i = 0; i < samples; ++i) {
    const auto v = static_cast<std::uint16_t>(mic_sample(which, i));
    const char bytes[2] = {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
    out.write(bytes, 2);
  }
}

std::string capture_pcm(const std::string& name, const fs::path& infile) {
  return "pcm." + name +
         "_source {\n  type file\n  slave.pcm \"null\"\n  file \"/dev/null\"\n  infile \"" +
         infile.string() + "\"\n  format \"raw\"\n}\npcm." + name +
         " {\n  type plug\n  slave {\n    pcm \"" + name +
         "_source\"\n    format S16_LE\n    rate 48000\n    channels 1\n  }\n}\n";
}

std::string playback_pcm(const std::string& name, const fs::path& outfile) {
  return "pcm." + name + "_sink {\n  type file\n  slave.pcm \"null\"\n  file \"" +
         outfile.string() + "\"\n  format \"raw\"\n}\npcm." + name +
         " {\n  type plug\n  slave {\n    pcm \"" + name +
         "_sink\"\n    format S16_LE\n    rate 48000\n    channels 1\n  }\n}\n";
}

std::vector<std::int16_t> read_s16(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::int16_t> out(bytes.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                       (static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8));
  return out;
}

std::vector<std::string> names(const std::vector<AudioDeviceInfo>& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(d.name + (d.is_default ? "*" : ""));
  return out;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

TEST(PortAudioAlsa, ListsTheTestPcmsWithTheDefaultMarked) {
  const auto lists = enumerate_media_devices();
  ASSERT_TRUE(lists.audio) << lists.audio.error();
  const auto inputs = names(lists.audio->inputs);
  const auto outputs = names(lists.audio->outputs);
  for (const char* pcm : {"vovere_mic_a", "vovere_mic_b"})
    EXPECT_TRUE(contains(inputs, pcm)) << pcm;
  EXPECT_TRUE(contains(outputs, "vovere_speaker"));
  EXPECT_TRUE(contains(inputs, "default*"));
  EXPECT_TRUE(contains(outputs, "default*"));
  for (const auto& d : lists.audio->inputs) {
    EXPECT_EQ(d.sample_rates, (std::vector<std::uint32_t>{8000, 16000, 24000, 48000, 96000}));
    EXPECT_GT(d.channels, 0);
  }
  EXPECT_EQ(std::count_if(lists.audio->inputs.begin(), lists.audio->inputs.end(),
                          [](auto& d) { return d.is_default; }),
            1);
}

// The window's "Refresh devices" with its own lister: the listing runs on the worker, and the
// frame that polls its result applies it once, clearing the earlier error.
TEST(PortAudioAlsa, RefreshDevicesListsOnItsWorkerAndAppliesTheResultOnce) {
  gui::testing::StateFixture f;
  auto& s = *f.state;
  auto& own = s.settings_screens;
  s.devices.microphone_list = {AudioDeviceInfo{"gone", "gone", {48000}, 1, false}};
  s.devices.audio_device_error = "no sound server";
  const auto lister = own.list_devices;
  std::atomic<std::thread::id> listed_on{};
  own.list_devices = [lister, &listed_on] {
    listed_on = std::this_thread::get_id();
    return lister();
  };
  gui::screens::start_device_refresh(s);
  ASSERT_TRUE(own.device_refresh.running());
  gui::screens::start_device_refresh(s);  // one at a time
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (own.device_refresh.running() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    gui::screens::poll_device_refresh(s);
  }
  ASSERT_FALSE(own.device_refresh.running());
  EXPECT_NE(listed_on.load(), std::thread::id());
  EXPECT_NE(listed_on.load(), std::this_thread::get_id());
  EXPECT_FALSE(s.devices.audio_device_error);
  const auto inputs = names(s.devices.microphone_list);
  EXPECT_TRUE(contains(inputs, "vovere_mic_a"));
  EXPECT_TRUE(contains(inputs, "vovere_mic_b"));
  EXPECT_TRUE(contains(inputs, "default*"));
  EXPECT_FALSE(contains(inputs, "gone"));
  EXPECT_TRUE(contains(names(s.devices.speaker_list), "vovere_speaker"));
  // Only a camera listing that failed is recorded (this machine may have no video devices).
  const std::size_t recorded = s.media_errors.size();
  EXPECT_EQ(recorded, s.devices.camera_device_error ? 1u : 0u);
  for (int i = 0; i < 3; ++i) gui::screens::poll_device_refresh(s);
  EXPECT_EQ(s.media_errors.size(), recorded);
  EXPECT_EQ(names(s.devices.microphone_list), inputs);
}

// Drains chunks until `count` have arrived (the PCM runs unpaced, so this is quick).
std::vector<AudioChunk> take_chunks(AudioEngine& engine, std::size_t count) {
  std::vector<AudioChunk> out;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (out.size() < count && std::chrono::steady_clock::now() < limit) {
    if (auto chunk = try_recv_audio_chunk(*engine.capture_receiver())) {
      out.push_back(std::move(*chunk));
    } else {
      std::this_thread::yield();
    }
  }
  return out;
}

TEST(PortAudioAlsa, ARequestedNameOpensThatDeviceAndItsFileArrivesInChunks) {
  for (const char which : {'a', 'b'}) {
    SCOPED_TRACE(which);
    AudioEngineConfig config;
    config.input_device = std::string("vovere_mic_") + which;
    config.output_device = "vovere_speaker";
    AudioEngine engine(config);
    ASSERT_TRUE(engine.start());
    ASSERT_TRUE(engine.capture) << engine.capture_error.value_or("");
    EXPECT_EQ(engine.capture->device_name, *config.input_device);
    EXPECT_EQ(engine.playback->device_name, "vovere_speaker");
    auto chunks = take_chunks(engine, 10);
    engine.stop();
    ASSERT_EQ(chunks.size(), 10u);
    std::vector<std::int16_t> all;
    for (const auto& chunk : chunks) {
      ASSERT_EQ(chunk.samples.size(), 960u);
      EXPECT_EQ(chunk.sample_rate, 48000u);
      EXPECT_EQ(chunk.channels, 1);
      all.insert(all.end(), chunk.samples.begin(), chunk.samples.end());
    }
    // S16 to float by 1/32768 and back by 32767 leaves each value at most one step off.
    const auto near = [&](std::size_t at, std::size_t off) {
      return std::abs(all[at] - mic_sample(which, off)) <= 1;
    };
    // The unpaced null PCM runs ahead of the reads, so the file plugin skips parts of its file;
    // what arrives is the file's own samples, in file order, from its start.
    std::size_t at = 0, off = 0, pieces = 0;
    while (at < all.size()) {
      std::size_t run = 0;
      for (; off < 48000 * 4; ++off) {
        run = 0;
        while (at + run < all.size() && near(at + run, off + run)) ++run;
        if (run >= 16 || at + run == all.size()) break;
      }
      ASSERT_GT(run, 0u) << "sample " << at << " is not from the file after offset " << off;
      if (pieces == 0) {
        EXPECT_EQ(off, 0u) << "capture starts at the file's beginning";
      }
      ++pieces;
      at += run;
      off += run;
    }
  }
}

TEST(PortAudioAlsa, WhatTheWindowSendsLandsInTheOutputFileAndStopEndsTheCallbacks) {
  AudioEngineConfig config;
  config.output_device = "vovere_speaker";
  config.input_device = "vovere_mic_a";
  AudioEngine engine(config);
  ASSERT_TRUE(engine.start());
  ASSERT_TRUE(engine.playback) << engine.playback_error.value_or("");
  // A pattern that silence and the tone cannot contain.
  std::vector<std::int16_t> pattern(960);
  for (std::size_t i = 0; i < pattern.size(); ++i)
    pattern[i] = static_cast<std::int16_t>(-20000 + 37 * static_cast<int>(i));
  for (int i = 0; i < 5; ++i)
    try_send_audio_chunk(*engine.playback_sender(), AudioChunk{pattern, 48000, 1});
  // The device pulls the queue within a few callbacks; give it a little time, unpaced as it is.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  engine.stop();
  const auto size_after_stop = fs::file_size(speaker_file());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(fs::file_size(speaker_file()), size_after_stop) << "no playback callback after stop";

  const auto written = read_s16(speaker_file());
  std::size_t found = 0;
  for (std::size_t at = 0; at + pattern.size() <= written.size(); ++at) {
    if (std::abs(written[at] - pattern[0]) > 1) continue;
    bool match = true;
    for (std::size_t i = 0; i < pattern.size() && match; ++i)
      match = std::abs(written[at + i] - pattern[i]) <= 1;
    if (match) {
      ++found;
      at += pattern.size() - 1;
    }
  }
  EXPECT_EQ(found, 5u) << "each sent chunk plays once";
}

}  // namespace
}  // namespace vovere::media

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const fs::path home = fs::temp_directory_path() / ("vovere-alsa-" + std::to_string(::getpid()));
  fs::create_directories(home);
  vovere::media::g_home = home;
  vovere::media::write_mic('a', 48000 * 4);
  vovere::media::write_mic('b', 48000 * 4);
  {
    std::ofstream rc(home / ".asoundrc");
    rc << vovere::media::capture_pcm("vovere_mic_a", vovere::media::mic_file('a'))
       << vovere::media::capture_pcm("vovere_mic_b", vovere::media::mic_file('b'))
       << vovere::media::playback_pcm("vovere_speaker", vovere::media::speaker_file())
       << "pcm.!default {\n  type asym\n  capture.pcm \"vovere_mic_a\"\n  playback.pcm "
          "\"vovere_speaker\"\n}\n";
  }
  ::setenv("HOME", home.c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  std::error_code ec;
  fs::remove_all(home, ec);
  return result;
}
