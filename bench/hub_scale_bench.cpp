// A hub of 8, 32 and 64 real nodes in one process: supervisors with the connection handler,
// each node's loop on a thread of its own, every pair of members linked over loopback TCP+TLS
// (links made by hand, as the reconnect pass would make them; no dials, no rendezvous). Limits
// of admission are raised: at the default five messages a second per peer the burst would be
// cut by the receivers' rate limiters, not by the work. Measured, at each size:
// - memory: heap per node (created, before any link) and per link (both ends in this process);
// - the last member's join: JoinHub over its link to the owner, until the joiner holds the hub
//   in step with the owner (join_ms); then until every member counts it among the hub's peers;
// - one channel message from a member to all others: p50/p99 from the post until the last
//   receiver's NodeEvent::ChannelMessage (200 messages, 2 ms apart, after 20);
// - a burst of 1,000 messages from that member: wall time until every receiver has shown all
//   of them, the process's CPU per message and per delivered copy, and the sender's own thread;
// - a member away (its links closed) while the owner authors 10,000 hub events that the others
//   hold: from its first link back until its ledger is in step, against the same events
//   ingested by a node of its own (the floor: every event verified and applied once).
// Cost per message grows at most linearly with the members when cpu_us_per_copy stays flat.
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/log.hpp"
#include "establish/seams.hpp"
#include "linked_nodes.hpp"
#include "peer/connection.hpp"
#include "relays/blob.hpp"
#include "running_node.hpp"

