// Sync between two ledgers that share 90 % of their events: computing what the peer lacks
// and applying the response; and a response holding a whole chain, in order against children
// first, measured in turns in one run.
#include <algorithm>
#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>

#include "crypto/ed25519.hpp"
#include "hub_rules/bodies.hpp"
#include "support/signed_event.hpp"
#include "sync/hub_ledger.hpp"

namespace vovere::sync {
namespace {

// Holds one signed event history, cut by position: the first nine tenths go to shared, the rest to
// extra. Parents always precede their children, so shared is complete on its own and a ledger
// built from it lacks exactly the events in extra. With 100,000 events that is 90,000 and 10,000.
struct SyncCorpus {
  // The fixed seed gives the same key pair in every run. The key signs the events and is also the
  // owner key in state(), so ledgers and events must come from the same corpus.
  crypto::Ed25519KeyPair owner = crypto::Ed25519KeyPair::from_seed(core::Id32{1});
  events::HubId hub{};
  std::vector<events::EventEnvelope> shared, extra;

  hub_rules::HubState state() const {
    return hub_rules::HubState(hub, owner.public_key(), hub_rules::HubMetadata{"bench", {}, {}, 1});
  }

  // A total of 0 skips the loop but still fills the hub id, which leaves a usable owner and
  // starting state without events.
  explicit SyncCorpus(std::size_t total) {
    hub.fill(0x42);
    std::vector<events::EventId> tips;
    for (std::size_t i = 0; i < total; ++i) {
      hub_rules::ChannelBody body;
      body.channel_id.fill(0);
      // The two bytes give 251 * 4 = 1004 distinct channel ids, the same 1004 that bounds the
      // creates below. Event 1004 wraps to bytes 0 and 0 and so updates the channel that event 0
      // created. Change these numbers together.
      body.channel_id[0] = static_cast<std::uint8_t>(i % 251);
      body.channel_id[1] = static_cast<std::uint8_t>(i / 251 % 4);
      body.fields.name = "channel " + std::to_string(i);
      // A long chain with short-lived concurrent branches.
      std::vector<events::EventId> parents;
      if (!tips.empty()) parents.push_back(tips.back());
      // Both branches at the end of the loop leave the newest id last, so the first parent is the
      // preceding event. The second is the tip before it: event 14 replaces 13 in the list, so
      // event 15 gets parents 14 and 12.
      if (tips.size() > 1 && i % 3 == 0) parents.push_back(tips[tips.size() - 2]);
      core::Bytes body_bytes;
      hub_rules::encode_channel_body(body_bytes, body);
      events::EventEnvelope e = vovere::testing::signed_event(
          owner, hub, i < 1004 ? events::EventType::ChannelCreate : events::EventType::ChannelUpdate,
          std::move(body_bytes), std::move(parents), i + 1);
      // The id is read here because the envelope is moved into its vector at the end of the loop
      // body.
      const auto id = e.id();
      if (i % 7 == 0 && tips.size() > 1) {
        tips.back() = id;  // a side branch that the next events join
      } else {
        tips.push_back(id);
        if (tips.size() > 4) tips.erase(tips.begin());
      }
      (i < total * 9 / 10 ? shared : extra).push_back(std::move(e));
    }
  }
};

SyncCorpus& corpus() {
  // Built on the first call and then shared, so signing the events is paid once and stays outside
  // the timed loops.
  static SyncCorpus c(bench::smoke_or(100'000, 10'000));
  return c;
}

// Parts are inserted in the order given, so shared must come before extra for parents to arrive
// ahead of their children.
HubLedger build(const std::vector<const std::vector<events::EventEnvelope>*>& parts) {
  HubLedger l(corpus().state());
  for (auto* part : parts) {
    for (const auto& e : *part) (void)l.insert(e, false);
  }
  return l;
}

void BM_EventsMissingAtPeer(benchmark::State& state) {
  auto& c = corpus();
  // The library may call this function several times while it settles on an iteration count;
  // static ledgers are built only on the first call.
  static HubLedger full = build({&c.shared, &c.extra});
  static HubLedger behind = build({&c.shared});
  const std::vector<events::EventId> peer_tips(behind.state.tips.begin(), behind.state.tips.end());
  for (auto _ : state) {
    auto r = full.events_missing_at_peer(peer_tips);
    benchmark::DoNotOptimize(r.events.size());
  }
  // This is the size of extra, taken from the corpus and not from the computed response.
  state.counters["events_sent"] = static_cast<double>(c.extra.size());
}
BENCHMARK(BM_EventsMissingAtPeer)->Unit(benchmark::kMillisecond);

void BM_ApplySyncResponse(benchmark::State& state) {
  auto& c = corpus();
  static HubLedger full = build({&c.shared, &c.extra});
  static HubLedger behind = build({&c.shared});
  const std::vector<events::EventId> peer_tips(behind.state.tips.begin(), behind.state.tips.end());
  const SyncResponse response = full.events_missing_at_peer(peer_tips);
  for (auto _ : state) {
    state.PauseTiming();
    // Applying changes the ledger, so each iteration starts from a new copy of the one that is
    // behind, made with the timer stopped. Without it, later iterations would receive events they
    // already hold.
    HubLedger target = behind;
    state.ResumeTiming();
    auto result = target.apply_sync_response(response);
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * response.events.size()));
}
BENCHMARK(BM_ApplySyncResponse)->Unit(benchmark::kMillisecond)->Iterations(3);

// A chain of `n` events over 256 channels: each channel is created, then renamed.
std::vector<events::EventEnvelope> channel_chain(const SyncCorpus& c, std::size_t n) {
  std::vector<events::EventEnvelope> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    hub_rules::ChannelBody body;
    body.channel_id.fill(0);
    // Event 256 wraps to channel 0 and renames it "channel 256". With 32,000 events each channel
    // gets one create and 124 updates.
    body.channel_id[0] = static_cast<std::uint8_t>(i % 256);
    body.fields.name = "channel " + std::to_string(i);
    body.fields.topic = std::string(160, 't');
    core::Bytes bytes;
    hub_rules::encode_channel_body(bytes, body);
    std::vector<events::EventId> parents;
    // Each event names only its predecessor as parent, so reversing the list puts every child
    // ahead of its parent.
    if (!out.empty()) parents.push_back(out.back().id());
    out.push_back(vovere::testing::signed_event(
        c.owner, c.hub,
        i < 256 ? events::EventType::ChannelCreate : events::EventType::ChannelUpdate,
        std::move(bytes), std::move(parents), i + 1));
  }
  return out;
}

