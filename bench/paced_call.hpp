#pragma once
// A voice call's device and window sides for the call benchmarks: an audio device layer paced at
// real time (10 ms buffers, 48 kHz mono f32) whose microphone speaks given talk spurts and times
// their onsets, and whose speaker times the onsets it plays; and the window's side of the call
// (the node's voice events into the jitter buffers, the send path, the playout), pumped every
// 10 ms on a thread of its own.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "media/audio_host.hpp"
#include "media/audio_io.hpp"
#include "media/session.hpp"
#include "supervisor/supervisor.hpp"

namespace vovere::bench::paced {

using Clock = std::chrono::steady_clock;

inline constexpr std::uint32_t kRate = 48000;
inline constexpr std::size_t kBuffer = kRate / 100;  // 10 ms

inline double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

inline double at_fraction(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

inline bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit,
                     Clock::duration poll = std::chrono::milliseconds(1)) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(poll);
  }
  return false;
}

// The talk spurts, in microphone samples: [start, end) each, in order, and the sound of sample
// n of the spurt that began at `onset`.
struct Speech {
  std::vector<std::pair<std::int64_t, std::int64_t>> spurts;
  float (*sound)(std::int64_t n, std::int64_t onset) = nullptr;
};

// Times of the onsets the devices saw, written on their threads.
struct Onsets {
  std::mutex mutex;
  std::vector<Clock::time_point> mouth;  // each spurt's first sample entering the microphone
  std::vector<Clock::time_point> ear;    // each onset leaving the speaker after a quiet stretch
};

// One paced stream: a thread calling back every 10 ms until the stream is dropped.
class PacedStream final : public media::HostStream {
 public:
  // The microphone speaks `speech` and times its onsets in `mouth`; the speaker times the
  // onsets it plays in `ear`; each when given.
  PacedStream(media::InputCallback in, media::OutputCallback out, Onsets* mouth, Onsets* ear,
              const Speech* speech)
      : in_(std::move(in)), out_(std::move(out)), mouth_(mouth), ear_(ear), speech_(speech) {}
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
    std::size_t spurt = 0;  // the first spurt not yet over
    std::size_t quiet = 0;  // speaker samples in a row below the quiet level
    bool armed = false;     // after 100 ms of quiet: the next loud sample is an onset
    const std::size_t spurts = speech_ ? speech_->spurts.size() : 0;
    auto next = Clock::now();
    while (!stop_) {
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
      const auto now = Clock::now();
      if (auto* f = std::get_if<std::function<void(std::span<const float>)>>(&in_); f && *f) {
        const auto end = read + static_cast<std::int64_t>(kBuffer);
        for (std::size_t i = 0; i < kBuffer; ++i) {
          const std::int64_t n = read + static_cast<std::int64_t>(i);
          while (spurt < spurts && speech_->spurts[spurt].second <= n) ++spurt;
          const bool talking = spurt < spurts && speech_->spurts[spurt].first <= n;
          buffer[i] = talking ? speech_->sound(n, speech_->spurts[spurt].first) : 0.0f;
        }
        (*f)(buffer);
        // The buffer's samples were recorded over the 10 ms before its delivery.
        for (std::size_t k = spurt; mouth_ && k < spurts && speech_->spurts[k].first < end; ++k) {
          const std::int64_t at = speech_->spurts[k].first;
          if (at < read) continue;
          const auto age = std::chrono::duration<double>(static_cast<double>(end - at) / kRate);
          std::lock_guard lock(mouth_->mutex);
          mouth_->mouth.push_back(now - std::chrono::duration_cast<Clock::duration>(age));
        }
        read = end;
      } else if (auto* g = std::get_if<std::function<void(std::span<float>)>>(&out_); g && *g) {
        std::fill(buffer.begin(), buffer.end(), 0.0f);
        (*g)(buffer);
        if (!ear_) continue;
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
            std::lock_guard lock(ear_->mutex);
            ear_->ear.push_back(now + std::chrono::duration_cast<Clock::duration>(offset));
          }
        }
      }
    }
  }

  media::InputCallback in_;
  media::OutputCallback out_;
  Onsets* mouth_;
  Onsets* ear_;
  const Speech* speech_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One device, 48 kHz mono f32 both ways, paced at real time.