namespace {

using namespace vovere;
using supervisor::NodeEvent;
using supervisor::SupervisorCommand;
using supervisor::SupervisorShared;
using Steady = std::chrono::steady_clock;

double seconds_since(Steady::time_point t0) {
  return std::chrono::duration<double>(Steady::now() - t0).count();
}

bool wait_for(const std::function<bool()>& done,
              std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto until = Steady::now() + limit;
  while (!done()) {
    if (Steady::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// With VOVERE_BENCH_PHASES set, each phase's start on the monotonic clock goes to stderr (to
// cut a profile recorded with that clock into phases).
void phase(const char* name, std::size_t members) {
  static const bool on = std::getenv("VOVERE_BENCH_PHASES") != nullptr;
  if (!on) return;
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  fmt::print(stderr, "phase {} {} {}.{:06}\n", members, name, ts.tv_sec, ts.tv_nsec / 1000);
}

const bench::Wait kWait = [](const std::function<bool()>& done) { return wait_for(done); };

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

double thread_cpu_seconds(std::thread& thread) {
  clockid_t id;
  if (pthread_getcpuclockid(thread.native_handle(), &id) != 0) return 0;
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::size_t heap_in_use() {
  return mallinfo2().uordblks;
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

// Runs `work(i)` for i in [0, count), `width` at a time on threads of their own.
void in_parallel(std::size_t count, std::size_t width,
                 const std::function<void(std::size_t)>& work) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < std::min(width, count); ++t)
    threads.emplace_back([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < count;) work(i);
    });
  for (auto& thread : threads) thread.join();
}

// A member's node: the connection handler, hub joins over a live link (establishment's join
// routes and nothing else of it), counting the window events the benchmark waits for.
struct HubNode {
  std::atomic<std::uint64_t> messages{0};
  std::atomic<std::int64_t> message_at{0};
  std::atomic<std::uint64_t> joined{0};
  std::atomic<std::int64_t> joined_at{0};
  bench::RunningNode node;

  HubNode()
      : node(
            seams(), {},
            [this](const NodeEvent& e) {
              if (e.get_if<NodeEvent::ChannelMessage>()) {
                message_at.store(Steady::now().time_since_epoch().count());
                messages.fetch_add(1);
              } else if (e.get_if<NodeEvent::HubJoined>()) {
                joined_at.store(Steady::now().time_since_epoch().count());
                joined.fetch_add(1);
              }
            },
            1,
            // Every member links from 127.0.0.1: the cap on identified links from one address
            // would refuse all but 16.
            [](supervisor::SupervisorConfig& config) {
              config.settings.identified_per_address = 1024;
            }) {
    node.supervisor->shared()->with([](SupervisorShared& s) {
      supervisor::RateLimiterSettings wide;
      wide.general_rate = wide.media_rate = 1e9;
      wide.general_burst = wide.media_burst = 1u << 30;
      s.admission.limiters = supervisor::PeerRateLimiters(wide);
    });
  }

  static supervisor::SupervisorSeams seams() {
    supervisor::SupervisorSeams s;
    peer::HandlerSettings settings;
    settings.idle = std::chrono::minutes(10);
    s.handle_connection = peer::make_connection_handler(settings);
    s.blob_download_tick = [](supervisor::Supervisor& sup) {
      return relays::tick_blob_downloads(sup);
    };
    supervisor::SupervisorSeams establishment;
    (void)establish::install_establish_seams(establishment);
    s.arms.join_via_connected_peer = establishment.arms.join_via_connected_peer;
    s.arms.hub_join_route = establishment.arms.hub_join_route;
    return s;
  }
  supervisor::Supervisor& sup() { return *node.supervisor; }
  app::Node& app() { return *node.supervisor->node(); }
  asio::any_io_executor exec() { return node.io.get_executor(); }
  core::PeerId id() { return sup().local_id(); }
  std::size_t hub_peers(const supervisor::HubId& hub) {
    return sup().shared()->with(
        [&](SupervisorShared& s) { return s.hub_peers.peers(events::PeerScope::hub(hub)).size(); });
  }
  std::size_t connections() {
    return sup().shared()->with([](SupervisorShared& s) { return s.connections.size(); });
  }
  std::size_t events_of(const supervisor::HubId& hub) {
    return app().with_hub_ledger(hub, [](sync::HubLedger& l) { return l.dag.size(); }).value_or(0);
  }
};

bool link(HubNode& from, HubNode& to) {
  return bench::link_nodes(from.sup(), from.exec(), to.sup(), to.exec(), kWait);
}

// Links every pair of `nodes` (a round-robin schedule: each round pairs every node once, the
// round's links made at the same time); false when one failed.
bool mesh(const std::vector<HubNode*>& nodes) {
  std::vector<HubNode*> ring = nodes;
  if (ring.size() % 2) ring.push_back(nullptr);
  const std::size_t n = ring.size();
  std::atomic<bool> ok{true};
  for (std::size_t round = 0; round + 1 < n; ++round) {
    std::vector<std::pair<HubNode*, HubNode*>> pairs;
    for (std::size_t i = 0; i < n / 2; ++i)
      if (ring[i] && ring[n - 1 - i]) pairs.emplace_back(ring[i], ring[n - 1 - i]);
    in_parallel(pairs.size(), 16, [&](std::size_t i) {
      // One more try for a link that did not come up (a loaded machine).
      if (!link(*pairs[i].first, *pairs[i].second) && !link(*pairs[i].first, *pairs[i].second))
        ok = false;
    });
    if (!ok) return false;
    std::rotate(ring.begin() + 1, ring.end() - 1, ring.end());
  }
  return true;
}

// Links `node` to each of `others`, eight at a time.
bool link_to_all(HubNode& node, const std::vector<HubNode*>& others) {
  std::atomic<bool> ok{true};
  in_parallel(others.size(), 8, [&](std::size_t i) {
    if (!link(node, *others[i])) ok = false;
  });
  return ok;
}

void BM_HubOfRealNodes(benchmark::State& state) {
  bench::quiet_logs();
  const auto members = static_cast<std::size_t>(state.range(0));
  // The smoke run sends and catches up less.
  const int kWarmUp = bench::smoke_or(20, 2), kSingles = bench::smoke_or(200, 10),
            kBurst = bench::smoke_or(1000, 50);
  const std::size_t kEventsAway = bench::smoke_or<std::size_t>(10'000, 500);
  constexpr std::size_t kSize = 200;
  for (auto _ : state) {
    // ---- the nodes: the members, the last joiner among them, and the floor's node ----
    const std::size_t heap0 = heap_in_use();
    std::vector<std::unique_ptr<HubNode>> nodes(members);
    in_parallel(members, 8, [&](std::size_t i) { nodes[i] = std::make_unique<HubNode>(); });
    const double heap_per_node = (static_cast<double>(heap_in_use()) - static_cast<double>(heap0)) /
                                 static_cast<double>(members);
    auto floor_node = std::make_unique<HubNode>();
    const auto destroy = [&] {
      in_parallel(nodes.size(), 16, [&](std::size_t i) { nodes[i].reset(); });
      floor_node.reset();
    };
    HubNode& owner = *nodes[0];
    HubNode& sender = *nodes[1];
    HubNode& joiner = *nodes[members - 1];
    HubNode& away = *nodes[members - 2];
    std::vector<app::Node*> admitted;
    std::vector<HubNode*> before_join;
    for (std::size_t i = 0; i + 1 < members; ++i) {
      before_join.push_back(nodes[i].get());
      if (i > 0) admitted.push_back(&nodes[i]->app());
    }
    auto hub = bench::share_hub(owner.app(), admitted, {&floor_node->app()});
    if (!hub) {
      state.SkipWithError("no hub");
      destroy();
      return;
    }
    for (auto* m : admitted)
      for (auto* other : admitted)
        if (m != other)
          for (auto& e : other->identity_events()) (void)m->receive_identity_event(e);
    for (auto& e : joiner.app().identity_events()) (void)owner.app().receive_identity_event(e);

    // ---- the mesh of the members before the join ----
    const std::size_t heap1 = heap_in_use();
    const auto t_mesh = Steady::now();
    phase("mesh", members);
    if (!mesh(before_join) || !wait_for([&] {
          return std::all_of(before_join.begin(), before_join.end(),
                             [&](HubNode* n) { return n->hub_peers(hub->hub) + 2 >= members; });
        })) {
      state.SkipWithError("the members did not all link");
      destroy();
      return;
    }
    const double mesh_s = seconds_since(t_mesh);
    const double links = static_cast<double>((members - 1) * (members - 2) / 2);
    const double idle_cpu0 = process_cpu_seconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double idle_cores = (process_cpu_seconds() - idle_cpu0) / 0.3;
    const double heap_per_link =
        (static_cast<double>(heap_in_use()) - static_cast<double>(heap1)) / links;

    // ---- the last member joins through its link to the owner ----
    app::InviteId invite{};
    invite.fill(0x7e);
    if (!owner.app().create_invite(hub->hub, invite, std::nullopt, std::nullopt) ||
        !link(joiner, owner)) {
      state.SkipWithError("no invite or no link to the owner");
      destroy();
      return;
    }
    const auto t_join = Steady::now();
    phase("join", members);
    joiner.node.post(SupervisorCommand::JoinHub{{owner.sup().bind_addr()},
                                                core::Bytes(invite.begin(), invite.end()),
                                                owner.sup().bind_addr(),
                                                hub->hub,
                                                owner.id()});
    if (!wait_for([&] {
          return joiner.joined.load() > 0 &&
                 joiner.events_of(hub->hub) == owner.events_of(hub->hub);
        })) {
      state.SkipWithError("the joiner did not join");
      destroy();
      return;
    }
    const double join_s = seconds_since(t_join);
    const double answer_s =
        std::chrono::duration<double>(
            Steady::time_point(Steady::duration(joiner.joined_at.load())) - t_join)
            .count();
    const std::size_t hub_events = owner.events_of(hub->hub);
    // The hub's secret, which the window keeps from the invite link, opens its messages.
    if (auto secret = owner.app().hub_secret(hub->hub))
      (void)joiner.app().set_hub_secret(hub->hub, *secret);
    std::vector<HubNode*> rest(before_join.begin() + 1, before_join.end());
    const auto t_reach = Steady::now();
    phase("reach", members);
    const bool reached = link_to_all(joiner, rest) && wait_for([&] {
                           return std::all_of(nodes.begin(), nodes.end(), [&](const auto& n) {
                             return n->hub_peers(hub->hub) + 1 >= members;
                           });
                         });
    const double reach_s = seconds_since(t_reach);
    std::size_t least_hub_peers = members;
    for (auto& n : nodes) least_hub_peers = std::min(least_hub_peers, n->hub_peers(hub->hub));

    // The floor's node holds the hub as the owner does now, before the events of the away phase.
    if (auto history = owner.app().with_hub_ledger(hub->hub, [](sync::HubLedger& l) {
          std::vector<events::EventEnvelope> all;
          for (const auto& e : l.dag.topological_order()) all.push_back(e);
          return all;
        }))
      (void)floor_node->app().ingest_events(std::move(*history));

    // ---- one message to all ----
    // The receivers: the members the sender counts among the hub's peers (all of them, once
    // the joiner reached everyone).
    std::vector<HubNode*> receivers;
    const auto sender_peers = sender.sup().shared()->with(
        [&](SupervisorShared& s) { return s.hub_peers.peers(events::PeerScope::hub(hub->hub)); });
    for (auto& n : nodes)
      if (n.get() != &sender && sender_peers.contains(n->id())) receivers.push_back(n.get());
    std::uint64_t next_id = 1;
    phase("singles", members);
    std::vector<double> latency;
    int missed = 0;  // messages some receiver did not show
    for (int i = 0; i < kWarmUp + kSingles && missed < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      auto message = bench::channel_message(sender.app(), *hub, next_id++, kSize);
      std::vector<std::uint64_t> before;
      for (auto* r : receivers) before.push_back(r->messages.load());
      const auto t0 = Steady::now();
      sender.node.post(SupervisorCommand::SendChannelMessage{
          std::move(*message.get_if<net::PeerMessage::ChannelMessage>())});
      std::int64_t last = 0;
      bool all = true;
      for (std::size_t r = 0; r < receivers.size() && all; ++r) {
        all = wait_for([&] { return receivers[r]->messages.load() > before[r]; },
                       std::chrono::seconds(5));
        last = std::max(last, receivers[r]->message_at.load());
      }
      if (!all) {
        ++missed;
        continue;
      }
      if (i >= kWarmUp)
        latency.push_back(
            std::chrono::duration<double>(Steady::time_point(Steady::duration(last)) - t0).count());
    }

    // ---- a burst of 1,000 ----
    std::vector<net::PeerMessage::ChannelMessage> burst;
    for (int i = 0; i < kBurst; ++i)
      burst.push_back(std::move(*bench::channel_message(sender.app(), *hub, next_id++, kSize)
                                     .get_if<net::PeerMessage::ChannelMessage>()));
    std::vector<std::uint64_t> before;
    for (auto* r : receivers) before.push_back(r->messages.load());
    const double cpu0 = process_cpu_seconds();
    const double sender_cpu0 = thread_cpu_seconds(sender.node.runners.front());
    const auto t_burst = Steady::now();
    phase("burst", members);
    for (auto& m : burst) sender.node.post(SupervisorCommand::SendChannelMessage{std::move(m)});
    // Until every receiver showed all, or nothing more was shown for 5 s (copies lost).
    std::uint64_t shown_total = 0;
    auto last_progress = Steady::now();
    const bool all_burst =
        wait_for(
            [&] {
              std::uint64_t total = 0;
              bool all = true;
              for (std::size_t r = 0; r < receivers.size(); ++r) {
                const auto shown = receivers[r]->messages.load() - before[r];
                total += shown;
                if (shown < static_cast<std::uint64_t>(kBurst)) all = false;
              }
              if (total != shown_total) {
                shown_total = total;
                last_progress = Steady::now();
              } else if (Steady::now() - last_progress > std::chrono::seconds(5)) {
                return true;
              }
              return all;
            },
            std::chrono::seconds(missed > 0 ? 10 : 120)) &&
        shown_total >= kBurst * receivers.size();
    // With copies lost: until the last one shown.
    const double burst_s =
        std::chrono::duration<double>((all_burst ? Steady::now() : last_progress) - t_burst)
            .count();
    const double burst_cpu = process_cpu_seconds() - cpu0;
    const double sender_cpu = thread_cpu_seconds(sender.node.runners.front()) - sender_cpu0;
    // A message a full link queue dropped is not shown: the fewest any receiver showed.
    std::uint64_t fewest = kBurst;
    for (std::size_t r = 0; r < receivers.size(); ++r)
      fewest = std::min<std::uint64_t>(fewest, receivers[r]->messages.load() - before[r]);

    // What a late copy brings (none is expected: a link that stays up repairs nothing).
    std::this_thread::sleep_for(std::chrono::seconds(all_burst ? 0 : 3));
    std::uint64_t fewest_later = kBurst;
    for (std::size_t r = 0; r < receivers.size(); ++r)
      fewest_later =
          std::min<std::uint64_t>(fewest_later, receivers[r]->messages.load() - before[r]);
    const std::uint64_t away_before = [&] {
      for (std::size_t r = 0; r < receivers.size(); ++r)
        if (receivers[r] == &away) return before[r];
      return away.messages.load();
    }();
    const std::uint64_t away_live = away.messages.load() - away_before;
    // Links that ended during the burst take the copies queued on them along.
    std::size_t fewest_links = members;
    for (auto& n : nodes) fewest_links = std::min(fewest_links, n->connections());
    const std::size_t sender_links = sender.connections();
    const double copies = static_cast<double>(kBurst) * static_cast<double>(receivers.size());
    state.counters["members"] = static_cast<double>(members);
    state.counters["receivers"] = static_cast<double>(receivers.size());
    state.counters["one_missed"] = missed;
    state.counters["least_hub_peers"] = static_cast<double>(least_hub_peers);
    state.counters["reached_all"] = reached ? 1 : 0;
    state.counters["burst_fewest_shown"] = static_cast<double>(fewest);
    state.counters["burst_all_shown"] = all_burst ? 1 : 0;
    state.counters["burst_fewest_later"] = static_cast<double>(fewest_later);
    state.counters["links_after_burst_fewest"] = static_cast<double>(fewest_links);
    state.counters["sender_links_after_burst"] = static_cast<double>(sender_links);
    state.counters["node_heap_kb"] = heap_per_node / 1024;
    state.counters["link_heap_kb"] = heap_per_link / 1024;
    state.counters["mesh_s"] = mesh_s;
    state.counters["idle_mesh_cores"] = idle_cores;
    state.counters["join_ms"] = join_s * 1e3;
    state.counters["join_answer_ms"] = answer_s * 1e3;
    state.counters["hub_events"] = static_cast<double>(hub_events);
    state.counters["reach_all_ms"] = reach_s * 1e3;
    state.counters["one_p50_ms"] = quantile(latency, 0.5) * 1e3;
    state.counters["one_p99_ms"] = quantile(latency, 0.99) * 1e3;
    state.counters["one_max_ms"] = quantile(latency, 1.0) * 1e3;
    state.counters["burst_ms"] = burst_s * 1e3;
    state.counters["burst_msgs_per_s"] = kBurst / burst_s;
    state.counters["cpu_us_per_message"] = burst_cpu * 1e6 / kBurst;
    state.counters["cpu_us_per_copy"] = burst_cpu * 1e6 / copies;
    state.counters["sender_cpu_us_per_copy"] = sender_cpu * 1e6 / copies;

    // ---- a member away for 10,000 events ----
    std::vector<HubNode*> others;
    for (auto& n : nodes)
      if (n.get() != &away) others.push_back(n.get());
    phase("away", members);
    // Both ends drop the link: a writer closed at one end leaves the other's reader waiting.
    for (auto* o : others) {
      away.node.post(SupervisorCommand::DisconnectPeer{o->id()});
      o->node.post(SupervisorCommand::DisconnectPeer{away.id()});
    }
    if (!wait_for(
            [&] {
              return away.connections() == 0 &&
                     std::none_of(others.begin(), others.end(), [&](HubNode* o) {
                       return bench::connected(o->sup(), away.id());
                     });
            },
            std::chrono::seconds(20))) {
      state.counters["caught_up"] = 0;
      state.counters["away_links_closed"] = 0;
      destroy();
      continue;
    }
    std::vector<events::EventEnvelope> authored;
    for (std::size_t i = 0; i < kEventsAway; ++i) {
      app::ChannelSummary fields{"general", fmt::format("topic {}", i), 0,
                                 hub_rules::ChannelType::Text};
      auto event = owner.app().update_channel(hub->hub, hub->channel, fields);
      if (!event) break;
      authored.push_back(std::move(*event));
    }
    if (authored.size() != kEventsAway) {
      state.counters["caught_up"] = 0;
      state.counters["events_authored"] = static_cast<double>(authored.size());
      destroy();
      continue;
    }
    // The members that stayed hold them, as they would have received them.
    in_parallel(others.size(), 8, [&](std::size_t i) {
      if (others[i] != &owner) (void)others[i]->app().ingest_events(authored);
    });
    const std::size_t target = owner.events_of(hub->hub);
    const double catch_cpu0 = process_cpu_seconds();
    const auto t_back = Steady::now();
    phase("catch_up", members);
    const bool relinked = link_to_all(away, others);
    const bool caught_up = relinked && wait_for([&] { return away.events_of(hub->hub) >= target; },
                                                std::chrono::seconds(120));
    const double catch_up_s = seconds_since(t_back);
    const double catch_up_cpu = process_cpu_seconds() - catch_cpu0;
    // The floor: the same events ingested once by a node of its own.
    const double floor_cpu0 = process_cpu_seconds();
    const auto t_floor = Steady::now();
    phase("floor", members);
    (void)floor_node->app().ingest_events(authored);
    const double ingest_s = seconds_since(t_floor);
    const double ingest_cpu = process_cpu_seconds() - floor_cpu0;
    phase("end", members);
    // The copies the sender had queued for the away member shortly before its link ended come
    // back from the store-and-forward cache when it links again.
    wait_for(
        [&] { return away.messages.load() - away_before >= static_cast<std::uint64_t>(kBurst); },
        std::chrono::seconds(2));
    state.counters["away_burst_shown_live"] = static_cast<double>(away_live);
    state.counters["away_burst_shown_after_relink"] =
        static_cast<double>(away.messages.load() - away_before);
    state.counters["caught_up"] = caught_up ? 1 : 0;
    state.counters["away_events_held"] = static_cast<double>(away.events_of(hub->hub));
    state.counters["away_events_target"] = static_cast<double>(target);

    state.counters["catch_up_ms"] = catch_up_s * 1e3;
    state.counters["ingest_ms"] = ingest_s * 1e3;
    state.counters["catch_up_vs_ingest"] = catch_up_s / ingest_s;
    state.counters["catch_up_cpu_vs_ingest"] = catch_up_cpu / ingest_cpu;
    destroy();
  }
}
BENCHMARK(BM_HubOfRealNodes)
    ->ArgName("members")
    ->Arg(8)
    ->Arg(32)
    ->Arg(64)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
