#pragma once
// The routes a hub-join request can take when the inviter is not simply dialled: a peer with
// a live link that the hub's member set lists, or a known member's address to dial.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/socket_addr.hpp"
#include "supervisor/commands.hpp"
#include "supervisor/state.hpp"

namespace vovere::establish {

using namespace supervisor;

struct HubJoinRoute {
  enum class Kind : std::uint8_t { RendezvousPeer, ConnectedPeer };
  Kind kind = Kind::ConnectedPeer;
  PeerId peer{};
  core::SocketAddr addr;  // RendezvousPeer only
  bool operator==(const HubJoinRoute&) const = default;
};

// What the candidate list reads of the locked shared state.
struct HubJoinView {
  // The hub's member set, in its order.
  std::vector<PeerId> members;
  std::function<bool(const PeerId&)> is_connected;
  // The peer table's record: its address, if any, and its relay-capable flag.
  struct PeerRecord {
    std::optional<core::SocketAddr> addr;
    bool relay_capable = false;
  };
  std::function<std::optional<PeerRecord>(const PeerId&)> peer_record;
  // The routing table's address of the peer (none for the table's own id).
  std::function<std::optional<core::SocketAddr>(const PeerId&)> routing_addr;
};

// Relay-capable connected members, then other connected members, then members with an
// address (routing table over peer table), each group in the order met; `leave_out` gives
// no route.
[[nodiscard]] std::vector<HubJoinRoute> hub_join_fallback_candidates(
    const HubJoinView& view, const std::optional<core::SocketAddr>& leave_out);

// The ConnectedPeer route, under the shared lock (nothing in it waits): the pending join is
// stored before the non-waiting send and removed again when the link cannot take it.
[[nodiscard]] std::expected<void, std::string> join_via_connected_peer(SupervisorShared& shared,
                                                                       const PeerId& peer,
                                                                       const PendingJoin& join);

}  // namespace vovere::establish
