// Relay forwarding at R between two ends A and B held in one process: the budget's pacing of
// a sender at full speed, and the cost of one forwarded message with the budget out of reach.
// Then real nodes on loopback TCP+TLS: relayed against direct channel messages, and the set-up
// of a route, with the cost of the steps an end takes for each route besides the hops.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <benchmark/benchmark.h>

#include "app/node.hpp"
#include "app/node_fixture.hpp"
#include "core/log.hpp"
#include "crypto/identity.hpp"
#include "linked_nodes.hpp"
#include "net/framing.hpp"
#include "net/relay/envelope.hpp"
#include "net/tcp_dialer.hpp"
#include "net/tls/tls_stream.hpp"
#include "peer/connection.hpp"
#include "relays/deps.hpp"
#include "relays/relay_fixture.hpp"
#include "relays/send.hpp"
#include "startup/wire_relays.hpp"
#include "supervisor/fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace vovere;
using namespace vovere::relays::testing;

struct Circuit {
  RelayNet net;
  TestNode& a = net.add(1);
  TestNode& r = net.add(2);
  TestNode& b = net.add(3);
  Circuit() {
    net.link(a, r);
    net.link(r, b);
    r.with([&](SupervisorShared& s) { (void)s.relay.circuits.open(a.id, b.id, 1, 0); });
  }
};

// 64 MiB A->R->B at full speed under the default budget; rate_vs_budget is the sustained
// rate over the budget's 4,194,304 B/s.
void BM_RelayBudgetPacing(benchmark::State& state) {
  const std::size_t chunk_size = static_cast<std::size_t>(state.range(0));
  const std::size_t total = bench::smoke_or<std::size_t>(64u << 20, 8u << 20);
  double ratio = 0;
  std::int64_t closed = 0;
  std::size_t marked = 0;
  for (auto _ : state) {
    Circuit c;
    const vovere::core::Bytes chunk(chunk_size, 1);
    std::size_t arrived = 0;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t sent = 0; sent < total; sent += chunk_size) {
      (void)c.net.handle(c.r, c.a.id, Msg{Msg::RelayData{1, chunk}});
      for (auto& m : c.net.take(c.r.id, c.b.id))
        if (auto* d = m.get_if<Msg::RelayData>()) arrived += d->payload.size();
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The first full bucket passes at once; the rest is paced.
    ratio = static_cast<double>(arrived - 4'194'304) / secs / 4'194'304.0;
    closed += c.r.with([](SupervisorShared& s) { return s.relay.circuits.size() == 0 ? 1 : 0; });
    const std::uint64_t now = c.net.clock();
    marked += c.r.with([&](SupervisorShared& s) { return s.admission.relay.abusive_count(now); });
    benchmark::DoNotOptimize(arrived);
  }
  state.counters["rate_vs_budget"] = ratio;
  state.counters["circuits_closed"] = static_cast<double>(closed);
  state.counters["peers_marked"] = static_cast<double>(marked);
}
BENCHMARK(BM_RelayBudgetPacing)
    ->Arg(4096)
    ->Arg(256 * 1024)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// One forwarded 1 KiB message with a budget that never runs dry.
void BM_RelayForwardOne(benchmark::State& state) {
  Circuit c;
  c.r.with([](SupervisorShared& s) {
    s.relay.forwarding.settings.burst = 1u << 30;
    s.relay.forwarding.settings.ceiling = ~0ull;
  });
  const vovere::core::Bytes chunk(1024, 1);
  std::size_t n = 0;
  for (auto _ : state) {
    (void)c.net.handle(c.r, c.a.id, Msg{Msg::RelayData{1, chunk}});
    if (++n % 1024 == 0) c.net.take(c.r.id, c.b.id);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
}
BENCHMARK(BM_RelayForwardOne);

}  // namespace

// Real nodes: A and C each linked to the relay R, A also linked directly to D (a node like C).
namespace {

using namespace vovere;
using core::PeerId;
using supervisor::NodeEvent;
using supervisor::test::NodeUnderTest;

struct LiveNode {
  vovere::testing::TempDir dir;
  NodeUnderTest node;
  std::vector<NodeEvent> events;

