// The connection handler between real nodes on loopback TCP+TLS, each node's loop on a thread
// of its own: channel messages and voice packets through a handler pair against their
// unavoidable steps and the bare link, the handshake of two handed-over links, and the memory
// of idle and of stalled links.
#include <malloc.h>
#include <pthread.h>
#include <time.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/log.hpp"
#include "crypto/handshake.hpp"
#include "crypto/identity.hpp"
#include "crypto/media_keys.hpp"
#include "crypto/random.hpp"
#include "crypto/sealed_box.hpp"
#include "linked_nodes.hpp"
#include "links_floor.hpp"
#include "net/framing.hpp"
#include "peer/connection.hpp"
#include "peer/relayed_payload.hpp"
#include "relays/blob.hpp"
#include "running_node.hpp"
#include "storage/archive_updates.hpp"
#include "storage/db.hpp"
#include "storage/history_sealing.hpp"
#include "supervisor/supervisor_routines.hpp"
#include "support/minimal_handler.hpp"

namespace {

using namespace vovere;
using supervisor::NodeEvent;
using supervisor::SupervisorShared;
using Steady = std::chrono::steady_clock;

double seconds_since(Steady::time_point t0) {
  return std::chrono::duration<double>(Steady::now() - t0).count();
}

// Sleeps until `done` holds, at most `limit`.
bool wait_for(const std::function<bool()>& done,
              std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto until = Steady::now() + limit;
  while (!done()) {
    if (Steady::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

const bench::Wait kWait = [](const std::function<bool()>& done) { return wait_for(done); };

// A node with the connection handler, its loop on its own thread, counting the window events
// that the benchmarks wait for.
struct HandlerNode {
  std::atomic<std::uint64_t> channel_messages{0};
  // When the last channel message event was seen (steady clock, ns).
  std::atomic<std::int64_t> channel_message_at{0};
  std::atomic<std::uint64_t> voice_frames{0};
  std::atomic<std::uint64_t> presence{0};
  // When the last presence event was seen (steady clock, ns).
  std::atomic<std::int64_t> presence_at{0};
  bench::RunningNode node;

  explicit HandlerNode(peer::HandlerSettings settings = {})
      : node(seams(settings), {}, [this](const NodeEvent& e) {
          if (e.get_if<NodeEvent::ChannelMessage>()) {
            channel_message_at.store(Steady::now().time_since_epoch().count());
            channel_messages.fetch_add(1);
          }
          if (e.get_if<NodeEvent::VoiceFrame>()) voice_frames.fetch_add(1);
          if (e.get_if<NodeEvent::PresenceChanged>()) {
            presence_at.store(Steady::now().time_since_epoch().count());
            presence.fetch_add(1);
          }
        }) {}

  static supervisor::SupervisorSeams seams(const peer::HandlerSettings& settings) {
    supervisor::SupervisorSeams s;
    s.handle_connection = peer::make_connection_handler(settings);
    s.blob_download_tick = [](supervisor::Supervisor& sup) {
      return relays::tick_blob_downloads(sup);
    };
    return s;
  }
  supervisor::Supervisor& sup() { return *node.supervisor; }
  app::Node& app() { return *node.supervisor->node(); }
  asio::any_io_executor exec() { return node.io.get_executor(); }
  core::PeerId id() { return sup().local_id(); }
  template <typename F>
  decltype(auto) shared(F&& step) {
    return sup().shared()->with(std::forward<F>(step));
  }
  // Admission far out of reach: the benchmark measures the work, not the limits.
  void raise_limits() {
    shared([](SupervisorShared& s) {
      supervisor::RateLimiterSettings wide;
      wide.general_rate = wide.media_rate = 1e9;
      wide.general_burst = wide.media_burst = 1u << 30;
      s.admission.limiters = supervisor::PeerRateLimiters(wide);
    });
  }
  // Queues `message` on the link to `peer`, waiting while the link's queue is full.
  bool send(const core::PeerId& peer, const net::PeerMessage& message) {
    const auto deadline = bench::wait_deadline();
    for (;;) {
      const bool queued =
          shared([&](SupervisorShared& s) { return s.send_direct(peer, message, 0); });
      if (queued) return true;
      if (!bench::connected(sup(), peer)) return false;
      if (Steady::now() > deadline) bench::wait_over_limit("room in a link's queue");
      std::this_thread::yield();
    }
  }
};

bool link(HandlerNode& from, HandlerNode& to, std::optional<bool> nodelay = std::nullopt) {
  return bench::link_nodes(from.sup(), from.exec(), to.sup(), to.exec(), kWait, nodelay);
}

// CPU seconds used so far by `thread`.
double thread_cpu_seconds(std::thread& thread) {
  clockid_t id;
  if (pthread_getcpuclockid(thread.native_handle(), &id) != 0) return 0;
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One io_context on its own thread.
struct IoThread {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  // Stops the thread; the io_context stays, so that objects bound to it can still go.
  void stop() {
    work.reset();
    io.stop();
    if (thread.joinable()) thread.join();
  }
  ~IoThread() { stop(); }
};

// Sends `messages` from one end of a bare link and reads them with recv_message alone at the
// other, the two ends on two threads; seconds until the last one was read.
double bare_link_seconds(const std::vector<net::PeerMessage>& messages) {
  IoThread sender, receiver;
  const auto a = *net::tcp_tls_setup();
  const auto b = *net::tcp_tls_setup();
  auto ends =
      bench::open_tls_ends(sender.io.get_executor(), a, receiver.io.get_executor(), b, kWait);
  if (!ends) return 0;
  auto [out_read, out_write] = net::split_tls_stream(std::move(ends->dialed.link));
  auto [in_read, in_write] = net::split_tls_stream(std::move(ends->accepted.link));
  std::atomic<std::size_t> read{0};
  const auto t0 = Steady::now();
  asio::co_spawn(
      receiver.io,
      [&]() -> asio::awaitable<void> {
        while (read.load() < messages.size()) {
          auto got = co_await net::recv_message(in_read);
          if (!got) co_return;
          read.fetch_add(1);
        }
      },
      asio::detached);
  asio::co_spawn(
      sender.io,
      [&]() -> asio::awaitable<void> {
        for (const auto& m : messages)
          if (!co_await net::tcp_send_message_split(out_write, m)) co_return;
      },
      asio::detached);
  wait_for([&] { return read.load() >= messages.size(); });
  const double seconds = seconds_since(t0);
  std::atomic<int> closed{0};
  asio::post(sender.io, [&] {
    out_write.close();
    closed.fetch_add(1);
  });
  asio::post(receiver.io, [&] {
    in_write.close();
    closed.fetch_add(1);
  });
  wait_for([&] { return closed.load() == 2; });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  sender.stop();
  receiver.stop();
  return seconds;
}

storage::StorageKey storage_key_of(app::Node& node) {
  storage::StorageKey key{};
  const auto secret = node.identity_keys().storage_key.view();
  std::copy(secret.begin(), secret.end(), key.begin());
  return key;
}

// 1 KiB channel messages A->B through both handlers (real hub, real SQLite at B, limits
// raised), against the same frames over a bare link (recv_message only) and against the
// three steps a receiver cannot skip (signature check, ratchet open, archive insert on a kept
// connection) run in a loop by a third node that holds the hub's secret. In turns, in one run.
// The per-message open_database of the handler is timed beside the kept connection.
void BM_HandlerChannelMessages(benchmark::State& state) {
  log::set_filter("off");
  constexpr std::size_t kPerRound = 200, kSize = 1024;
  // A sends and B never answers: A's idle rule would close the link during a long round.
  peer::HandlerSettings settings;
  settings.idle = std::chrono::minutes(10);
  HandlerNode a(settings), b(settings), c(settings);
  auto hub = bench::share_hub(a.app(), {&b.app()}, {&c.app()});
  if (!hub) {
    state.SkipWithError("no hub");
    return;
  }
  a.raise_limits();
  b.raise_limits();
  if (!link(a, b)) {
    state.SkipWithError("nodes did not link");
    return;
  }
  const auto key = storage_key_of(c.app());
  auto kept = storage::open_database(c.app().data_dir() / "vovere.db");
  if (!kept) {
    state.SkipWithError("no database");
    return;
  }
  std::uint64_t next_id = 1;
  double steps_s = 0, bare_s = 0, handler_s = 0, kept_insert_s = 0, opened_insert_s = 0;
  std::size_t rounds = 0;
  for (auto _ : state) {
    std::vector<net::PeerMessage> batch;
    for (std::size_t i = 0; i < kPerRound; ++i)
      batch.push_back(bench::channel_message(a.app(), *hub, next_id++, kSize));

    // The three steps, on the node that only reads the hub.
    auto t0 = Steady::now();
    Steady::duration insert_time{};
    for (const auto& message : batch) {
      const auto& m = *message.get_if<net::PeerMessage::ChannelMessage>();
      if (!peer::channel_message_signature_valid(m)) {
        state.SkipWithError("signature");
        return;
      }
      const app::ChannelMessageFields fields{m.hub_id,  m.channel_id, m.message_id, m.sender,
                                             m.counter, m.ciphertext, m.signature};
      auto opened = c.app().open_verified_channel_message(fields);
      if (!opened) {
        state.SkipWithError("open");
        return;
      }
      const auto i0 = Steady::now();
      auto added =
          storage::archive_insert_if_absent(*kept, key, m.message_id, m.hub_id, m.channel_id,
                                            m.sender, "peer", 1, storage::utf8_lossy(*opened));
      insert_time += Steady::now() - i0;
      if (!added) {
        state.SkipWithError("insert");
        return;
      }
    }
    steps_s += seconds_since(t0);
    kept_insert_s += std::chrono::duration<double>(insert_time).count();

    // The same insert with a connection opened for each message, as the handler does.
    t0 = Steady::now();
    for (const auto& message : batch) {
      auto m = *message.get_if<net::PeerMessage::ChannelMessage>();
      m.message_id[30] ^= 0xff;  // a row of its own
      auto db = storage::open_database(c.app().data_dir() / "vovere.db");
      if (!db || !storage::archive_insert_if_absent(*db, key, m.message_id, m.hub_id, m.channel_id,
                                                    m.sender, "peer", 1, std::string(kSize, 'x'))) {
        state.SkipWithError("insert with open");
        return;
      }
    }
    opened_insert_s += seconds_since(t0);

    bare_s += bare_link_seconds(batch);

    const std::uint64_t base = b.channel_messages.load();
    t0 = Steady::now();
    for (const auto& message : batch)
      if (!a.send(b.id(), message)) {
        state.SkipWithError("link lost");
        return;
      }
    if (!wait_for([&] { return b.channel_messages.load() >= base + kPerRound; })) {
      state.SkipWithError("messages lost");
      return;
    }
    handler_s += seconds_since(t0);
    ++rounds;
  }
  const double n = static_cast<double>(kPerRound * rounds);
  state.counters["handler_msgs/s"] = n / handler_s;
  state.counters["steps_msgs/s"] = n / steps_s;
  state.counters["bare_msgs/s"] = n / bare_s;
  state.counters["handler_vs_steps"] = steps_s / handler_s;
  state.counters["handler_vs_bare"] = bare_s / handler_s;
  state.counters["insert_kept_us"] = kept_insert_s / n * 1e6;
  state.counters["insert_with_open_us"] = opened_insert_s / n * 1e6;
}
BENCHMARK(BM_HandlerChannelMessages)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// One bare link whose ends run on two threads, as the two nodes' ends do: each leg of a round
// trip wakes the other thread. The server end answers each Ping with a Pong; the link stays
// open, so that round trips can be timed in turns with other work.
class ThreadedBareLink {
 public:
  explicit ThreadedBareLink(std::optional<bool> nodelay) {
    const auto a = *net::tcp_tls_setup();
    const auto b = *net::tcp_tls_setup();
    auto ends = bench::open_tls_ends(client_.io.get_executor(), a, server_.io.get_executor(), b,
                                     kWait, nodelay);
    if (!ends) return;
    auto [c_read, c_write] = net::split_tls_stream(std::move(ends->dialed.link));
    auto [s_read, s_write] = net::split_tls_stream(std::move(ends->accepted.link));
    c_read_.emplace(std::move(c_read));
    c_write_.emplace(std::move(c_write));
    s_read_.emplace(std::move(s_read));
    s_write_.emplace(std::move(s_write));
    asio::co_spawn(
        server_.io,
        [this]() -> asio::awaitable<void> {
          const net::PeerMessage pong = net::PeerMessage::Pong{1};
          while (co_await net::recv_message(*s_read_))
            if (!co_await net::tcp_send_message_split(*s_write_, pong)) break;
        },
        [this](std::exception_ptr) { served_ = true; });
    open_ = true;
  }
  ThreadedBareLink(const ThreadedBareLink&) = delete;
  ThreadedBareLink& operator=(const ThreadedBareLink&) = delete;
  ~ThreadedBareLink() {
    if (open_) {
      std::atomic<int> closed{0};
      asio::post(client_.io, [&] {
        c_write_->close();
        closed.fetch_add(1);
      });
      asio::post(server_.io, [&] {
        s_write_->close();
        closed.fetch_add(1);
      });
      // The server's read ends with the close; the halves go only once no handler can reach them.
      wait_for([&] { return closed.load() == 2 && served_.load(); }, std::chrono::seconds(10));
    }
    client_.stop();
    server_.stop();
  }
  bool open() const { return open_; }

  // Seconds of one round trip, after both ends sat idle for `idle`; 0 when the link failed.
  double round_trip(std::chrono::microseconds idle = {}) {
    if (!open_) return 0;
    // Shared with the coroutine, which may outlive a wait that gave up.
    struct Result {
      std::atomic<bool> done{false};
      std::atomic<double> seconds{0};
    };
    auto result = std::make_shared<Result>();
    asio::co_spawn(
        client_.io,
        [this, idle, result]() -> asio::awaitable<void> {
          if (idle.count() > 0) {
            asio::steady_timer pause(client_.io, idle);
            co_await pause.async_wait(net::use_tuple);
          }
          const net::PeerMessage ping = net::PeerMessage::Ping{1};
          const auto t0 = Steady::now();
          if (co_await net::tcp_send_message_split(*c_write_, ping) &&
              co_await net::recv_message(*c_read_))
            result->seconds = seconds_since(t0);
          result->done = true;
        },
        asio::detached);
    if (!wait_for([&] { return result->done.load(); }, std::chrono::seconds(10))) open_ = false;
    const double seconds = result->seconds.load();
    if (seconds == 0) open_ = false;
    return seconds;
  }

 private:
  IoThread client_, server_;
  std::optional<net::LinkReadHalf> c_read_, s_read_;
  std::optional<net::LinkWriteHalf> c_write_, s_write_;
  std::atomic<bool> served_{false};
  bool open_ = false;
};

// Seconds of handshake_initiate + handshake_respond + handshake_finish in-process, and each
// step alone.
struct CryptoSteps {
  double total, initiate, respond, finish;
};
CryptoSteps time_handshake_crypto(const crypto::IdentityKeys& ka, const crypto::IdentityKeys& kb) {
  const net::CertificateHash ha{1}, hb{2};
  const auto t0 = Steady::now();
  auto start =
      crypto::handshake_initiate(ka.signing_key, ka.encryption_secret, ka.encryption_public, ha);
  const auto t1 = Steady::now();
  auto answer = crypto::handshake_respond(start.binding, ha, kb.signing_key, kb.encryption_secret,
                                          kb.encryption_public, hb);
  const auto t2 = Steady::now();
  auto keys = crypto::handshake_finish(std::move(start.pending), answer->binding, hb);
  benchmark::DoNotOptimize(keys);
  const auto t3 = Steady::now();
  auto d = [](auto x, auto y) { return std::chrono::duration<double>(y - x).count(); };
  return {d(t0, t3), d(t0, t1), d(t1, t2), d(t2, t3)};
}

// From two handed-over loopback links to both ends identified and greeted, against its floor:
// handshake_initiate + handshake_respond + handshake_finish in-process plus one and a half
// bare small-message round trips (initiator's hello, responder's answer, initiator's finish).
// Greeted: each end has had the presence of its registration and then the other's presence
// from the greeting. The floor is measured in turns with the handshakes, after each one, on a
// bare link whose ends run on two threads as the nodes' do; handshake_vs_floor is the median
// of the per-turn ratios, with their range. The round trip after the ends sat idle as long as
// the nodes do between handshakes (waking an idle thread is part of each leg) and the round
// trip with both ends on one thread are counters beside it. The argument is TCP_NODELAY on
// both sockets (the TLS steps set it; 0 clears it again).
void BM_HandlerHandshake(benchmark::State& state) {
  // About how long both nodes sit idle between two timed handshakes (closing the link and
  // dialling the next).
  constexpr auto kBetweenHandshakes = std::chrono::milliseconds(3);
  log::set_filter("off");
  const bool nodelay = state.range(0) != 0;
  HandlerNode a, b;
  ThreadedBareLink bare(nodelay);
  if (!bare.open()) {
    state.SkipWithError("no bare link");
    return;
  }
  const auto ka = crypto::derive_identity_keys(crypto::random_array<32>());
  const auto kb = crypto::derive_identity_keys(crypto::random_array<32>());
  std::vector<double> handshakes, floors, ratios, crypto_s, rtt_s, rtt_idle_s, initiate_s,
      respond_s, finish_s;
  for (auto _ : state) {
    state.PauseTiming();
    auto ends = bench::open_tls_ends(a.exec(), a.sup().tcp_configs(), b.exec(),
                                     b.sup().tcp_configs(), kWait, nodelay);
    if (!ends) {
      state.SkipWithError("no link");
      return;
    }
    net::ByteStream* accepted = ends->accepted.link.tls_stream();
    const std::uint64_t at_a = a.presence.load(), at_b = b.presence.load();
    state.ResumeTiming();
    const auto t0 = Steady::now();
    bench::hand_over(a.sup(), a.exec(), b.sup(), b.exec(), std::move(*ends));
    if (!wait_for([&] { return a.presence.load() >= at_a + 2 && b.presence.load() >= at_b + 2; },
                  std::chrono::seconds(10))) {
      state.SkipWithError("not greeted");
      return;
    }
    // Timed at the events themselves, not at the poll that saw them.
    const Steady::time_point greeted(
        Steady::duration(std::max(a.presence_at.load(), b.presence_at.load())));
    const double handshake = std::chrono::duration<double>(greeted - t0).count();
    state.PauseTiming();
    // One end closed under its handler; the other handler sees the end and tears its side
    // down. Closing both from here could reach a stream that its handler, having seen the
    // other close first, has already freed.
    asio::post(b.exec(), [accepted] { accepted->close(); });
    if (!wait_for(
            [&] {
              return !bench::connected(a.sup(), b.id()) && !bench::connected(b.sup(), a.id());
            },
            std::chrono::seconds(10))) {
      state.SkipWithError("not disconnected");
      return;
    }
    // This turn's floor: the median of three crypto runs and of three round trips.
    std::vector<double> c3, r3;
    for (int i = 0; i < 3; ++i) {
      const auto steps = time_handshake_crypto(ka, kb);
      c3.push_back(steps.total);
      initiate_s.push_back(steps.initiate);
      respond_s.push_back(steps.respond);
      finish_s.push_back(steps.finish);
      r3.push_back(bare.round_trip());
    }
    rtt_idle_s.push_back(bare.round_trip(kBetweenHandshakes));
    if (!bare.open()) {
      state.SkipWithError("bare link lost");
      return;
    }
    const double steps = bench::median(c3), rtt = bench::median(r3);
    const double floor = steps + 1.5 * rtt;
    handshakes.push_back(handshake);
    crypto_s.push_back(steps);
    rtt_s.push_back(rtt);
    floors.push_back(floor);
    ratios.push_back(handshake / floor);
    state.ResumeTiming();
  }
  const double rtt_one_thread = bench::bare_round_trips(50, 1, nodelay);
  std::sort(ratios.begin(), ratios.end());
  state.counters["handshake_p50_ms"] = bench::median(handshakes) * 1e3;
  state.counters["floor_p50_ms"] = bench::median(floors) * 1e3;
  state.counters["crypto_ms"] = bench::median(crypto_s) * 1e3;
  state.counters["initiate_us"] = bench::median(initiate_s) * 1e6;
  state.counters["respond_us"] = bench::median(respond_s) * 1e6;
  state.counters["finish_us"] = bench::median(finish_s) * 1e6;
  state.counters["bare_rtt_threads_ms"] = bench::median(rtt_s) * 1e3;
  state.counters["bare_rtt_idle_ms"] = bench::median(rtt_idle_s) * 1e3;
  state.counters["bare_rtt_one_thread_ms"] = rtt_one_thread * 1e3;
  state.counters["handshake_vs_floor"] = bench::median(ratios);
  state.counters["handshake_vs_floor_min"] = ratios.front();
  state.counters["handshake_vs_floor_max"] = ratios.back();
  state.counters["handshake_vs_floor_idle"] =
      bench::median(handshakes) / (bench::median(crypto_s) + 1.5 * bench::median(rtt_idle_s));
  state.SetLabel(nodelay ? "nodelay on" : "nodelay off");
}
BENCHMARK(BM_HandlerHandshake)
    ->Arg(1)
    ->Arg(0)
    ->Iterations(30)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

// Steps run at once, each on a thread of its own (as each receiver's archive worker commits
// its copy on its own thread): `run` starts them all and returns the seconds until the last
// has finished.
class StepsAtOnce {
 public:
  explicit StepsAtOnce(std::vector<std::function<bool()>> steps) : steps_(std::move(steps)) {
    for (std::size_t i = 0; i < steps_.size(); ++i)
      threads_.emplace_back([this, i] {
        std::uint64_t seen = 0;
        for (;;) {
          {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stop_ || round_ != seen; });
            if (stop_) return;
            seen = round_;
          }
          const bool ok = steps_[i]();
          std::lock_guard lock(mutex_);
          if (!ok) failed_ = true;
          if (--left_ == 0) done_.notify_one();
        }
      });
  }
  ~StepsAtOnce() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }
  // Seconds until every step has finished, or a negative value when one failed.
  double run() {
    std::unique_lock lock(mutex_);
    left_ = steps_.size();
    failed_ = false;
    ++round_;
    const auto t0 = Steady::now();
    wake_.notify_all();
    done_.wait(lock, [&] { return left_ == 0; });
    const double seconds = seconds_since(t0);
    return failed_ ? -1 : seconds;
  }

 private:
  std::vector<std::function<bool()>> steps_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::uint64_t round_ = 0;
  std::size_t left_ = 0;
  bool failed_ = false;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// A channel message between real nodes on loopback TCP+TLS, each node's loop on its own
// thread: from the post of SendChannelMessage at A's supervisor until the last of the
// `range(0)` receivers (members of A's hub) has shown NodeEvent::ChannelMessage. 1,000
// messages with 1 ms gaps after a warm-up of 50. In turns with each message: one bare TLS
// small round trip over a link whose ends run on two threads, and one archive row committed
// on a kept connection to the sender's database (its own copy, stored before the message
// leaves) and one to the first receiver's (the commit a receiver awaits before it shows the
// message). The goal at one receiver: p99 at most the round trip plus both committed writes
// plus 1 ms (p99_vs_goal at most 1, with the floor's parts at their medians). The same floor
// summed in each turn gives its own p99 (floor_p99_ms, 1 ms added), the measure for the tail
// of a disk whose commits vary. With several receivers, whose archives here share one disk
// and one process, the floor also commits one row on every receiver's database at once, each
// on a thread and a connection of its own, until the last is committed (all_commits).
void BM_ChannelMessageBetweenNodes(benchmark::State& state) {
  log::set_filter("off");
  const int kWarmUp = bench::smoke_or(50, 5), kMessages = bench::smoke_or(1000, 50);
  constexpr std::size_t kSize = 200;
  const auto receivers = static_cast<std::size_t>(state.range(0));
  peer::HandlerSettings settings;
  settings.idle = std::chrono::minutes(10);
  HandlerNode a(settings);
  std::vector<std::unique_ptr<HandlerNode>> bs;
  std::vector<app::Node*> members;
  for (std::size_t i = 0; i < receivers; ++i) {
    bs.push_back(std::make_unique<HandlerNode>(settings));
    members.push_back(&bs.back()->app());
  }
  auto hub = bench::share_hub(a.app(), members);
  if (!hub) {
    state.SkipWithError("no hub");
    return;
  }
  a.raise_limits();
  for (auto& b : bs) {
    b->raise_limits();
    if (!link(a, *b)) {
      state.SkipWithError("nodes did not link");
      return;
    }
  }
  if (!wait_for([&] {
        return a.shared([&](SupervisorShared& s) {
          return s.hub_peers.peers(events::PeerScope::hub(hub->hub)).size() >= receivers;
        });
      })) {
    state.SkipWithError("the receivers are not the hub's peers");
    return;
  }
  ThreadedBareLink bare(std::nullopt);
  if (!bare.open()) {
    state.SkipWithError("no bare link");
    return;
  }
  HandlerNode& first = *bs.front();
  const auto key = storage_key_of(first.app());
  auto kept = storage::open_database(first.app().data_dir() / "vovere.db");
  const auto sender_key = storage_key_of(a.app());
  auto sender_kept = storage::open_database(a.app().data_dir() / "vovere.db");
  if (!kept || !sender_kept) {
    state.SkipWithError("no database");
    return;
  }
  // Every receiver's database, for the commits at once.
  std::vector<std::unique_ptr<storage::Database>> receiver_dbs;
  std::vector<std::function<bool()>> receiver_steps;
  if (receivers > 1) {
    for (auto& b : bs) {
      auto opened = storage::open_database(b->app().data_dir() / "vovere.db");
      if (!opened) {
        state.SkipWithError("no database");
        return;
      }
      receiver_dbs.push_back(std::make_unique<storage::Database>(std::move(*opened)));
      receiver_steps.push_back([db = receiver_dbs.back().get(), key = storage_key_of(b->app()),
                                hub = hub->hub, channel = hub->channel, from = a.id()] {
        return storage::archive_insert_if_absent(*db, key, crypto::random_array<32>(), hub,
                                                 channel, from, "peer", 1, std::string(kSize, 'x'))
            .has_value();
      });
    }
  }
  std::optional<StepsAtOnce> at_once;
  if (!receiver_steps.empty()) at_once.emplace(std::move(receiver_steps));
  std::uint64_t next_id = 1;
  std::vector<double> latency, rtt, commit, sender_commit, floor_sum, all_commits, floor_all_sum;
  for (auto _ : state) {
    latency.clear();
    rtt.clear();
    commit.clear();
    sender_commit.clear();
    floor_sum.clear();
    all_commits.clear();
    floor_all_sum.clear();
    for (int i = 0; i < kWarmUp + kMessages; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      auto message = bench::channel_message(a.app(), *hub, next_id++, kSize);
      std::vector<std::uint64_t> before;
      for (auto& b : bs) before.push_back(b->channel_messages.load());
      const auto t0 = Steady::now();
      a.node.post(supervisor::SupervisorCommand::SendChannelMessage{
          std::move(*message.get_if<net::PeerMessage::ChannelMessage>())});
      bool all = true;
      std::int64_t last = 0;
      for (std::size_t r = 0; r < bs.size() && all; ++r) {
        all = wait_for([&] { return bs[r]->channel_messages.load() > before[r]; },
                       std::chrono::seconds(10));
        last = std::max(last, bs[r]->channel_message_at.load());
      }
      if (!all) {
        state.SkipWithError("a receiver did not show the message");
        return;
      }
      const Steady::time_point shown{Steady::duration(last)};
      const double one_rtt = bare.round_trip();
      if (!bare.open()) {
        state.SkipWithError("bare link lost");
        return;
      }
      // Rows of their own, committed the way the sender and a receiver write theirs.
      const auto s0 = Steady::now();
      auto own = storage::archive_insert_if_absent(
          *sender_kept, sender_key, crypto::random_array<32>(), hub->hub, hub->channel, a.id(),
          "me", 1, std::string(kSize, 'x'));
      const double own_commit = seconds_since(s0);
      core::Id32 row = crypto::random_array<32>();
      const auto c0 = Steady::now();
      auto added = storage::archive_insert_if_absent(*kept, key, row, hub->hub, hub->channel,
                                                     a.id(), "peer", 1, std::string(kSize, 'x'));
      const double one_commit = seconds_since(c0);
      const double all_commit = at_once ? at_once->run() : one_commit;
      if (!added || !own || all_commit < 0) {
        state.SkipWithError("insert");
        return;
      }
      if (i < kWarmUp) continue;
      latency.push_back(std::chrono::duration<double>(shown - t0).count());
      rtt.push_back(one_rtt);
      commit.push_back(one_commit);
      sender_commit.push_back(own_commit);
      floor_sum.push_back(one_rtt + own_commit + one_commit);
      all_commits.push_back(all_commit);
      floor_all_sum.push_back(one_rtt + own_commit + all_commit);
    }
  }
  const double p50 = quantile(latency, 0.5), p99 = quantile(latency, 0.99);
  const double rtt50 = quantile(rtt, 0.5), commit50 = quantile(commit, 0.5);
  const double sender50 = quantile(sender_commit, 0.5);
  const double goal = rtt50 + sender50 + commit50 + 1e-3;
  state.counters["p50_ms"] = p50 * 1e3;
  state.counters["p99_ms"] = p99 * 1e3;
  state.counters["max_ms"] = quantile(latency, 1.0) * 1e3;
  state.counters["bare_rtt_p50_ms"] = rtt50 * 1e3;
  state.counters["bare_rtt_p99_ms"] = quantile(rtt, 0.99) * 1e3;
  state.counters["commit_p50_ms"] = commit50 * 1e3;
  state.counters["commit_p99_ms"] = quantile(commit, 0.99) * 1e3;
  state.counters["sender_commit_p50_ms"] = sender50 * 1e3;
  state.counters["commit_share_p50"] = (commit50 + sender50) / p50;
  state.counters["goal_ms"] = goal * 1e3;
  state.counters["p99_vs_goal"] = p99 / goal;
  const double floor_p99 = quantile(floor_sum, 0.99) + 1e-3;
  state.counters["floor_p99_ms"] = floor_p99 * 1e3;
  state.counters["p99_vs_floor_p99"] = p99 / floor_p99;
  if (receivers > 1) {
    const double all50 = quantile(all_commits, 0.5);
    const double goal_all = rtt50 + sender50 + all50 + 1e-3;
    const double floor_all_p99 = quantile(floor_all_sum, 0.99) + 1e-3;
    state.counters["all_commits_p50_ms"] = all50 * 1e3;
    state.counters["all_commits_p99_ms"] = quantile(all_commits, 0.99) * 1e3;
    state.counters["goal_all_ms"] = goal_all * 1e3;
    state.counters["p50_vs_goal_all"] = p50 / goal_all;
    state.counters["floor_all_p99_ms"] = floor_all_p99 * 1e3;
    state.counters["p99_vs_floor_all_p99"] = p99 / floor_all_p99;
  }
}
BENCHMARK(BM_ChannelMessageBetweenNodes)
    ->ArgName("receivers")
    ->Arg(1)
    ->Arg(8)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// One handshake of a handed-over loopback link from `a` to `b`, from the hand-over to both
// ends greeted, then the link closed again; seconds, or a negative value on failure.
double timed_handshake(HandlerNode& a, HandlerNode& b) {
  auto ends = bench::open_tls_ends(a.exec(), a.sup().tcp_configs(), b.exec(), b.sup().tcp_configs(), kWait, true);
  if (!ends) return -1;
  net::ByteStream* accepted = ends->accepted.link.tls_stream();
  const std::uint64_t at_a = a.presence.load(), at_b = b.presence.load();
  const auto t0 = Steady::now();
  bench::hand_over(a.sup(), a.exec(), b.sup(), b.exec(), std::move(*ends));
  if (!wait_for([&] { return a.presence.load() >= at_a + 2 && b.presence.load() >= at_b + 2; },
                std::chrono::seconds(10)))
    return -1;
  const Steady::time_point greeted(Steady::duration(std::max(a.presence_at.load(), b.presence_at.load())));
  const double took = std::chrono::duration<double>(greeted - t0).count();
  asio::post(b.exec(), [accepted] { accepted->close(); });
  if (!wait_for([&] { return !bench::connected(a.sup(), b.id()) && !bench::connected(b.sup(), a.id()); },
                std::chrono::seconds(10)))
    return -1;
  return took;
}

// The handshake between two nodes that share 40 hubs against two that share none, turn about
// in the same run. Both ends hold all 40 hubs, each with the other as a member, so the work of
// each end before its greeting (the dialling end's and the accepting end's before its
// HelloAck) is measured; each records the other's addresses for every one of them (and saves
// its secrets file once, off the link's executor). Goal: at most 1.2x.
void BM_HandlerHandshakeSharedHubs(benchmark::State& state) {
  log::set_filter("off");
  constexpr std::uint32_t kHubs = 40;
  HandlerNode a0, b0, a40, b40;
  for (std::uint32_t i = 0; i < kHubs; ++i) {
    // Made at the dialling end with the other as a member; the accepting end holds its events
    // and its secret too.
    if (!bench::share_hub(a40.app(), {&b40.app()})) return state.SkipWithError("no hub");
  }
  if (supervisor::hubs_of_active_member(a40.app(), b40.id()).size() != kHubs ||
      supervisor::hubs_of_active_member(b40.app(), a40.id()).size() != kHubs) {
    state.SkipWithError("hubs not shared");
    return;
  }
  std::vector<double> none, shared;
  for (auto _ : state) {
    const double t0 = timed_handshake(a0, b0);
    const double t40 = timed_handshake(a40, b40);
    if (t0 < 0 || t40 < 0) {
      state.SkipWithError("handshake failed");
      return;
    }
    none.push_back(t0);
    shared.push_back(t40);
  }
  const double p50_none = bench::median(none), p50_shared = bench::median(shared);
  std::sort(none.begin(), none.end());
  std::sort(shared.begin(), shared.end());
  state.counters["none_p50_ms"] = p50_none * 1e3;
  state.counters["hubs40_p50_ms"] = p50_shared * 1e3;
  state.counters["none_min_ms"] = none.front() * 1e3;
  state.counters["none_max_ms"] = none.back() * 1e3;
  state.counters["hubs40_min_ms"] = shared.front() * 1e3;
  state.counters["hubs40_max_ms"] = shared.back() * 1e3;
  state.counters["hubs40_vs_none"] = p50_shared / p50_none;
}
BENCHMARK(BM_HandlerHandshakeSharedHubs)->Iterations(40)->UseRealTime()->Unit(benchmark::kMillisecond);

std::size_t heap_in_use() {
  return mallinfo2().uordblks;
}

using Halves = std::pair<net::LinkReadHalf, net::LinkWriteHalf>;

// Runs `task` on `io` and blocks until it ends.
template <typename T>
T run_on(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  std::atomic<bool> done{false};
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr, T value) {
    out.emplace(std::move(value));
    done = true;
  });
  bench::wait_until([&] { return done.load(); }, "a task on the link's thread");
  return std::move(*out);
}

// `count` links dialled to `addr` from `io`, 16 at a time; `after(link, i)` runs on each
// dialled link (the Hello, or a stalled frame) and returns its halves, or none.
asio::awaitable<std::vector<Halves>> dial_many(
    const net::TcpTlsConfigs& tls, core::SocketAddr addr, std::size_t count,
    std::function<asio::awaitable<std::optional<Halves>>(net::EstablishedLink, std::size_t)>
        after) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<Halves> held;
  std::size_t started = 0, ended = 0;
  constexpr std::size_t kParallel = 16;
  // Every dial has its own time-out; the whole set has the benchmarks' limit.
  asio::steady_timer all_done(executor, bench::wait_deadline());
  auto one = [&]() -> asio::awaitable<void> {
    while (started < count) {
      const std::size_t i = started++;
      auto link = co_await net::tcp_connect_tls(tls, addr);
      if (!link) continue;
      auto halves = co_await after(std::move(*link), i);
      if (halves) held.push_back(std::move(*halves));
    }
    if (++ended == kParallel) all_done.cancel();
  };
  for (std::size_t i = 0; i < kParallel; ++i) asio::co_spawn(executor, one(), asio::detached);
  co_await all_done.async_wait(net::use_tuple);
  if (ended != kParallel) bench::wait_over_limit("a set of dials");
  co_return held;
}

