// The voice codecs on real libopus: packet sizes, encoder reuse, the raw fallback under codec
// byte 1, silence for what cannot be decoded, the raw layout, and speech through Opus.
#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>
#include <opus/opus.h>

#include "audio_files.hpp"
#include "media/codec.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vovere::media {
namespace {

// Runs the Opus and raw PCM codecs on tones, hand-made packets and one spoken phrase, and checks
// the codec byte, the samples and the log. A failed Opus encode or decode still returns a value,
// so the tests tell a fallback by codec byte 1, by zeroed samples or by the line caught under
// vovere_media::codec. An OpusCodec keeps its encoder once one is made, so the order of encode
// calls on one object matters.
AudioChunk tone(std::size_t samples, std::uint32_t rate, double phase = 0.0) {
  AudioChunk c{std::vector<std::int16_t>(samples), rate, 1};
  for (std::size_t i = 0; i < samples; ++i)
    c.samples[i] = static_cast<std::int16_t>(
        8000.0 * std::sin(phase + 2.0 * 3.14159265358979 * 300.0 * static_cast<double>(i) / rate));
  return c;
}

bool logged(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(OpusCodec, EncodesChunksIntoBoundedPacketsWithOneEncoder) {
  OpusCodec codec;
  for (int i = 0; i < 50; ++i) {
    // 960 samples at 48 kHz are 20 ms. The phase moves 0.3 rad per chunk, so the chunks are not
    // copies of one another.
    auto packet = codec.encode(tone(960, 48000, i * 0.3));
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->codec, 0);
    EXPECT_GT(packet->payload.size(), 0u);
    EXPECT_LE(packet->payload.size(), 4096u);
  }
  EXPECT_EQ(codec.encoders_made(), 1u);
}

TEST(OpusCodec, AnEncoderThatCannotBeMadeSendsRawPcmUnderByteOneAndIsTriedAgain) {
  OpusCodec codec;
  vovere::testing::LogCapture log("vovere_media::codec");
  // libopus takes no 44.1 kHz input, so creating the encoder fails. The 882 samples fall back to
  // two bytes each, 1764 in all.
  const auto chunk = tone(882, 44100);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto packet = codec.encode(chunk);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->codec, 1);
    EXPECT_EQ(packet->payload.size(), 1764u);
    EXPECT_EQ(packet->payload, RawPcmCodec::encode_samples(chunk.samples));
  }
  // Two equal lines, one per attempt, show that a failed creation is not remembered.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>(
                2, "warning failed to initialize Opus encoder: Invalid sampling rate")));

  // The rate is valid here, so the channel count alone makes the creation fail.
  AudioChunk three{std::vector<std::int16_t>(960 * 3), 48000, 3};
  auto packet = codec.encode(three);
  EXPECT_EQ(packet->codec, 1);
  EXPECT_TRUE(
      logged(log.lines(), "warning failed to initialize Opus encoder: Invalid number of channels"));

  // A 48 kHz chunk makes the encoder after all; an odd frame size fails the encode itself.
  EXPECT_EQ(codec.encode(tone(960, 48000))->codec, 0);
  // 961 samples match no Opus frame length at 48 kHz. The encoder exists by now, so the encode
  // call fails and 961 * 2 = 1922 raw bytes go out.
  auto odd = codec.encode(tone(961, 48000));
  EXPECT_EQ(odd->codec, 1);
  EXPECT_EQ(odd->payload.size(), 1922u);
  EXPECT_TRUE(logged(log.lines(), "warning Opus encode failed: invalid argument"));
  EXPECT_EQ(codec.encode(tone(960, 48000))->codec, 0) << "the encoder stays after a failed encode";
  // Failed creations are not counted.
  EXPECT_EQ(codec.encoders_made(), 1u);
}

TEST(OpusCodec, WhatCannotBeDecodedPlaysAsOneFrameOfSilence) {
  // A 40 ms packet from a separate encoder: longer than the 20 ms frame.
  int error = 0;
  OpusEncoder* encoder = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
  ASSERT_EQ(error, OPUS_OK);
  std::vector<float> long_frame(1920, 0.25f);
  std::vector<std::uint8_t> long_packet(4096);
  // The result is a byte count, or negative on failure. It must be checked before the resize,
  // where a negative value would turn into a huge size.
  const int n = opus_encode_float(encoder, long_frame.data(), 1920, long_packet.data(), 4096);
  // Destroyed before the assertion, which would return early and leak the encoder.
  opus_encoder_destroy(encoder);
  ASSERT_GT(n, 0);
  long_packet.resize(static_cast<std::size_t>(n));

  struct Case {
    const char* name;
    core::Bytes payload;
    std::uint8_t channels;
    // One 20 ms frame is 960 samples per channel, so three channels need 2880 zeros.
    std::size_t zeros;
    const char* log;
  };
  const Case cases[] = {
      {"an empty payload", {}, 1, 960, "warning Opus decode failed; returning silence"},
      {"three channels",
       {0x08, 0x01},
       3,
       2880,
       "warning failed to initialize Opus decoder: Invalid number of channels"},
      {"a packet longer than 20 ms", long_packet, 1, 960,
       "warning Opus decode failed; returning silence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new codec per case, so no decoder carries over from the case before.
    OpusCodec codec;
    vovere::testing::LogCapture log("vovere_media::codec");
    auto chunk = codec.decode(c.payload, 48000, c.channels);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->samples, std::vector<std::int16_t>(c.zeros, 0));
    EXPECT_EQ(chunk->sample_rate, 48000u);
    EXPECT_EQ(chunk->channels, c.channels);
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.log});
  }
}

