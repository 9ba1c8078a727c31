// The capture and playback callbacks as pure functions over their state: conversions, the
// downmix, the resampler's steps and its continuity across calls, the queue trim and silence.
#include "media/audio_callbacks.hpp"

#include <cmath>
#include <limits>
#include <numbers>

#include <gtest/gtest.h>

namespace vovere::media {
namespace {

// Owns a capture callback together with the receiving end of its channel, so a test can feed
// buffers and read the chunks on one thread. The slot count 0 must not limit the queue: the sine
// test leaves about 50 chunks in it before draining, and a lost one would break its size check.
struct Capture {
  AudioChunkReceiver chunks;
  std::unique_ptr<CaptureCallback> cb;
  Capture(std::uint32_t rate, std::uint16_t channels) {
    auto [tx, rx] = make_audio_chunk_channel(0);
    chunks = std::move(rx);
    cb = std::make_unique<CaptureCallback>(std::move(tx), 960, rate, channels, 48000);
  }
  // Takes what is queued at the moment, oldest first, and stops at the first empty receive.
  // Samples that do not yet fill a chunk stay in the callback's state.pending.
  std::vector<AudioChunk> drain() {
    std::vector<AudioChunk> out;
    while (auto c = chunks.try_recv()) out.push_back(std::move(*c));
    return out;
  }
};

// Mirrors the expected float conversion: clamp, scale by 32767, cut towards zero. So 0.5 gives
// 16383.5 and then 16383, and -1.0 gives -32767, never -32768. Do not pass NaN, because clamp lets
// it through and the integer cast is then undefined; the expected values for NaN are written as
// plain zeros instead.
std::int16_t scaled(float x) {
  return static_cast<std::int16_t>(std::trunc(std::clamp(x, -1.0f, 1.0f) * 32767.0f));
}

// One device setup with the buffers it delivers. calls and resampled_per_call are read with the
// same index and must have equal length.
struct CaptureCase {
  const char* name;
  std::uint32_t rate;
  std::uint16_t channels;
  std::vector<std::vector<float>> calls;
  std::vector<std::size_t> resampled_per_call;  // values the resampler gave in each call
  std::vector<std::int16_t> first_chunk;        // empty: no chunk expected
  double position_after;                        // the resampler's position after the last call
};

std::vector<float> ramp(std::size_t n, float scale) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(i) * scale;
  return out;
}

TEST(AudioCallbacks, CaptureDownmixesResamplesConvertsAndCuts) {
  std::vector<float> halves(480, 0.5f);
  std::vector<float> other(480, -0.75f);
  std::vector<std::int16_t> mono_chunk(960, scaled(0.5f));
  std::fill(mono_chunk.begin() + 480, mono_chunk.end(), scaled(-0.75f));

  // Every frame averages to (0.5 - 0.25) / 2 = 0.125, so taking just one channel, or summing
  // without dividing, would show.
  std::vector<float> stereo(1920);
  for (std::size_t i = 0; i < 960; ++i) {
    stereo[2 * i] = 0.5f;
    stereo[2 * i + 1] = -0.25f;
  }
  const auto ramp96 = ramp(960, 0.001f);
  std::vector<std::int16_t> ramp96_chunk;  // m[0], m[2], ... of two calls
  for (int call = 0; call < 2; ++call)
    for (std::size_t i = 0; i < 960; i += 2) ramp96_chunk.push_back(scaled(ramp96[i]));

  std::vector<float> extremes(960, 0.0f);
  extremes[0] = 1.5f;
  extremes[1] = -1.5f;
  extremes[3] = 1.0f;
  extremes[10] = 0.5f;
  // The 0.5 on each side shows how far the NaN reaches. Index 10 becomes 0 although its own input
  // is valid, since even a zero fraction times NaN is NaN. Index 12 is 0.5 again, so nothing
  // carries the NaN further.
  extremes[11] = std::numeric_limits<float>::quiet_NaN();
  extremes[12] = 0.5f;
  // The NaN touches the value before it (interpolated towards it) and its own.
  std::vector<std::int16_t> extremes_chunk(960, 0);
  extremes_chunk[0] = 32767;
  extremes_chunk[1] = -32767;
  extremes_chunk[3] = 32767;
  extremes_chunk[12] = scaled(0.5f);

  // Position 1.0 is the first sample of a new buffer and values below 1 lie between the last
  // sample of the previous buffer and that one. At 44.1 kHz the step is 0.91875: starting at 1.0,
  // 479 values fit into 441 frames, and the next position, 441.08125, becomes 0.08125 for the next
  // call. From there 480 values fit and the position ends at 0.08125 again. The total of 959 is
  // one short of a chunk, so that case expects none.
  const CaptureCase cases[] = {
      {"480-sample buffers on a 48 kHz mono device",
       48000,
       1,
       {halves, other},
       {480, 480},
       mono_chunk,
       1.0},
      {"a stereo device gives the mean of each frame",
       48000,
       2,
       {stereo},
       {960},
       std::vector<std::int16_t>(960, scaled(0.125f)),
       1.0},
      {"a 96 kHz device takes every second value",
       96000,
       1,
       {ramp96, ramp96},
       {480, 480},
       ramp96_chunk,
       1.0},
      {"441 frames at 44.1 kHz give 479, then 480 values",
       44100,
       1,
       {std::vector<float>(441, 0.1f), std::vector<float>(441, 0.1f)},
       {479, 480},
       {},
       0.08125},
      {"saturation and NaN", 48000, 1, {extremes}, {960}, extremes_chunk, 1.0},
      {"a last frame shorter than the channel count",
       48000,
       2,
       {{0.5f, 0.25f, -0.5f}},
       {2},
       {},
       1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Capture cap(c.rate, c.channels);
    std::size_t pending = 0;
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
      capture_callback(*cap.cb, std::span<const float>(c.calls[i]));
      EXPECT_EQ(cap.cb->state.resampled.size(), c.resampled_per_call[i]) << "call " << i;
      // state.resampled holds the output of the latest call alone, so the running total has to be
      // kept here.
      pending += cap.cb->state.resampled.size();
    }
    EXPECT_NEAR(cap.cb->state.position, c.position_after, 1e-6);
    auto chunks = cap.drain();
    // Chunks are cut at exactly 960 values and the remainder waits: 480 + 480 gives one chunk and
    // nothing pending, 479 + 480 gives no chunk and 959 pending.
    EXPECT_EQ(chunks.size(), pending / 960);
    EXPECT_EQ(cap.cb->state.pending.size(), pending % 960);
    if (!c.first_chunk.empty()) {
      ASSERT_FALSE(chunks.empty());
      EXPECT_EQ(chunks[0].samples, c.first_chunk);
      EXPECT_EQ(chunks[0].sample_rate, 48000u);
      EXPECT_EQ(chunks[0].channels, 1);
    }
  }
  // The shorter last frame is averaged over its own count.
  Capture odd(48000, 2);
  const std::vector<float> three{0.5f, 0.25f, -0.5f};
  capture_callback(*odd.cb, std::span<const float>(three));
  // The full frame gives (0.5 + 0.25) / 2 = 0.375. The lone -0.5 is divided by 1, not by the
  // channel count, which would have halved it to -0.25.
  EXPECT_EQ(odd.cb->state.pending, (std::vector<std::int16_t>{scaled(0.375f), scaled(-0.5f)}));
}

// Input is divided by 32768 but output is multiplied by 32767, so integers do not pass through
// unchanged: 16384 becomes 0.5 and then 16383, and 32767 becomes 32766. Three samples cannot fill
// a chunk, so the results are read from state.pending.
TEST(AudioCallbacks, IntegerCaptureTypesScaleBy32768) {
  Capture i16(48000, 1);
  const std::vector<std::int16_t> signed_samples{16384, -32768, 32767};
  capture_callback(*i16.cb, std::span<const std::int16_t>(signed_samples));
  EXPECT_EQ(i16.cb->state.pending, (std::vector<std::int16_t>{16383, -32767, 32766}));
  Capture u16(48000, 1);
  // Unsigned samples are centred on 32768 first: 49152 becomes 0.5, 0 becomes -1.0 and 32768
  // becomes silence.
  const std::vector<std::uint16_t> unsigned_samples{49152, 0, 32768};
  capture_callback(*u16.cb, std::span<const std::uint16_t>(unsigned_samples));
  EXPECT_EQ(u16.cb->state.pending, (std::vector<std::int16_t>{16383, -32767, 0}));
}

TEST(AudioCallbacks, CaptureIsContinuousAcrossUnevenBuffers) {
  // A 44.1 kHz sine in buffers of uneven lengths resamples exactly like the whole signal at once.
  constexpr std::size_t kFrames = 44100;
  std::vector<float> sine(kFrames);
  for (std::size_t i = 0; i < kFrames; ++i)
    sine[i] = static_cast<float>(
        0.8 * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / 44100.0));
  std::vector<float> reference;
  // These must equal the starting state of a fresh callback, or the reference would be shifted
  // against the captured stream.
  double position = 1.0;
  float previous = 0.0f;
  resample_linear(sine, 44100.0 / 48000.0, position, previous, reference);

