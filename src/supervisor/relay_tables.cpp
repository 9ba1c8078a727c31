// Forgetting a departed peer's relay state.
#include <algorithm>

#include "relays/requests.hpp"
#include "supervisor/state.hpp"

namespace vovere::supervisor {

PeerDeparture SupervisorShared::forget_peer(const PeerId& peer, std::uint64_t now_ms) {
  static_cast<void>(now_ms);
  PeerDeparture out;
  // 1.
  relay.capable_peers.erase(peer);
  // 2. Circuits this node relays for the peer; the other end is told.
  for (const auto circuit : relay.circuits.circuits_of(peer)) {
    if (auto other = relay.circuits.other_end(circuit, peer)) {
      auto link = connections.find(*other);
      if (link != connections.end()) out.relay_closes.emplace_back(link->second.sender, circuit);
    }
    static_cast<void>(relay.circuits.close(circuit));
  }
  // 4.
  relay.routes.erase(peer);
  // 5 to 9: buckets go; abusive marks stay until they expire.
  admission.relay.forget_bucket(peer);
  admission.dht.forget_bucket(peer);
  // 10. Routes to the peer.
  std::vector<std::uint64_t> ids;
  for (const auto& [circuit, target] : relay.route_targets) {
    if (target == peer) ids.push_back(circuit);
  }
  for (const auto circuit : ids) {
    relay.route_targets.erase(circuit);
    relay.route_relays.erase(circuit);
    relay.pending_routes.erase(circuit);
  }
  // 11. Routes through the peer.
  ids.clear();
  for (const auto& [circuit, relay_peer] : relay.route_relays) {
    if (relay_peer == peer) ids.push_back(circuit);
  }
  for (const auto circuit : ids) {
    auto target = relay.route_targets.find(circuit);
    if (target != relay.route_targets.end()) {
      relay.routes.erase(target->second);
      out.lost_routes.push_back(target->second);
      relay.route_targets.erase(target);
    }
    relay.route_relays.erase(circuit);
    relay.pending_routes.erase(circuit);
  }
  // 12. Pending requests for the peer.
  ids.clear();
  for (const auto& [circuit, request] : relay.pending_routes) {
    if (request.target == peer) ids.push_back(circuit);
  }
  for (const auto circuit : ids) {
    relay.pending_routes.erase(circuit);
    relay.route_relays.erase(circuit);
  }
  // Requests sent through the departed relay count as refused.
  ids.clear();
  for (const auto& [circuit, request] : relay.pending_routes) {
    if (request.relay == peer) ids.push_back(circuit);
  }
  for (const auto circuit : ids) {
    const PeerId target = relay.pending_routes.at(circuit).target;
    out.lost_routes.push_back(target);
    for (auto& join : drop_route_request(*this, circuit)) out.rejected_joins.push_back(std::move(join));
  }
  // 13.
  std::erase_if(relay.connect_attempts, [&](const auto& entry) {
    const auto& attempt = entry.second;
    return attempt.target == peer ||
           std::find(attempt.candidates.begin(), attempt.candidates.end(), peer) != attempt.candidates.end();
  });
  // 14, 15.
  joins.pending_joins.erase(peer);
  relay.queued.erase(peer);
  return out;
}

}  // namespace vovere::supervisor
