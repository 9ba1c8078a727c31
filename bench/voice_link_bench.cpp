// Voice through an impaired link: two real nodes with the connection handler in a direct call,
// each in a network namespace of its own, joined by the user-space impairment forwarder of the
// tests' support (30 ms +- 10 ms each way, 2 % of the frames lost), linked over TCP+TLS
// (transport 0) or QUIC (transport 1). Each runs an audio engine on a device layer paced at real
// time (10 ms buffers, 48 kHz mono) and a pump thread that does what the window's pump does
// every 10 ms (events into the jitter buffers, the send path, the playout). A's microphone
// speaks in talk spurts of 0.2 to 1.2 s with pauses of 0.35 to 0.9 s for `seconds` (10
// minutes), and B answers in spurts of its own; each of A's spurts is timed where it enters A's
// microphone and where it leaves B's speaker. Counters per minute m: p50_m<m>/p99_m<m> (ms) and the
// jitter buffer's depth at B before each playout (depth_mean_m<m>, depth_max_m<m>, packets);
// overall p50/p99, the growth of the p99 from the first minute to the last, frames posted, arrived
// and lost on the wire. The floor is one 20 ms frame, the start delay and the one-way delay. Goal:
// p99 at most 150 ms in every minute, no growth.
#include <sys/types.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/log.hpp"
#include "establish/seams.hpp"
#include "media/audio_host.hpp"
#include "media/audio_io.hpp"
#include "media/session.hpp"
#include "net/discovery/cascade.hpp"
#include "net/tcp_dialer.hpp"
#include "peer/connection.hpp"
#include "supervisor/supervisor.hpp"
#include "support/temp_dir.hpp"

#if __has_include("support/impairment.hpp")
#include "support/impairment.hpp"
#define VOVERE_HAS_IMPAIRMENT 1
#endif

