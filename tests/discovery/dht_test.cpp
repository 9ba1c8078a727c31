/*
 * Tests the in-memory side of the DHT: the routing table, the record store and the building of
 * peer records. The tests read no clock and open no socket: times are passed in as plain numbers,
 * and ids come from fill bytes or a generator with a fixed seed, so every run uses the same data.
 * The store tests apply puts and expiry in sequence, and what a step does depends on the records
 * left by the steps before it, so their order matters.
 */
#include "net/discovery/dht.hpp"

#include <algorithm>
#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "discovery/discovery_support.hpp"
#include "net/discovery/lan_beacon.hpp"

namespace vovere::net::discovery {
namespace {

using test_support::addr;

Id32 id(std::uint8_t fill) {
  Id32 out;
  out.fill(fill);
  return out;
}

// An id that shares exactly `bucket` (below 248) leading bits with `own`, told apart by `tag`.
Id32 id_in_bucket(const Id32& own, std::size_t bucket, std::uint8_t tag) {
  Id32 out = own;
  // Flips the first bit that may differ. For bucket 200 that is byte 25, mask 0x80; for bucket 19
  // it would be byte 2, mask 0x10.
  out[bucket / 8] ^= static_cast<std::uint8_t>(0x80 >> (bucket % 8));
  // The tag changes bits 248 to 255 only, which is why the bucket must be below 248: the first
  // differing bit stays the one flipped above.
  out[31] ^= tag;
  return out;
}

std::vector<Id32> ids_of(const std::vector<DhtNode>& nodes) {
  std::vector<Id32> out;
  for (const auto& n : nodes) out.push_back(n.node_id);
  return out;
}

TEST(DhtRoutingTable, BucketIndexCountsSharedLeadingBits) {
  const Id32 own = id(0);
  DhtRoutingTable table(own);
  Id32 first = own;
  first[0] = 0x80;
  Id32 last = own;
  last[31] = 0x01;
  Id32 mid = own;
  // Two equal bytes give 16 shared bits, and 0x10 has three leading zero bits, hence index 19.
  mid[2] = 0x10;
  EXPECT_EQ(table.bucket_index(first), 0u);
  EXPECT_EQ(table.bucket_index(last), 255u);
  EXPECT_EQ(table.bucket_index(mid), 19u);
  // The own id shares all 256 bits, but the index stops at 255, the same as for an id that differs
  // in the last bit alone.
  EXPECT_EQ(table.bucket_index(own), 255u);
}

TEST(DhtRoutingTable, FullBucketsKeepTheirEntriesAndRefreshMovesToTheTail) {
  const Id32 own = id(0x55);
  DhtRoutingTable table(own);
  std::vector<Id32> bucket_ids;
  // Tags 1 to 21 give 21 ids for one bucket, one more than it holds.
  for (std::uint8_t i = 1; i <= 21; ++i) bucket_ids.push_back(id_in_bucket(own, 200, i));
  for (std::size_t i = 0; i < 20; ++i) {
    table.insert(bucket_ids[i], addr("10.0.0.1:" + std::to_string(1000 + i)));
  }
  // The bucket is full, so the newcomer is turned away and no older entry is evicted.
  table.insert(bucket_ids[20], addr("10.0.0.2:1"));
  ASSERT_EQ(table.bucket(200).size(), 20u);
  EXPECT_EQ(table.find(bucket_ids[20]), nullptr);

  table.mark_seen(bucket_ids[0], 1700000000);
  EXPECT_EQ(table.bucket(200).back().node_id, bucket_ids[0]);
  EXPECT_EQ(table.bucket(200).back().last_seen, 1700000000u);

  // Re-inserting in a full bucket moves the node to the tail, new address, last_seen 0.
  table.insert(bucket_ids[0], addr("10.9.9.9:9"));
  ASSERT_EQ(table.bucket(200).size(), 20u);
  EXPECT_EQ(table.bucket(200).back(), (DhtNode{bucket_ids[0], addr("10.9.9.9:9"), 0}));
  table.insert(bucket_ids[3], addr("10.0.0.3:3"));
  EXPECT_EQ(table.bucket(200).back().node_id, bucket_ids[3]);
  // Entries 0 and 3 have moved to the tail, so the order is now 1, 2, 4 to 19, 0, 3.
  EXPECT_EQ(table.bucket(200)[0].node_id, bucket_ids[1]);

  // The own id is never stored, neither by insert nor by mark_seen, so the size stays at 20.
  table.insert(own, addr("1.1.1.1:1"));
  table.mark_seen(own, 5);
  EXPECT_EQ(table.size(), 20u);
  table.remove(bucket_ids[5]);
  // This id was refused earlier. Removing it changes nothing, so only the removal before it
  // counts: 20 becomes 19.
  table.remove(bucket_ids[20]);
  EXPECT_EQ(table.size(), 19u);
  table.mark_seen(bucket_ids[5], 9);  // gone: nothing happens
  EXPECT_EQ(table.size(), 19u);
}

TEST(DhtRoutingTable, ClosestMatchesABruteForceSort) {
  std::mt19937 rng(3);
  auto random_id = [&] {
    Id32 out;
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
  };
  // Covers an empty table, one with fewer nodes than closest returns, and larger ones where
  // buckets can fill up.
  for (std::size_t count : {0u, 3u, 30u, 300u}) {
    DhtRoutingTable table(random_id());
    std::vector<Id32> all;
    for (std::size_t i = 0; i < count; ++i) {
      Id32 n = random_id();
      table.insert(n, addr("10.0.0.1:1"));
      // About half of all random ids share no leading bit with the own id and fall into bucket 0.
      // With 300 ids that is far more than 20, so many are refused, and the expected list may hold
      // only the nodes that were kept.
      if (table.find(n) != nullptr) all.push_back(n);
    }
    for (int round = 0; round < 5; ++round) {
      const Id32 target = random_id();
      auto want = all;
      // Orders by XOR distance to the target, read as one big number: the first byte that differs
      // decides.
      std::sort(want.begin(), want.end(), [&](const Id32& a, const Id32& b) {
        for (std::size_t i = 0; i < 32; ++i) {
          const int da = a[i] ^ target[i], db = b[i] ^ target[i];
          if (da != db) return da < db;
        }
        return false;
      });
      // closest returns 8 nodes at most, or all of them if the table holds fewer.
      want.resize(std::min<std::size_t>(8, want.size()));
      EXPECT_EQ(ids_of(table.closest(target)), want) << count;
    }
  }
}

// Key and publisher are ids filled with the given byte. The single value byte lets a test tell a
// replacement from the record it replaced.
DhtRecord record(std::uint8_t key, std::uint8_t publisher, std::uint64_t published,
                 std::uint64_t ttl = 300, std::uint8_t value = 0) {
  return DhtRecord{id(key), core::Bytes{value}, id(publisher), published, ttl};
}

TEST(DhtRecordStore, OwnPutsReplacePerPublisherInPlace) {
  DhtRecordStore store(id(1));
  EXPECT_TRUE(store.get(id(9)).empty());
  store.put(record(9, 1, 100, 300, 1));
  store.put(record(9, 2, 100, 300, 2));
  // Same key and publisher as the first record, so it takes over that slot: the count stays at 2
  // and the newer record is still at index 0.
  store.put(record(9, 1, 200, 300, 3));
  const auto got = store.get(id(9));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], record(9, 1, 200, 300, 3));
  EXPECT_EQ(got[1], record(9, 2, 100, 300, 2));
  EXPECT_EQ(store.size(), 2u);
}

