#pragma once
// Who joined which call: the peers that announced a join of a target (directly or relayed)
// and have not left it since. Media of a hub call goes only to them.
#include <cstddef>
#include <vector>

#include "core/bytes.hpp"
#include "core/keyed_hash.hpp"
#include "crypto/media_keys.hpp"

namespace vovere::supervisor {

class CallParticipants {
 public:
  // Bounds of the table: targets, and peers per target.
  static constexpr std::size_t kMaxTargets = 256;
  static constexpr std::size_t kMaxPeersPerTarget = 128;

  // False when the table is full (the join is not recorded).
  bool record_call_join(const crypto::VoiceTarget& target, const core::PeerId& peer);
  void record_call_leave(const crypto::VoiceTarget& target, const core::PeerId& peer);
  // The peer has left every call (its link ended, or it was disconnected).
  void remove_peer(const core::PeerId& peer);
  bool joined(const crypto::VoiceTarget& target, const core::PeerId& peer) const;
  // The joined peers of the target, in ascending byte order.
  std::vector<core::PeerId> participants(const crypto::VoiceTarget& target) const;
  std::size_t target_count() const { return by_target_.size(); }

 private:
  // The kind byte, then the target's two ids as given.
  using TargetKey = core::ByteArray<65>;
  static TargetKey key_of(const crypto::VoiceTarget& target);
  core::KeyedMap<TargetKey, core::KeyedSet<core::PeerId>> by_target_;
};

}  // namespace vovere::supervisor