  Capture cap(44100, 1);
  // The lengths run from a single frame up to 1024, which resamples to about 1,114 values, so a
  // chunk boundary also falls inside one call.
  const std::size_t sizes[] = {441, 1, 17, 512, 1024, 3, 960, 128};
  std::size_t at = 0;
  for (std::size_t k = 0; at < kFrames; ++k) {
    const std::size_t n = std::min(sizes[k % std::size(sizes)], kFrames - at);
    capture_callback(*cap.cb, std::span<const float>(sine.data() + at, n));
    at += n;
  }
  std::vector<std::int16_t> got;
  // The cut chunks come first and the unfinished remainder after them, which restores the stream
  // in order without losing its tail.
  for (auto& chunk : cap.drain()) got.insert(got.end(), chunk.samples.begin(), chunk.samples.end());
  got.insert(got.end(), cap.cb->state.pending.begin(), cap.cb->state.pending.end());
  ASSERT_EQ(got.size(), reference.size());
  // The position sums differ in their last bits; a skipped or repeated value would be off by
  // hundreds.
  for (std::size_t i = 0; i < got.size(); ++i)
    ASSERT_NEAR(got[i], scaled(reference[i]), 1) << "at " << i;
}

// The counterpart of Capture: the test holds the sender and the callback owns the receiver. Chunks
// wait in the channel until pull runs the callback.
struct Playback {
  AudioChunkSender chunks;
  std::unique_ptr<PlaybackCallback> cb;
  Playback(std::uint32_t rate, std::uint16_t channels) {
    auto [tx, rx] = make_audio_chunk_channel(kPlaybackChannelSlots);
    chunks = std::move(tx);
    cb = std::make_unique<PlaybackCallback>(std::move(rx), rate, channels, 48000);
  }
  // try_send does not wait, so a full channel fails the assertion. That assertion leaves only this
  // method, and the calling test goes on.
  void send(std::vector<std::int16_t> samples, std::uint8_t channels = 1) {
    ASSERT_TRUE(chunks.try_send(AudioChunk{std::move(samples), 48000, channels}));
  }
  // Runs the callback once for n samples, not frames, of the device type T. The result is widened
  // to double, so one comparison serves all three types.
  template <typename T>
  std::vector<double> pull(std::size_t n) {
    // The buffer starts with 7 in every slot, so a sample the callback fails to write cannot pass
    // for silence.
    std::vector<T> out(n, T(7));
    playback_callback(*cb, std::span<T>(out));
    return std::vector<double>(out.begin(), out.end());
  }
};