TEST(DhtRecordStore, HoldsALiveRecordOfAPublisherUntilItsTtlPasses) {
  DhtRecordStore store(id(1));
  ASSERT_EQ(store.put_received(record(9, 2, 1000, 300), 1000), DhtPutOutcome::Stored);
  ASSERT_EQ(store.put_received(record(8, 3, 1000, 60), 1000), DhtPutOutcome::Stored);
  struct Case {
    std::uint8_t publisher;
    std::uint64_t now;
    bool live;
  };
  // The last second of the TTL still counts: 1000 + 300 = 1300 is live and 1301 is not. The lookup
  // takes no key, so it finds publisher 3 under key 8 as well. Publisher 4 has no record.
  const Case cases[] = {{2, 1000, true}, {2, 1300, true},  {2, 1301, false},
                        {3, 1060, true}, {3, 1061, false}, {4, 1000, false}};
  for (const auto& c : cases)
    EXPECT_EQ(store.holds_live_record_of(id(c.publisher), c.now), c.live)
        << int(c.publisher) << " at " << c.now;
}

TEST(DhtRecordStore, ReceivedRecordsAreBounded) {
  const std::uint64_t now = 1'700'000'000;
  DhtRecordStore store(id(1));
  // The steps build on each other. A record may lie up to 300 s ahead. Once one at now + 300 is
  // stored, now + 299 from the same publisher is older and refused, while an equal time replaces
  // it.
  const struct {
    const char* name;
    DhtRecord record;
    DhtPutOutcome want;
  } steps[] = {
      {"own publisher", record(9, 1, now), DhtPutOutcome::RefusedOwnPublisher},
      {"301 s ahead", record(9, 2, now + 301), DhtPutOutcome::RefusedFuture},
      {"300 s ahead", record(9, 2, now + 300), DhtPutOutcome::Stored},
      {"older than stored", record(9, 2, now + 299), DhtPutOutcome::RefusedOlder},
      {"same time replaces", record(9, 2, now + 300, 50, 7), DhtPutOutcome::Replaced},
      {"huge TTL", record(9, 3, now, 1'000'000), DhtPutOutcome::Stored},
  };
  for (const auto& s : steps) EXPECT_EQ(store.put_received(s.record, now), s.want) << s.name;
  const auto got = store.get(id(9));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], record(9, 2, now + 300, 50, 7));
  // The TTL of 1,000,000 was cut to 300 on storing, while the 50 of the other record was kept.
  EXPECT_EQ(got[1].ttl_secs, 300u);

  // 32 per key.
  for (int p = 10; store.get(id(9)).size() < kDhtRecordsPerKey; ++p) {
    ASSERT_EQ(store.put_received(record(9, static_cast<std::uint8_t>(p), now), now),
              DhtPutOutcome::Stored);
  }
  EXPECT_EQ(store.put_received(record(9, 200, now), now), DhtPutOutcome::RefusedKeyFull);
  // A replacement adds no record, so it is accepted even when the key is full.
  EXPECT_EQ(store.put_received(record(9, 2, now + 300), now), DhtPutOutcome::Replaced);

  // 4,096 in all.
  DhtRecordStore full(id(1));
  for (std::size_t i = 0; i < kDhtRecordsTotal; ++i) {
    DhtRecord r = record(0, 2, now);
    // The counter is spread over two key bytes, low byte first, so 4,095 gives 0xff and 0x0f. Each
    // key is distinct and holds one record, so the total limit is reached without touching the
    // limit per key.
    r.key[0] = static_cast<std::uint8_t>(i);
    r.key[1] = static_cast<std::uint8_t>(i >> 8);
    ASSERT_EQ(full.put_received(r, now), DhtPutOutcome::Stored);
  }
  EXPECT_EQ(full.put_received(record(0xee, 2, now), now), DhtPutOutcome::RefusedStoreFull);
  DhtRecord again = record(0, 2, now + 1);
  // This is the key made for i = 5, so the put replaces a record and passes although the store is
  // full.
  again.key[0] = 5;
  EXPECT_EQ(full.put_received(again, now), DhtPutOutcome::Replaced);
  full.put(record(0xee, 1, now));  // the node's own record is never refused
  EXPECT_EQ(full.size(), kDhtRecordsTotal + 1);
}