class PacedHost final : public media::AudioHost {
 public:
  PacedHost(Onsets* mouth, Onsets* ear, const Speech* speech)
      : mouth_(mouth), ear_(ear), speech_(speech) {}
  std::optional<media::DeviceHandle> default_device(media::Direction) override {
    return media::DeviceHandle{0};
  }
  std::expected<std::vector<media::DeviceHandle>, std::string> devices(media::Direction) override {
    return std::vector<media::DeviceHandle>{media::DeviceHandle{0}};
  }
  std::expected<std::string, std::string> device_name(media::DeviceHandle) override {
    return std::string("paced");
  }
  std::vector<media::ConfigRange> config_ranges(media::DeviceHandle, media::Direction) override {
    return {media::ConfigRange{1}};
  }
  std::expected<media::StreamConfig, std::string> default_config(media::DeviceHandle,
                                                                 media::Direction) override {
    return media::StreamConfig{media::SampleFormat::F32, kRate, 1};
  }
  std::expected<std::unique_ptr<media::HostStream>, std::string> build_input_stream(
      media::DeviceHandle, const media::StreamConfig&, media::InputCallback data,
      media::ErrorCallback) override {
    return std::unique_ptr<media::HostStream>(
        new PacedStream(std::move(data), media::OutputCallback{}, mouth_, ear_, speech_));
  }
  std::expected<std::unique_ptr<media::HostStream>, std::string> build_output_stream(
      media::DeviceHandle, const media::StreamConfig&, media::OutputCallback data,
      media::ErrorCallback) override {
    return std::unique_ptr<media::HostStream>(
        new PacedStream(media::InputCallback{}, std::move(data), mouth_, ear_, speech_));
  }

 private:
  Onsets* mouth_;
  Onsets* ear_;
  const Speech* speech_;
};

// The window's side of a call: the node's voice events, queued on the node's threads with
// their time, go into the jitter buffers when drained; the send path and the playout run at
// each pump.
struct CallWindow {
  std::mutex events_mutex;
  std::deque<std::pair<supervisor::NodeEvent, Clock::time_point>> events;
  media::VoiceSession session = media::VoiceSession::create();
  std::optional<media::AudioEngine> engine;
  std::optional<media::VoiceTarget> target;
  media::MediaCounters counters;
  std::map<core::PeerId, media::StreamId> participants;

  // On a node thread: keeps the call's events.
  void take(const supervisor::NodeEvent& e) {
    using supervisor::NodeEvent;
    if (e.get_if<NodeEvent::VoiceJoined>() || e.get_if<NodeEvent::VoiceFrame>()) {
      std::lock_guard lock(events_mutex);
      events.emplace_back(e, Clock::now());
    }
  }
  // The events as the window's pump applies them to the call; `arrived` hears each frame put
  // in a jitter buffer, with its event's time.
  void drain(const std::function<void(std::uint32_t sequence, Clock::time_point)>& arrived = {}) {
    using supervisor::NodeEvent;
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
        if (arrived) arrived(frame->sequence, at);
        media::insert_voice_packet(buffer->second,
                                   media::VoicePacket{frame->payload, frame->stream_id,
                                                      frame->sequence, frame->timestamp,
                                                      frame->codec},
                                   now_ms());
      }
    }
  }
  // Starts the audio engine on `host`; false when it does not start.
  bool start_engine(std::shared_ptr<media::AudioHost> host) {
    engine.emplace(media::AudioEngineConfig{},
                   [host = std::move(host)]() -> std::shared_ptr<media::AudioHost> { return host; });
    return static_cast<bool>(engine->start());
  }
  static std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
            .count());
  }
};

// A pump thread calling `pump` every 10 ms from `phase` on, as long as it lives.
class Pump {
 public:
  Pump(std::function<void()> pump, Clock::duration phase)
      : thread_([this, pump = std::move(pump), phase] {
          auto next = Clock::now() + phase;
          std::this_thread::sleep_until(next);
          while (running_) {
            pump();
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

}  // namespace vovere::bench::paced