void BM_ApplyReversedVersusInOrder(benchmark::State& state) {
  const SyncCorpus c(0);  // the keys and hub alone
  const auto n = static_cast<std::size_t>(state.range(0));
  SyncResponse in_order{c.hub, channel_chain(c, n), false, std::nullopt};
  SyncResponse reversed = in_order;
  std::reverse(reversed.events.begin(), reversed.events.end());
  const HubLedger empty(c.state());

  // The two sides alternate and the fastest round of each counts.
  const auto run = [&](const SyncResponse& response) {
    // Both copies are made before the clock starts, and the time is taken before they are
    // destroyed, so only the apply call is measured.
    HubLedger target = empty;
    SyncResponse copy = response;
    const auto start = std::chrono::steady_clock::now();
    auto result = target.apply_sync_response(std::move(copy));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A time counts only if the response completed and all n events were applied; otherwise a
    // partial apply could pass for a fast one.
    if (!result.completed() || result.completed()->events_applied != n) {
      state.SkipWithError("response not applied whole");
    }
    return seconds;
  };
  const int kRounds = vovere::bench::smoke_or(3, 1);
  double best_in_order = 0;
  double best_reversed = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      const double a = run(in_order);
      const double b = run(reversed);
      // Round 0 seeds the minimum, since the initial 0 would beat any real time.
      best_in_order = round == 0 ? a : std::min(best_in_order, a);
      best_reversed = round == 0 ? b : std::min(best_reversed, b);
    }
    // Manual timing reports only what is set here, the reversed order. The in-order time appears
    // in the counters alone, where a ratio of 1.5 means the reversed response took half as long
    // again.
    state.SetIterationTime(best_reversed);
  }
  state.counters["in_order_ms"] = best_in_order * 1e3;
  state.counters["reversed_ms"] = best_reversed * 1e3;
  state.counters["reversed_vs_in_order"] = best_reversed / best_in_order;
}
BENCHMARK(BM_ApplyReversedVersusInOrder)
    ->ArgName("events")
    ->Arg(5'000)
    ->Arg(32'000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace
}  // namespace vovere::sync