TEST(RawPcmCodec, CarriesLittleEndianSamplesAndIgnoresAnOddByte) {
  RawPcmCodec codec;
  auto encoded = codec.encode(AudioChunk{{1, -2}, 48000, 1});
  // Low byte first: -2 is 0xFFFE and becomes FE FF.
  EXPECT_EQ(encoded->payload, (core::Bytes{0x01, 0x00, 0xFE, 0xFF}));
  EXPECT_EQ(encoded->codec, 1);
  // The fifth byte has no partner and is dropped. Rate and channels come from the arguments, as
  // the payload carries neither.
  auto back = codec.decode(core::Bytes{0x01, 0x00, 0xFE, 0xFF, 0x7F}, 44100, 2);
  EXPECT_EQ(back->samples, (std::vector<std::int16_t>{1, -2}));
  EXPECT_EQ(back->sample_rate, 44100u);
  EXPECT_EQ(back->channels, 2);
}

TEST(AudioCodec, IdsAndRatios) {
  OpusCodec opus;
  RawPcmCodec raw;
  EXPECT_EQ(opus.codec_id(), 0);
  EXPECT_EQ(raw.codec_id(), 1);
  EXPECT_EQ(opus.compression_ratio(), 12.0f);
  EXPECT_EQ(raw.compression_ratio(), 1.0f);
  EXPECT_EQ(make_voice_decoder(0)->codec_id(), 0);
  EXPECT_EQ(make_voice_decoder(1)->codec_id(), 1);
  // An unknown codec byte gets the raw decoder.
  EXPECT_EQ(make_voice_decoder(7)->codec_id(), 1);
}

TEST(OpusCodec, SpeechSurvivesTheRoundTrip) {
  vovere::testing::TempDir dir;
  const auto speech = testing::spoken_phrase(dir.path);
  ASSERT_GT(speech.size(), 48000u) << "espeak-ng and sox made no speech";
  // Both objects live through the whole loop because Opus carries state from frame to frame.
  OpusCodec encoder;
  OpusCodec decoder;
  std::vector<double> in, out;
  // A tail shorter than 960 samples is left out, so in and out keep equal lengths.
  for (std::size_t at = 0; at + 960 <= speech.size(); at += 960) {
    AudioChunk chunk{
        std::vector<std::int16_t>(speech.begin() + static_cast<std::ptrdiff_t>(at),
                                  speech.begin() + static_cast<std::ptrdiff_t>(at + 960)),
        48000, 1};
    auto packet = encoder.encode(chunk);
    ASSERT_EQ(packet->codec, 0);
    auto decoded = decoder.decode(packet->payload, 48000, 1);
    ASSERT_EQ(decoded->samples.size(), 960u);
    in.insert(in.end(), chunk.samples.begin(), chunk.samples.end());
    out.insert(out.end(), decoded->samples.begin(), decoded->samples.end());
  }
  // Normalised cross-correlation: the lag is found on the loudest half second, the
  // correlation is then taken over the whole phrase at that lag.
  auto correlation = [&](std::size_t lag, std::size_t from, std::size_t to) {
    double xy = 0, xx = 0, yy = 0;
    for (std::size_t i = from; i < to && i + lag < out.size(); ++i) {
      xy += in[i] * out[i + lag];
      xx += in[i] * in[i];
      yy += out[i + lag] * out[i + lag];
    }
    // The small term keeps silence from dividing by zero.
    return xy / std::sqrt(xx * yy + 1e-9);
  };
  std::size_t loud = 0;
  double loudest = 0;
  // A window of 24000 samples moves in steps of 4800, a tenth of a second.
  for (std::size_t at = 0; at + 24000 <= in.size(); at += 4800) {
    double energy = 0;
    for (std::size_t i = at; i < at + 24000; ++i) energy += in[i] * in[i];
    if (energy > loudest) {
      loudest = energy;
      loud = at;
    }
  }
  double best = -1.0;
  std::size_t best_lag = 0;
  // The search goes to 40 ms, twice the accepted lag, so a longer delay is measured and then fails
  // the check below.
  for (std::size_t lag = 0; lag <= 1920; ++lag) {
    const double r = correlation(lag, loud, loud + 24000);
    if (r > best) {
      best = r;
      best_lag = lag;
    }
  }
  best = correlation(best_lag, 0, in.size());
  EXPECT_GE(best, 0.9);
  EXPECT_LE(best_lag, 960u) << "lag within 20 ms";
  std::printf("speech round trip: correlation %.4f at a lag of %zu samples\n", best, best_lag);
}

}  // namespace
}  // namespace vovere::media
