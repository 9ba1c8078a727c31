/*
 * Ranks a hub's members as routes for a join request, and sends such a request over a live link.
 * The ranking only reads the view it is given, while the sending changes the shared pending joins
 * and undoes its entry when the request cannot be queued.
 */
#include "establish/join_routes.hpp"

#include <set>

#include <fmt/format.h>

#include "core/bytes.hpp"
#include "core/log.hpp"

namespace vovere::establish {

std::vector<HubJoinRoute> hub_join_fallback_candidates(const HubJoinView& view,
                                                       const std::optional<core::SocketAddr>& leave_out) {
  std::vector<HubJoinRoute> relays, connected, dialable;
  std::set<PeerId> met;
  for (const auto& peer : view.members) {
    // A member listed twice is judged once, at its first place in the list.
    if (!met.insert(peer).second) continue;
    const auto record = view.peer_record ? view.peer_record(peer) : std::nullopt;
    if (view.is_connected && view.is_connected(peer)) {
      // `leave_out` is not tested on this branch: it rules out addresses to dial, not links that
      // are already up.
      auto& group = record && record->relay_capable ? relays : connected;
      group.push_back(HubJoinRoute{HubJoinRoute::Kind::ConnectedPeer, peer, {}});
      continue;
    }
    std::optional<core::SocketAddr> addr = view.routing_addr ? view.routing_addr(peer) : std::nullopt;
    if (!addr && record) addr = record->addr;
    // The test is on the one address chosen above. When the routing table's address equals
    // `leave_out`, the member is dropped without a look at its record's address.
    if (!addr || (leave_out && *addr == *leave_out)) continue;
    dialable.push_back(HubJoinRoute{HubJoinRoute::Kind::RendezvousPeer, peer, *addr});
  }
  relays.insert(relays.end(), connected.begin(), connected.end());
  relays.insert(relays.end(), dialable.begin(), dialable.end());
  return relays;
}

std::expected<void, std::string> join_via_connected_peer(SupervisorShared& shared, const PeerId& peer,
                                                         const PendingJoin& join) {
  auto entry = shared.connections.find(peer);
  if (entry == shared.connections.end()) {
    return std::unexpected(std::string("join route sender disappeared"));
  }
  auto sender = entry->second.sender;
  shared.joins.pending_joins.insert_or_assign(peer, join);
  const auto sent =
      sender.try_send(net::PeerMessage::HubJoinRequest{join.hub, std::optional<core::Bytes>(join.token)});
  // Posted means that the link took the request, not that the peer has answered it.
  if (sent != PostResult::Posted) {
    shared.joins.pending_joins.erase(peer);
    return std::unexpected(fmt::format("failed to queue hub join request: {}",
                                       sent == PostResult::Full ? "channel full" : "channel closed"));
  }
  log::get("vovere::supervisor")
      ->info("attempting hub join via connected peer {} {}", log::kv("peer", core::to_hex(peer)),
             log::kv("hub", core::to_hex(join.hub)));
  return {};
}

}  // namespace vovere::establish
