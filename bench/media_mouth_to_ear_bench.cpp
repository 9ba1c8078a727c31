// Mouth to ear: two real nodes with the connection handler, linked over loopback TCP+TLS, in a
// direct voice call. Each runs an audio engine on a device layer paced at real time (10 ms
// buffers, 48 kHz mono) and a pump thread that does what the window's pump does every 10 ms:
// drain the node's events into the jitter buffers, run the send path (its frames go on the
// supervisor's media channel) and the playout. A's microphone plays tone bursts; a burst's
// onset is timed where its first sample enters A's microphone and where it leaves B's speaker.
// The floor is one 20 ms frame, both devices' 10 ms buffers and one bare small TLS round trip
// measured in the same run (before and after the call).
// Counters: p50/p99 of the latency in ms over the bursts after the first, their ratios to the
// floor, the first burst's latency (the only one behind the jitter buffer's start delay) beside
// the floor with that delay, and the medians of the stages a burst's first frame
// passes: mouth to post (the chunk filling, the pump's wait), post to B's event (media
// channel, sealing, link, B's handler), event to playout (B's pump, the jitter buffer) and
// playout to ear (the playback queue and the device's pull).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "linked_nodes.hpp"
#include "links_floor.hpp"
#include "media/audio_host.hpp"
#include "media/audio_io.hpp"
#include "media/session.hpp"
#include "paced_call.hpp"
#include "peer/connection.hpp"
#include "running_node.hpp"
#include "smoke.hpp"

namespace {

using namespace vovere;
using namespace vovere::media;
using Clock = std::chrono::steady_clock;
using bench::paced::at_fraction;
using bench::paced::kBuffer;
using bench::paced::kRate;
using bench::paced::ms_between;
namespace paced = bench::paced;
using supervisor::NodeEvent;
using supervisor::SupervisorCommand;

const int kBursts = vovere::bench::smoke_or(50, 3);  // 3 in the smoke run
constexpr double kLeadIn = 0.5;  // s of silence before the first burst
constexpr double kOn = 0.2;
// Longer than the send gate's hangover, so that each burst opens a fresh talk spurt; not a
// multiple of 10 ms, so that onsets fall at every phase of the device buffers and the chunks.
constexpr double kPeriod = 0.803;

// The bursts in the microphone's samples: a 440 Hz tone from each onset.
paced::Speech bursts() {
  paced::Speech speech;
  for (int k = 0; k < kBursts; ++k) {
    const auto at = static_cast<std::int64_t>(std::llround((kLeadIn + k * kPeriod) * kRate));
    speech.spurts.emplace_back(at, at + static_cast<std::int64_t>(kOn * kRate));
  }
  speech.sound = [](std::int64_t n, std::int64_t onset) {
    return 0.5f *
           static_cast<float>(std::sin(2 * 3.14159265358979 * 440.0 *
                                       static_cast<double>(n - onset) / kRate));
  };
  return speech;
}

// Frames go on the supervisor's media channel; each sequence's post time is kept.
struct MediaChannelOut final : MediaOut {
  supervisor::MediaSender sender;
  std::map<std::uint32_t, Clock::time_point> posted;  // the pump thread only
  bool post_voice_frame(VoiceFrame f) override {
    const auto sequence = f.sequence;
    const bool queued = sender.try_post(SupervisorCommand::SendVoiceFrame{
                            std::move(f.payload), f.stream_id, f.sequence, f.timestamp, f.target,
                            f.codec}) == supervisor::PostResult::Posted;
    if (queued) posted.emplace(sequence, Clock::now());
    return queued;
  }
};

// A node with the connection handler and the window's side of the call. A talking side's
// microphone plays the bursts and times their onsets; a listening side's is silent and its
// speaker times them.
struct Side {
  paced::CallWindow call;
  bench::RunningNode run;
  std::shared_ptr<paced::PacedHost> host;
  MediaChannelOut out;
  std::map<std::uint32_t, Clock::time_point> arrived;  // a VoiceFrame's sequence: event time
  std::map<std::uint32_t, Clock::time_point> played;   // ... and the pass that played it

  Side(paced::Onsets& onsets, const paced::Speech* speech)
      : run(
            [] {
              supervisor::SupervisorSeams seams;
              seams.handle_connection = peer::make_connection_handler();
              return seams;
            }(),
            {}, [this](const NodeEvent& e) { call.take(e); }, 2),
        host(speech ? std::make_shared<paced::PacedHost>(&onsets, nullptr, speech)
                    : std::make_shared<paced::PacedHost>(nullptr, &onsets, nullptr)) {
    out.sender = run.supervisor->media_sender();
  }
  supervisor::Supervisor& sup() { return *run.supervisor; }

  void drain() {
    call.drain([this](std::uint32_t sequence, Clock::time_point at) {
      arrived.emplace(sequence, at);
    });
  }
  void pump() {
    drain();
    if (!call.engine) return;
    auto& session = call.session;
    send_voice_frames({session, call.engine->capture_receiver(), call.target, out, call.counters,
                       &call.engine->stream_errors()});
    std::vector<std::uint32_t> held;
    for (const auto& [peer, buffer] : session.jitter_buffers)
      for (const auto& [sequence, packet] : buffer.packets) held.push_back(sequence);
    play_out_voice(session, call.engine->playback_sender(), paced::CallWindow::now_ms());
    const auto now = Clock::now();
    for (auto sequence : held) {
      bool still = false;
      for (const auto& [peer, buffer] : session.jitter_buffers)
        still = still || buffer.packets.contains(sequence);
      if (!still) played.emplace(sequence, now);
    }
  }
};

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
  return paced::wait_for(done, limit, std::chrono::microseconds(200));
}