  explicit LiveNode(bool volunteer) {
    supervisor::SupervisorSeams seams;
    seams.handle_connection = peer::make_connection_handler();
    startup::install_relay_seams(seams);
    // No dials: hole punching must not turn a route into a direct link mid-run.
    seams.arms.dial = [](supervisor::Supervisor&,
                         supervisor::DialRequest) -> asio::awaitable<void> { co_return; };
    auto config = supervisor::test::loopback_config(dir.path);
    config.advertise_addr = core::SocketAddr::v4({127, 0, 0, 1}, 0);
    if (volunteer)
      config.settings.env = [](std::string_view name) -> std::optional<std::string> {
        if (name == "VOVERE_VOLUNTEER_RELAY") return std::string("1");
        return std::nullopt;
      };
    if (node.start(std::move(config), std::move(seams))) node.spawn_run();
  }
  ~LiveNode() {
    if (node.supervisor) node.stop();
  }
  bool ok() const { return node.supervisor != nullptr; }
  PeerId id() const { return node.supervisor->local_id(); }
  app::Node& app() { return *node.supervisor->node(); }
  template <typename F>
  decltype(auto) shared(F&& step) {
    return node.supervisor->shared()->with(std::forward<F>(step));
  }
  bool send(const PeerId& to, Msg message, std::optional<supervisor::HubId> hub) {
    return relays::send_to_peer(app(), *node.supervisor->shared(), to, std::move(message), hub,
                                node.supervisor->settings().clock());
  }
};

using Nodes = std::vector<LiveNode*>;

// Where the polls' time went: seconds in the polls that ran handlers, by the node's place in
// the polled list, and in the polls that found nothing ready.
struct PollTimes {
  std::vector<double> handlers;
  double idle = 0;
};

// Runs each node's ready handlers (one handler each with `one_at_a_time`) and takes its events.
void poll(const Nodes& nodes, bool one_at_a_time = false, PollTimes* times = nullptr) {
  using Clock = std::chrono::steady_clock;
  if (times) times->handlers.resize(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    auto* n = nodes[i];
    const auto start = times ? Clock::now() : Clock::time_point{};
    n->node.io.restart();
    const std::size_t ran = one_at_a_time ? n->node.io.poll_one() : n->node.io.poll();
    while (auto e = n->node.events->try_receive()) n->events.push_back(std::move(*e));
    if (times) {
      const double spent = std::chrono::duration<double>(Clock::now() - start).count();
      (ran > 0 ? times->handlers[i] : times->idle) += spent;
    }
  }
}

// Polls until `done`; `one_at_a_time` checks after each handler of each node, so that an
// event is seen as soon as it is raised rather than after the rest of its node's ready work.
bool pump(const Nodes& nodes, const std::function<bool()>& done,
          std::chrono::steady_clock::duration limit = std::chrono::seconds(20),
          bool one_at_a_time = false, PollTimes* times = nullptr) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    poll(nodes, one_at_a_time, times);
    if (done()) return true;
  }
  return false;
}

// A link from `from` to `to` built by hand and handed to both handlers; `nodelay` set
// overrides TCP_NODELAY on both sockets.
bool link(const Nodes& all, LiveNode& from, LiveNode& to,
          std::optional<bool> nodelay = std::nullopt) {
  return bench::link_nodes(
      *from.node.supervisor, from.node.io.get_executor(), *to.node.supervisor,
      to.node.io.get_executor(), [&](const std::function<bool()>& done) { return pump(all, done); },
      nodelay);
}

using Hub = bench::SharedHub;

Msg channel_message(LiveNode& author, const Hub& hub, std::uint64_t n, std::size_t size) {
  return bench::channel_message(author.app(), hub, n, size);
}

