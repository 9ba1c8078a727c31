#pragma once
// The frontier-reply throttle: per (peer, hub) the Unix milliseconds of the last frontier sent
// in reply to that peer for that hub. A plain table under the supervisor's shared lock.
#include <cstddef>
#include <cstdint>

#include "core/bytes.hpp"
#include "core/keyed_hash.hpp"

namespace vovere::supervisor {

inline constexpr std::uint64_t kFrontierReplyIntervalMs = 3'000;

class FrontierReplyThrottle {
 public:
  // Creates the pair's entry at 0 when it has none. True (and the entry set to now) when at
  // least `interval_ms` passed since the entry's time; a clock behind the entry counts as no
  // time at all.
  [[nodiscard]] bool allow(const core::PeerId& peer, const core::HubId& hub, std::uint64_t now_ms,
                           std::uint64_t interval_ms = kFrontierReplyIntervalMs) {
    auto& last = entries_[peer][hub];
    const std::uint64_t elapsed = now_ms > last ? now_ms - last : 0;
    if (elapsed < interval_ms) return false;
    last = now_ms;
    return true;
  }
  // At the end of the peer's registered link.
  void forget_peer(const core::PeerId& peer) { entries_.erase(peer); }
  std::size_t peer_count() const { return entries_.size(); }

 private:
  core::KeyedMap<core::PeerId, core::KeyedMap<core::HubId, std::uint64_t>> entries_;
};

}  // namespace vovere::supervisor