struct PlaybackCase {
  const char* name;
  std::uint16_t device_channels;
  std::vector<std::int16_t> chunk;
  std::uint8_t chunk_channels;
  std::size_t pull;
  std::vector<double> f32, i16, u16;
};

TEST(AudioCallbacks, PlaybackConvertsByTypeAndPlaysSilenceWhenEmpty) {
  // Queued samples are divided by 32767, so -32768 lands slightly beyond -1.0 and the float output
  // keeps it there. Integer output scales by 32768 and saturates: 1.0 stops at 32767 and -1.0
  // reaches -32768, which is why -32767 comes out as -32768.
  const double minus = -32768.0 / 32767.0;
  const PlaybackCase cases[] = {
      {"full scale",
       1,
       {32767, -32767, -32768},
       1,
       3,
       {1.0, -1.0, minus},
       {32767, -32768, -32768},
       {65535, 0, 0}},
      {"zero and then silence from the empty queue",
       1,
       {0},
       1,
       3,
       {0.0, 0.0, 0.0},
       {0, 0, 0},
       {32768, 32768, 32768}},
      {"a stereo chunk is downmixed by pairs",
       1,
       {32767, -32767, 16384, 16384},
       2,
       2,
       {0.0, 16384.0 / 32767.0},
       {0, 16384},
       {32768, 49152}},
      {"a chunk of 0 channels is mono",
       1,
       {32767, 0},
       0,
       2,
       {1.0, 0.0},
       {32767, 0},
       {65535, 32768}},
      {"one value for every sample of a frame, the last frame shorter",
       2,
       {32767, -32767, 0},
       1,
       5,
       {1.0, 1.0, -1.0, -1.0, 0.0},
       {32767, 32767, -32768, -32768, 0},
       {65535, 65535, 0, 0, 32768}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each type gets a new Playback, since a pull uses up the queued samples.
    for (int type = 0; type < 3; ++type) {
      Playback p(48000, c.device_channels);
      p.send(c.chunk, c.chunk_channels);
      const auto got = type == 0   ? p.pull<float>(c.pull)
                       : type == 1 ? p.pull<std::int16_t>(c.pull)
                                   : p.pull<std::uint16_t>(c.pull);
      const auto& want = type == 0 ? c.f32 : type == 1 ? c.i16 : c.u16;
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t i = 0; i < want.size(); ++i)
        EXPECT_NEAR(got[i], want[i], 1e-6) << "type " << type << " at " << i;
    }
  }
}

