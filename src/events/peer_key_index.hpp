#pragma once
// Two-way index between scopes (a hub, or every linked peer) and peer ids, so that the peers
// of a hub and the scopes of a peer are both one lookup away and always agree.

#include <cstdint>

#include "core/bytes.hpp"
#include "core/keyed_hash.hpp"
#include "events/event_id.hpp"

namespace vovere::events {

class PeerScope {
 public:
  enum class Kind : std::uint8_t { Hub, All };

  static PeerScope hub(const HubId& id) {
    PeerScope s(Kind::Hub);
    for (std::size_t i = 0; i < id.size(); ++i) s.key_[1 + i] = id[i];
    return s;
  }
  static PeerScope all() { return PeerScope(Kind::All); }

  Kind kind() const { return static_cast<Kind>(key_[0]); }
  bool is_hub() const { return kind() == Kind::Hub; }
  // The hub's id; all zero for All.
  HubId hub_id() const {
    HubId id;
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = key_[1 + i];
    return id;
  }

  bool operator==(const PeerScope&) const = default;

  // A tag byte then the hub id (zero for All): the bytes that are hashed.
  const core::ByteArray<33>& key() const { return key_; }

 private:
  explicit PeerScope(Kind kind) { key_[0] = static_cast<std::uint8_t>(kind); }
  core::ByteArray<33> key_{};
};

inline core::ByteView hash_bytes(const PeerScope& scope) {
  return core::ByteView(scope.key().data(), scope.key().size());
}

using PeerIdSet = core::KeyedSet<PeerId>;
using PeerScopeSet = core::KeyedSet<PeerScope>;

class PeerKeyIndex {
 public:
  using ForwardMap = core::KeyedMap<PeerScope, PeerIdSet>;
  using ReverseMap = core::KeyedMap<PeerId, PeerScopeSet>;

  // The pair is present afterwards.
  void insert(const PeerId& peer, const PeerScope& scope);
  // The pair is absent afterwards; sets left empty are removed.
  void remove(const PeerId& peer, const PeerScope& scope);
  // The peer is in no scope afterwards; costs the peer's scopes, not all scopes.
  void remove_peer(const PeerId& peer);
  // A copy of the scope's peers under a fresh hash key; empty when the scope has none.
  PeerIdSet peers(const PeerScope& scope) const;

  // Both directions, read only (for diagnostics and checks).
  const ForwardMap& forward() const { return forward_; }
  const ReverseMap& reverse() const { return reverse_; }

 private:
  ForwardMap forward_;
  ReverseMap reverse_;
};

}  // namespace vovere::events
