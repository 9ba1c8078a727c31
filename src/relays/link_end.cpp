// An end's side: connect offers and responses, route responses, closes from the relay, the
// route request's close at the relay, hole-punch info, and forgetting a route once a direct
// link exists.
#include <algorithm>

#include "net/discovery/local_addresses.hpp"
#include "net/peer_addresses.hpp"
#include "relays/hole_punch.hpp"
#include "relays/link_common.hpp"
#include "supervisor/state.hpp"

namespace vovere::relays {

using namespace relay_detail;
using supervisor::ChannelSender;
using supervisor::PostResult;
using supervisor::SupervisorShared;
using Msg = net::PeerMessage;

// Clears the circuit from all four route maps together, so none is left pointing at a dead id. A
// pending join and queued payloads for the peer are left alone, unlike in close(), since the peer
// is still reachable. The relay's queue is handed back so that the caller can send after releasing
// the lock.
std::optional<ForgottenRoute> forget_circuit_routes(SupervisorShared& s, const PeerId& peer) {
  auto& r = s.relay;
  auto it = r.routes.find(peer);
  if (it == r.routes.end()) return std::nullopt;
  // The id is copied out first, because erasing the route invalidates `it` and the other maps are
  // keyed by that id.
  ForgottenRoute out{it->second, std::nullopt};
  r.routes.erase(it);
  r.route_targets.erase(out.circuit_id);
  r.pending_routes.erase(out.circuit_id);
  if (auto relay = r.route_relays.find(out.circuit_id); relay != r.route_relays.end()) {
    out.relay = sender_of(s, relay->second);
    r.route_relays.erase(relay);
  }
  return out;
}

// Changes nothing; the arms do the settling. The circuit id alone is not enough: if circuit 7 was
// asked of relay A, a response for 7 from relay B gives false. A refusal counts as much as an
// acceptance, since both end the pending request.
bool settles_own_route(const SupervisorShared& s, const PeerId& link_peer, const Msg& message) {
  const auto& r = s.relay;
  if (const auto* response = message.get_if<Msg::RelayRouteResponse>()) {
    auto it = r.pending_routes.find(response->circuit_id);
    return it != r.pending_routes.end() && it->second.relay == link_peer;
  }
  if (const auto* close = message.get_if<Msg::RelayClose>()) {
    auto it = r.route_relays.find(close->circuit_id);
    return it != r.route_relays.end() && it->second == link_peer;
  }
  return false;
}

namespace relay_arms {

asio::awaitable<void> connect_offer(RelayLinkContext& ctx, Msg::RelayConnectOffer offer) {
  if (offer.requester == ctx.local_id) co_return;
  const bool connected =
      ctx.shared->with([&](SupervisorShared& s) { return s.connections.contains(offer.requester); });
  if (connected) {
    slog()->debug("relay-assisted connect offer ignored because requester is already connected {} {}",
                  log::kv("request_id", offer.request_id), log::kv("requester", hex(offer.requester)));
    co_return;
  }
  slog()->info("received relay-assisted connect offer {} {} {} {}", log::kv("request_id", offer.request_id),
               log::kv("relay", hex(ctx.peer)), log::kv("requester", hex(offer.requester)),
               log::kv("addr", offer.addr.to_string()));
  // Posted means the command entered the queue, not that the dial succeeded. A full queue drops
  // the offer without waiting, and the relay then gets no reward.
  auto posted = ctx.commands.try_post(
      supervisor::SupervisorCommand{supervisor::command::ConnectToAddress{offer.addr, offer.requester, 0}});
  // The relay earns its reward only for an offer that led to a dial.
  if (posted == PostResult::Posted)
    ctx.shared->with([&](SupervisorShared& s) { s.admission.scores.reward(ctx.peer); });
}

asio::awaitable<void> connect_response(RelayLinkContext& ctx, Msg::RelayConnectResponse resp) {
  // The decision is made under the lock and acted on after it. Outcome therefore holds copies, as
  // the attempt record may be erased by then; a default one means the response is ignored.
  struct Outcome {
    enum Kind { Ignore, WrongTarget, Accepted, Retry, Failed } kind = Ignore;
    PeerId expected{};
    bool join_armed = false;
    std::optional<supervisor::PendingJoin> join;
    PeerId next_relay{};
    std::optional<ChannelSender<Msg>> next_sender;
    core::SocketAddr addr;
  };
  auto out = ctx.shared->with([&](SupervisorShared& s) -> Outcome {
    auto& r = s.relay;
    auto it = r.connect_attempts.find(resp.request_id);
    if (it == r.connect_attempts.end()) return {};
    auto& rec = it->second;
    // Only a relay this request was sent to may answer it.
    const auto asked_end = rec.candidates.begin() + static_cast<std::ptrdiff_t>(
                                                        std::min<std::uint64_t>(rec.attempts, rec.candidates.size()));
    // `attempts` counts the candidates used so far from the front of the list. With candidates A,
    // B, C and attempts 2, the search covers A and B, so an answer from C is ignored.
    if (std::find(rec.candidates.begin(), asked_end, ctx.peer) == asked_end) return {};
    Outcome o;
    // The record stays after a wrong target, so the right answer can still settle it, and the
    // relay earns nothing.
    if (rec.target != resp.target) {
      o.kind = Outcome::WrongTarget;
      o.expected = rec.target;
      return o;
    }
    // Given before `accepted` is looked at, so a relay that honestly refuses is rewarded too.
    s.admission.scores.reward(ctx.peer);
    if (resp.accepted) {
      o.kind = Outcome::Accepted;
      if (rec.join) {
        // Arms the join under the target's id, which is where route_response looks for it; an
        // older join for the same target is replaced. It has to be copied before the erase below,
        // which ends the life of `rec`.
        s.joins.pending_joins[rec.target] = *rec.join;
        o.join_armed = true;
      }
      r.connect_attempts.erase(it);
      return o;
    }
    // The next asked candidate that still has a link; those without one are passed over.
    while (rec.attempts < rec.candidates.size()) {
      // The count rises before the link is checked, so a candidate without a link is not tried
      // again and the one chosen counts as asked. With A, B, C, attempts 1 and B unlinked, B takes
      // it to 2 and C to 3, after which C's answer passes the check above.
      const auto candidate = rec.candidates[rec.attempts++];
      if (auto q = sender_of(s, candidate)) {
        o.kind = Outcome::Retry;
        o.next_relay = candidate;
        o.next_sender = std::move(q);
        o.addr = rec.requester_addr;
        return o;
      }
    }
    o.kind = Outcome::Failed;
    o.join = rec.join;
    r.connect_attempts.erase(it);
    return o;
  });
  switch (out.kind) {
    case Outcome::Ignore:
      co_return;
    case Outcome::WrongTarget:
      slog()->warn("ignoring relay connect response for unexpected target {} {} {}",
                   log::kv("request_id", resp.request_id), log::kv("expected", hex(out.expected)),
                   log::kv("got", hex(resp.target)));
      co_return;
    case Outcome::Accepted:
      slog()->info("relay-assisted connect request accepted {} {} {} {}", log::kv("request_id", resp.request_id),
                   log::kv("relay", hex(ctx.peer)), log::kv("target", hex(resp.target)),
                   log::kv("join_armed", out.join_armed));
      co_return;
    case Outcome::Retry: {
      // The retry carries the same request id, so the next relay's answer finds the same record,
      // now with its raised count.
      auto posted = out.next_sender->try_send(Msg{Msg::RelayConnectRequest{resp.request_id, resp.target, out.addr}});
      if (posted == PostResult::Posted)
        slog()->info("retrying relay-assisted connect via another relay peer {} {} {}",
                     log::kv("request_id", resp.request_id), log::kv("relay", hex(out.next_relay)),
                     log::kv("target", hex(resp.target)));
      else
        slog()->warn("failed to queue relay-assisted connect retry {} {} {} {}", log::kv("request_id", resp.request_id),
                     log::kv("relay", hex(out.next_relay)), log::kv("target", hex(resp.target)),
                     log::kv("error", post_error_text(posted)));
      co_return;
    }
    case Outcome::Failed:
      // Only a join is reported as failed; a plain connect attempt ends without an event. The send
      // may wait, which is why it happens outside the lock.
      if (out.join) {
        const std::string failure = resp.reason.value_or("no relay peer could reach the target");
        supervisor::NodeEvent ev{supervisor::node_event::HubJoinRejected{
            fmt::format("relay-assisted join could not reach {}: {}", hex(resp.target), failure)}};
        co_await ctx.events.send(std::move(ev));
      }
      co_return;
  }
}

asio::awaitable<void> route_response(RelayLinkContext& ctx, Msg::RelayRouteResponse resp) {
  // Only the relay the request went to can settle it.
  auto target = ctx.shared->with([&](SupervisorShared& s) -> std::optional<PeerId> {
    auto& r = s.relay;
    auto it = r.pending_routes.find(resp.circuit_id);
    // A pending entry is used up by its first valid answer, accepted or not, so a repeated
    // response finds nothing and changes nothing.
    if (it == r.pending_routes.end() || it->second.relay != ctx.peer) return std::nullopt;
    auto t = it->second.target;
    r.pending_routes.erase(it);
    if (resp.accepted) {
      // These three maps describe one route and must be set together, since close() and
      // forget_circuit_routes go from one to the next. A second circuit to the same peer
      // overwrites only `routes`: if 5 is followed by 9, the peer maps to 9 while 5 keeps its
      // target and relay entries until it is closed.
      r.route_targets[resp.circuit_id] = t;
      r.routes[t] = resp.circuit_id;
      r.route_relays[resp.circuit_id] = ctx.peer;
    } else if (auto rel = r.route_relays.find(resp.circuit_id);
               rel != r.route_relays.end() && rel->second == ctx.peer) {
      r.route_relays.erase(rel);
    }
    return t;
  });
  if (!target) co_return;
  if (resp.accepted) {
    auto join = ctx.shared->with([&](SupervisorShared& s) -> std::optional<supervisor::PendingJoin> {
      auto& joins = s.joins.pending_joins;
      // The join is copied and stays pending, as acceptance of the route only means the request
      // can now be sent. While one waits, the join request goes out in place of the queued
      // payloads.
      if (auto it = joins.find(*target); it != joins.end()) return it->second;
      return std::nullopt;
    });
    if (join) {
      if (ctx.seams.send_to_peer) {
        Msg request{Msg::HubJoinRequest{join->hub, join->token}};
        co_await ctx.seams.send_to_peer(*target, std::move(request));
      }
    } else if (ctx.seams.flush_queued_relay_payloads) {
      co_await ctx.seams.flush_queued_relay_payloads(*target);
    }
    // What was just queued for the target leaves before the hole-punch offer is built (a key
    // agreement): the relay link's writer takes two turns of the executor, one to wake and one
    // for its lock, before it writes.
    auto executor = co_await asio::this_coro::executor;
    for (int turn = 0; turn < 2; ++turn) co_await asio::post(executor, asio::use_awaitable);
    if (ctx.seams.offer_hole_punch_via_relay) co_await ctx.seams.offer_hole_punch_via_relay(*target, resp.circuit_id);
    co_await publish_stats(ctx);
    co_return;
  }
  // Without a route, neither the queued payloads nor the join can go ahead, so both are dropped in
  // one step. The erase count tells whether there was a join to report, and the event is sent
  // after the lock is released.
  const bool had_join = ctx.shared->with([&](SupervisorShared& s) {
    auto& r = s.relay;
    r.queued.erase(*target);
    return s.joins.pending_joins.erase(*target) > 0;
  });
  if (had_join) {
    supervisor::NodeEvent ev{supervisor::node_event::HubJoinRejected{resp.reason.value_or("relay route rejected")}};
    co_await ctx.events.send(std::move(ev));
  }
  co_await publish_stats(ctx);
}

asio::awaitable<void> close(RelayLinkContext& ctx, Msg::RelayClose msg) {
  const auto id = msg.circuit_id;
  struct AtRelay {
    bool relay = false;
    std::optional<ChannelSender<Msg>> other;
  };
  auto at = ctx.shared->with([&](SupervisorShared& s) -> AtRelay {
    // This lookup also decides the role: a result means this node relays the circuit and the
    // sender is one of its ends. Otherwise the close is treated as one for a route of this node's
    // own.
    auto other = s.relay.circuits.other_end(id, ctx.peer);
    if (!other) return {};
    s.relay.circuits.close(id);
    s.relay.pending_routes.erase(id);
    return {true, sender_of(s, *other)};
  });
  if (at.relay) {
    if (at.other) at.other->try_send(Msg{Msg::RelayClose{id}});
    co_await publish_stats(ctx);
    co_return;
  }
  ctx.shared->with([&](SupervisorShared& s) {
    auto& r = s.relay;
    auto relay = r.route_relays.find(id);
    // Only the relay that carries the circuit may close it; another peer naming the same id
    // changes nothing.
    if (relay == r.route_relays.end() || relay->second != ctx.peer) return;
    r.route_relays.erase(relay);
    r.pending_routes.erase(id);
    auto far = r.route_targets.find(id);
    // Without a known target there is no peer whose route, join or queue would need clearing.
    if (far == r.route_targets.end()) return;
    const auto peer = far->second;
    r.route_targets.erase(far);
    // A newer route to the same peer stays, with its join and queue.
    auto route = r.routes.find(peer);
    // If circuit 5 closes after 9 has replaced it, the peer's route holds 9, so the work stops
    // here with only 5's own entries gone.
    if (route == r.routes.end() || route->second != id) return;
    r.routes.erase(route);
    s.joins.pending_joins.erase(peer);
    r.queued.erase(peer);
    supervisor::drop_route_requester(s, peer);
  });
  co_await publish_stats(ctx);
}

asio::awaitable<void> hole_punch_info(RelayLinkContext& ctx, Msg::HolePunchInfo info) {
  // At the relay the message is passed on unchanged to the other end. No queue comes back either
  // when the circuit is unknown here or when the other end has no link; both go on to the end's
  // checks below.
  auto pass = ctx.shared->with([&](SupervisorShared& s) -> std::optional<ChannelSender<Msg>> {
    auto other = s.relay.circuits.other_end(info.circuit_id, ctx.peer);
    if (!other) return std::nullopt;
    return sender_of(s, *other);
  });
  if (pass) {
    pass->try_send(Msg{std::move(info)});
    co_return;
  }
  // The circuit must be held through this very relay and have a known far end. The peer named in
  // the message is then compared with that far end, so a relay cannot direct the dial at someone
  // else.
  auto expected = ctx.shared->with([&](SupervisorShared& s) -> std::optional<PeerId> {
    auto& r = s.relay;
    auto relay = r.route_relays.find(info.circuit_id);
    if (relay == r.route_relays.end() || relay->second != ctx.peer) return std::nullopt;
    auto far = r.route_targets.find(info.circuit_id);
    if (far == r.route_targets.end()) return std::nullopt;
    return far->second;
  });
  if (!expected) co_return;
  if (info.peer != *expected) {
    slog()->warn("ignoring hole-punch info for unexpected peer {} {} {}", log::kv("circuit_id", info.circuit_id),
                 log::kv("expected_peer", hex(*expected)), log::kv("info_peer", hex(info.peer)));
    co_return;
  }
  auto is_global = ctx.seams.is_global_addr ? ctx.seams.is_global_addr
                                            : std::function<bool(const core::SocketAddr&)>(net::discovery::is_global_addr);
  std::vector<net::relay::AddressCandidate> offered;
  for (const auto& a : relays::hole_punch_dial_targets(info.addresses, {}, {})) {
    const bool global = is_global(a);
    // Global addresses get 200 and others 100, the values the sort below goes by. Own addresses
    // taken from the context are graded the same way.
    offered.push_back({a, global ? 200u : 100u, global});
  }
  net::relay::sort_candidates_by_priority(offered);
  const auto now = ctx.now_ms();
  // The first of two locked steps. The result has three cases: none ends the work, true asks for
  // own addresses, and false means the entry already has them. The relay is rewarded in each case,
  // as its message passed the checks.
  const auto need_own = ctx.shared->with([&](SupervisorShared& s) {
    s.admission.scores.reward(ctx.peer);
    return relays::open_hole_punch_entry(s, ctx.local_id, *expected, info.circuit_id, now);
  });
  if (!need_own) co_return;
  // Own candidates are gathered outside the lock (they may read interfaces).
  std::vector<net::AddressCandidate> own;
  if (*need_own) {
    if (ctx.seams.local_address_candidates) {
      own = ctx.seams.local_address_candidates();
    } else {
      for (const auto& a : ctx.own_addresses)
        if (net::usable_candidate_address(a)) own.push_back({a, is_global(a) ? 200u : 100u, is_global(a)});
    }
  }
  // The second locked step, which may find that a direct link came up meanwhile and then stops.
  // The chosen address is copied out because the entry may not be touched after the lock, and an
  // attempt is counted only when there is an address to dial.
  auto choice = ctx.shared->with([&](SupervisorShared& s) -> std::optional<core::SocketAddr> {
    auto* e =
        relays::store_hole_punch_candidates(s, ctx.local_id, *expected, own, std::move(offered));
    if (e == nullptr) return std::nullopt;
    auto next = e->next_remote();
    if (next) ++e->attempts;
    return next;
  });
  if (!choice) co_return;
  slog()->info("attempting direct hole-punch connect candidate {} {} {}", log::kv("relay", hex(ctx.peer)),
               log::kv("target", hex(*expected)), log::kv("addr", choice->to_string()));
  // Each message leads to one dial at most; the other candidates stay in the entry. The path kind
  // marks this dial as a hole punch, unlike the one posted by connect_offer.
  ctx.commands.try_post(supervisor::SupervisorCommand{supervisor::command::ConnectToAddress{
      *choice, *expected, 0, storage::PeerPathKind::HolePunch}});
}

}  // namespace relay_arms
}  // namespace vovere::relays