std::size_t channel_messages(LiveNode& n) {
  return static_cast<std::size_t>(std::count_if(
      n.events.begin(), n.events.end(),
      [](const NodeEvent& e) { return e.get_if<NodeEvent::ChannelMessage>() != nullptr; }));
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// Throughput (`count` messages of `size` bytes A->to, at most 32 in flight) and round trips
// (A->to, then to->A) in seconds.
struct Measured {
  double seconds = 0;
  std::vector<double> round_trips;
};

bool measure(const Nodes& all, LiveNode& a, LiveNode& to, const Hub& hub, std::uint64_t& next_id,
             std::size_t size, std::size_t count, std::size_t round_trips, Measured& out) {
  using Clock = std::chrono::steady_clock;
  const std::size_t base = channel_messages(to);
  const auto start = Clock::now();
  std::size_t sent = 0;
  const bool done = pump(all, [&] {
    const std::size_t arrived = channel_messages(to) - base;
    while (sent < count && sent - arrived < 32) {
      if (!a.send(to.id(), channel_message(a, hub, next_id++, size), hub.hub)) return false;
      ++sent;
    }
    return arrived >= count;
  });
  if (!done) return false;
  out.seconds += std::chrono::duration<double>(Clock::now() - start).count();
  for (std::size_t i = 0; i < round_trips; ++i) {
    const std::size_t at_to = channel_messages(to);
    const std::size_t at_a = channel_messages(a);
    const auto t0 = Clock::now();
    if (!a.send(to.id(), channel_message(a, hub, next_id++, 16), hub.hub)) return false;
    if (!pump(all, [&] { return channel_messages(to) > at_to; })) return false;
    if (!to.send(a.id(), channel_message(to, hub, next_id++, 16), hub.hub)) return false;
    if (!pump(all, [&] { return channel_messages(a) > at_a; })) return false;
    out.round_trips.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return true;
}

// Channel messages of `size` bytes A->R->C against A->D directly, in turns in one run. The
// second argument is TCP_NODELAY on every link (the TLS steps set it; 0 clears it again); a
// third argument of 1 lifts R's forward budget (4,194,304 B/s per sender by default), which
// otherwise sets the relayed rate of large messages.
void BM_RelayedAgainstDirectChannelMessages(benchmark::State& state) {
  log::set_filter("off");
  const auto size = static_cast<std::size_t>(state.range(0));
  const bool nodelay = state.range(1) != 0;
  const bool lifted = state.range(2) != 0;
  LiveNode a(false), r(true), c(false), d(false);
  if (lifted && r.ok())
    r.shared([](SupervisorShared& s) {
      s.relay.forwarding.settings.refill_rate = 1ull << 40;
      s.relay.forwarding.settings.burst = 1u << 30;
    });
  const Nodes all{&a, &r, &c, &d};
  if (!a.ok() || !r.ok() || !c.ok() || !d.ok() || !link(all, a, r, nodelay) ||
      !link(all, c, r, nodelay) || !link(all, a, d, nodelay)) {
    state.SkipWithError("nodes did not link");
    return;
  }
  auto hub = bench::share_hub(a.app(), {&c.app(), &d.app()});
  if (!hub) {
    state.SkipWithError("no hub");
    return;
  }
  std::uint64_t next_id = 1;
  // One message each way first: it opens the route through R (payloads waiting for a route
  // queue 16 deep, fewer than the 32 in flight below).
  Measured warm_up;
  if (!measure(all, a, c, *hub, next_id, 16, 1, 1, warm_up) ||
      !measure(all, a, d, *hub, next_id, 16, 1, 1, warm_up)) {
    state.SkipWithError("no route");
    return;
  }
  Measured relayed, direct;
  const std::size_t count =
      bench::smoke_or<std::size_t>(size >= 64 * 1024 ? 64 : 512, size >= 64 * 1024 ? 8 : 64);
  for (auto _ : state) {
    if (!measure(all, a, c, *hub, next_id, size, count, 20, relayed) ||
        !measure(all, a, d, *hub, next_id, size, count, 20, direct)) {
      state.SkipWithError("a message was lost");
      return;
    }
  }
  const double bytes = static_cast<double>(size * count) * static_cast<double>(state.iterations());
  state.counters["relayed_MBps"] = bytes / relayed.seconds / 1e6;
  state.counters["direct_MBps"] = bytes / direct.seconds / 1e6;
  state.counters["throughput_ratio"] = direct.seconds / relayed.seconds;
  const double relayed_p50 = percentile(relayed.round_trips, 0.5);
  const double direct_p50 = percentile(direct.round_trips, 0.5);
  state.counters["relayed_rtt_p50_ms"] = relayed_p50 * 1e3;
  state.counters["direct_rtt_p50_ms"] = direct_p50 * 1e3;
  state.counters["rtt_p50_ratio"] = relayed_p50 / direct_p50;
  state.counters["relay_circuits"] =
      static_cast<double>(r.shared([](SupervisorShared& s) { return s.relay.circuits.size(); }));
}
BENCHMARK(BM_RelayedAgainstDirectChannelMessages)
    ->ArgsProduct({{1024, 256 * 1024}, {1, 0}, {0}})
    ->Args({256 * 1024, 1, 1})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

core::Id32 update_id(std::uint64_t n) {
  core::Id32 id{};
  for (int i = 0; i < 8; ++i)
    id[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  id[31] = 0x7e;
  return id;
}

std::size_t typing_indicators(LiveNode& n) {
  return static_cast<std::size_t>(std::count_if(
      n.events.begin(), n.events.end(),
      [](const NodeEvent& e) { return e.get_if<NodeEvent::TypingIndicator>() != nullptr; }));
}

// The timed window of the one-thread route set-up, kept out of line so that a profiler can
// collect inside it alone (valgrind --tool=callgrind --toggle-collect='*timed_route_set_up*').
[[gnu::noinline]] bool timed_route_set_up(const std::function<bool()>& run) {
  return run();
}

// Each node's io polled on a thread of its own, as if each node were a host of its own, until
// the value is destroyed. `after_poll` runs on the node's thread after each poll.
class OwnThreads {
 public:
  struct Node {
    LiveNode* node;
    std::function<void()> after_poll;
  };
  explicit OwnThreads(std::vector<Node> nodes) {
    for (auto& n : nodes)
      threads_.emplace_back([this, n = std::move(n)] {
        n.node->node.io.restart();
        // One handler at a time, so that `after_poll` sees an event as soon as it is raised.
        while (!stop_.load(std::memory_order_relaxed)) {
          n.node->node.io.poll_one();
          if (n.after_poll) n.after_poll();
        }
      });
  }
  ~OwnThreads() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// From the first payload for an unrouted peer (which asks R for the route) to its delivery at
// B, against two bare small-message round trips timed in each round beside the set-up (the
// floor's median is over the rounds). Each round uses a fresh B linked to R, whose
// link start-up traffic has settled before the clock starts. The arguments:
// - TCP_NODELAY on every link and on the bare one;
// - the payload: 0 a typing update (delivery alone: B's handler raises its event at once),
//   1 a channel message (B's handler also opens a fresh node's archive and writes the
//   message to it before its event);
// - 0 polls the three nodes in turn on one thread (the set-up then also waits for the work
//   of the nodes off the route's path), 1 gives each node a thread of its own.
void BM_RelayRouteSetUp(benchmark::State& state) {
  log::set_filter("off");
  const bool nodelay = state.range(0) != 0;
  const bool archived = state.range(1) != 0;
  const bool parallel = state.range(2) != 0;
  LiveNode a(false), r(true);
  if (!a.ok() || !r.ok() || !link({&a, &r}, a, r, nodelay)) {
    state.SkipWithError("nodes did not link");
    return;
  }
  // One route request per round: R's request limiter (burst 6, 1 a second) would refuse the
  // seventh within the run.
  r.shared([](SupervisorShared& s) {
    s.admission.relay = supervisor::RelayRequestLimiter(1e9, 1u << 30);
  });
  std::vector<double> setups, route_opens, agreements, bare_rounds;
  // One thread: each node's handlers (A's with the first send), and the polls that found
  // nothing ready (the harness's share with the loop around them).
  std::vector<double> node_a, node_r, node_b, idle_polls;
  const auto own_keys = app::testing::keys_from(1);
  const auto far_keys = app::testing::keys_from(2);
  std::uint64_t next_id = 1;
  for (auto _ : state) {
    state.PauseTiming();
    {
      // The floor's two agreements, in turns with the set-ups.
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < 2; ++i)
        benchmark::DoNotOptimize(crypto::x25519_shared_secret(
            own_keys.encryption_secret.view(), crypto::KeyView(far_keys.encryption_public)));
      agreements.push_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      // And the two bare round trips, in the same turn, on the machine as loaded as now.
      bare_rounds.push_back(bench::bare_round_trips(5, 2, nodelay));
    }
    auto b = std::make_unique<LiveNode>(false);
    const Nodes all{&a, &r, b.get()};
    auto hub = b->ok() && link(all, *b, r, nodelay) ? bench::share_hub(a.app(), {&b->app()})
                                                    : std::nullopt;
    if (!hub) {
      state.SkipWithError("no route target");
      return;
    }
    // The new link's first exchanges (peer records, presence, identities) run their course, and
    // so do their delayed acknowledgements (up to 40 ms on Linux): with TCP_NODELAY off, a small
    // write behind unacknowledged data would wait for that timer.
    (void)pump(
        all, [] { return false; }, std::chrono::milliseconds(60));
    Msg message =
        archived ? channel_message(a, *hub, next_id++, 64)
                 : Msg{Msg::TypingUpdate{update_id(next_id++), hub->hub, hub->channel, true, 1}};
    const std::size_t before = archived ? channel_messages(*b) : typing_indicators(*b);
    auto delivered = [&] {
      return (archived ? channel_messages(*b) : typing_indicators(*b)) > before;
    };
    const auto target = b->id();
    auto routed = [&] {
      return a.shared([&](SupervisorShared& s) { return s.relay.routes.contains(target); });
    };
    using Clock = std::chrono::steady_clock;
    std::optional<double> route_open;
    bool arrived = false;
    double setup = 0;
    double a_send = 0;
    state.ResumeTiming();
    if (parallel) {
      // Nanoseconds from the start; -1 until reached.
      std::atomic<std::int64_t> opened_ns{-1}, delivered_ns{-1};
      std::atomic<bool> sent{false}, refused{false};
      std::atomic<Clock::rep> t0{0};
      auto since_start = [&] { return Clock::now().time_since_epoch().count() - t0.load(); };
      {
        OwnThreads threads({{&a,
                             [&] {
                               if (opened_ns.load() < 0 && sent.load() && routed())
                                 opened_ns = since_start();
                             }},
                            {&r, {}},
                            {b.get(), [&] {
                               while (auto e = b->node.events->try_receive())
                                 b->events.push_back(std::move(*e));
                               if (delivered_ns.load() < 0 && delivered())
                                 delivered_ns = since_start();
                             }}});
        t0 = Clock::now().time_since_epoch().count();
        asio::post(a.node.io, [&] {
          if (!a.send(target, std::move(message), hub->hub)) refused = true;
          sent = true;
        });
        const auto until = Clock::now() + std::chrono::seconds(20);
        while (delivered_ns.load() < 0 && !refused.load() && Clock::now() < until)
          std::this_thread::yield();
      }
      arrived = delivered_ns.load() >= 0;
      setup = static_cast<double>(delivered_ns.load()) * 1e-9;
      if (opened_ns.load() >= 0) route_open = static_cast<double>(opened_ns.load()) * 1e-9;
    } else {
      const auto t0 = Clock::now();
      auto observed = [&] {
        if (!route_open && routed())
          route_open = std::chrono::duration<double>(Clock::now() - t0).count();
        return delivered();
      };
      PollTimes times;
      arrived = timed_route_set_up([&] {
        const auto send_start = Clock::now();
        const bool sent = a.send(target, std::move(message), hub->hub);
        a_send = std::chrono::duration<double>(Clock::now() - send_start).count();
        return sent && pump(all, observed, std::chrono::seconds(20), true, &times);
      });
      setup = std::chrono::duration<double>(Clock::now() - t0).count();
      if (arrived) {
        node_a.push_back(a_send + times.handlers[0]);
        node_r.push_back(times.handlers[1]);
        node_b.push_back(times.handlers[2]);
        idle_polls.push_back(times.idle);
      }
    }
    if (!arrived) {
      // What each node holds of the route, for the one who looks into it.
      const auto held = fmt::format(
          "the payload did not arrive (A: {} routes, {} pending, {} queued; R: {} circuits; B: {} "
          "routes)",
          a.shared([](SupervisorShared& s) { return s.relay.routes.size(); }),
          a.shared([](SupervisorShared& s) { return s.relay.pending_routes.size(); }),
          a.shared([](SupervisorShared& s) { return s.relay.queued.size(); }),
          r.shared([](SupervisorShared& s) { return s.relay.circuits.size(); }),
          b->shared([](SupervisorShared& s) { return s.relay.routes.size(); }));
      state.SkipWithError(held.c_str());
      return;
    }
    setups.push_back(setup);
    if (route_open) route_opens.push_back(*route_open);
    state.PauseTiming();
    b.reset();
    // R and A see B leave before the next round.
    (void)pump(
        {&a, &r},
        [&] { return r.shared([](SupervisorShared& s) { return s.relay.circuits.size() == 0; }); },
        std::chrono::seconds(5));
    state.ResumeTiming();
  }
  const double bare = percentile(bare_rounds, 0.5);
  const double setup = percentile(setups, 0.5);
  state.counters["setup_p50_ms"] = setup * 1e3;
  // The route at A alone, before the payload's trip and its handling at B.
  state.counters["route_open_p50_ms"] = percentile(route_opens, 0.5) * 1e3;
  state.counters["two_bare_rtt_p50_ms"] = bare * 1e3;
  state.counters["setup_over_two_rtt"] = setup / bare;
  // The floor: four one-way hops (two bare round trips) and the two key agreements.
  const double floor = bare + percentile(agreements, 0.5);
  state.counters["floor_ms"] = floor * 1e3;
  state.counters["setup_vs_floor"] = setup / floor;
  if (!parallel) {
    state.counters["a_p50_ms"] = percentile(node_a, 0.5) * 1e3;
    state.counters["r_p50_ms"] = percentile(node_r, 0.5) * 1e3;
    state.counters["b_p50_ms"] = percentile(node_b, 0.5) * 1e3;
    state.counters["idle_polls_p50_ms"] = percentile(idle_polls, 0.5) * 1e3;
  }
}
BENCHMARK(BM_RelayRouteSetUp)
    ->ArgsProduct({{1, 0}, {0, 1}, {0, 1}})
    ->Iterations(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

// The work an end does for each route besides the hops, one step per argument:
// 0 its own hole-punch candidates (the host's interfaces read), 1 the X25519 agreement that
// peer-seals its hole-punch info, 2 that sealing with the agreed key, 3 hub-sealing a small
// payload, 4 the candidates of 0 from the node's interface list (as a running node takes them
// within a second of its last read).
namespace {

void BM_RouteSetUpSteps(benchmark::State& state) {
  using namespace vovere;
  const auto step = state.range(0);
  const auto own = app::testing::keys_from(1);
  const auto far = app::testing::keys_from(2);
  const auto listen = core::SocketAddr::v4({127, 0, 0, 1}, 40000);
  const auto shared = crypto::x25519_shared_secret(own.encryption_secret.view(),
                                                   crypto::KeyView(far.encryption_public));
  const core::Id32 hub{};
  core::ByteArray<32> hub_bytes;
  hub_bytes.fill(7);
  const crypto::SecretKey hub_secret(hub_bytes);
  net::PeerMessage::HolePunchInfo info;
  info.peer = own.peer_id();
  info.addresses = {core::SocketAddr::v4({192, 168, 1, 2}, 40000),
                    core::SocketAddr::v4({10, 0, 0, 2}, 40000)};
  const net::PeerMessage info_message{info};
  const net::PeerMessage typing{
      net::PeerMessage::TypingUpdate{core::Id32{}, hub, core::Id32{}, true, 1}};
  net::discovery::RecentInterfaceAddrs recent;
  for (auto _ : state) {
    switch (step) {
      case 0:
        benchmark::DoNotOptimize(relays::own_hole_punch_candidates(listen, listen));
        break;
      case 1:
        benchmark::DoNotOptimize(crypto::x25519_shared_secret(
            own.encryption_secret.view(), crypto::KeyView(far.encryption_public)));
        break;
      case 2:
        benchmark::DoNotOptimize(
            net::seal_peer_envelope(own.peer_id(), far.peer_id(), shared->view(), info_message));
        break;
      case 3:
        benchmark::DoNotOptimize(net::seal_hub_envelope(hub, hub_secret.view(), typing));
        break;
      default:
        benchmark::DoNotOptimize(relays::own_hole_punch_candidates(listen, listen, &recent));
        break;
    }
  }
}
BENCHMARK(BM_RouteSetUpSteps)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

}  // namespace
