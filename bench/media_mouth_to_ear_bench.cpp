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
#include "peer/connection.hpp"
#include "running_node.hpp"
#include "smoke.hpp"

namespace {

using namespace vovere;
using namespace vovere::media;
using Clock = std::chrono::steady_clock;
using supervisor::NodeEvent;
using supervisor::SupervisorCommand;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kBuffer = kRate / 100;  // 10 ms
const int kBursts = vovere::bench::smoke_or(50, 3);  // 3 in the smoke run
constexpr double kLeadIn = 0.5;  // s of silence before the first burst
constexpr double kOn = 0.2;
// Longer than the send gate's hangover, so that each burst opens a fresh talk spurt; not a
// multiple of 10 ms, so that onsets fall at every phase of the device buffers and the chunks.
constexpr double kPeriod = 0.803;

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Where each burst begins in the microphone's sample count.
std::int64_t burst_start(int k) {
  return static_cast<std::int64_t>(std::llround((kLeadIn + k * kPeriod) * kRate));
}

// Times of the onsets seen by the devices, written on their threads.
struct Onsets {
  std::mutex mutex;
  std::vector<Clock::time_point> mouth;  // burst k's first sample entering A's microphone
  std::vector<Clock::time_point> ear;    // each onset leaving B's speaker after a quiet stretch
};

// One paced stream: a thread calling back every 10 ms from `start` until the stream is dropped.
class PacedStream final : public HostStream {
 public:
  PacedStream(InputCallback in, OutputCallback out, Onsets& onsets, bool talks)
      : in_(std::move(in)), out_(std::move(out)), onsets_(onsets), talks_(talks) {}
  ~PacedStream() override {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::expected<void, std::string> start() override {
    thread_ = std::thread([this] { run(); });
    return {};
  }

 private:
  void run() {
    std::vector<float> buffer(kBuffer);
    std::int64_t read = 0;  // microphone samples delivered
    std::size_t quiet = 0;  // speaker samples in a row below the quiet level
    bool armed = false;     // after 100 ms of quiet: the next loud sample is an onset
    auto next = Clock::now();
    while (!stop_) {
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
      const auto now = Clock::now();
      if (auto* f = std::get_if<std::function<void(std::span<const float>)>>(&in_); f && *f) {
        for (std::size_t i = 0; i < kBuffer; ++i)
          buffer[i] = talks_ ? mic_sample(read + static_cast<std::int64_t>(i)) : 0.0f;
        (*f)(buffer);
        // The buffer's samples were recorded over the 10 ms before its delivery.
        for (int k = 0; k < kBursts && talks_; ++k) {
          const std::int64_t at = burst_start(k);
          if (at >= read && at < read + static_cast<std::int64_t>(kBuffer)) {
            const auto age = std::chrono::duration<double>(
                static_cast<double>(read + static_cast<std::int64_t>(kBuffer) - at) / kRate);
            std::lock_guard lock(onsets_.mutex);
            onsets_.mouth.push_back(now - std::chrono::duration_cast<Clock::duration>(age));
          }
        }
        read += static_cast<std::int64_t>(kBuffer);
      } else if (auto* g = std::get_if<std::function<void(std::span<float>)>>(&out_); g && *g) {
        std::fill(buffer.begin(), buffer.end(), 0.0f);
        (*g)(buffer);
        if (talks_) continue;
        // Sample i of the buffer plays i samples after the pull.
        for (std::size_t i = 0; i < kBuffer; ++i) {
          const float v = std::fabs(buffer[i]);
          if (v < 0.01f) {
            if (++quiet >= kRate / 10) armed = true;
          } else {
            quiet = 0;
          }
          if (armed && v > 0.05f) {
            armed = false;
            const auto offset = std::chrono::duration<double>(static_cast<double>(i) / kRate);
            std::lock_guard lock(onsets_.mutex);
            onsets_.ear.push_back(now + std::chrono::duration_cast<Clock::duration>(offset));
          }
        }
      }
    }
  }

  static float mic_sample(std::int64_t n) {
    for (int k = 0; k < kBursts; ++k) {
      const std::int64_t at = burst_start(k);
      if (n >= at && n < at + static_cast<std::int64_t>(kOn * kRate))
        return 0.5f * static_cast<float>(std::sin(2 * 3.14159265358979 * 440.0 *
                                                  static_cast<double>(n - at) / kRate));
    }
    return 0.0f;
  }

  InputCallback in_;
  OutputCallback out_;
  Onsets& onsets_;
  bool talks_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One device, 48 kHz mono f32 both ways, paced at real time. A talking host's microphone plays
// the bursts and times their onsets; a listening host's is silent and its speaker times them.
class PacedHost final : public AudioHost {
 public:
  PacedHost(Onsets& onsets, bool talks) : onsets_(onsets), talks_(talks) {}
  std::optional<DeviceHandle> default_device(Direction) override { return DeviceHandle{0}; }
  std::expected<std::vector<DeviceHandle>, std::string> devices(Direction) override {
    return std::vector<DeviceHandle>{DeviceHandle{0}};
  }
  std::expected<std::string, std::string> device_name(DeviceHandle) override {
    return std::string("paced");
  }
  std::vector<ConfigRange> config_ranges(DeviceHandle, Direction) override {
    return {ConfigRange{1}};
  }
  std::expected<StreamConfig, std::string> default_config(DeviceHandle, Direction) override {
    return StreamConfig{SampleFormat::F32, kRate, 1};
  }
  std::expected<std::unique_ptr<HostStream>, std::string> build_input_stream(
      DeviceHandle, const StreamConfig&, InputCallback data, ErrorCallback) override {
    return std::unique_ptr<HostStream>(
        new PacedStream(std::move(data), OutputCallback{}, onsets_, talks_));
  }
  std::expected<std::unique_ptr<HostStream>, std::string> build_output_stream(
      DeviceHandle, const StreamConfig&, OutputCallback data, ErrorCallback) override {
    return std::unique_ptr<HostStream>(
        new PacedStream(InputCallback{}, std::move(data), onsets_, talks_));
  }

 private:
  Onsets& onsets_;
  bool talks_;
};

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

struct Side {
  std::mutex events_mutex;
  std::deque<std::pair<NodeEvent, Clock::time_point>> events;
  bench::RunningNode run;
  std::shared_ptr<PacedHost> host;
  VoiceSession session = VoiceSession::create();
  std::optional<AudioEngine> engine;
  std::optional<VoiceTarget> target;
  MediaChannelOut out;
  MediaCounters counters;
  std::map<core::PeerId, StreamId> participants;
  std::map<std::uint32_t, Clock::time_point> arrived;  // a VoiceFrame's sequence: event time
  std::map<std::uint32_t, Clock::time_point> played;   // ... and the pass that played it

  Side(Onsets& onsets, bool talks)
      : run(
            [] {
              supervisor::SupervisorSeams seams;
              seams.handle_connection = peer::make_connection_handler();
              return seams;
            }(),
            {},
            [this](const NodeEvent& e) {
              if (e.get_if<NodeEvent::VoiceJoined>() || e.get_if<NodeEvent::VoiceFrame>()) {
                std::lock_guard lock(events_mutex);
                events.emplace_back(e, Clock::now());
              }
            },
            2),
        host(std::make_shared<PacedHost>(onsets, talks)) {
    out.sender = run.supervisor->media_sender();
  }
  supervisor::Supervisor& sup() { return *run.supervisor; }

  // The node's events as the window's pump applies them to the call.
  void drain() {
    std::deque<std::pair<NodeEvent, Clock::time_point>> taken;
    {
      std::lock_guard lock(events_mutex);
      taken.swap(events);
    }
    for (auto& [e, at] : taken) {
      if (const auto* joined = e.get_if<NodeEvent::VoiceJoined>()) {
        if (!target || !(joined->target == *target)) continue;
        participants[joined->peer] = joined->stream_id;
        session.reset_peer(joined->peer, joined->stream_id, joined->codec);
      } else if (const auto* frame = e.get_if<NodeEvent::VoiceFrame>()) {
        if (!target || !(frame->target == *target)) continue;
        auto known = participants.find(frame->peer);
        if (known == participants.end() || known->second != frame->stream_id) {
          participants[frame->peer] = frame->stream_id;
          session.reset_peer(frame->peer, frame->stream_id, frame->codec);
        }
        auto buffer = session.jitter_buffers.find(frame->peer);
        if (buffer == session.jitter_buffers.end()) continue;
        arrived.emplace(frame->sequence, at);
        insert_voice_packet(buffer->second,
                            VoicePacket{frame->payload, frame->stream_id, frame->sequence,
                                        frame->timestamp, frame->codec},
                            now_ms());
      }
    }
  }
  void pump() {
    drain();
    if (!engine) return;
    send_voice_frames(
        {session, engine->capture_receiver(), target, out, counters, &engine->stream_errors()});
    std::vector<std::uint32_t> held;
    for (const auto& [peer, buffer] : session.jitter_buffers)
      for (const auto& [sequence, packet] : buffer.packets) held.push_back(sequence);
    play_out_voice(session, engine->playback_sender(), now_ms());
    const auto now = Clock::now();
    for (auto sequence : held) {
      bool still = false;
      for (const auto& [peer, buffer] : session.jitter_buffers)
        still = still || buffer.packets.contains(sequence);
      if (!still) played.emplace(sequence, now);
    }
  }
  static std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
            .count());
  }
};

// A pump thread per side, every 10 ms from `phase` on, as long as it lives.
class Pump {
 public:
  Pump(Side& side, Clock::duration phase)
      : thread_([this, &side, phase] {
          auto next = Clock::now() + phase;
          std::this_thread::sleep_until(next);
          while (running_) {
            side.pump();
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
          }
        }) {}
  ~Pump() {
    running_ = false;
    thread_.join();
  }

