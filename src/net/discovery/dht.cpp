/*
 * Keeps in memory what this node knows of others: a table of contacts bucketed by the length of
 * the id prefix they share with the own id, and a store of published records with the addresses
 * read from them. In the table, insert, mark_seen, remove and find reach a contact through
 * bucket_index, and a refreshed contact moves to its bucket's tail, so the head is the one
 * refreshed longest ago. The store keeps two parallel vectors per key plus a running total, and
 * put, put_received and expire must change all three together. The caller passes in the time, and
 * old records stay until expire is called.
 */
#include "net/discovery/dht.hpp"

#include <algorithm>
#include <bit>

#include "net/discovery/lan_beacon.hpp"

namespace vovere::net::discovery {
namespace {

Id32 xor_of(const Id32& a, const Id32& b) {
  Id32 out;
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = a[i] ^ b[i];
  return out;
}

auto find_in(std::vector<DhtNode>& bucket, const Id32& id) {
  return std::find_if(bucket.begin(), bucket.end(),
                      [&](const DhtNode& n) { return n.node_id == id; });
}

}  // namespace

// Finds the first differing byte, then the first differing bit in it. If byte 0 is equal and byte
// 1 differs by 0x10, the result is 8 * 1 + 3 = 11, so a higher index means a nearer node.
std::size_t DhtRoutingTable::bucket_index(const Id32& id) const {
  for (std::size_t i = 0; i < id.size(); ++i) {
    // The 8-bit type matters: XOR yields an int, and countl_zero must count within 8 bits for the
    // sum below to hold.
    const std::uint8_t diff = id[i] ^ own_id_[i];
    if (diff != 0) return 8 * i + static_cast<std::size_t>(std::countl_zero(diff));
  }
  return kDhtBucketCount - 1;
}

// The own id is turned away here, so it never appears in closest, size or a bucket.
void DhtRoutingTable::insert(const Id32& id, const SocketAddr& addr) {
  if (id == own_id_) return;
  auto& bucket = buckets_[bucket_index(id)];
  // A known node is erased before the size limit applies, so it can renew its address even in a
  // full bucket.
  if (auto it = find_in(bucket, id); it != bucket.end()) {
    bucket.erase(it);
  } else if (bucket.size() >= kDhtBucketSize) {
    return;
  }
  bucket.push_back(DhtNode{id, addr, 0});
}

void DhtRoutingTable::mark_seen(const Id32& id, std::uint64_t now_unix_secs) {
  if (id == own_id_) return;
  auto& bucket = buckets_[bucket_index(id)];
  auto it = find_in(bucket, id);
  if (it == bucket.end()) return;
  // Copied first, because erase shifts the later nodes and invalidates the iterator.
  DhtNode node = *it;
  node.last_seen = now_unix_secs;
  bucket.erase(it);
  bucket.push_back(node);
}

void DhtRoutingTable::remove(const Id32& id) {
  if (id == own_id_) return;
  auto& bucket = buckets_[bucket_index(id)];
  if (auto it = find_in(bucket, id); it != bucket.end()) bucket.erase(it);
}

// Ranks every contact in all buckets by XOR distance to the target. The ranking holds pointers
// into the buckets, which stay valid because the table doesn't change before the winners are
// copied out.
std::vector<DhtNode> DhtRoutingTable::closest(const Id32& target) const {
  struct Ranked {
    Id32 distance;
    const DhtNode* node;
  };
  std::vector<Ranked> all;
  all.reserve(size());
  for (const auto& bucket : buckets_) {
    for (const auto& node : bucket) all.push_back({xor_of(node.node_id, target), &node});
  }
  // Distinct ids never tie, so a partial sort gives the same first eight as a stable sort.
  const std::size_t n = std::min(kDhtClosestCount, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), all.end(),
                    [](const Ranked& a, const Ranked& b) { return a.distance < b.distance; });
  std::vector<DhtNode> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(*all[i].node);
  return out;
}

// The pointer leads into the bucket's vector, so a later insert, mark_seen or remove may leave it
// dangling; use it at once or copy the node.
const DhtNode* DhtRoutingTable::find(const Id32& id) const {
  if (id == own_id_) return nullptr;
  const auto& bucket = buckets_[bucket_index(id)];
  auto it =
      std::find_if(bucket.begin(), bucket.end(), [&](const DhtNode& n) { return n.node_id == id; });
  return it == bucket.end() ? nullptr : &*it;
}

std::size_t DhtRoutingTable::size() const {
  std::size_t n = 0;
  for (const auto& bucket : buckets_) n += bucket.size();
  return n;
}

namespace {

// Whether an address may reach another host: not port 0, and not unspecified, loopback,
// multicast or broadcast (IPv4-mapped ones judged as IPv4). The upkeep never dials the others.
bool reaches_other_host(const SocketAddr& a) {
  if (a.port == 0) return false;
  const auto v4_refused = [](std::uint8_t first) {
    return first == 0 || first == 127 || first >= 224;
  };
  if (a.is_v4()) return !v4_refused(a.v4_octets()[0]);
  const std::array<std::uint8_t, 16> zero{};
  std::array<std::uint8_t, 16> loopback{};
  loopback[15] = 1;
  if (a.ip == zero || a.ip == loopback || a.ip[0] == 0xff) return false;
  const bool mapped = std::all_of(a.ip.begin(), a.ip.begin() + 10, [](auto b) { return b == 0; }) &&
                      a.ip[10] == 0xff && a.ip[11] == 0xff;
  return !(mapped && v4_refused(a.ip[12]));
}

}  // namespace

