/*
 * Keeps a table from call target to the peers that joined it, reached through one flat key built
 * from the target. An entry lives only while it has at least one peer: the first join creates it,
 * and a leave or a peer removal erases it once its set is empty, which frees room under the target
 * limit.
 */
#include "supervisor/arms/calls.hpp"

#include <algorithm>

namespace vovere::supervisor {

// Kind at offset 0, first id at 1, second id at 33: 1 + 32 + 32 = 65 bytes. Swapping two different
// ids gives a different key.
CallParticipants::TargetKey CallParticipants::key_of(const crypto::VoiceTarget& target) {
  TargetKey key{};
  key[0] = static_cast<std::uint8_t>(target.kind);
  std::copy(target.first.begin(), target.first.end(), key.begin() + 1);
  std::copy(target.second.begin(), target.second.end(), key.begin() + 33);
  return key;
}

bool CallParticipants::record_call_join(const crypto::VoiceTarget& target,
                                        const core::PeerId& peer) {
  auto key = key_of(target);
  auto it = by_target_.find(key);
  if (it == by_target_.end()) {
    if (by_target_.size() >= kMaxTargets) return false;
    it = by_target_.emplace(std::move(key), core::KeyedSet<core::PeerId>{}).first;
  }
  // Tested before the limit, so a repeated join still succeeds when the target already has 128
  // peers.
  if (it->second.contains(peer)) return true;
  if (it->second.size() >= kMaxPeersPerTarget) return false;
  it->second.insert(peer);
  return true;
}

void CallParticipants::record_call_leave(const crypto::VoiceTarget& target,
                                         const core::PeerId& peer) {
  auto it = by_target_.find(key_of(target));
  if (it == by_target_.end()) return;
  it->second.erase(peer);
  if (it->second.empty()) by_target_.erase(it);
}

void CallParticipants::remove_peer(const core::PeerId& peer) {
  // Erasing yields the next entry, so the iterator is advanced only when the entry stays.
  for (auto it = by_target_.begin(); it != by_target_.end();) {
    it->second.erase(peer);
    if (it->second.empty())
      it = by_target_.erase(it);
    else
      ++it;
  }
}

bool CallParticipants::joined(const crypto::VoiceTarget& target, const core::PeerId& peer) const {
  auto it = by_target_.find(key_of(target));
  return it != by_target_.end() && it->second.contains(peer);
}

std::vector<core::PeerId> CallParticipants::participants(const crypto::VoiceTarget& target) const {
  std::vector<core::PeerId> out;
  auto it = by_target_.find(key_of(target));
  if (it == by_target_.end()) return out;
  out.assign(it->second.begin(), it->second.end());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vovere::supervisor