 private:
  std::atomic<bool> running_{true};
  std::thread thread_;
};

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

double at_fraction(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

void BM_MouthToEarVsFrameDelayAndRoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    // The bare link's round trip, before the call.
    const double rtt_before_ms = bench::bare_round_trips(5, 50) / 50 * 1000;

    Onsets onsets;
    double rtt_after_ms = 0;
    std::vector<double> latency, fill, transit, wait, device;
    int heard = 0;
    std::size_t posted = 0, arrived = 0, mouths = 0, ears = 0;
    {
      Side a(onsets, true), b(onsets, false);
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
        s->target = target;
        s->run.post(
            SupervisorCommand::JoinVoice{target, s->session.codec, s->session.local_stream_id});
      }
      const bool joined = wait_for(
          [&] {
            a.drain();
            b.drain();
            return a.participants.contains(b.sup().local_id()) &&
                   b.participants.contains(a.sup().local_id());
          },
          std::chrono::seconds(30));
      if (!joined) {
        state.SkipWithError("the joins did not cross");
        return;
      }
      for (Side* s : {&a, &b}) {
        s->engine.emplace(AudioEngineConfig{},
                          [host = s->host]() -> std::shared_ptr<AudioHost> { return host; });
        if (!s->engine->start()) {
          state.SkipWithError("no audio engine");
          return;
        }
      }
      {
        // The two windows' frames keep no phase to each other; B's pump runs half a period
        // after A's, so a frame waits for it as long as it does on average.
        Pump pump_a(a, Clock::duration::zero()), pump_b(b, std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::duration<double>(kLeadIn + kBursts * kPeriod));
      }
      b.engine->stop();
      a.engine->stop();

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
