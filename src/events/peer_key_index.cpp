/*
 * Keeps each peer and scope pair in two maps, one per direction, and changes both together. A set
 * is dropped as soon as it is empty, so a key found in either map has at least one member.
 */
#include "events/peer_key_index.hpp"

namespace vovere::events {

void PeerKeyIndex::insert(const PeerId& peer, const PeerScope& scope) {
  forward_[scope].insert(peer);
  reverse_[peer].insert(scope);
}

void PeerKeyIndex::remove(const PeerId& peer, const PeerScope& scope) {
  if (auto it = forward_.find(scope); it != forward_.end()) {
    it->second.erase(peer);
    if (it->second.empty()) forward_.erase(it);
  }
  if (auto it = reverse_.find(peer); it != reverse_.end()) {
    it->second.erase(scope);
    if (it->second.empty()) reverse_.erase(it);
  }
}

void PeerKeyIndex::remove_peer(const PeerId& peer) {
  // Taking the node out first clears the reverse side in one step and leaves the loop its own list
  // of scopes.
  auto node = reverse_.extract(peer);
  if (node.empty()) return;
  for (const PeerScope& scope : node.mapped()) {
    auto it = forward_.find(scope);
    if (it == forward_.end()) continue;
    it->second.erase(peer);
    if (it->second.empty()) forward_.erase(it);
  }
}

PeerIdSet PeerKeyIndex::peers(const PeerScope& scope) const {
  auto it = forward_.find(scope);
  if (it == forward_.end()) return PeerIdSet();
  return core::rekeyed_copy(it->second);
}

}  // namespace vovere::events