void BM_MouthToEarVsFrameDelayAndRoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    // The bare link's round trip, before the call.
    const double rtt_before_ms = bench::bare_round_trips(5, 50) / 50 * 1000;

    paced::Onsets onsets;
    const paced::Speech speech = bursts();
    double rtt_after_ms = 0;
    std::vector<double> latency, fill, transit, wait, device;
    int heard = 0;
    std::size_t posted = 0, arrived = 0, mouths = 0, ears = 0;
    {
      Side a(onsets, &speech), b(onsets, nullptr);
      for (const auto& e : a.sup().node()->identity_events())
        (void)b.sup().node()->receive_identity_event(e);
      for (const auto& e : b.sup().node()->identity_events())
        (void)a.sup().node()->receive_identity_event(e);
      const bench::Wait poll = [](const std::function<bool()>& done) {
        return wait_for(done, std::chrono::seconds(30));
      };
      if (!bench::link_nodes(a.sup(), a.run.io.get_executor(), b.sup(), b.run.io.get_executor(),
                             poll)) {
        state.SkipWithError("no link");
        return;
      }
      const auto target = VoiceTarget::direct(a.sup().local_id(), b.sup().local_id());
      for (Side* s : {&b, &a}) {
        s->call.target = target;
        s->run.post(SupervisorCommand::JoinVoice{target, s->call.session.codec,
                                                 s->call.session.local_stream_id});
      }
      const bool joined = wait_for(
          [&] {
            a.drain();
            b.drain();
            return a.call.participants.contains(b.sup().local_id()) &&
                   b.call.participants.contains(a.sup().local_id());
          },
          std::chrono::seconds(30));
      if (!joined) {
        state.SkipWithError("the joins did not cross");
        return;
      }
      for (Side* s : {&a, &b}) {
        if (!s->call.start_engine(s->host)) {
          state.SkipWithError("no audio engine");
          return;
        }
      }
      {
        // The two windows' frames keep no phase to each other; B's pump runs half a period
        // after A's, so a frame waits for it as long as it does on average.
        paced::Pump pump_a([&a] { a.pump(); }, Clock::duration::zero());
        paced::Pump pump_b([&b] { b.pump(); }, std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::duration<double>(kLeadIn + kBursts * kPeriod));
      }
      b.call.engine->stop();
      a.call.engine->stop();

      // Each burst's first onset at the ear within its period, and the stages of the first
      // frame A posted after the burst began.
      std::lock_guard lock(onsets.mutex);
      posted = a.out.posted.size();
      arrived = b.arrived.size();
      mouths = onsets.mouth.size();
      ears = onsets.ear.size();
      for (std::size_t k = 0; k < onsets.mouth.size(); ++k) {
        const auto mouth = onsets.mouth[k];
        const auto limit = mouth + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(kPeriod));
        auto ear = std::find_if(onsets.ear.begin(), onsets.ear.end(),
                                [&](auto t) { return t >= mouth && t < limit; });
        if (ear == onsets.ear.end()) continue;
        ++heard;
        latency.push_back(ms_between(mouth, *ear));
        auto first = std::find_if(a.out.posted.begin(), a.out.posted.end(),
                                  [&](const auto& p) { return p.second >= mouth; });
        if (first == a.out.posted.end()) continue;
        const auto in = b.arrived.find(first->first);
        const auto out = b.played.find(first->first);
        if (in == b.arrived.end() || out == b.played.end()) continue;
        fill.push_back(ms_between(mouth, first->second));
        transit.push_back(ms_between(first->second, in->second));
        wait.push_back(ms_between(in->second, out->second));
        device.push_back(ms_between(out->second, *ear));
      }
    }
    rtt_after_ms = bench::bare_round_trips(5, 50) / 50 * 1000;

    const double rtt_ms = (rtt_before_ms + rtt_after_ms) / 2;
    const VoiceSession defaults = VoiceSession::create();
    const double buffer_ms = 1000.0 * static_cast<double>(kBuffer) / kRate;
    const double floor_ms = defaults.frame_ms + 2 * buffer_ms + rtt_ms;
    // The bursts after the first: the first alone waits out the start delay.
    const std::vector<double> later = latency.size() < 2
                                          ? std::vector<double>{}
                                          : std::vector<double>(latency.begin() + 1, latency.end());
    state.counters["bursts_heard"] = heard;
    state.counters["frames_posted"] = static_cast<double>(posted);
    state.counters["frames_arrived"] = static_cast<double>(arrived);
    state.counters["onsets"] = static_cast<double>(mouths);
    state.counters["onsets_heard"] = static_cast<double>(ears);
    state.counters["p50_ms"] = at_fraction(later, 0.5);
    state.counters["p99_ms"] = at_fraction(later, 0.99);
    state.counters["first_burst_ms"] = latency.empty() ? 0 : latency.front();
    state.counters["first_burst_floor_ms"] = floor_ms + defaults.initial_delay_ms;
    state.counters["floor_ms"] = floor_ms;
    state.counters["rtt_before_ms"] = rtt_before_ms;
    state.counters["rtt_after_ms"] = rtt_after_ms;
    state.counters["p50_vs_floor"] = at_fraction(later, 0.5) / floor_ms;
    state.counters["p99_vs_floor"] = at_fraction(later, 0.99) / floor_ms;
    state.counters["fill_p50_ms"] = at_fraction(fill, 0.5);
    state.counters["transit_p50_ms"] = at_fraction(transit, 0.5);
    state.counters["wait_p50_ms"] = at_fraction(wait, 0.5);
    state.counters["device_p50_ms"] = at_fraction(device, 0.5);
    state.counters["transit_p99_ms"] = at_fraction(transit, 0.99);
  }
}
BENCHMARK(BM_MouthToEarVsFrameDelayAndRoundTrip)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
