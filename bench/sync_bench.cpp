// Sync between two ledgers that share 90 % of their events: computing what the peer lacks
// and applying the response.
#include <benchmark/benchmark.h>

#include <vector>

#include "crypto/ed25519.hpp"
#include "hub_rules/bodies.hpp"
#include "support/signed_event.hpp"
#include "sync/hub_ledger.hpp"

namespace vovere::sync {
namespace {

struct SyncCorpus {
  crypto::Ed25519KeyPair owner = crypto::Ed25519KeyPair::from_seed(core::Id32{1});
  events::HubId hub{};
  std::vector<events::EventEnvelope> shared, extra;

  hub_rules::HubState state() const {
    return hub_rules::HubState(hub, owner.public_key(), hub_rules::HubMetadata{"bench", {}, {}, 1});
  }

  explicit SyncCorpus(std::size_t total) {
    hub.fill(0x42);
    std::vector<events::EventId> tips;
    for (std::size_t i = 0; i < total; ++i) {
      hub_rules::ChannelBody body;
      body.channel_id.fill(0);
      body.channel_id[0] = static_cast<std::uint8_t>(i % 251);
      body.channel_id[1] = static_cast<std::uint8_t>(i / 251 % 4);
      body.fields.name = "channel " + std::to_string(i);
      // A long chain with short-lived concurrent branches.
      std::vector<events::EventId> parents;
      if (!tips.empty()) parents.push_back(tips.back());
      if (tips.size() > 1 && i % 3 == 0) parents.push_back(tips[tips.size() - 2]);
      core::Bytes body_bytes;
      hub_rules::encode_channel_body(body_bytes, body);
      events::EventEnvelope e = vovere::testing::signed_event(
          owner, hub, i < 1004 ? events::EventType::ChannelCreate : events::EventType::ChannelUpdate,
          std::move(body_bytes), std::move(parents), i + 1);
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
  static SyncCorpus c(100'000);
  return c;
}

HubLedger build(const std::vector<const std::vector<events::EventEnvelope>*>& parts) {
  HubLedger l(corpus().state());
  for (auto* part : parts) {
    for (const auto& e : *part) (void)l.insert(e, false);
  }
  return l;
}

void BM_EventsMissingAtPeer(benchmark::State& state) {
  auto& c = corpus();
  static HubLedger full = build({&c.shared, &c.extra});
  static HubLedger behind = build({&c.shared});
  const std::vector<events::EventId> peer_tips(behind.state.tips.begin(), behind.state.tips.end());
  for (auto _ : state) {
    auto r = full.events_missing_at_peer(peer_tips);
    benchmark::DoNotOptimize(r.events.size());
  }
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
    HubLedger target = behind;
    state.ResumeTiming();
    auto result = target.apply_sync_response(response);
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * response.events.size()));
}
BENCHMARK(BM_ApplySyncResponse)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace vovere::sync
