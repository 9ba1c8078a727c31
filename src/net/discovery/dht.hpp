#pragma once
// The Kademlia-style routing table (256 buckets of 20 by XOR distance to this node's id), the
// record store with its bounds, and the peer-record entries handed to peers.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/bytes.hpp"
#include "core/keyed_hash.hpp"
#include "core/socket_addr.hpp"
#include "net/wire/records.hpp"

namespace vovere::net::discovery {

using core::Id32;
using core::SocketAddr;

inline constexpr std::size_t kDhtBucketSize = 20;
inline constexpr std::size_t kDhtBucketCount = 256;
inline constexpr std::size_t kDhtClosestCount = 8;
inline constexpr std::uint64_t kDhtRecordTtl = 300;
inline constexpr std::size_t kDhtRecordsPerKey = 32;
inline constexpr std::size_t kDhtRecordsTotal = 4096;

// One routing-table entry: node id, address, Unix seconds of the last mark_seen (0: never).
using DhtNode = DhtContact;

class DhtRoutingTable {
 public:
  explicit DhtRoutingTable(const Id32& own_id) : own_id_(own_id) {}

  const Id32& own_id() const { return own_id_; }
  // The number of leading bits `id` shares with the own id; 255 for the own id itself.
  std::size_t bucket_index(const Id32& id) const;
  // Adds the node at its bucket's tail, or moves it there with the new address and last_seen 0;
  // a full bucket drops a new node.
  void insert(const Id32& id, const SocketAddr& addr);
  // Stamps last_seen and moves the node to its bucket's tail.
  void mark_seen(const Id32& id, std::uint64_t now_unix_secs);
  void remove(const Id32& id);
  // At most 8 nodes, nearest to `target` first.
  std::vector<DhtNode> closest(const Id32& target) const;

  const std::vector<DhtNode>& bucket(std::size_t index) const { return buckets_[index]; }
  const DhtNode* find(const Id32& id) const;
  std::size_t size() const;

 private:
  Id32 own_id_;
  std::array<std::vector<DhtNode>, kDhtBucketCount> buckets_;
};

enum class DhtPutOutcome : std::uint8_t {
  Stored,
  Replaced,
  RefusedOwnPublisher,  // a peer handed us a record of ours
  RefusedFuture,        // published more than the TTL ahead of now
  RefusedOlder,         // older than the stored record of the same publisher
  RefusedKeyFull,
  RefusedStoreFull,
};

class DhtRecordStore {
 public:
  explicit DhtRecordStore(const Id32& own_id) : own_id_(own_id) {}

  // This node's own record: stored or replaced in place, never refused.
  void put(const DhtRecord& record);
  // A record received from a peer, with the bounds: at most 32 per key and 4,096 in all for new
  // publishers, the TTL capped at 300 s, no record from the future, none older than the one it
  // would replace, none published by this node.
  DhtPutOutcome put_received(DhtRecord record, std::uint64_t now_unix_secs);
  // The records under `key` in stored order; empty when none.
  std::span<const DhtRecord> get(const Id32& key) const;
  // The addresses each record under `key` may be dialled at (presence_dial_addrs of its
  // value, less those that reach no other host), in the order of get(key). They are read
  // once, when the record is stored or replaced; the node's own records, never dialled, hold
  // none.
  std::span<const std::vector<SocketAddr>> dial_addrs(const Id32& key) const;
  // Removes records older than their TTL and keys left empty.
  void expire(std::uint64_t now_unix_secs);
  // Whether a record of `publisher` is held and within its TTL at `now_unix_secs`.
  [[nodiscard]] bool holds_live_record_of(const Id32& publisher, std::uint64_t now_unix_secs) const;

  std::size_t size() const { return total_; }
  std::size_t key_count() const { return records_.size(); }

 private:
  // The records of one key and, beside each, its dial addresses.
  struct Held {
    std::vector<DhtRecord> records;
    std::vector<std::vector<SocketAddr>> dials;
  };
  std::vector<SocketAddr> dials_of(const DhtRecord& record) const;

  Id32 own_id_;
  core::KeyedMap<Id32, Held> records_;
  std::size_t total_ = 0;
};

// What peer_record_for reads of one peer table record.
struct PeerTableRecord {
  Id32 peer_id{};
  SocketAddr addr;
  std::uint64_t last_seen = 0;
  std::uint64_t relay = 0;
};

// The PeerRecords entry of a peer, or nullopt when its address has port 0.
[[nodiscard]] std::optional<PeerRecordEntry> peer_record_for(const PeerTableRecord& peer,
                                                             const DhtRoutingTable& routing);

}  // namespace vovere::net::discovery
