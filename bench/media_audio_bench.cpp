// Audio paths against their floors, each pair measured in turns in one run: the Opus round trip
// against bare libopus, the capture and playback callbacks against plain conversion loops, the
// send path against the bare encode, and eight peers' playout against their decodes alone.
// Counters: the ratio of each round's times (median, min, max over the rounds).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <vector>

#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include "media/audio_callbacks.hpp"
#include "media/session.hpp"

namespace vovere::media {
namespace {

using Clock = std::chrono::steady_clock;

// The std::function call is paid once per run of the whole loop, on both sides of a ratio alike,
// so it barely weighs on the result.
double seconds(const std::function<void()>& work) {
  const auto t0 = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Holds one subject-to-floor ratio per measured round, plus both sides' summed seconds. The
// playback benchmark pushes ratios itself and leaves the sums at zero, so only results of in_turns
// have usable totals.
struct Turns {
  std::vector<double> ratios;
  double subject_s = 0;
  double floor_s = 0;
};

// Runs subject and floor in alternation, `rounds` times each.
// `prepare` runs untimed before each subject run.
Turns in_turns(int rounds, const std::function<void()>& subject, const std::function<void()>& floor,
               const std::function<void()>& prepare = {}) {
  Turns out;
  // One round goes unmeasured, so that first-use costs such as cold caches and growing buffers
  // stay out of the ratios. It needs its own prepare call, since a subject may use up its input.
  if (prepare) prepare();
  subject();
  floor();
  for (int r = 0; r < rounds; ++r) {
    if (prepare) prepare();
    // The floor runs right after the subject, so a slow drift in machine speed touches both times
    // and largely cancels in their ratio.
    const double s = seconds(subject);
    const double f = seconds(floor);
    out.subject_s += s;
    out.floor_s += f;
    out.ratios.push_back(s / f);
  }
  return out;
}

// Sorts the ratios in place, which loses the order of the rounds, and needs at least one of them.
// An even count gives the upper of the two middle values: 20 rounds read index 10, while 5 rounds
// read index 2, the exact middle.
void report(benchmark::State& state, Turns& turns) {
  std::sort(turns.ratios.begin(), turns.ratios.end());
  state.counters["ratio"] = turns.ratios[turns.ratios.size() / 2];
  state.counters["ratio_min"] = turns.ratios.front();
  state.counters["ratio_max"] = turns.ratios.back();
}

// A speech-like 20 ms chunk: a voiced harmonic series with a little noise.
AudioChunk speech_chunk(int index) {
  AudioChunk c{std::vector<std::int16_t>(960), 48000, 1};
  // Seeding from the index makes each chunk's noise repeatable from run to run.
  std::uint32_t noise = 12345u + static_cast<std::uint32_t>(index);
  for (int i = 0; i < 960; ++i) {
    // Time runs on across chunks: index 1 starts at 960 / 48000 = 0.02 s, where index 0 ends, so
    // consecutive chunks join without a jump in the harmonics.
    const double t = (index * 960 + i) / 48000.0;
    double v = 0;
    for (int h = 1; h <= 8; ++h) v += std::sin(2 * 3.14159265 * 130.0 * h * t) / h;
    // Unsigned arithmetic wraps by definition, so the overflow here is harmless. The upper 16 bits
    // then map to -1.0 up to just under 1.0.
    noise = noise * 1664525u + 1013904223u;
    v = 0.25 * v + 0.02 * (static_cast<double>(noise >> 16) / 32768.0 - 1.0);
    // The clamp bounds the value before the cast, as converting an out-of-range double to an
    // integer is undefined. Peaks stay within 12000 of the 32767 available.
    c.samples[static_cast<std::size_t>(i)] =
        static_cast<std::int16_t>(std::clamp(v, -1.0, 1.0) * 12000);
  }
  return c;
}

void BM_OpusRoundTripVsLibopus(benchmark::State& state) {
  std::vector<AudioChunk> chunks;
  for (int i = 0; i < 50; ++i) chunks.push_back(speech_chunk(i));
  // The floor gets its floats ready made, so converting samples is no part of its time.
  std::vector<std::vector<float>> floats;
  for (const auto& c : chunks) {
    std::vector<float> f(960);
    for (int i = 0; i < 960; ++i)
      f[static_cast<std::size_t>(i)] = c.samples[static_cast<std::size_t>(i)] / 32767.0f;
    floats.push_back(std::move(f));
  }
  // Both codec pairs live through all rounds, because Opus carries state from frame to frame;
  // creating them inside the timed loops would add setup cost.
  OpusCodec encoder, decoder;
  int error = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
  // The ratio compares like with like only while this bitrate and the application mode above match
  // what OpusCodec uses.
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(64000));
  OpusDecoder* dec = opus_decoder_create(48000, 1, &error);
  std::vector<std::uint8_t> packet(4096);
  std::vector<float> out(960);
  for (auto _ : state) {
    auto turns = in_turns(
        20,
        [&] {
          for (const auto& c : chunks) {
            auto p = encoder.encode(c);
            benchmark::DoNotOptimize(decoder.decode(p->payload, 48000, 1));
          }
        },
        [&] {
          for (const auto& f : floats) {
            // The returned byte count goes straight to the decoder as the packet's length, since
            // the 4096-byte buffer is mostly unused.
            const int n = opus_encode_float(enc, f.data(), 960, packet.data(), 4096);
            benchmark::DoNotOptimize(opus_decode_float(dec, packet.data(), n, out.data(), 960, 0));
          }
        });
    report(state, turns);
  }
  opus_encoder_destroy(enc);
  opus_decoder_destroy(dec);
}
// One iteration is enough because in_turns repeats the work itself; further iterations would each
// overwrite the counters of the one before.
BENCHMARK(BM_OpusRoundTripVsLibopus)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CaptureCallbackVsPlainLoop(benchmark::State& state) {
  constexpr int kBuffers = 1000;  // 10 s of 441-frame buffers
  // Interleaved stereo: 441 frames are 10 ms at 44.1 kHz and take 882 floats.
  std::vector<float> buffer(441 * 2);
  for (std::size_t i = 0; i < buffer.size(); ++i)
    buffer[i] = 0.5f * std::sin(static_cast<float>(i) * 0.01f);
  auto [tx, rx] = make_audio_chunk_channel(0);
  // The callback is given both 44100 and 48000, whereas the floor only averages the two channels
  // and scales them, with no change of rate.
  CaptureCallback cb(std::move(tx), 960, 44100, 2, 48000);
  std::vector<std::int16_t> plain;
  plain.reserve(441);
  for (auto _ : state) {
    auto turns = in_turns(
        20,
        [&] {
          for (int b = 0; b < kBuffers; ++b) {
            // Finished chunks are received after every buffer, so they don't pile up over the 1000
            // buffers. Receiving and freeing them counts as the subject's time.
            capture_callback(cb, std::span<const float>(buffer));
            while (auto c = rx.try_recv()) benchmark::DoNotOptimize(c->samples.data());
          }
        },
        [&] {
          for (int b = 0; b < kBuffers; ++b) {
            // Clearing keeps the reserved capacity, so the floor doesn't allocate inside its loop.
            plain.clear();
            for (std::size_t i = 0; i < buffer.size(); i += 2) {
              plain.push_back(static_cast<std::int16_t>(
                  std::clamp((buffer[i] + buffer[i + 1]) * 0.5f, -1.0f, 1.0f) * 32767.0f));
            }
            benchmark::DoNotOptimize(plain.data());
          }
        });
    report(state, turns);
    // 1000 buffers are 10 s of audio.
    state.counters["core_per_audio_s"] = turns.subject_s / turns.ratios.size() / 10.0;
  }
}
BENCHMARK(BM_CaptureCallbackVsPlainLoop)->Iterations(1)->Unit(benchmark::kMillisecond);

// The floor converts the same chunks the callback is fed, each in memory of its own as sent
// chunks are; ratio_one_chunk is the ratio to a floor that reads one chunk over and over.
void BM_PlaybackCallbackVsPlainLoop(benchmark::State& state) {
  constexpr int kPulls = 1000;  // 10 s of 480-frame pulls, a chunk every second pull
  auto [tx, rx] = make_audio_chunk_channel(kPlaybackChannelSlots);
  PlaybackCallback cb(std::move(rx), 48000, 2, 48000);
  const AudioChunk chunk = speech_chunk(3);
  std::vector<float> out(480 * 2);
  std::vector<AudioChunk> feed;
  std::vector<AudioChunk> floor_feed;
  // Turns half a mono chunk into one stereo pull by writing each sample to both channels. The base
  // is 0 or 480, the first or second half of the 960 samples.
  const auto plain = [&](const AudioChunk& from, std::size_t base) {
    for (std::size_t f = 0; f < 480; ++f) {
      const float v = from.samples[base + f] / 32767.0f;
      out[2 * f] = v;
      out[2 * f + 1] = v;
    }
    benchmark::DoNotOptimize(out.data());
  };
  const auto subject = [&] {
    for (int p = 0; p < kPulls; ++p) {
      // A 960-sample chunk lasts two 480-frame pulls, so sending on even pulls matches supply to
      // use. Pulls 0 and 1 belong to chunk 0, pulls 998 and 999 to chunk 499, the last of the 500.
      // The move empties feed, which must be refilled before each run.
      if (p % 2 == 0) (void)tx.try_send(std::move(feed[static_cast<std::size_t>(p / 2)]));
      playback_callback(cb, std::span<float>(out));
      benchmark::DoNotOptimize(out.data());
    }
  };
  const auto floor = [&] {
    for (int p = 0; p < kPulls; ++p)
      plain(floor_feed[static_cast<std::size_t>(p / 2)], p % 2 == 0 ? 0 : 480);
  };
  // Reading the same chunk again keeps its samples in cache, so this floor leaves out the cost of
  // fetching fresh memory.
  const auto one_chunk = [&] {
    for (int p = 0; p < kPulls; ++p) plain(chunk, p % 2 == 0 ? 0 : 480);
  };
  // Each run's chunks are made right before it, untimed, so both find them equally fresh.
  for (auto _ : state) {
    // The rounds are written out here because in_turns can neither prepare the floor's input nor
    // time a third loop.
    Turns turns;
    Turns against_one;
    feed.assign(kPulls / 2, chunk);
    subject();
    floor_feed.assign(kPulls / 2, chunk);
    floor();
    one_chunk();
    for (int r = 0; r < 20; ++r) {
      feed.assign(kPulls / 2, chunk);
      const double s = seconds(subject);
      floor_feed.assign(kPulls / 2, chunk);
      const double f = seconds(floor);
      const double o = seconds(one_chunk);
      turns.ratios.push_back(s / f);
      // Both ratios share the one subject time, so they differ only by their floors.
      against_one.ratios.push_back(s / o);
    }
    report(state, turns);
    std::sort(against_one.ratios.begin(), against_one.ratios.end());
    state.counters["ratio_one_chunk"] = against_one.ratios[against_one.ratios.size() / 2];
  }
}
BENCHMARK(BM_PlaybackCallbackVsPlainLoop)->Iterations(1)->Unit(benchmark::kMillisecond);

// Accepts every frame and discards it, which keeps the cost of delivery out of the send path's
// time. The frame is taken by value, so its payload is freed on return, within that time.
struct CountingOut : MediaOut {
  std::uint64_t frames = 0;
  bool post_voice_frame(VoiceFrame frame) override {
    benchmark::DoNotOptimize(frame.payload.data());
    ++frames;
    return true;
  }
};

void BM_SendPathVsEncode(benchmark::State& state) {
  std::vector<AudioChunk> chunks;
  std::vector<std::vector<float>> floats;
  for (int i = 0; i < 50; ++i) {
    chunks.push_back(speech_chunk(i));
    std::vector<float> f(960);
    for (int k = 0; k < 960; ++k)
      f[static_cast<std::size_t>(k)] =
          chunks.back().samples[static_cast<std::size_t>(k)] / 32767.0f;
    floats.push_back(std::move(f));
  }
  // The session outlives the rounds, as the floor's encoder does, so neither side pays for setup
  // in a measured run.
  VoiceSession session = VoiceSession::create(StreamId{});
  auto [tx, rx] = make_audio_chunk_channel(0);
  CountingOut out;
  MediaCounters counters;
  const std::optional<VoiceTarget> target = VoiceTarget::direct(core::PeerId{1}, core::PeerId{2});
  int error = 0;
  OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(64000));
  std::vector<std::uint8_t> packet(4096);
  for (auto _ : state) {
    auto turns = in_turns(
        20,
        [&] {
          // Each chunk is sent and then handled before the next one, as a live pump would meet
          // them. The chunks are const and can't be moved from, so they remain for later rounds
          // and the copy is timed.
          for (const auto& c : chunks) {
            (void)tx.try_send(c);
            send_voice_frames({session, &rx, target, out, counters});
          }
        },
        [&] {
          for (const auto& f : floats)
            benchmark::DoNotOptimize(opus_encode_float(enc, f.data(), 960, packet.data(), 4096));
        });
    report(state, turns);
  }
  opus_encoder_destroy(enc);
}
BENCHMARK(BM_SendPathVsEncode)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_JitterAndMixVsDecodes(benchmark::State& state) {
  // Eight peers, one packet each per 20 ms over 10 s: 4,000 packets, played every 10 ms.
  OpusCodec encoder;
  std::vector<core::Bytes> packets;
  // One encoder makes 50 consecutive packets, one second of audio, which both sides then repeat
  // ten times: sequence 50 carries packet 0 again.
  for (int i = 0; i < 50; ++i) packets.push_back(encoder.encode(speech_chunk(i))->payload);
  std::vector<OpusDecoder*> decoders;
  int error = 0;
  // Each peer needs a decoder of its own, since Opus decoding depends on the stream's earlier
  // packets.
  for (int p = 0; p < 8; ++p) decoders.push_back(opus_decoder_create(48000, 1, &error));
  std::vector<float> pcm(960);
  std::vector<VoicePacket> arriving;  // 500 per peer, made untimed
  for (auto _ : state) {
    auto turns = in_turns(
        5,
        [&] {
          std::size_t next_packet = 0;
          // A new session per run lets the simulated clock and the sequence numbers start from 0
          // again. Its setup is part of the subject's time.
          VoiceSession session = VoiceSession::create(StreamId{});
          for (std::uint8_t p = 0; p < 8; ++p) session.reset_peer(core::PeerId{p}, StreamId{}, 0);
          auto [tx, rx] = make_audio_chunk_channel(0);
          // Here now is simulated milliseconds, so ten seconds of call run as fast as the code
          // allows.
          for (std::uint64_t now = 0; now < 10'000; now += 10) {
            if (now % 20 == 0) {
              const auto seq = static_cast<std::uint32_t>(now / 20);
              for (auto& [peer, buffer] : session.jitter_buffers) {
                // The index walks arriving in the order it was filled, sequence by sequence with
                // eight packets each, and ends at 500 * 8 = 4000. It relies on there being exactly
                // eight jitter buffers.
                VoicePacket& packet = arriving[next_packet++];
                packet.sequence = seq;
                insert_voice_packet(buffer, std::move(packet), now);
              }
            }
            play_out_voice(session, &tx, now);
            while (auto c = rx.try_recv()) benchmark::DoNotOptimize(c->samples.data());
          }
        },
        [&] {
          for (int seq = 0; seq < 500; ++seq)
            for (auto* d : decoders) {
              const auto& p = packets[static_cast<std::size_t>(seq) % packets.size()];
              benchmark::DoNotOptimize(
                  opus_decode_float(d, p.data(), static_cast<int>(p.size()), pcm.data(), 960, 0));
            }
        },
        [&] {
          // Runs before every subject run, because the subject moves the packets away. The
          // sequence number is left for the subject to set on arrival.
          arriving.clear();
          for (int seq = 0; seq < 500; ++seq)
            for (int peer = 0; peer < 8; ++peer) {
              VoicePacket packet;
              packet.payload = packets[static_cast<std::size_t>(seq) % packets.size()];
              arriving.push_back(std::move(packet));
            }
        });
    report(state, turns);
  }
  for (auto* d : decoders) opus_decoder_destroy(d);
}
BENCHMARK(BM_JitterAndMixVsDecodes)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vovere::media
