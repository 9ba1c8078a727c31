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
#include "paced_call.hpp"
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
namespace paced = bench::paced;
using paced::at_fraction;
using paced::kRate;
using paced::ms_between;
using paced::wait_for;
using supervisor::NodeEvent;
using supervisor::SupervisorCommand;

constexpr double kLeadIn = 0.5;

// Talk spurts of 0.2 to 1.2 s with pauses of 0.35 to 0.9 s, in a voiced sound: a 140 Hz
// harmonic series with a syllable-rate swell.
paced::Speech speech(double seconds, unsigned seed) {
  paced::Speech out;
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> on(0.2, 1.2), off(0.35, 0.9);
  double t = kLeadIn;
  while (t + 1.2 < seconds) {
    const double length = on(random);
    out.spurts.emplace_back(std::llround(t * kRate), std::llround((t + length) * kRate));
    t += length + off(random);
  }
  out.sound = [](std::int64_t n, std::int64_t) {
    const double t = static_cast<double>(n) / kRate;
    double v = 0;
    for (int h = 1; h <= 6; ++h) v += std::sin(2 * 3.14159265358979 * 140.0 * h * t) / h;
    const double swell = 0.75 + 0.25 * std::sin(2 * 3.14159265358979 * 4.0 * t);
    return static_cast<float>(0.3 * v * swell);
  };
  return out;
}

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

  paced::CallWindow call;
  std::shared_ptr<paced::PacedHost> host;
  MediaChannelOut out;
  std::atomic<std::uint64_t> arrived{0};
  // Packets held by the jitter buffers before each playout, with the pump's time.
  std::vector<std::pair<Clock::time_point, std::size_t>> depth;

  CallSide(core::SocketAddr listen, paced::Onsets& mouth, paced::Onsets* ear,
           const paced::Speech* speech)
      : host(std::make_shared<paced::PacedHost>(&mouth, ear, speech)) {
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
          while (auto event = co_await receiver->receive()) call.take(*event);
        },
        asio::detached);
    asio::co_spawn(asio::make_strand(io), sup->run(),
                   [this](std::exception_ptr) { finished = true; });
    for (int i = 0; i < 2; ++i) runners.emplace_back([this] { io.run(); });
  }
  ~CallSide() {
    if (call.engine) call.engine->stop();
    if (sup) {
      shutdown.send(true);
      (void)wait_for([&] { return finished.load(); }, std::chrono::seconds(30));
    }
    io.stop();
    for (auto& runner : runners) runner.join();
  }

  void drain() {
    call.drain([this](std::uint32_t, Clock::time_point) { arrived.fetch_add(1); });
  }
  void pump() {
    drain();
    if (!call.engine) return;
    auto& session = call.session;
    send_voice_frames({session, call.engine->capture_receiver(), call.target, out, call.counters,
                       &call.engine->stream_errors()});
    std::size_t held = 0;
    for (const auto& [peer, buffer] : session.jitter_buffers) held += buffer.packets.size();
    depth.emplace_back(Clock::now(), held);
    play_out_voice(session, call.engine->playback_sender(), paced::CallWindow::now_ms());
  }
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
  const double seconds = smoke && *smoke && *smoke != '0' ? 5.0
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
    const paced::Speech a_speech = speech(seconds, 4711), answer = speech(seconds, 1913);
    paced::Onsets onsets, b_mouth;
    std::unique_ptr<CallSide> a, b;
    {
      vovere::testing::ScopedNetns in(pair->host_a);
      a = std::make_unique<CallSide>(*core::SocketAddr::parse(fmt::format("{}:0", pair->kAddressA)),
                                     onsets, nullptr, &a_speech);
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
      s->call.target = target;
      while (s->sup->command_sender().try_post(SupervisorCommand::JoinVoice{
                 target, s->call.session.codec, s->call.session.local_stream_id}) ==
             supervisor::PostResult::Full)
        std::this_thread::yield();
    }
    if (!wait_for(
            [&] {
              a->drain();
              b->drain();
              return a->call.participants.contains(b->sup->local_id()) &&
                     b->call.participants.contains(a->sup->local_id());
            },
            30s)) {
      state.SkipWithError("the joins did not cross");
      return;
    }
    for (CallSide* s : {a.get(), b.get()}) {
      if (!s->call.start_engine(s->host)) {
        state.SkipWithError("no audio engine");
        return;
      }
    }
    const auto start = Clock::now();
    {
      paced::Pump pump_a([&a] { a->pump(); }, Clock::duration::zero());
      paced::Pump pump_b([&b] { b->pump(); }, 5ms);
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds + 1));
    }
    b->call.engine->stop();
    a->call.engine->stop();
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