namespace {

using namespace vovere;
using namespace vovere::media;
using Clock = std::chrono::steady_clock;
using supervisor::NodeEvent;
using supervisor::SupervisorCommand;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kBuffer = kRate / 100;  // 10 ms
constexpr double kLeadIn = 0.5;

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

double at_fraction(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// The talk spurts, in microphone samples: [start, end) each, a pause between two.
struct Speech {
  std::vector<std::pair<std::int64_t, std::int64_t>> spurts;
  Speech(double seconds, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> on(0.2, 1.2), off(0.35, 0.9);
    double t = kLeadIn;
    while (t + 1.2 < seconds) {
      const double length = on(random);
      spurts.emplace_back(std::llround(t * kRate), std::llround((t + length) * kRate));
      t += length + off(random);
    }
  }
};

// The onsets the devices saw, written on their threads.
struct Onsets {
  std::mutex mutex;
  std::vector<Clock::time_point> mouth;
  std::vector<Clock::time_point> ear;
};

// A voiced sound: a 140 Hz harmonic series with a syllable-rate swell.
float voice_sample(std::int64_t n) {
  const double t = static_cast<double>(n) / kRate;
  double v = 0;
  for (int h = 1; h <= 6; ++h) v += std::sin(2 * 3.14159265358979 * 140.0 * h * t) / h;
  const double swell = 0.75 + 0.25 * std::sin(2 * 3.14159265358979 * 4.0 * t);
  return static_cast<float>(0.3 * v * swell);
}

// One paced stream: a thread calling back every 10 ms until the stream is dropped.
class PacedStream final : public HostStream {
 public:
  // The microphone speaks `speech` and times its onsets in `mouth`; the speaker times the
  // onsets it plays in `ear`, when given.
  PacedStream(InputCallback in, OutputCallback out, Onsets& mouth, Onsets* ear,
              const Speech* speech)
      : in_(std::move(in)), out_(std::move(out)), onsets_(mouth), ear_(ear), speech_(speech) {}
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
    std::int64_t read = 0;
    std::size_t spurt = 0;  // the first spurt not yet over
    std::size_t quiet = 0;
    bool armed = false;
    auto next = Clock::now();
    while (!stop_) {
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
      const auto now = Clock::now();
      if (auto* f = std::get_if<std::function<void(std::span<const float>)>>(&in_); f && *f) {
        const auto end = read + static_cast<std::int64_t>(kBuffer);
        for (std::size_t i = 0; i < kBuffer; ++i) {
          const std::int64_t n = read + static_cast<std::int64_t>(i);
          while (speech_ && spurt < speech_->spurts.size() && speech_->spurts[spurt].second <= n)
            ++spurt;
          const bool talking =
              speech_ && spurt < speech_->spurts.size() && speech_->spurts[spurt].first <= n;
          buffer[i] = talking ? voice_sample(n) : 0.0f;
        }
        (*f)(buffer);
        if (speech_)
          for (std::size_t k = spurt; k < speech_->spurts.size() && speech_->spurts[k].first < end;
               ++k) {
            const std::int64_t at = speech_->spurts[k].first;
            if (at < read) continue;
            const auto age = std::chrono::duration<double>(static_cast<double>(end - at) / kRate);
            std::lock_guard lock(onsets_.mutex);
            onsets_.mouth.push_back(now - std::chrono::duration_cast<Clock::duration>(age));
          }
        read = end;
      } else if (auto* g = std::get_if<std::function<void(std::span<float>)>>(&out_); g && *g) {
        std::fill(buffer.begin(), buffer.end(), 0.0f);
        (*g)(buffer);
        if (!ear_) continue;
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

  InputCallback in_;
  OutputCallback out_;
  Onsets& onsets_;
  Onsets* ear_;
  const Speech* speech_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class PacedHost final : public AudioHost {
 public:
  PacedHost(Onsets& mouth, Onsets* ear, const Speech* speech)
      : onsets_(mouth), ear_(ear), speech_(speech) {}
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
        new PacedStream(std::move(data), OutputCallback{}, onsets_, ear_, speech_));
  }
  std::expected<std::unique_ptr<HostStream>, std::string> build_output_stream(
      DeviceHandle, const StreamConfig&, OutputCallback data, ErrorCallback) override {
    return std::unique_ptr<HostStream>(
        new PacedStream(InputCallback{}, std::move(data), onsets_, ear_, speech_));
  }

 private:
  Onsets& onsets_;
  Onsets* ear_;
  const Speech* speech_;
};

struct MediaChannelOut final : MediaOut {
  supervisor::MediaSender sender;
  std::atomic<std::uint64_t> posted{0};
  bool post_voice_frame(VoiceFrame f) override {
    const bool queued = sender.try_post(SupervisorCommand::SendVoiceFrame{
                            std::move(f.payload), f.stream_id, f.sequence, f.timestamp, f.target,
                            f.codec}) == supervisor::PostResult::Posted;
    if (queued) posted.fetch_add(1);
    return queued;
  }
};

// A node with the connection handler, listening on `listen`, its sockets and threads made in
// the caller's network namespace; the window side of a call beside it.
struct CallSide {
  asio::io_context io;
  vovere::testing::TempDir dir;
  supervisor::WatchSender<bool> shutdown{false};
  std::unique_ptr<supervisor::Supervisor> sup;
  std::atomic<bool> finished{false};
  std::vector<std::thread> runners;

  std::mutex events_mutex;
  std::deque<NodeEvent> events;
  std::shared_ptr<PacedHost> host;
  VoiceSession session = VoiceSession::create();
  std::optional<AudioEngine> engine;
  std::optional<VoiceTarget> target;
  MediaChannelOut out;
  MediaCounters counters;
  std::map<core::PeerId, StreamId> participants;
  std::atomic<std::uint64_t> arrived{0};
  // Packets held by the jitter buffers before each playout, with the pump's time.
  std::vector<std::pair<Clock::time_point, std::size_t>> depth;

  CallSide(core::SocketAddr listen, Onsets& mouth, Onsets* ear, const Speech* speech)
      : host(std::make_shared<PacedHost>(mouth, ear, speech)) {
    using namespace vovere::supervisor;
    SupervisorSeams seams;
    seams.handle_connection = peer::make_connection_handler();
    supervisor::SupervisorConfig config;
    config.data_dir = dir.path;
    config.identity_password = "bench";
    config.listen_addr = listen;
    config.advertise_addr = core::SocketAddr::v4({203, 0, 113, 9}, 0);  // no gate wait
    config.settings.lan_port = 0;
    config.settings.env = [](std::string_view) { return std::optional<std::string>(); };
    config.shutdown = shutdown.subscribe(io.get_executor());
    bool made = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto created =
              co_await Supervisor::create(io.get_executor(), std::move(config), std::move(seams));
          if (created) sup = std::move(*created);
          made = true;
        },
        asio::detached);
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (!made && Clock::now() < until) io.run_one_for(std::chrono::milliseconds(100));
    if (!sup) return;
    out.sender = sup->media_sender();
    auto receiver = std::make_shared<ChannelReceiver<NodeEvent>>(std::move(*sup->event_receiver()));
    asio::co_spawn(
        io,
        [this, receiver]() -> asio::awaitable<void> {
          while (auto event = co_await receiver->receive()) {
            if (event->get_if<NodeEvent::VoiceJoined>() || event->get_if<NodeEvent::VoiceFrame>()) {
              std::lock_guard lock(events_mutex);
              events.push_back(std::move(*event));
            }
          }
        },
        asio::detached);
    asio::co_spawn(asio::make_strand(io), sup->run(),
                   [this](std::exception_ptr) { finished = true; });
    for (int i = 0; i < 2; ++i) runners.emplace_back([this] { io.run(); });
  }
  ~CallSide() {
    if (engine) engine->stop();
    if (sup) {
      shutdown.send(true);
      (void)wait_for([&] { return finished.load(); }, std::chrono::seconds(30));
    }
    io.stop();
    for (auto& runner : runners) runner.join();
  }

  void drain() {
    std::deque<NodeEvent> taken;
    {
      std::lock_guard lock(events_mutex);
      taken.swap(events);
    }
    for (auto& e : taken) {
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
        arrived.fetch_add(1);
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
    std::size_t held = 0;
    for (const auto& [peer, buffer] : session.jitter_buffers) held += buffer.packets.size();
    depth.emplace_back(Clock::now(), held);
    play_out_voice(session, engine->playback_sender(), now_ms());
  }
  static std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
            .count());
  }
};

