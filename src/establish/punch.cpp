/*
 * Walks the table once for candidates to punch: a connected peer is passed over untouched, an
 * entry past its time or attempts turns Failed, and the remaining picks are returned for the
 * caller to send.
 */
#include "establish/punch.hpp"

namespace vovere::establish {

std::vector<DuePunch> hole_punch_section(net::relay::HolePunchTable& table,
                                         const std::function<bool(const PeerId&)>& is_connected,
                                         const std::optional<core::SocketAddr>& advertised,
                                         const std::optional<core::SocketAddr>& bound,
                                         std::uint64_t now_unix_ms) {
  using net::relay::HolePunchState;
  std::vector<DuePunch> due;
  table.for_each([&](net::relay::HolePunchEntry& entry) {
    if (entry.state != HolePunchState::RemoteKnown) return;
    if (is_connected && is_connected(entry.peer_id)) return;
    // Tested before a pick is taken, so the last allowed punch has until the next pass to connect.
    if (entry.timed_out(now_unix_ms) || entry.out_of_attempts()) {
      entry.state = HolePunchState::Failed;
      return;
    }
    const auto next = entry.next_remote();
    if (!next) return;
    entry.attempts += 1;
    if ((advertised && *next == *advertised) || (bound && *next == *bound)) return;
    due.push_back(DuePunch{*next, entry.peer_id});
  });
  table.expire(now_unix_ms);
  return due;
}

}  // namespace vovere::establish