void close_all(asio::io_context& io, std::vector<Halves>& held) {
  run_on(io, [&]() -> asio::awaitable<int> {
    for (auto& halves : held) halves.second.close();
    held.clear();
    co_return 0;
  }());
}

// Heap bytes per link of `count` bare TLS links, both ends held in this process: one small
// message each way (as the Hello and its answer go), then the accepted end reading as a node
// reads every link it holds. The same floor as the supervisor's idle link memory.
double bare_bytes_per_link(std::size_t count) {
  IoThread client, server;
  const auto a = *net::tcp_tls_setup();
  const auto b = *net::tcp_tls_setup();
  std::vector<bench::TlsEnds> held;
  held.reserve(count);
  const std::size_t before = heap_in_use();
  for (std::size_t i = 0; i < count; ++i) {
    auto ends =
        bench::open_tls_ends(client.io.get_executor(), a, server.io.get_executor(), b, kWait);
    if (ends) held.push_back(std::move(*ends));
  }
  std::vector<std::pair<Halves, Halves>> split;
  split.reserve(held.size());
  for (auto& e : held)
    split.emplace_back(net::split_tls_stream(std::move(e.dialed.link)),
                       net::split_tls_stream(std::move(e.accepted.link)));
  std::atomic<std::size_t> reading{0}, answered{0};
  for (auto& s : split) {
    reading.fetch_add(1);
    asio::co_spawn(
        server.io,
        [&reading, &read = s.second.first, &write = s.second.second]() -> asio::awaitable<void> {
          if (co_await net::recv_message(read))
            (void)co_await net::tcp_send_message_split(write,
                                                       net::PeerMessage(net::PeerMessage::Pong{1}));
          while (co_await net::recv_message(read)) {
          }
          reading.fetch_sub(1);
        },
        asio::detached);
    asio::co_spawn(
        client.io,
        [&answered, &read = s.first.first, &write = s.first.second]() -> asio::awaitable<void> {
          if (!co_await net::tcp_send_message_split(write,
                                                    net::PeerMessage(net::PeerMessage::Ping{1})))
            co_return;
          if (co_await net::recv_message(read)) answered.fetch_add(1);
        },
        asio::detached);
  }
  wait_for([&] { return answered.load() == split.size(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double bytes = static_cast<double>(heap_in_use()) - static_cast<double>(before);
  const double links = static_cast<double>(split.size());
  std::atomic<int> closed{0};
  asio::post(client.io, [&] {
    for (auto& s : split) s.first.second.close();
    closed.fetch_add(1);
  });
  asio::post(server.io, [&] {
    for (auto& s : split) s.second.second.close();
    closed.fetch_add(1);
  });
  wait_for([&] { return closed.load() == 2 && reading.load() == 0; });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  split.clear();
  return links == 0 ? 0 : bytes / links;
}

// 1,000 identified idle links into a handler node (each dialler a distinct identity that
// answers the handshake and then stays silent), against 1,000 bare TLS links held in the same
// process. Then 1,000 unidentified links each stalled inside a 262,144-byte frame after
// `range(0)` body bytes: the node's growth per link against the bytes that arrived.
void BM_HandlerIdleLinkMemory(benchmark::State& state) {
  log::set_filter("off");
  const std::size_t kLinks = bench::smoke_or<std::size_t>(1000, 100);
  const std::size_t stalled_body = static_cast<std::size_t>(state.range(0));
  peer::HandlerSettings settings;
  settings.idle = std::chrono::minutes(10);
  settings.handshake_deadline = std::chrono::minutes(10);
  HandlerNode node(settings);
  node.raise_limits();
  IoThread client;
  const auto tls = *net::tcp_tls_setup();
  std::vector<crypto::IdentityKeys> keys;
  for (std::size_t i = 0; i < kLinks; ++i)
    keys.push_back(crypto::derive_identity_keys(crypto::random_array<32>()));
  double bare = 0, identified = 0, stalled = 0;
  for (auto _ : state) {
    bare = bare_bytes_per_link(kLinks);

    std::size_t before = heap_in_use();
    auto held =
        run_on(client.io, dial_many(tls, node.sup().bind_addr(), kLinks,
                                    [&](net::EstablishedLink link,
                                        std::size_t i) -> asio::awaitable<std::optional<Halves>> {
                                      auto halves = co_await vovere::testing::dial_minimal_hello(
                                          std::move(link), keys[i], tls.certificate_hash);
                                      if (!halves) co_return std::nullopt;
                                      co_return std::move(*halves);
                                    }));
    wait_for([&] {
      return node.shared([](SupervisorShared& s) { return s.connections.size(); }) >= held.size();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    identified = (static_cast<double>(heap_in_use()) - static_cast<double>(before)) /
                 static_cast<double>(held.size());
    const std::size_t identified_links = held.size();
    close_all(client.io, held);
    wait_for(
        [&] { return node.shared([](SupervisorShared& s) { return s.connections.empty(); }); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    before = heap_in_use();
    const core::Bytes body(stalled_body, 0x11);
    held = run_on(client.io,
                  dial_many(tls, node.sup().bind_addr(), kLinks,
                            [&](net::EstablishedLink link,
                                std::size_t) -> asio::awaitable<std::optional<Halves>> {
                              auto halves = net::split_tls_stream(std::move(link.link));
                              const auto prefix = net::encode_frame_length(262'144);
                              auto* stream = halves.second.tls_stream();
                              auto [e1, n1] = co_await stream->write_all(asio::buffer(prefix));
                              if (e1) co_return std::nullopt;
                              if (!body.empty()) {
                                auto [e2, n2] = co_await stream->write_all(asio::buffer(body));
                                if (e2) co_return std::nullopt;
                              }
                              co_return std::move(halves);
                            }));
    // Every byte has been read by the node once its TLS records are consumed; give it time.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    stalled = (static_cast<double>(heap_in_use()) - static_cast<double>(before)) /
              static_cast<double>(held.size());
    state.counters["identified_links"] = static_cast<double>(identified_links);
    state.counters["stalled_links"] = static_cast<double>(held.size());
    close_all(client.io, held);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  state.counters["bare_bytes/link"] = bare;
  state.counters["identified_bytes/link"] = identified;
  state.counters["handler_extra_bytes/link"] = identified - bare;
  state.counters["extra_vs_bare"] = (identified - bare) / bare;
  state.counters["stalled_bytes/link"] = stalled;
  state.counters["stalled_over_bare_bytes/link"] = stalled - bare;
  state.counters["arrived_bytes/link"] = static_cast<double>(stalled_body + 4);
}
BENCHMARK(BM_HandlerIdleLinkMemory)
    ->Arg(0)
    ->Arg(131'072)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Voice packets (80-byte payload, a direct call) A->B through both handlers, against
// open_voice_packet alone on the same packets. Streams per core: packets handled per CPU
// second of B's loop thread, over 50 packets a second.
void BM_HandlerVoicePackets(benchmark::State& state) {
  log::set_filter("off");
  constexpr std::size_t kPerRound = 20'000;
  HandlerNode a, b;
  a.raise_limits();
  b.raise_limits();
  if (!link(a, b)) {
    state.SkipWithError("nodes did not link");
    return;
  }
  const auto root = a.shared([&](SupervisorShared& s) -> std::optional<crypto::SecretKey> {
    auto link_id = s.direct.peer_links.find(b.id());
    if (link_id == s.direct.peer_links.end()) return std::nullopt;
    auto found = s.media_roots.link_media_roots.find(link_id->second);
    if (found == s.media_roots.link_media_roots.end()) return std::nullopt;
    return found->second;
  });
  if (!root) {
    state.SkipWithError("no media root");
    return;
  }
  const auto target = crypto::VoiceTarget::direct(a.id(), b.id());
  crypto::StreamId stream{};
  stream[0] = 7;
  const auto packet_key =
      crypto::media_packet_key(crypto::kVoiceStreamLabel, target, a.id(), stream, root->view());
  const core::Bytes payload(80, 0x33);
  std::uint32_t sequence = 0;
  double open_s = 0, handler_s = 0, handler_cpu = 0;
  std::size_t rounds = 0;
  for (auto _ : state) {
    std::vector<net::PeerMessage> batch;
    batch.reserve(kPerRound);
    for (std::size_t i = 0; i < kPerRound; ++i, ++sequence) {
      net::PeerMessage::VoiceData v;
      v.target = target;
      v.stream_id = stream;
      v.sequence = sequence;
      v.timestamp = sequence * 960;
      v.codec = 0;
      v.payload = crypto::seal_with_counter_nonce(packet_key.view(), payload, sequence, 0);
      batch.emplace_back(std::move(v));
    }
    auto t0 = Steady::now();
    for (const auto& message : batch) {
      const auto& v = *message.get_if<net::PeerMessage::VoiceData>();
      auto opened = crypto::open_voice_packet(root->view(), v.target, a.id(), v.stream_id,
                                              v.sequence, v.payload);
      if (!opened) {
        state.SkipWithError("open");
        return;
      }
      benchmark::DoNotOptimize(opened->data());
    }
    open_s += seconds_since(t0);

    const std::uint64_t base = b.voice_frames.load();
    const double cpu0 = thread_cpu_seconds(b.node.runners.front());
    t0 = Steady::now();
    for (const auto& message : batch)
      if (!a.send(b.id(), message)) {
        state.SkipWithError("link lost");
        return;
      }
    if (!wait_for([&] { return b.voice_frames.load() >= base + kPerRound; })) {
      state.SkipWithError("packets lost");
      return;
    }
    handler_s += seconds_since(t0);
    handler_cpu += thread_cpu_seconds(b.node.runners.front()) - cpu0;
    ++rounds;
  }
  const double n = static_cast<double>(kPerRound * rounds);
  state.counters["handler_pkts/s"] = n / handler_s;
  state.counters["open_pkts/s"] = n / open_s;
  state.counters["handler_vs_open"] = open_s / handler_s;
  state.counters["receiver_cpu_us/pkt"] = handler_cpu / n * 1e6;
  state.counters["streams_per_core"] = n / handler_cpu / 50.0;
}
BENCHMARK(BM_HandlerVoicePackets)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
