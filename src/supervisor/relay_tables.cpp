// The supervisor's upkeep of its relay tables: a departed peer's entries, refused and
// unanswered route requests, what a departure closed, and the relay statistics.
#include "supervisor/relay_tables.hpp"

#include <algorithm>

#include "app/node.hpp"
#include "supervisor/supervisor_routines.hpp"

namespace vovere::supervisor {

// The pending entry supplies the target, through which the queue and the armed join are then
// found. An unknown circuit yields an empty list, so a second call for the same circuit changes
// nothing. At most one join is returned, since pending_joins is looked up by target.
std::vector<std::pair<PeerId, PendingJoin>> drop_route_request(SupervisorShared& state,
                                                               std::uint64_t circuit_id) {
  std::vector<std::pair<PeerId, PendingJoin>> rejected;
  auto it = state.relay.pending_routes.find(circuit_id);
  if (it == state.relay.pending_routes.end()) return rejected;
  // A copy, because the entry it comes from is erased on the next line and the target is still
  // needed after that.
  const PeerId target = it->second.target;
  state.relay.pending_routes.erase(it);
  state.relay.queued.erase(target);
  auto join = state.joins.pending_joins.find(target);
  if (join != state.joins.pending_joins.end()) {
    rejected.emplace_back(target, std::move(join->second));
    state.joins.pending_joins.erase(join);
  }
  return rejected;
}

std::vector<std::pair<PeerId, PendingJoin>> expire_relay_requests(SupervisorShared& state,
                                                                  std::uint64_t now_ms) {
  // The first test guards the unsigned subtraction: if the clock stepped back from 1500 to 1000,
  // the difference would wrap to a huge number and expire the request at once. With the 30 s
  // limit, a request sent at 10000 expires when now_ms reaches 40000.
  auto expired = [&](std::uint64_t sent_at) {
    return now_ms >= sent_at && now_ms - sent_at >= kRelayRequestExpiryMs;
  };
  // Circuits are collected first because drop_route_request erases from pending_routes, which must
  // not happen while a loop is walking it.
  std::vector<std::uint64_t> circuits;
  for (const auto& [circuit, request] : state.relay.pending_routes) {
    if (expired(request.sent_at)) circuits.push_back(circuit);
  }
  std::vector<std::pair<PeerId, PendingJoin>> rejected;
  for (const auto circuit : circuits) {
    for (auto& entry : drop_route_request(state, circuit)) rejected.push_back(std::move(entry));
  }
  std::erase_if(state.relay.connect_attempts,
                [&](const auto& entry) { return expired(entry.second.sent_at); });
  return rejected;
}

// Carries out what forget_peer could only note down, as sends may wait and nothing may await under
// the shared-state lock. Call it after that lock is released.
asio::awaitable<void> settle_departure(PeerDeparture departure, ChannelSender<NodeEvent> events) {
  for (auto& [sender, circuit] : departure.relay_closes) {
    // Does not wait for room, so a full or closed link cannot hold up the other notices; the close
    // is then dropped for that link.
    static_cast<void>(sender.try_send(net::PeerMessage::RelayClose{circuit}));
  }
  // Only the number of joins matters: each gives one event with the same text, naming no peer.
  for (std::size_t i = 0; i < departure.rejected_joins.size(); ++i) {
    NodeEvent event{NodeEvent::HubJoinRejected{std::string(kRelayRouteRejected)}};
    static_cast<void>(co_await events.send(std::move(event)));
  }
}

NodeEvent::RelayStats relay_stats(SupervisorShared& state, std::uint64_t now_ms) {
  return NodeEvent::RelayStats{.relay_routes = state.relay.routes.size(),
                               .relay_circuits = state.relay.circuits.size(),
                               .relay_abusive = state.admission.relay.abusive_count(now_ms),
                               .dht_abusive = state.admission.dht.abusive_count(now_ms)};
}

asio::awaitable<void> publish_relay_stats(Shared<SupervisorShared>& shared,
                                          ChannelSender<NodeEvent> events, std::uint64_t now_ms) {
  // The counts are taken together under the lock and returned by value, so the send below can wait
  // without holding it.
  auto stats = shared.with([&](SupervisorShared& s) { return relay_stats(s, now_ms); });
  NodeEvent event{std::move(stats)};
  static_cast<void>(co_await events.send(std::move(event)));
}

// A peer still connected or still routed keeps its hub entries. A caller giving up a route must
// therefore erase it from relay.routes first, or nothing is removed here.
void drop_route_requester(SupervisorShared& state, const PeerId& peer) {
  if (state.connections.contains(peer) || state.relay.routes.contains(peer)) return;
  state.hub_peers.remove(peer, events::PeerScope::all());
}

void drop_departed_presence(SupervisorShared& state, app::Node& node, const PeerId& peer) {
  if (hubs_of_active_member(node, peer).empty()) state.peer_state.erase(peer);
}

// Runs under the shared-state lock and only edits tables; closes to send, routes lost and joins to
// reject are returned for the caller to handle after unlocking.
PeerDeparture SupervisorShared::forget_peer(const PeerId& peer, std::uint64_t now_ms) {
  static_cast<void>(now_ms);
  PeerDeparture out;
  // 1.
  relay.capable_peers.erase(peer);
  // 2. Circuits this node relays for the peer; the other end is told.
  for (const auto circuit : relay.circuits.circuits_of(peer)) {
    if (auto other = relay.circuits.other_end(circuit, peer)) {
      // An end without a connection gets no notice, but the circuit is closed all the same.
      auto link = connections.find(*other);
      if (link != connections.end()) out.relay_closes.emplace_back(link->second.sender, circuit);
    }
    static_cast<void>(relay.circuits.close(circuit));
  }
  // 3. Hole punches naming the peer on either side.
  relay.forwarding.hole_punch.remove_peer(peer);
  // 4.
  relay.routes.erase(peer);
  if (auto held = relay.awaiting_key.find(peer); held != relay.awaiting_key.end()) {
    // Keeps the byte total equal to the payloads still held: dropping payloads of 100 and 50 bytes
    // lowers it by 150. It has to run before the erase, while the sizes can still be read.
    for (const auto& h : held->second) relay.awaiting_key_bytes -= h.payload.size();
    relay.awaiting_key.erase(held);
  }
  // 5 to 9: buckets go; abusive marks stay until they expire.
  admission.relay.forget_bucket(peer);
  admission.dht.forget_bucket(peer);
  // 10. Routes to the peer.
  std::vector<std::uint64_t> ids;
  // Ids are gathered before erasing, because erasing from the table being walked would invalidate
  // the loop's iterator. The later steps reuse ids the same way.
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
      // Copied before the target entry is erased. The route is erased before drop_route_requester
      // runs, since that call keeps a peer that still has a route.
      const PeerId far = target->second;
      relay.routes.erase(far);
      out.lost_routes.push_back(far);
      relay.route_targets.erase(target);
      drop_route_requester(*this, far);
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
    // Read before drop_route_request erases the entry, and copied for the same reason.
    const PeerId target = relay.pending_routes.at(circuit).target;
    out.lost_routes.push_back(target);
    for (auto& join : drop_route_request(*this, circuit))
      out.rejected_joins.push_back(std::move(join));
  }
  // 13.
  std::erase_if(relay.connect_attempts, [&](const auto& entry) {
    const auto& attempt = entry.second;
    // An attempt goes as a whole when the peer is its target or just one of its candidates, even
    // if other candidates remain.
    return attempt.target == peer || std::find(attempt.candidates.begin(), attempt.candidates.end(),
                                               peer) != attempt.candidates.end();
  });
  // 14, 15.
  joins.pending_joins.erase(peer);
  relay.queued.erase(peer);
  return out;
}

}  // namespace vovere::supervisor
