// Event validation against bare Ed25519 verification of the same bytes (alone, and in turns
// in one run for their ratio), signed-record decoding, and the event graph: insert and
// topological order on a long chain with concurrent branches, and insert of two branches that
// never merge, per event, at several sizes (the per-event cost should stay flat or grow like
// log n).
#include <algorithm>
#include <chrono>
#include <random>

#include <benchmark/benchmark.h>

#include "crypto/ed25519.hpp"
#include "events/event_codec.hpp"
#include "events/event_dag.hpp"
#include "events/event_envelope.hpp"
#include "support/signed_event.hpp"

namespace vovere::events {
using namespace vovere::core;
namespace {

const crypto::Ed25519KeyPair& keys() {
  static const crypto::Ed25519KeyPair k = [] {
    Id32 seed;
    seed.fill(0x5e);
    return crypto::Ed25519KeyPair::from_seed(seed);
  }();
  return k;
}

struct Fixture {
  EventMap known;
  EventEnvelope event;

  Fixture() {
    EventEnvelope parent;
    parent.hub_id = Id32{};
    parent.event_type = EventType::HubCreate;
    std::vector<EventId> parents;
    for (std::uint8_t i = 0; i < 2; ++i) {
      parent.logical_time = i;
      known.emplace(parent.id(), parent);
      parents.push_back(parent.id());
    }
    event = vovere::testing::signed_event(keys(), Id32{}, EventType::ChannelCreate,
                                          Bytes(120, 0x42), std::move(parents), 9);
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_Ed25519VerifyEventBytes(benchmark::State& state) {
  const Fixture& f = fixture();
  const Bytes bytes = f.event.canonical_bytes();
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto::ed25519_verify(f.event.author, bytes, *f.event.signature));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519VerifyEventBytes);

void BM_ValidateEvent(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto ok = f.event.validate(f.known, kVovereNetworkId);
    if (!ok) state.SkipWithError("validation failed");
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValidateEvent);

// The two sides of the ratio in turns, in batches, inside one run: the machine's speed drifts
// between benchmarks run one after the other. validate_vs_verify is validation's time over
// the bare verification's, each the fastest of its rounds.
void BM_ValidateVersusVerify(benchmark::State& state) {
  const Fixture& f = fixture();
  const Bytes bytes = f.event.canonical_bytes();
  constexpr int kBatch = 2000;
  constexpr int kRounds = 5;
  using Clock = std::chrono::steady_clock;
  double verify_best = 0;
  double validate_best = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      const auto verify_start = Clock::now();
      for (int i = 0; i < kBatch; ++i) {
        benchmark::DoNotOptimize(crypto::ed25519_verify(f.event.author, bytes, *f.event.signature));
      }
      const auto validate_start = Clock::now();
      for (int i = 0; i < kBatch; ++i) {
        auto ok = f.event.validate(f.known, kVovereNetworkId);
        if (!ok) state.SkipWithError("validation failed");
        benchmark::DoNotOptimize(ok);
      }
      const auto end = Clock::now();
      const double verify = std::chrono::duration<double>(validate_start - verify_start).count();
      const double validate = std::chrono::duration<double>(end - validate_start).count();
      verify_best = round == 0 ? verify : std::min(verify_best, verify);
      validate_best = round == 0 ? validate : std::min(validate_best, validate);
    }
    state.SetIterationTime(validate_best / kBatch);
  }
  state.counters["verify_ns"] = verify_best / kBatch * 1e9;
  state.counters["validate_ns"] = validate_best / kBatch * 1e9;
  state.counters["validate_vs_verify"] = validate_best / verify_best;
}
BENCHMARK(BM_ValidateVersusVerify)->UseManualTime()->Iterations(3);

void BM_DecodeSignedEvent(benchmark::State& state) {
  Bytes bytes;
  encode_signed_event(fixture().event, bytes);
  for (auto _ : state) {
    Cursor in(bytes);
    auto event = decode_signed_event(in);
    benchmark::DoNotOptimize(event);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_DecodeSignedEvent);

// A long chain with four concurrent branches that a merge event joins every ~12 events; a
// new event names its branch's tip, and now and then the tip of another branch too.
std::vector<EventEnvelope> chain_with_branches(std::size_t n) {
  std::mt19937_64 rng(42);
  std::vector<EventEnvelope> out;
  out.reserve(n);
  EventEnvelope root;
  root.hub_id = Id32{};
  root.event_type = EventType::HubCreate;
  out.push_back(root);
  std::vector<EventId> branch_tips(4, root.id());
  std::uint64_t time = 0;
  while (out.size() < n) {
    EventEnvelope e;
    e.hub_id = Id32{};
    e.event_type = EventType::ChannelUpdate;
    e.logical_time = ++time;
    e.body = Bytes(16);
    for (int i = 0; i < 8; ++i) e.body[i] = static_cast<std::uint8_t>(out.size() >> (8 * i));
    const std::size_t branch = rng() % branch_tips.size();
    if (rng() % 12 == 0) {
      e.parents = branch_tips;  // may name the same tip twice
      e.event_type = EventType::MemberJoin;
    } else {
      e.parents = {branch_tips[branch]};
      if (rng() % 5 == 0) e.parents.push_back(branch_tips[(branch + 1) % branch_tips.size()]);
    }
    const EventId id = e.id();
    if (e.parents.size() == branch_tips.size()) {
      std::fill(branch_tips.begin(), branch_tips.end(), id);
    } else {
      branch_tips[branch] = id;
    }
    out.push_back(std::move(e));
  }
  return out;
}

void BM_EventDagInsert(benchmark::State& state) {
  const auto events = chain_with_branches(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    EventDag dag;
    for (const auto& e : events) benchmark::DoNotOptimize(dag.insert(e));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["ns_per_event"] =
      benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EventDagInsert)->Arg(10000)->Arg(30000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Two branches from one root that never merge, each event on a random one of them.
std::vector<EventEnvelope> two_branches(std::size_t n) {
  std::mt19937_64 rng(43);
  std::vector<EventEnvelope> out;
  out.reserve(n);
  EventEnvelope root;
  root.hub_id = Id32{};
  root.event_type = EventType::HubCreate;
  out.push_back(root);
  std::vector<EventId> heads(2, root.id());
  std::uint64_t time = 0;
  while (out.size() < n) {
    EventEnvelope e;
    e.hub_id = Id32{};
    e.event_type = EventType::ChannelUpdate;
    e.logical_time = ++time;
    e.body = Bytes(16);
    for (int i = 0; i < 8; ++i) e.body[i] = static_cast<std::uint8_t>(out.size() >> (8 * i));
    const std::size_t branch = rng() % 2;
    e.parents = {heads[branch]};
    heads[branch] = e.id();
    out.push_back(std::move(e));
  }
  return out;
}

void BM_EventDagInsertTwoBranches(benchmark::State& state) {
  const auto events = two_branches(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    EventDag dag;
    for (const auto& e : events) benchmark::DoNotOptimize(dag.insert(e));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["ns_per_event"] =
      benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EventDagInsertTwoBranches)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_EventDagTopologicalOrder(benchmark::State& state) {
  EventDag dag;
  for (const auto& e : chain_with_branches(static_cast<std::size_t>(state.range(0)))) {
    (void)dag.insert(e);
  }
  for (auto _ : state) {
    std::size_t n = 0;
    for (const EventEnvelope& e : dag.topological_order()) {
      benchmark::DoNotOptimize(&e);
      ++n;
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["ns_per_event"] =
      benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EventDagTopologicalOrder)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vovere::events
