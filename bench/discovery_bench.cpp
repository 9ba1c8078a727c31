// DHT tables: closest on a table of 512 nodes and on one as full as ids allow (20 in every
// bucket that has room for 20), insert into a full bucket, get from a store of 4,096 records;
// each beside the same call on a table of 20 entries.
#include <benchmark/benchmark.h>

#include <limits>
#include <random>

#include "net/discovery/dht.hpp"

namespace vovere::net::discovery {
namespace {

core::Id32 random_id(std::mt19937_64& rng) {
  core::Id32 out;
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// An id that shares exactly `bucket` leading bits with `own`; the bits after are random.
core::Id32 id_in_bucket(const core::Id32& own, std::size_t bucket, std::mt19937_64& rng) {
  core::Id32 out = random_id(rng);
  for (std::size_t bit = 0; bit <= bucket; ++bit) {
    const std::uint8_t mask = static_cast<std::uint8_t>(0x80 >> (bit % 8));
    const bool own_bit = (own[bit / 8] & mask) != 0;
    const bool want = bit == bucket ? !own_bit : own_bit;
    out[bit / 8] = static_cast<std::uint8_t>(want ? out[bit / 8] | mask : out[bit / 8] & ~mask);
  }
  return out;
}

// A table of `nodes` nodes, bucket 3 filled first, then the buckets in turn; 0: as full as ids
// allow (bucket k holds at most 2^(255-k) ids).
DhtRoutingTable table_of(std::size_t nodes, std::mt19937_64& rng) {
  DhtRoutingTable table(random_id(rng));
  const auto addr = *core::SocketAddr::parse("10.0.0.1:4433");
  const std::size_t want = nodes == 0 ? std::numeric_limits<std::size_t>::max() : nodes;
  for (int tries = 0; tries < 200 && table.size() < want && table.bucket(3).size() < kDhtBucketSize;
       ++tries) {
    table.insert(id_in_bucket(table.own_id(), 3, rng), addr);
  }
  for (std::size_t b = 0; b < kDhtBucketCount && table.size() < want; ++b) {
    for (int tries = 0;
         tries < 200 && table.size() < want && table.bucket(b).size() < kDhtBucketSize; ++tries) {
      table.insert(id_in_bucket(table.own_id(), b, rng), addr);
    }
  }
  return table;
}

void BM_DhtClosest(benchmark::State& state) {
  std::mt19937_64 rng(1);
  const auto table = table_of(static_cast<std::size_t>(state.range(0)), rng);
  std::vector<core::Id32> targets;
  for (int i = 0; i < 64; ++i) targets.push_back(random_id(rng));
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(table.closest(targets[i++ % targets.size()]));
  state.counters["nodes"] = static_cast<double>(table.size());
}
// 0: the full table.
BENCHMARK(BM_DhtClosest)->Arg(512)->Arg(0);

void BM_DhtInsertIntoFullBucket(benchmark::State& state) {
  std::mt19937_64 rng(2);
  auto table = table_of(static_cast<std::size_t>(state.range(0)), rng);
  const auto addr = *core::SocketAddr::parse("10.0.0.2:4433");
  // New ids for the (full) bucket 3, dropped by the insert.
  std::vector<core::Id32> ids;
  for (int i = 0; i < 64; ++i) ids.push_back(id_in_bucket(table.own_id(), 3, rng));
  std::size_t i = 0;
  for (auto _ : state) table.insert(ids[i++ % ids.size()], addr);
  state.counters["nodes"] = static_cast<double>(table.size());
}
// 20: one full bucket only; 0: the full table.
BENCHMARK(BM_DhtInsertIntoFullBucket)->Arg(20)->Arg(0);

void BM_DhtRecordGet(benchmark::State& state) {
  std::mt19937_64 rng(3);
  DhtRecordStore store(random_id(rng));
  std::vector<core::Id32> keys;
  const auto records = static_cast<std::size_t>(state.range(0));
  for (std::size_t i = 0; i < records; ++i) {
    DhtRecord r{random_id(rng), core::Bytes(64, 1), random_id(rng), 1000, 300};
    keys.push_back(r.key);
    (void)store.put_received(r, 1000);
  }
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(store.get(keys[i++ % keys.size()]));
  state.counters["records"] = static_cast<double>(store.size());
}
BENCHMARK(BM_DhtRecordGet)->Arg(20)->Arg(4096);

}  // namespace
}  // namespace vovere::net::discovery