class Pump {
 public:
  Pump(CallSide& side, Clock::duration phase)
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

// `from` dials `to` over the transport and hands the link to its handler; `to` accepts it on
// its own listener.
bool dial(CallSide& from, CallSide& to, bool quic) {
  std::atomic<int> state{0};  // 1 handed over, -1 failed
  auto& s = *from.sup;
  asio::co_spawn(
      from.io,
      [&]() -> asio::awaitable<void> {
        std::optional<net::EstablishedLink> link;
        // Named, not a temporary inside the co_await: g++ 12 destroys such a temporary twice,
        // and this one holds the endpoint's strand.
        auto race = net::discovery::race_quic(
            to.sup->quic_addr(), std::chrono::seconds(10),
            net::discovery::QuicDialer{&s.quic_endpoint(), s.quic_executor()});
        if (quic) {
          link = co_await std::move(race);
        } else if (auto dialed =
                       co_await net::tcp_connect_tls(s.tcp_configs(), to.sup->bind_addr())) {
          link = std::move(*dialed);
        }
        if (!link) {
          state = -1;
          co_return;
        }
        const auto own =
            quic ? s.quic_configs().certificate_hash : s.tcp_configs().certificate_hash;
        auto accepted = establish::accepted_link(
            std::move(link->link), link->peer_certificate_hash, own,
            quic ? s.quic_executor() : asio::any_io_executor(asio::make_strand(from.io)),
            quic ? supervisor::LinkTransport::Quic : supervisor::LinkTransport::Tcp);
        s.spawn_connection_handler(std::move(*accepted), to.sup->local_id(), std::nullopt, true);
        state = 1;
      },
      asio::detached);
  if (!wait_for([&] { return state.load() != 0; }, std::chrono::seconds(20)) || state.load() < 0)
    return false;
  const auto linked = [](CallSide& a, CallSide& b) {
    return a.sup->shared()->with([&](supervisor::SupervisorShared& sh) {
      return sh.connections.contains(b.sup->local_id());
    });
  };
  return wait_for([&] { return linked(from, to) && linked(to, from); }, std::chrono::seconds(20));
}

void BM_VoiceThroughImpairedLink(benchmark::State& state) {
#ifndef VOVERE_HAS_IMPAIRMENT
  state.SkipWithError("the impairment forwarder is not in this tree");
  for (auto _ : state) {
  }
#else
  using namespace std::chrono_literals;
  log::set_filter("off");
  const bool quic = state.range(0) == 1;
  const char* smoke = std::getenv("VOVERE_BENCH_SMOKE");
  // VOVERE_VOICE_SECONDS shortens (or lengthens) the run, e.g. to fit a machine's time.
  const char* asked = std::getenv("VOVERE_VOICE_SECONDS");
  const double seconds = smoke && *smoke && *smoke != '0' ? 20.0
                         : asked && std::atoi(asked) > 0  ? static_cast<double>(std::atoi(asked))
                                                          : static_cast<double>(state.range(1));
  const auto minutes = static_cast<std::size_t>(std::ceil(seconds / 60));
  constexpr double kOneWayMs = 30;
  for (auto _ : state) {
    std::optional<vovere::testing::ImpairedPair> pair;
    try {
      pair.emplace(vovere::testing::Impairment{30ms, 10ms, 0.02});
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
    // Both speak, as in a conversation (a link that carries nothing one way for 40 s is closed
    // by the other end's watchdog); A's spurts are timed at B's ear.
    const Speech speech(seconds, 4711), answer(seconds, 1913);
    Onsets onsets, b_mouth;
    std::unique_ptr<CallSide> a, b;
    {
      vovere::testing::ScopedNetns in(pair->host_a);
      a = std::make_unique<CallSide>(*core::SocketAddr::parse(fmt::format("{}:0", pair->kAddressA)),
                                     onsets, nullptr, &speech);
    }
    {
      vovere::testing::ScopedNetns in(pair->host_b);
      b = std::make_unique<CallSide>(*core::SocketAddr::parse(fmt::format("{}:0", pair->kAddressB)),
                                     b_mouth, &onsets, &answer);
    }
    if (!a->sup || !b->sup) {
      state.SkipWithError("no node");
      return;
    }
    for (const auto& e : a->sup->node()->identity_events())
      (void)b->sup->node()->receive_identity_event(e);
    for (const auto& e : b->sup->node()->identity_events())
      (void)a->sup->node()->receive_identity_event(e);
    if (!dial(*a, *b, quic)) {
      state.SkipWithError("no link");
      return;
    }
    const auto target = VoiceTarget::direct(a->sup->local_id(), b->sup->local_id());
    for (CallSide* s : {b.get(), a.get()}) {
      s->target = target;
      while (s->sup->command_sender().try_post(SupervisorCommand::JoinVoice{
                 target, s->session.codec, s->session.local_stream_id}) ==
             supervisor::PostResult::Full)
        std::this_thread::yield();
    }
    if (!wait_for(
            [&] {
              a->drain();
              b->drain();
              return a->participants.contains(b->sup->local_id()) &&
                     b->participants.contains(a->sup->local_id());
            },
            30s)) {
      state.SkipWithError("the joins did not cross");
      return;
    }
    for (CallSide* s : {a.get(), b.get()}) {
      s->engine.emplace(AudioEngineConfig{},
                        [host = s->host]() -> std::shared_ptr<AudioHost> { return host; });
      if (!s->engine->start()) {
        state.SkipWithError("no audio engine");
        return;
      }
    }
    const auto start = Clock::now();
    {
      Pump pump_a(*a, Clock::duration::zero()), pump_b(*b, 5ms);
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds + 1));
    }
    b->engine->stop();
    a->engine->stop();
    const auto wire = pair->forwarder().a_to_b();

    std::vector<std::vector<double>> latency(minutes);
    std::vector<double> all;
    std::size_t heard = 0;
    {
      std::lock_guard lock(onsets.mutex);
      for (std::size_t k = 0; k < onsets.mouth.size(); ++k) {
        const auto mouth = onsets.mouth[k];
        const auto limit = k + 1 < onsets.mouth.size() ? onsets.mouth[k + 1] : mouth + 2s;
        auto ear = std::find_if(onsets.ear.begin(), onsets.ear.end(),
                                [&](auto t) { return t >= mouth && t < limit; });
        if (ear == onsets.ear.end()) continue;
        ++heard;
        const auto minute = std::min(
            minutes - 1,
            static_cast<std::size_t>(std::chrono::duration<double>(mouth - start).count() / 60));
        latency[minute].push_back(ms_between(mouth, *ear));
        all.push_back(ms_between(mouth, *ear));
      }
      state.counters["spurts"] = static_cast<double>(onsets.mouth.size());
    }
    std::vector<double> depth_sum(minutes, 0), depth_count(minutes, 0), depth_max(minutes, 0);
    for (const auto& [at, held] : b->depth) {
      if (at < start) continue;
      const auto minute = std::min(
          minutes - 1,
          static_cast<std::size_t>(std::chrono::duration<double>(at - start).count() / 60));
      depth_sum[minute] += static_cast<double>(held);
      depth_count[minute] += 1;
      depth_max[minute] = std::max(depth_max[minute], static_cast<double>(held));
    }
    double worst_p99 = 0;
    for (std::size_t m = 0; m < minutes; ++m) {
      const double p99 = at_fraction(latency[m], 0.99);
      worst_p99 = std::max(worst_p99, p99);
      state.counters[fmt::format("p50_m{}", m + 1)] = at_fraction(latency[m], 0.5);
      state.counters[fmt::format("p99_m{}", m + 1)] = p99;
      state.counters[fmt::format("depth_mean_m{}", m + 1)] =
          depth_count[m] > 0 ? depth_sum[m] / depth_count[m] : 0;
      state.counters[fmt::format("depth_max_m{}", m + 1)] = depth_max[m];
    }
    const VoiceSession defaults = VoiceSession::create();
    state.counters["heard"] = static_cast<double>(heard);
    state.counters["p50_ms"] = at_fraction(all, 0.5);
    state.counters["p99_ms"] = at_fraction(all, 0.99);
    state.counters["worst_minute_p99_ms"] = worst_p99;
    state.counters["p99_growth_ms"] =
        at_fraction(latency.back(), 0.99) - at_fraction(latency.front(), 0.99);
    state.counters["floor_ms"] = defaults.frame_ms + defaults.initial_delay_ms + kOneWayMs;
    state.counters["frames_posted"] = static_cast<double>(a->out.posted.load());
    state.counters["frames_arrived"] = static_cast<double>(b->arrived.load());
    state.counters["wire_frames"] = static_cast<double>(wire.frames);
    state.counters["wire_lost"] = static_cast<double>(wire.lost);
    // The figures go out before the nodes are torn down, so that a fault there loses none.
    for (const auto& [name, counter] : state.counters)
      fmt::print(stderr, "voice transport:{} {}={}\n", quic ? 1 : 0, name, counter.value);
    std::fflush(stderr);
    b.reset();
    a.reset();
  }
#endif
}
BENCHMARK(BM_VoiceThroughImpairedLink)
    ->ArgNames({"transport", "seconds"})
    ->Args({0, 600})
    ->Args({1, 600})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
