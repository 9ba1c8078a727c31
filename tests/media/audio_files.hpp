/*
 * Gives media tests real 16-bit samples by running command-line tools and reading back what they
 * write. Each generator puts its files under fixed names in the caller's directory, so two calls
 * to one generator in the same directory use the same paths. A tool that cannot run or exits
 * non-zero fails the current test without ending it, and the generator returns an empty vector.
 */
#pragma once
// Sound made at test time: speech from espeak-ng and tone bursts from sox, as raw samples.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.hpp"

namespace vovere::media::testing {

inline std::vector<std::int16_t> read_s16(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Halving drops an odd last byte: 5 bytes give 2 samples. A file that cannot be opened gives
  // none.
  std::vector<std::int16_t> out(bytes.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Low byte first. The unsigned casts stop a byte of 0x80 or more from sign-extending over its
    // neighbour: FF 7F gives 32767.
    out[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                       (static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8));
  }
  return out;
}

inline bool run_tool(const std::string& program, const std::vector<std::string>& args) {
  auto ran = platform::run_child(program, args);
  EXPECT_TRUE(ran) << program << ": " << (ran ? "" : ran.error());
  // Without a result there is no exit code to look at.
  if (!ran) return false;
  EXPECT_EQ(ran->exit_code, 0) << program << ": " << ran->err;
  return ran->exit_code == 0;
}

// A phrase spoken by espeak-ng, at 48 kHz mono.
inline std::vector<std::int16_t> spoken_phrase(const std::filesystem::path& dir) {
  const auto wav = dir / "speech.wav";
  const auto raw = dir / "speech.raw";
  if (!run_tool("espeak-ng",
                {"-w", wav.string(), "Please call me back when the meeting is over, thank you."}))
    return {};
  // Raw output has no header, which read_s16 would otherwise turn into samples.
  if (!run_tool("sox", {wav.string(), "-r", "48000", "-c", "1", "-b", "16", "-e", "signed-integer",
                        "-t", "raw", raw.string()})) {
    return {};
  }
  return read_s16(raw);
}

// `count` bursts of a 440 Hz tone, each `on_s` long and followed by `off_s` of silence.
inline std::vector<std::int16_t> tone_bursts(const std::filesystem::path& dir, int rate,
                                             int channels, int count, double on_s, double off_s) {
  const auto raw = dir / "bursts.raw";
  // `repeat` counts the extra plays, so three bursts need 2; `count` must be at least 1. `pad`
  // comes before it, so each repeat carries its silence too.
  if (!run_tool("sox", {"-n",
                        "-r",
                        std::to_string(rate),
                        "-c",
                        std::to_string(channels),
                        "-b",
                        "16",
                        "-e",
                        "signed-integer",
                        "-t",
                        "raw",
                        raw.string(),
                        "synth",
                        std::to_string(on_s),
                        "sine",
                        "440",
                        "vol",
                        "0.5",
                        "pad",
                        "0",
                        std::to_string(off_s),
                        "repeat",
                        std::to_string(count - 1)})) {
    return {};
  }
  return read_s16(raw);
}

}  // namespace vovere::media::testing
