// A direct call between two real nodes on loopback. A's paced capture plays tone bursts at
// 44.1 kHz stereo (so the resampler and the downmix are on the road); B's paced playback is
// recorded. B must hear every burst at one latency and silence between them, and nothing once A
// has muted.
#include <cmath>

#include <gtest/gtest.h>

#include "audio_files.hpp"
#include "call_side.hpp"

namespace vovere::media {
namespace {

using namespace std::chrono_literals;

constexpr int kBursts = 10;
constexpr int kHeardBursts = 8;  // A mutes after these
constexpr double kOn = 0.4, kOff = 1.0, kPeriod = kOn + kOff;

// RMS per 10 ms window.
std::vector<double> envelope(const std::vector<double>& samples, std::size_t per_window) {
  std::vector<double> out;
  for (std::size_t at = 0; at + per_window <= samples.size(); at += per_window) {
    double sum = 0;
    for (std::size_t i = at; i < at + per_window; ++i) sum += samples[i] * samples[i];
    out.push_back(std::sqrt(sum / static_cast<double>(per_window)));
  }
  return out;
}

double dbfs(double rms) {
  return 20.0 * std::log10(std::max(rms, 1e-12));
}

TEST(VoiceCall, BurstsArriveAtOneLatencyAndMuteSilencesThem) {
  vovere::testing::TempDir dir;
  const auto bursts = testing::tone_bursts(dir.path, 44100, 2, kBursts, kOn, kOff);
  ASSERT_FALSE(bursts.empty());
  std::vector<float> source(bursts.size());
  for (std::size_t i = 0; i < bursts.size(); ++i)
    source[i] = static_cast<float>(bursts[i]) / 32768.0f;

  peer::testing::Pair pair;
  pair.start();
  pair.a.post(
      supervisor::command::ConnectToAddress{pair.b.supervisor->bind_addr(), pair.b.id(), 0});
  ASSERT_TRUE(pair.linked(15s)) << "no link";

  testing::CallSide a(pair.a, std::move(source), 44100, 2);
  testing::CallSide b(pair.b, {}, 48000, 1);
  const auto target = VoiceTarget::direct(pair.a.id(), pair.b.id());
  b.join(target);
  a.join(target);
  ASSERT_TRUE(peer::testing::run_until(
      pair.io,
      [&] {
        a.drain();
        b.drain();
        return a.participants.contains(pair.b.id()) && b.participants.contains(pair.a.id());
      },
      15s))
      << "the joins did not cross";

  a.start_audio();
  b.start_audio();
  const auto started = std::chrono::steady_clock::now();
  const auto mute_at =
      started + std::chrono::milliseconds(static_cast<int>(kHeardBursts * kPeriod * 1000));
  const auto end_at =
      started + std::chrono::milliseconds(static_cast<int>((kBursts * kPeriod + 0.5) * 1000));
  auto next = started;
  (void)peer::testing::run_until(
      pair.io,
      [&] {
        const auto now = std::chrono::steady_clock::now();
        if (now >= mute_at) a.session.muted = true;
        if (now >= next) {
          a.pump();
          b.pump();
          next = now + 10ms;
        }
        return now >= end_at;
      },
      std::chrono::seconds(60));
  const auto heard = b.recording();
  b.engine->stop();
  a.engine->stop();
  ASSERT_GT(heard.size(), 48000u * 10);
  EXPECT_GT(a.counters.packets_sent.load(), 0u);

  // A's bursts as a 10 ms on/off envelope, against B's envelope, at the best lag.
  const auto got = envelope(heard, 480);
  const int windows_per_period = static_cast<int>(kPeriod * 100);
  auto on = [&](int window) {
    if (window < 0) return false;
    const int in_period = window % windows_per_period;
    return window / windows_per_period < kBursts && in_period < static_cast<int>(kOn * 100);
  };
  int best_lag = 0;
  double best_score = -1e300;
  for (int lag = 0; lag <= 100; ++lag) {  // up to 1 s
    double score = 0;
    for (int w = 0; w < static_cast<int>(got.size()); ++w)
      score += (on(w - lag) ? 1.0 : -1.0) * got[static_cast<std::size_t>(w)];
    if (score > best_score) {
      best_score = score;
      best_lag = lag;
    }
  }
  int loud_bursts = 0;
  double loudest_gap = 0;
  for (int k = 0; k < kBursts; ++k) {
    const int start = k * windows_per_period + best_lag;
    double burst_energy = 0;
    for (int w = start + 5; w < start + static_cast<int>(kOn * 100) - 5; ++w)
      if (w < static_cast<int>(got.size()))
        burst_energy = std::max(burst_energy, got[static_cast<std::size_t>(w)]);
    if (k < kHeardBursts) {
      if (dbfs(burst_energy) > -30.0) ++loud_bursts;
      // The gap after the burst, past the send hangover's decay.
      for (int w = start + static_cast<int>(kOn * 100) + 10; w < start + windows_per_period - 5;
           ++w)
        if (w < static_cast<int>(got.size()))
          loudest_gap = std::max(loudest_gap, got[static_cast<std::size_t>(w)]);
    } else {
      EXPECT_LT(dbfs(burst_energy), -50.0) << "burst " << k << " was heard after A muted";
    }
  }
  EXPECT_GE(loud_bursts, static_cast<int>(std::ceil(0.9 * kHeardBursts)));
  EXPECT_LT(dbfs(loudest_gap), -50.0);
  std::printf(
      "voice call: %d of %d bursts heard, loudest gap %.1f dBFS, latency %d ms (from the streams' "
      "starts)\n",
      loud_bursts, kHeardBursts, dbfs(loudest_gap), best_lag * 10);
}

}  // namespace
}  // namespace vovere::media