TEST(DhtRecordStore, ExpiresByAgeAndDropsEmptyKeys) {
  DhtRecordStore store(id(1));
  store.put(record(9, 1, 1000, 300));
  store.put(record(9, 2, 1100, 300));
  store.put(record(8, 2, 5000, 10));  // in the future: age 0
  // At 1300 the first record is exactly 300 s old and stays; at 1301 it goes. The second,
  // published at 1100, goes at 1401 by the same rule.
  store.expire(1300);
  EXPECT_EQ(store.get(id(9)).size(), 2u);
  store.expire(1301);
  ASSERT_EQ(store.get(id(9)).size(), 1u);
  EXPECT_EQ(store.get(id(9))[0].publisher, id(2));
  store.expire(1401);
  EXPECT_TRUE(store.get(id(9)).empty());
  // Key 9 has vanished along with its last record and does not linger as an empty entry. The one
  // left is key 8.
  EXPECT_EQ(store.key_count(), 1u);
  EXPECT_EQ(store.size(), 1u);
}

// The dial addresses are kept beside the records they were read from, through replacement,
// refusal and expiry.
TEST(DhtRecordStore, DialAddressesFollowTheirRecords) {
  const std::uint64_t now = 1'700'000'000;
  const auto presence = [](std::uint8_t host) {
    return encode_presence_value(
        {{SocketAddr::v4({198, 51, 100, host}, 4000), TransportKind::Tcp, 100},
         {SocketAddr::v4({0, 0, 0, 0}, 4000), TransportKind::Tcp, 90}},
        0);
  };
  const auto with_value = [](DhtRecord r, Bytes value) {
    r.value = std::move(value);
    return r;
  };
  DhtRecordStore store(id(1));
  // All steps work on one store, so each expects the result of those before it. Own records and
  // values that are not presence keep a place with no address. At now + 11 only publisher 3, with
  // its TTL of 10, has expired, and the later entries move up: 12, 3, 0, 6 becomes 12, 0, 6.
  const struct {
    const char* name;
    std::function<void()> step;
    std::vector<std::uint8_t> hosts;  // one a record under key 9, in stored order; 0: none
  } steps[] = {
      {"stored",
       [&] { (void)store.put_received(with_value(record(9, 2, now), presence(2)), now); },
       {2}},
      {"second",
       [&] { (void)store.put_received(with_value(record(9, 3, now, 10), presence(3)), now); },
       {2, 3}},
      {"own", [&] { store.put(with_value(record(9, 1, now), presence(1))); }, {2, 3, 0}},
      {"third",
       [&] { (void)store.put_received(with_value(record(9, 4, now), presence(4)), now); },
       {2, 3, 0, 4}},
      {"replaced",
       [&] { (void)store.put_received(with_value(record(9, 2, now + 1), presence(12)), now); },
       {12, 3, 0, 4}},
      {"older refused",
       [&] { (void)store.put_received(with_value(record(9, 2, now), presence(22)), now); },
       {12, 3, 0, 4}},
      {"not presence",
       [&] { (void)store.put_received(record(9, 4, now + 1), now); },
       {12, 3, 0, 0}},
      // The upkeep never dials the own host: a loopback address is not kept.
      {"loopback and one other",
       [&] {
         const auto value = encode_presence_value(
             {{SocketAddr::v4({127, 0, 0, 1}, 4000), TransportKind::Tcp, 100},
              {SocketAddr::v4({198, 51, 100, 6}, 4000), TransportKind::Tcp, 90}},
             0);
         (void)store.put_received(with_value(record(9, 4, now + 2), value), now);
       },
       {12, 3, 0, 6}},
      {"middle expired", [&] { store.expire(now + 11); }, {12, 0, 6}},
      {"own replaced",
       [&] { store.put(with_value(record(9, 1, now + 2), presence(5))); },
       {12, 0, 6}},
  };
  for (const auto& s : steps) {
    s.step();
    const auto records = store.get(id(9));
    const auto dials = store.dial_addrs(id(9));
    ASSERT_EQ(records.size(), s.hosts.size()) << s.name;
    // There is one entry for each record, even when it is empty, so the same index means the same
    // record in both lists.
    ASSERT_EQ(dials.size(), s.hosts.size()) << s.name;
    for (std::size_t i = 0; i < s.hosts.size(); ++i) {
      const std::vector<SocketAddr> want =
          s.hosts[i] == 0
              ? std::vector<SocketAddr>{}
              : std::vector<SocketAddr>{SocketAddr::v4({198, 51, 100, s.hosts[i]}, 4000)};
      EXPECT_EQ(dials[i], want) << s.name << " record " << i;
    }
  }
  EXPECT_TRUE(store.dial_addrs(id(8)).empty());
}