std::vector<SocketAddr> DhtRecordStore::dials_of(const DhtRecord& record) const {
  if (record.publisher == own_id_) return {};
  auto dials = presence_dial_addrs(record.value);
  std::erase_if(dials, [](const SocketAddr& a) { return !reaches_other_host(a); });
  // Filtering leaves the vector's buffer allocated; a fresh empty one holds no memory for as long
  // as the record is stored.
  if (dials.empty()) return {};
  return dials;
}

// Ignores both limits but still counts in total_, so own records use up room that put_received
// would give to new publishers.
void DhtRecordStore::put(const DhtRecord& record) {
  auto& held = records_[record.key];
  auto it = std::find_if(held.records.begin(), held.records.end(),
                         [&](const DhtRecord& r) { return r.publisher == record.publisher; });
  if (it != held.records.end()) {
    // The index ties a record to its addresses, so both vectors must be replaced at the same
    // position.
    held.dials[static_cast<std::size_t>(it - held.records.begin())] = dials_of(record);
    *it = record;
    return;
  }
  held.dials.push_back(dials_of(record));
  held.records.push_back(record);
  ++total_;
}

DhtPutOutcome DhtRecordStore::put_received(DhtRecord record, std::uint64_t now_unix_secs) {
  if (record.publisher == own_id_) return DhtPutOutcome::RefusedOwnPublisher;
  // The first comparison keeps the unsigned subtraction from wrapping. With now at 1000, a record
  // published at 1300 passes and one at 1301 is refused.
  if (record.published_at > now_unix_secs && record.published_at - now_unix_secs > kDhtRecordTtl) {
    return DhtPutOutcome::RefusedFuture;
  }
  record.ttl_secs = std::min(record.ttl_secs, kDhtRecordTtl);
  // Looked up with find, since operator[] would leave an empty key behind whenever the record is
  // then refused.
  auto found = records_.find(record.key);
  if (found != records_.end()) {
    auto& held = found->second;
    auto it = std::find_if(held.records.begin(), held.records.end(),
                           [&](const DhtRecord& r) { return r.publisher == record.publisher; });
    if (it != held.records.end()) {
      // An equal time replaces the stored record. A replacement adds nothing to the count, so it
      // skips both limits below.
      if (it->published_at > record.published_at) return DhtPutOutcome::RefusedOlder;
      held.dials[static_cast<std::size_t>(it - held.records.begin())] = dials_of(record);
      *it = std::move(record);
      return DhtPutOutcome::Replaced;
    }
    if (held.records.size() >= kDhtRecordsPerKey) return DhtPutOutcome::RefusedKeyFull;
  }
  if (total_ >= kDhtRecordsTotal) return DhtPutOutcome::RefusedStoreFull;
  auto& held = records_[record.key];
  // The addresses must be read before the record is moved from on the next line.
  held.dials.push_back(dials_of(record));
  held.records.push_back(std::move(record));
  ++total_;
  return DhtPutOutcome::Stored;
}

std::span<const DhtRecord> DhtRecordStore::get(const Id32& key) const {
  auto it = records_.find(key);
  if (it == records_.end()) return {};
  return it->second.records;
}

std::span<const std::vector<SocketAddr>> DhtRecordStore::dial_addrs(const Id32& key) const {
  auto it = records_.find(key);
  if (it == records_.end()) return {};
  return it->second.dials;
}

void DhtRecordStore::expire(std::uint64_t now_unix_secs) {
  for (auto it = records_.begin(); it != records_.end();) {
    auto& [records, dials] = it->second;
    // Kept records move up with their dial addresses.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
      const auto& r = records[i];
      // A publication time ahead of now counts as age 0 instead of wrapping to a huge age.
      const std::uint64_t age = now_unix_secs > r.published_at ? now_unix_secs - r.published_at : 0;
      // The limit is inclusive: published at 1000 with a TTL of 300, a record stays at 1300 and
      // goes at 1301.
      if (age > r.ttl_secs) continue;
      // Skips moving an element onto itself, which could empty its vectors.
      if (kept != i) {
        records[kept] = std::move(records[i]);
        dials[kept] = std::move(dials[i]);
      }
      ++kept;
    }
    // Must run before the resize, while records.size() is still the old count.
    total_ -= records.size() - kept;
    records.resize(kept);
    dials.resize(kept);
    it = records.empty() ? records_.erase(it) : std::next(it);
  }
}

// Applies the same age rule as expire, so a record past its TTL doesn't count even if expire
// hasn't run yet.
bool DhtRecordStore::holds_live_record_of(const Id32& publisher,
                                          std::uint64_t now_unix_secs) const {
  for (const auto& [key, held] : records_)
    for (const auto& r : held.records) {
      const std::uint64_t age = now_unix_secs > r.published_at ? now_unix_secs - r.published_at : 0;
      if (r.publisher == publisher && age <= r.ttl_secs) return true;
    }
  return false;
}

std::optional<PeerRecordEntry> peer_record_for(const PeerTableRecord& peer,
                                               const DhtRoutingTable& routing) {
  if (peer.addr.port == 0) return std::nullopt;
  PeerRecordEntry entry;
  entry.node_id = peer.peer_id;
  const DhtNode* known = routing.find(peer.peer_id);
  // The routing table's address wins here, while the candidates below use the peer's own address,
  // so the two lists may differ.
  entry.addresses = {known != nullptr ? known->addr : peer.addr};
  entry.candidates = {{peer.addr, TransportKind::Quic, 180}, {peer.addr, TransportKind::Tcp, 120}};
  entry.last_seen = peer.last_seen;
  entry.capabilities = peer.relay;
  return entry;
}

}  // namespace vovere::net::discovery
