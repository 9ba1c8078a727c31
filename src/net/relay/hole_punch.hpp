#pragma once
// The hole-punch table: per (own id, peer id) pair the candidates both sides offered through a
// relay, the attempts made and how the exchange ended. Used under its owner's lock.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/bytes.hpp"
#include "core/keyed_hash.hpp"
#include "core/socket_addr.hpp"

namespace vovere::net::relay {

using core::Id32;
using core::SocketAddr;

struct AddressCandidate {
  SocketAddr addr;
  std::uint32_t priority = 0;
  bool is_global = false;
  bool operator==(const AddressCandidate&) const = default;
};

// Stable sort, highest priority first.
void sort_candidates_by_priority(std::vector<AddressCandidate>& candidates);

enum class HolePunchState : std::uint8_t {
  New = 0,
  LocalSorted = 1,
  RemoteKnown = 2,
  Succeeded = 3,
  Failed = 4,
};

struct HolePunchSettings {
  std::uint64_t timeout_ms = 10'000;
  // Kept in every entry; nothing here reads it.
  std::uint64_t unread_setting = 200;
  std::uint64_t max_local = 8;
  std::uint32_t tries_per_candidate = 5;
};

struct HolePunchEntry {
  std::vector<AddressCandidate> local_candidates;
  std::vector<AddressCandidate> remote_candidates;
  std::optional<SocketAddr> connected_addr;
  Id32 local_id{};
  Id32 peer_id{};
  std::uint64_t circuit_id = 0;
  std::uint64_t timeout_ms = 10'000;
  std::uint64_t unread_setting = 200;
  std::uint64_t max_local = 8;
  std::uint32_t tries_per_candidate = 5;
  std::uint64_t started_ms = 0;
  std::uint32_t attempts = 0;
  bool succeeded = false;
  HolePunchState state = HolePunchState::New;

  // Appends while fewer than max_local are held.
  void push_local(const AddressCandidate& candidate);
  // New -> LocalSorted, sorting the own candidates.
  void sort_local();
  // Replaces the peer's candidates; LocalSorted -> RemoteKnown when the list is not empty.
  void set_remote(std::vector<AddressCandidate> candidates);
  // The address to try next: the peer's candidates by priority, walked by `attempts`.
  std::optional<SocketAddr> next_remote() const;
  // More than timeout_ms since the start, by an unsigned difference (a future start counts).
  bool timed_out(std::uint64_t now_ms) const;
  // attempts >= max(1, remote count) * tries_per_candidate.
  bool out_of_attempts() const;
};

class HolePunchTable {
 public:
  explicit HolePunchTable(HolePunchSettings settings = {}) : settings_(settings) {}

  // A fresh entry for the pair (any old one is discarded).
  HolePunchEntry& entry(const Id32& local_id, const Id32& peer_id, std::uint64_t circuit_id,
                        std::uint64_t started_ms);
  HolePunchEntry* get(const Id32& local_id, const Id32& peer_id);
  // Times out old entries, then removes the finished and the timed-out ones.
  void expire(std::uint64_t now_ms);
  // Removes every entry that names `peer_id` on either side.
  void remove_peer(const Id32& peer_id);
  // Visits every entry (in no particular order); the visitor may change it.
  template <typename F>
  void for_each(F&& visit) {
    for (auto& [key, entry] : entries_) visit(entry);
  }

  std::size_t size() const { return entries_.size(); }
  const HolePunchSettings& settings() const { return settings_; }

  using Key = core::ByteArray<64>;

 private:
  static Key key_of(const Id32& local_id, const Id32& peer_id);

  HolePunchSettings settings_;
  core::KeyedMap<Key, HolePunchEntry> entries_;
};

// A set of 32-byte ids hashed with a per-set random key.
class IdSet {
 public:
  void insert(const Id32& id) { set_.insert(id); }
  void remove(const Id32& id) { set_.erase(id); }
  bool contains(const Id32& id) const { return set_.contains(id); }
  std::size_t size() const { return set_.size(); }
  bool empty() const { return set_.empty(); }
  auto begin() const { return set_.begin(); }
  auto end() const { return set_.end(); }

 private:
  core::KeyedSet<Id32> set_;
};

}  // namespace vovere::net::relay
