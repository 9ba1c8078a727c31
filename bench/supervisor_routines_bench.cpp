// Filing a channel message for the offline members of a 1,000-member hub with 10 members
// reachable, beside the bare cost of copying the message once per filed entry (990 copies).
// Each round starts from an empty cache and drops it at the end; the baseline drops its
// copies the same way.
#include <vector>

#include <benchmark/benchmark.h>

#include "supervisor/store_forward_caching.hpp"

namespace vovere::supervisor {
namespace {

constexpr std::size_t kMembers = 1000;
constexpr std::size_t kReachable = 10;

PeerId member(std::size_t n) {
  PeerId id{};
  id[0] = static_cast<std::uint8_t>(n);
  id[1] = static_cast<std::uint8_t>(n >> 8);
  id[31] = 0x77;
  return id;
}

app::ChannelMessageFields kib_message() {
  app::ChannelMessageFields m;
  m.hub_id.fill(1);
  m.channel_id.fill(2);
  m.message_id.fill(3);
  m.sender = member(0);
  m.index = 12;
  m.sealed_content = core::Bytes(1024, 0x5A);
  m.signature = core::Bytes(64, 0x6B);
  return m;
}

void BM_CacheForOfflineMembers(benchmark::State& state) {
  std::vector<PeerId> members;
  for (std::size_t i = 0; i < kMembers; ++i) members.push_back(member(i));
  events::PeerIdSet reachable;
  for (std::size_t i = 1; i <= kReachable; ++i) reachable.insert(member(i));
  const PeerId local = member(kMembers - 1);
  const auto message = kib_message();
  for (auto _ : state) {
    storage::StoreForwardCache cache;
    cache_for_offline_members(cache, local, members, reachable, message, 1'700'000'000);
    benchmark::DoNotOptimize(cache.total_bytes);
  }
  state.SetItemsProcessed(state.iterations() * (kMembers - kReachable - 2));
}
BENCHMARK(BM_CacheForOfflineMembers);

// The floor: one copy of the message (content and signature) per filed entry.
void BM_CopyMessage990Times(benchmark::State& state) {
  const auto message = kib_message();
  for (auto _ : state) {
    std::vector<app::ChannelMessageFields> copies;
    copies.reserve(kMembers - kReachable);
    for (std::size_t i = 0; i < kMembers - kReachable; ++i) copies.push_back(message);
    benchmark::DoNotOptimize(copies.data());
  }
  state.SetItemsProcessed(state.iterations() * (kMembers - kReachable));
}
BENCHMARK(BM_CopyMessage990Times);

}  // namespace
}  // namespace vovere::supervisor