// Queues far more than half a second before the first callback. The limit is 44100 / 2 = 22050
// values, and the counting ramp makes each position recognizable, so the test can tell which end
// was cut.
TEST(AudioCallbacks, PlaybackKeepsHalfASecondAfterEachDrain) {
  Playback p(44100, 1);
  EXPECT_EQ(p.cb->state.max_buffered, 22050u);
  EXPECT_NEAR(p.cb->state.step, 48000.0 / 44100.0, 1e-12);
  // 40 chunks of a counting ramp give about 35,280 values at 44.1 kHz.
  std::vector<float> all;
  {
    std::vector<float> mono;
    for (int k = 0; k < 40; ++k)
      for (int i = 0; i < 960; ++i)
        mono.push_back(static_cast<float>((k * 960 + i) % 30000) / 32767.0f);
    // Resamples the whole ramp in one go from the initial state, so it also shows that the
    // callback carries its position across the 40 chunks.
    double position = 1.0;
    float previous = 0.0f;
    resample_linear(mono, 48000.0 / 44100.0, position, previous, all);
  }
  for (int k = 0; k < 40; ++k) {
    std::vector<std::int16_t> s(960);
    // Wrapping at 30000 keeps the count within int16 range, and the float ramp above wraps in the
    // same way.
    for (int i = 0; i < 960; ++i) s[i] = static_cast<std::int16_t>((k * 960 + i) % 30000);
    if (k < 64) p.send(std::move(s));
  }
  // Four samples more than the limit, so the same pull also shows the silence behind the last kept
  // value.
  const auto got = p.pull<float>(22050 + 4);
  ASSERT_GT(all.size(), 22050u);
  // About 35,280 - 22,050 = 13,230 values. The first one played must be the one just after them,
  // so the trim has to happen before any output.
  const std::size_t dropped = all.size() - 22050;
  EXPECT_NEAR(got[0], all[dropped], 1e-6) << "the oldest values were dropped";
  EXPECT_NEAR(got[22049], all.back(), 1e-6);
  EXPECT_EQ(got[22050], 0.0) << "then silence";
  EXPECT_TRUE(p.cb->state.queue.empty());
}

TEST(AudioCallbacks, ClosedPlaybackChannelPlaysOutItsQueueThenSilence) {
  Playback p(48000, 1);
  p.send({32767, 32767});
  // Replacing the only sender closes the channel while the chunk is still unread. The two samples
  // must still play, and the rest must be 0 rather than a repeat of the last value.
  p.chunks = AudioChunkSender();
  const auto got = p.pull<std::int16_t>(4);
  EXPECT_EQ(got, (std::vector<double>{32767, 32767, 0, 0}));
}

}  // namespace
}  // namespace vovere::media