TEST(PeerRecordFor, UsesTheRoutingTableAddressWhenKnown) {
  DhtRoutingTable routing(id(1));
  routing.insert(id(2), addr("198.18.0.9:7000"));
  const PeerTableRecord known{id(2), addr("192.168.1.5:4433"), 77, 1};
  const PeerTableRecord unknown{id(3), addr("192.168.1.6:4433"), 78, 0};
  const PeerTableRecord own{id(1), addr("192.168.1.7:4433"), 79, 0};
  // Node 2 is in the routing table, yet port 0 in the peer's own record is enough to yield no
  // entry.
  const PeerTableRecord no_port{id(2), addr("192.168.1.5:0"), 80, 0};

  const auto a = peer_record_for(known, routing);
  ASSERT_TRUE(a.has_value());
  // The routing table's address replaces the peer's in the plain list only. The list with
  // transports is still built from the peer's own address, once for QUIC and once for TCP.
  EXPECT_EQ(*a, (PeerRecordEntry{id(2),
                                 {addr("198.18.0.9:7000")},
                                 {{addr("192.168.1.5:4433"), TransportKind::Quic, 180},
                                  {addr("192.168.1.5:4433"), TransportKind::Tcp, 120}},
                                 77,
                                 1}));
  // Neither node 3 nor the own node is in the routing table, so both fall back to the address in
  // the peer record.
  EXPECT_EQ(peer_record_for(unknown, routing)->addresses,
            std::vector<SocketAddr>{addr("192.168.1.6:4433")});
  EXPECT_EQ(peer_record_for(own, routing)->addresses,
            std::vector<SocketAddr>{addr("192.168.1.7:4433")});
  EXPECT_EQ(peer_record_for(no_port, routing), std::nullopt);
}

}  // namespace
}  // namespace vovere::net::discovery
