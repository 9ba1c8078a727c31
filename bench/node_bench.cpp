// Start-up replay of a journaled hub of 10,000 and 100,000 events (a mix of kinds on concurrent
// branches) through the ledger's insert, against the same number of bare Ed25519
// verifications measured in the same run. Counters: events_per_s of the replay,
// verify_share (the part of the replay time that the verifications alone take) and
// rest_vs_verify (everything but verification over verification; it should stay below 1).
// The reported time is the fastest of three replays. Each history has its own data folder.
// A second benchmark replays two long branches that never merge against a merged history of
// the same size, in turns; two_branches_vs_merged should stay below 2.
#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <random>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/event_journal.hpp"
#include "app/journal_replay.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/identity.hpp"
#include "hub_rules/bodies.hpp"
#include "support/signed_event.hpp"
#include "sync/hub_ledger.hpp"

namespace vovere::app {
namespace {

using events::EventEnvelope;
using events::EventId;
using events::EventType;

constexpr std::size_t kBranches = 4;

enum class Shape : int {
  // Every 64 events the branches merge into one tip.
  Merged = 0,
  // Every 64 events each branch merges the next one's head: never a single tip.
  Ring = 1,
  // Two branches from the root that never merge, as two nodes authoring apart.
  TwoBranches = 2,
};

template <typename Body, typename Writer>
core::Bytes encoded(Writer&& write, const Body& body) {
  core::Bytes out;
  write(out, body);
  return out;
}

core::Id32 id_from(std::mt19937_64& rng) {
  core::Id32 id;
  for (auto& b : id) b = static_cast<std::uint8_t>(rng());
  return id;
}

struct Journaled {
  std::filesystem::path dir;
  core::Id32 storage_key{};
  events::HubId hub_id{};
  events::PeerId owner{};
  hub_rules::HubMetadata metadata;
  std::vector<EventEnvelope> events;

