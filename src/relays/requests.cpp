/*
 * Posts route and connect requests to a relay. Both calls follow one pattern: under the shared
 * lock they pick the first relay candidate, record the request in the relay tables and copy that
 * relay's channel sender, then they release the lock and post without waiting. The record comes
 * before the post, so an answer that arrives at once finds it. If the post fails, a second lock
 * step removes the record and the caller gets false.
 */
#include "relays/requests.hpp"

#include <limits>
#include <string>

#include "core/log.hpp"
#include "relays/send.hpp"

namespace vovere::relays {

namespace {

auto slog() { return log::get("vovere::supervisor"); }
std::string hex(const core::Id32& id) { return core::to_hex(id); }
// Any value but Full reads as closed, so this fits only a post that did not succeed.
std::string_view post_error(PostResult result) {
  return result == PostResult::Full ? "channel full" : "channel closed";
}

// Pending routes are keyed by circuit id, so finding one by target takes a scan.
bool pending_for(const SupervisorShared& s, const PeerId& target) {
  for (const auto& [circuit, request] : s.relay.pending_routes) {
    if (request.target == target) return true;
  }
  return false;
}

}  // namespace

bool request_relay_route(app::Node& node, Shared<SupervisorShared>& shared, const PeerId& target,
                         std::optional<PendingJoin> join, std::uint64_t now_ms) {
  // Step 1: a route is open; a join goes out at once.
  std::optional<PendingJoin> send_now = shared.with([&](SupervisorShared& s) -> std::optional<PendingJoin> {
    // Without a join there is nothing to send here; an open route is then reported as Done by the
    // next lock step.
    if (!s.relay.routes.contains(target) || !join) return std::nullopt;
    // Parked before the send, so the join is on record by the time an answer can come back. A
    // target holds one join, and a newer one replaces it.
    s.joins.pending_joins.insert_or_assign(target, *join);
    return join;
  });
  if (send_now) {
    net::PeerMessage request = net::PeerMessage::HubJoinRequest{send_now->hub, send_now->token};
    if (send_to_peer(node, shared, target, std::move(request), std::nullopt, now_ms)) return true;
    shared.with([&](SupervisorShared& s) { s.joins.pending_joins.erase(target); });
    return false;
  }

  struct Request {
    PeerId relay{};
    std::uint64_t circuit = 0;
    ChannelSender<net::PeerMessage> sender;
  };
  enum class Outcome { Done, NoCandidate, Send };
  Request request;
  const Outcome outcome = shared.with([&](SupervisorShared& s) {
    // Steps 2 and 3: a request already out, or the route opened meanwhile.
    if (pending_for(s, target)) {
      if (join) s.joins.pending_joins.insert_or_assign(target, *join);
      return Outcome::Done;
    }
    if (s.relay.routes.contains(target)) return Outcome::Done;
    // Steps 4 and 5.
    auto candidates = relay_candidates(s, target, now_ms);
    if (candidates.empty()) return Outcome::NoCandidate;
    // relay_candidates kept only connected peers under this same lock, so this check merely guards
    // the dereference below.
    auto link = s.connections.find(candidates.front());
    if (link == s.connections.end()) return Outcome::NoCandidate;
    request.relay = candidates.front();
    // send_to_peer draws from the same counter under the same lock, so the two paths do not hand
    // out the same circuit. A failed post does not give its number back.
    request.circuit = s.relay.next_circuit_id++;
    request.sender = link->second.sender;
    s.relay.pending_routes[request.circuit] = PendingRouteRequest{target, request.relay, now_ms};
    if (join) s.joins.pending_joins.insert_or_assign(target, *join);
    return Outcome::Send;
  });
  if (outcome == Outcome::Done) return true;
  if (outcome == Outcome::NoCandidate) return false;

  // Step 6.
  const PostResult sent =
      request.sender.try_send(net::PeerMessage::RelayRouteRequest{node.identity_id(), target, request.circuit});
  if (sent == PostResult::Posted) {
    slog()->info("requested relay payload route {} {} {}", log::kv("relay", hex(request.relay)),
                 log::kv("target", hex(target)), log::kv("circuit_id", request.circuit));
    return true;
  }
  slog()->warn("failed to queue relay payload route request {} {} {} {}", log::kv("relay", hex(request.relay)),
               log::kv("target", hex(target)), log::kv("circuit_id", request.circuit),
               log::kv("error", post_error(sent)));
  // Left in place, the entry would make pending_for answer true, and later calls would return Done
  // for a request no relay received.
  shared.with([&](SupervisorShared& s) {
    s.relay.pending_routes.erase(request.circuit);
    s.joins.pending_joins.erase(target);
  });
  return false;
}

// Does not look for an attempt already under way to the same target. The join is kept inside the
// attempt's record, not in pending_joins, so erasing the record drops the join too.
bool request_relay_assisted_connect(Shared<SupervisorShared>& shared, const PeerId& target,
                                    std::optional<PendingJoin> join, const core::SocketAddr& advertised,
                                    std::uint64_t now_ms) {
  struct Request {
    PeerId relay{};
    std::uint64_t id = 0;
    ChannelSender<net::PeerMessage> sender;
  };
  auto request = shared.with([&](SupervisorShared& s) -> std::optional<Request> {
    auto candidates = relay_candidates(s, target, now_ms);
    if (candidates.empty()) return std::nullopt;
    auto link = s.connections.find(candidates.front());
    if (link == s.connections.end()) return std::nullopt;
    Request r{candidates.front(), s.relay.next_relay_request_id, link->second.sender};
    // At the largest 64-bit value the counter stays put instead of wrapping to 0. From then on
    // requests share that id, and insert_or_assign replaces the earlier attempt.
    if (s.relay.next_relay_request_id != std::numeric_limits<std::uint64_t>::max()) {
      ++s.relay.next_relay_request_id;
    }
    s.relay.connect_attempts.insert_or_assign(
        r.id, RelayConnectAttempt{std::move(candidates), std::move(join), advertised, target, 1, now_ms});
    return r;
  });
  if (!request) return false;
  const PostResult sent =
      request->sender.try_send(net::PeerMessage::RelayConnectRequest{request->id, target, advertised});
  if (sent == PostResult::Posted) {
    slog()->info("sent relay-assisted connect request {} {} {} {}", log::kv("request_id", request->id),
                 log::kv("relay", hex(request->relay)), log::kv("target", hex(target)),
                 log::kv("requester_addr", advertised.to_string()));
    return true;
  }
  slog()->warn("failed to queue relay-assisted connect request {} {} {} {}", log::kv("request_id", request->id),
               log::kv("relay", hex(request->relay)), log::kv("target", hex(target)),
               log::kv("error", post_error(sent)));
  shared.with([&](SupervisorShared& s) { s.relay.connect_attempts.erase(request->id); });
  return false;
}

}  // namespace vovere::relays