  ~Journaled() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// The owner builds the hub: channels, roles, invites and joins, then mostly channel updates,
// pins, grants, overwrites and policy changes, spread over the branches of `shape`.
const Journaled& journaled(std::size_t count, Shape shape) {
  static std::map<std::pair<std::size_t, Shape>, std::unique_ptr<Journaled>> made;
  auto& slot = made[{count, shape}];
  if (slot) return *slot;
  slot = std::make_unique<Journaled>();
  {
    Journaled& out = *slot;
    core::ByteArray<32> seed;
    seed.fill(0x33);
    const auto keys = crypto::derive_identity_keys(seed);
    out.owner = keys.peer_id();
    out.storage_key = keys.storage_key.copy();
    out.metadata.name = "bench";
    out.metadata.created_at = 1'700'000'000'000;
    out.hub_id = hub_rules::derive_hub_id(out.owner, out.metadata.name, out.metadata.created_at);
    out.dir = std::filesystem::temp_directory_path() /
              fmt::format("vovere-node-bench-{}-{}-{}", ::getpid(), count, static_cast<int>(shape));
    std::filesystem::create_directories(out.dir);

    std::mt19937_64 rng(7);
    std::vector<core::Id32> channels, roles, members, invites;
    std::uint64_t clock = out.metadata.created_at;
    struct Head {
      std::vector<EventId> ids;
      std::uint64_t time = 0;
    };
    std::vector<Head> heads(kBranches);
    core::KeyedSet<EventId> seen;
    const auto merge_into = [](Head& into, const Head& from) {
      for (const auto& id : from.ids) {
        if (std::find(into.ids.begin(), into.ids.end(), id) == into.ids.end())
          into.ids.push_back(id);
      }
      into.time = std::max(into.time, from.time);
    };

    const auto add = [&](std::size_t branch, EventType type, core::Bytes body) {
      EventEnvelope e =
          vovere::testing::signed_event(keys.signing_key, out.hub_id, type, std::move(body),
                                        heads[branch].ids, heads[branch].time + 1);
      const EventId id = e.id();
      // Two branches on one head can draw the same event; keep it once.
      if (!seen.insert(id).second) return;
      heads[branch] = {{id}, e.logical_time};
      out.events.push_back(std::move(e));
    };

    add(0, EventType::HubCreate, encoded(hub_rules::encode_hub_metadata, out.metadata));
    for (auto& head : heads) head = heads[0];

    while (out.events.size() < count) {
      ++clock;
      const std::size_t n = out.events.size();
      const bool merges = shape != Shape::TwoBranches;
      if (n % 64 == 0 && shape == Shape::Ring) {
        for (std::size_t b = 0; b < kBranches; ++b) {
          merge_into(heads[b], heads[(b + 1) % kBranches]);
          add(b, EventType::HubMetadataUpdate,
              encoded(hub_rules::encode_hub_metadata, out.metadata));
        }
        continue;
      }
      if (n % 64 == 0 && merges) {
        for (std::size_t b = 1; b < kBranches; ++b) merge_into(heads[0], heads[b]);
        add(0, EventType::HubMetadataUpdate, encoded(hub_rules::encode_hub_metadata, out.metadata));
        for (auto& head : heads) head = heads[0];
        continue;
      }
      const std::size_t branch = rng() % (merges ? kBranches : 2);
      const auto pick = [&](const std::vector<core::Id32>& from) {
        return from[rng() % from.size()];
      };
      const unsigned roll = static_cast<unsigned>(rng() % 100);
      if (channels.size() < 8 || roll < 2) {
        hub_rules::ChannelBody body{id_from(rng),
                                    {"channel", std::nullopt, 0, hub_rules::ChannelType::Text}};
        channels.push_back(body.channel_id);
        add(branch, EventType::ChannelCreate, encoded(hub_rules::encode_channel_body, body));
      } else if (roles.size() < 4 || roll < 3) {
        hub_rules::RoleBody body{id_from(rng), "role", hub_rules::Permissions(0x8), 1, false};
        roles.push_back(body.role_id);
        add(branch, EventType::RoleCreate, encoded(hub_rules::encode_role_body, body));
      } else if (roll < 8) {
        hub_rules::InviteCreateBody body{id_from(rng), std::nullopt, std::nullopt, clock};
        invites.push_back(body.invite_id);
        add(branch, EventType::InviteCreate, encoded(hub_rules::encode_invite_create, body));
      } else if (roll < 14 && !invites.empty()) {
        hub_rules::InviteAcceptBody body{pick(invites), id_from(rng), std::nullopt, clock};
        members.push_back(body.member_id);
        add(branch, EventType::InviteAccept, encoded(hub_rules::encode_invite_accept, body));
      } else if (roll < 40) {
        hub_rules::ChannelBody body{
            pick(channels), {"renamed", std::string("topic"), 1, hub_rules::ChannelType::Text}};
        add(branch, EventType::ChannelUpdate, encoded(hub_rules::encode_channel_body, body));
      } else if (roll < 65) {
        add(branch, roll < 55 ? EventType::MessagePin : EventType::MessageUnpin,
            encoded(hub_rules::encode_pin_body, hub_rules::PinBody{pick(channels), id_from(rng)}));
      } else if (roll < 80 && !members.empty()) {
        add(branch, roll < 75 ? EventType::RoleGrant : EventType::RoleRevoke,
            encoded(hub_rules::encode_role_assignment,
                    hub_rules::RoleAssignmentBody{pick(members), pick(roles)}));
      } else if (roll < 90) {
        add(branch, EventType::PermissionOverwrite,
            encoded(hub_rules::encode_permission_overwrite,
                    hub_rules::PermissionOverwriteBody{pick(channels), pick(roles),
                                                       hub_rules::Permissions(1),
                                                       hub_rules::Permissions(0)}));
      } else if (roll < 95) {
        add(branch, EventType::RetentionPolicySet,
            encoded(hub_rules::encode_retention_body,
                    hub_rules::RetentionBody{hub_rules::RetentionPolicy{30, std::nullopt}}));
      } else if (!members.empty()) {
        add(branch, roll < 98 ? EventType::MemberBan : EventType::MemberUnban,
            roll < 98
                ? encoded(hub_rules::encode_member_ban,
                          hub_rules::MemberBanBody{pick(members), std::nullopt, clock})
                : encoded(hub_rules::encode_target_body, hub_rules::TargetBody{pick(members)}));
      } else {
        add(branch, EventType::MessagePin,
            encoded(hub_rules::encode_pin_body, hub_rules::PinBody{pick(channels), id_from(rng)}));
      }
    }

    EventJournal journal(out.dir / "events", out.storage_key);
    constexpr std::size_t kBatch = 1000;
    for (std::size_t i = 0; i < out.events.size(); i += kBatch) {
      std::vector<EventEnvelope> batch(out.events.begin() + static_cast<std::ptrdiff_t>(i),
                                       out.events.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                i + kBatch, out.events.size())));
      if (!append_event_journal(journal, out.hub_id, batch)) std::abort();
    }
  }
  return *slot;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Reads the journal and inserts its events as the node's start does; the restored size goes
// to `restored`.
double replay_seconds(const Journaled& j, std::size_t& restored) {
  const auto start = std::chrono::steady_clock::now();
  EventJournal journal(j.dir / "events", j.storage_key);
  sync::HubLedger ledger(hub_rules::HubState(j.hub_id, j.owner, j.metadata));
  replay_in_graph_order(
      read_event_journal(journal, j.hub_id),
      [&](const EventId& id) { return ledger.dag.contains(id); },
      [&](EventEnvelope e) { (void)ledger.insert(std::move(e), false); });
  const double seconds = seconds_since(start);
  restored = ledger.dag.size();
  benchmark::DoNotOptimize(ledger.state.channels.size());
  return seconds;
}

void BM_JournalReplayVersusVerify(benchmark::State& state) {
  const Journaled& j =
      journaled(static_cast<std::size_t>(state.range(0)), static_cast<Shape>(state.range(1)));
  // The bare verifications of the same events' signed bytes.
  std::vector<core::Bytes> canonical;
  canonical.reserve(j.events.size());
  for (const auto& e : j.events) canonical.push_back(e.canonical_bytes());

  // Verification and replay alternate for a few rounds and the fastest of each counts, so
  // that a busy machine slowing one of them does not skew the ratio.
  const int kRounds = bench::smoke_or(3, 1);
  double replay_time = 0;
  double verify_time = 0;
  std::size_t restored = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      const auto verify_start = std::chrono::steady_clock::now();
      for (std::size_t i = 0; i < j.events.size(); ++i) {
        benchmark::DoNotOptimize(
            crypto::ed25519_verify(j.events[i].author, canonical[i], *j.events[i].signature));
      }
      const double verify = seconds_since(verify_start);
      const double replay = replay_seconds(j, restored);
      verify_time = round == 0 ? verify : std::min(verify_time, verify);
      replay_time = round == 0 ? replay : std::min(replay_time, replay);
    }
    state.SetIterationTime(replay_time);
  }
  if (restored != j.events.size()) state.SkipWithError("replay lost events");
  const double n = static_cast<double>(j.events.size());
  state.counters["events_per_s"] = n / replay_time;
  state.counters["verify_per_s"] = n / verify_time;
  state.counters["verify_share"] = verify_time / replay_time;
  state.counters["rest_vs_verify"] = (replay_time - verify_time) / verify_time;
}
// The smoke run replays 100,000 events' cases at 5,000.
const std::int64_t kManyEvents = bench::smoke_or<std::int64_t>(100'000, 5'000);
BENCHMARK(BM_JournalReplayVersusVerify)
    ->ArgNames({"events", "shape"})
    ->Args({10'000, static_cast<int>(Shape::Merged)})
    ->Args({kManyEvents, static_cast<int>(Shape::Merged)})
    ->Args({kManyEvents, static_cast<int>(Shape::Ring)})
    ->Args({kManyEvents, static_cast<int>(Shape::TwoBranches)})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

void BM_JournalReplayTwoBranchesVersusMerged(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const Journaled& merged = journaled(n, Shape::Merged);
  const Journaled& apart = journaled(n, Shape::TwoBranches);
  const int kRounds = bench::smoke_or(3, 1);
  double merged_time = 0;
  double apart_time = 0;
  std::size_t merged_size = 0;
  std::size_t apart_size = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      const double a = replay_seconds(merged, merged_size);
      const double b = replay_seconds(apart, apart_size);
      merged_time = round == 0 ? a : std::min(merged_time, a);
      apart_time = round == 0 ? b : std::min(apart_time, b);
    }
    state.SetIterationTime(apart_time);
  }
  if (merged_size != merged.events.size() || apart_size != apart.events.size())
    state.SkipWithError("replay lost events");
  state.counters["merged_ms"] = merged_time * 1e3;
  state.counters["two_branches_ms"] = apart_time * 1e3;
  state.counters["two_branches_vs_merged"] = apart_time / merged_time;
}
BENCHMARK(BM_JournalReplayTwoBranchesVersusMerged)
    ->ArgName("events")
    ->Arg(20'000)
    ->Arg(kManyEvents)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace
}  // namespace vovere::app
