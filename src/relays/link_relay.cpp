// The relay's side: relay-assisted connect requests, route requests, closes from an end,
// hole-punch pass-through and the forwarding of relayed data within the sender's budget.
#include <algorithm>
#include <chrono>
#include <variant>

#include "net/runtime.hpp"
#include "relays/link_common.hpp"
#include "relays/requests.hpp"

namespace vovere::relays {

using namespace relay_detail;
using supervisor::ChannelSender;
using supervisor::PostResult;
using supervisor::SupervisorShared;
using Msg = net::PeerMessage;

namespace relay_arms {

// The seam, when set, replaces the built-in publication entirely, so the two never both run for
// one call. The handlers here call this outside the state lock, because it suspends.
asio::awaitable<void> publish_stats(RelayLinkContext& ctx) {
  if (ctx.seams.publish_relay_stats) {
    co_await ctx.seams.publish_relay_stats();
    co_return;
  }
  co_await supervisor::publish_relay_stats(*ctx.shared, ctx.events, ctx.now_ms());
}

// Answers with a response whether the connect is accepted or refused, and reports an error only
// when that response can't be written. State is read in short locked steps. The offer and the
// reply are sent between and after them, since a coroutine can't suspend inside the locked lambda.
asio::awaitable<std::expected<void, std::string>> connect_request(RelayLinkContext& ctx,
                                                                  Msg::RelayConnectRequest req) {
  const auto now = ctx.now_ms();
  auto target_sender = ctx.shared->with([&](SupervisorShared& s) -> std::optional<ChannelSender<Msg>> {
    // The rate check comes before the volunteer test, so requests to a node that does not relay
    // count against the peer as well. An empty result covers three cases (throttled, not relaying,
    // target not connected), which the chain below tells apart for the reply.
    if (!s.admission.relay.check(ctx.peer, now)) {
      mark_relay_abuser(s, ctx.peer, now);
      return std::nullopt;
    }
    if (!ctx.relay_volunteer) return std::nullopt;
    s.admission.scores.reward(ctx.peer);
    return sender_of(s, req.target);
  });
  Msg::RelayConnectResponse answer{req.request_id, req.target, false, std::nullopt};
  // Read after the check above, so a mark made by this very request can already count. The
  // identity test comes first in the chain: a peer asking for itself gets that reason even while
  // it is throttled.
  const bool abusive =
      ctx.shared->with([&](SupervisorShared& s) { return s.admission.relay.is_abusive(ctx.peer, now); });
  if (req.target == ctx.peer) {
    answer.reason = "requester and target are identical";
  } else if (abusive) {
    answer.reason = "relay connect throttled";
  } else if (target_sender) {
    // The offer names the link peer as requester, so the target learns the identity of the link
    // and not one claimed in the message. Accepted means only that the offer was queued, not that
    // the target took it.
    auto posted = target_sender->try_send(Msg{Msg::RelayConnectOffer{req.request_id, ctx.peer, req.addr}});
    if (posted == PostResult::Posted)
      answer.accepted = true;
    else
      answer.reason = fmt::format("failed to queue relay connect offer: {}", post_error_text(posted));
  } else if (ctx.relay_volunteer) {
    answer.reason = "target is not connected to this relay";
  } else {
    answer.reason = "relay capability is disabled on this peer";
  }
  Msg reply{std::move(answer)};
  if (!co_await ctx.reply(std::move(reply))) co_return std::unexpected("failed to write relay connect response");
  co_return std::expected<void, std::string>{};
}

namespace {

// The relay's part of a route request from its requester (the link peer).
asio::awaitable<std::expected<void, std::string>> route_request_at_relay(RelayLinkContext& ctx,
                                                                         Msg::RelayRouteRequest req) {
  // The circuit is opened under the lock before the target hears of it, so data that follows the
  // request finds it in place. Each refusal leaves a reason in the decision; no reason means the
  // circuit is open and the target's sender is set.
  const auto now = ctx.now_ms();
  struct Decision {
    std::optional<std::string> reason;
    std::optional<ChannelSender<Msg>> target_sender;
  };
  auto d = ctx.shared->with([&](SupervisorShared& s) -> Decision {
    if (!s.admission.relay.check(ctx.peer, now)) {
      mark_relay_abuser(s, ctx.peer, now);
      return {"relay open throttled", {}};
    }
    if (!ctx.relay_volunteer) return {"relay capability is disabled on this peer", {}};
    if (req.target == req.requester) return {"requester and target are identical", {}};
    auto target = sender_of(s, req.target);
    if (!target) return {"target is not connected to this relay", {}};
    // The reward and the opening come after the cheaper refusals: a request for an absent target
    // earns no score and leaves no circuit behind. A refusal by the circuit table itself still
    // keeps the reward.
    s.admission.scores.reward(ctx.peer);
    if (auto refused = s.relay.circuits.open(req.requester, req.target, req.circuit_id, now))
      return {std::string(*refused), {}};
    return {std::nullopt, std::move(target)};
  });
  if (!d.reason) {
    // The request goes to the target unchanged. There the link peer is this relay and the
    // requester is someone else, which makes route_request pick the target's branch. It is sent as
    // a copy because the circuit id is needed again below.
    if (d.target_sender->try_send(Msg{req}) != PostResult::Posted) {
      // The circuit goes under the lock; the refusal is written after it is released.
      ctx.shared->with([&](SupervisorShared& s) { s.relay.circuits.close(req.circuit_id); });
      Msg refusal{Msg::RelayRouteResponse{req.circuit_id, false, "failed to notify target about relay route"}};
      if (!co_await ctx.reply(std::move(refusal)))
        co_return std::unexpected("failed to write relay route response");
      co_return std::expected<void, std::string>{};
    }
  } else {
    slog()->debug("relay route request rejected {} {} {} {}", log::kv("circuit_id", req.circuit_id),
                  log::kv("requester", hex(req.requester)), log::kv("target", hex(req.target)),
                  log::kv("reason", *d.reason));
  }
  // The absence of a reason is the acceptance, so the flag and the text can't disagree. Refusals
  // made by the decision step also reach this reply and the statistics.
  Msg answer{Msg::RelayRouteResponse{req.circuit_id, !d.reason.has_value(), d.reason}};
  if (!co_await ctx.reply(std::move(answer))) co_return std::unexpected("failed to write relay route response");
  co_await publish_stats(ctx);
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> route_request_at_target(RelayLinkContext& ctx, Msg::RelayRouteRequest req);

}  // namespace

// The role follows from who sent the request: the requester itself speaks to its relay, anyone
// else can only be a relay speaking to the target. The requester test comes first, so a request
// aimed at this node by its own link peer is handled as a relay request. One that fits neither
// role is ignored without an error.
asio::awaitable<std::expected<void, std::string>> route_request(RelayLinkContext& ctx,
                                                                Msg::RelayRouteRequest req) {
  if (req.requester == ctx.peer) co_return co_await route_request_at_relay(ctx, std::move(req));
  if (req.target == ctx.local_id) co_await route_request_at_target(ctx, std::move(req));
  co_return std::expected<void, std::string>{};
}

namespace {

// Records the route by which deliver_relayed later accepts data: that function needs the circuit's
// relay to be the link peer and takes the far end from route_targets. Nothing is answered to the
// relay, whether the route is recorded or ignored.
asio::awaitable<void> route_request_at_target(RelayLinkContext& ctx, Msg::RelayRouteRequest req) {
  enum class Outcome { NotRelay, Full, Recorded };
  const Outcome outcome = ctx.shared->with([&](SupervisorShared& s) {
    auto& r = s.relay;
    if (!r.capable_peers.contains(ctx.peer)) return Outcome::NotRelay;
    // The relay's earlier routes for this requester give way to the new one; beyond them the
    // relay holds at most kMaxRouteRequestersPerRelay.
    std::vector<std::uint64_t> earlier;
    // Counts this relay's circuits that belong to other requesters, including a circuit with no
    // target entry. With a limit of 3 and three routes, one of them for this requester, held is 2
    // and the new route replaces the old one; three routes for others give 3 and the request is
    // ignored.
    std::size_t held = 0;
    for (const auto& [circuit, relay] : r.route_relays) {
      if (relay != ctx.peer) continue;
      auto target = r.route_targets.find(circuit);
      if (target != r.route_targets.end() && target->second == req.requester)
        earlier.push_back(circuit);
      else
        ++held;
    }
    // This return must come before the erasures, so an ignored request leaves the existing routes
    // as they were.
    if (held >= supervisor::kMaxRouteRequestersPerRelay) return Outcome::Full;
    // The ids were collected first because erasing from route_relays inside the loop over it would
    // invalidate that loop's iterator.
    for (const auto circuit : earlier) {
      r.route_targets.erase(circuit);
      r.route_relays.erase(circuit);
    }
    // The first and third maps are keyed by circuit and must be changed together, since delivery
    // needs both entries. The second is keyed by requester and simply moves to the newest circuit.
    r.route_targets[req.circuit_id] = req.requester;
    r.routes[req.requester] = req.circuit_id;
    r.route_relays[req.circuit_id] = ctx.peer;
    s.hub_peers.insert(req.requester, events::PeerScope::all());
    return Outcome::Recorded;
  });
  if (outcome == Outcome::NotRelay) {
    slog()->debug("ignoring route request from a peer that does not relay {}",
                  log::kv("requester", hex(req.requester)));
    co_return;
  }
  if (outcome == Outcome::Full) {
    slog()->debug("ignoring route request beyond the relay's open routes {} {}",
                  log::kv("relay", hex(ctx.peer)), log::kv("requester", hex(req.requester)));
    co_return;
  }
  if (ctx.seams.offer_hole_punch_via_relay) co_await ctx.seams.offer_hole_punch_via_relay(req.requester, req.circuit_id);
  co_await publish_stats(ctx);
}

}  // namespace

// Decides under the lock what happens to one payload, then acts on the decision with the lock
// released. The payload stays in data until it is forwarded or delivered, so a wait can repeat the
// decision without losing it.
asio::awaitable<void> relay_data(RelayLinkContext& ctx, Msg::RelayData data) {
  enum class Kind { NotRelay, Wait, Forward, Overdraft, Ceiling };
  struct Step {
    Kind kind = Kind::NotRelay;
    std::uint64_t wait_ms = 0;
    std::optional<ChannelSender<Msg>> to;
    std::vector<ChannelSender<Msg>> closed_ends;
    std::uint64_t ceiling = 0;
  };
  const std::uint64_t len = data.payload.size();
  for (;;) {
    const auto now = ctx.now_ms();
    auto step = ctx.shared->with([&](SupervisorShared& s) -> Step {
      // Without a circuit that has the link peer as an end, this node is not relaying the payload
      // and may be its end point. The default step says so, and deliver_relayed then makes its own
      // route check.
      auto other = s.relay.circuits.other_end(data.circuit_id, ctx.peer);
      if (!other) return {};
      auto& routes = s.relay;
      const auto& cfg = routes.forwarding.settings;
      Step out;
      out.ceiling = cfg.ceiling;
      // Both ends' senders are gathered while the lock is held and notified after it is released.
      // The sender is marked as an abuser for either cause, and closing a circuit that is already
      // gone just leaves the list empty.
      auto close_circuit = [&](Kind why) {
        out.kind = why;
        mark_relay_abuser(s, ctx.peer, now);
        if (auto gone = s.relay.circuits.close(data.circuit_id)) {
          for (const auto& end : {gone->peer_a, gone->peer_b})
            if (auto q = sender_of(s, end)) out.closed_ends.push_back(std::move(*q));
        }
        routes.pending_routes.erase(data.circuit_id);
        return out;
      };
      if (s.admission.relay.is_abusive(ctx.peer, now)) return close_circuit(Kind::Overdraft);
      // The budget belongs to the sending peer, not to the circuit, so opening more circuits does
      // not give it more. A peer's first payload finds a full bucket.
      auto [it, fresh] = routes.forwarding.budget.try_emplace(ctx.peer);
      if (fresh) it->second = supervisor::TokenBucket::full(cfg.burst, cfg.refill_rate);
      auto& bucket = it->second;
      bucket.refill(now);
      // A payload dearer than the burst waits for a full bucket and empties it.
      const std::uint64_t cost =
          std::min(supervisor::relay_forward_units(len, cfg.unit_bytes) * supervisor::kTokenCost, bucket.capacity());
      if (bucket.tokens < cost) {
        const std::uint64_t missing = cost - bucket.tokens;
        // The wait is rounded up so that the refill is due when the timer ends: 5 missing tokens
        // at a rate of 3 give (5000 + 2) / 3 = 1667 ms, where rounding down would wake too early.
        // The lower bound of 1 on the rate prevents a division by zero.
        const std::uint64_t rate = std::max<std::uint64_t>(1, bucket.refill_rate);
        out.kind = Kind::Wait;
        out.wait_ms = std::max<std::uint64_t>(1, (missing * 1000 + rate - 1) / rate);
        return out;
      }
      // The pointer is used unchecked because other_end found this circuit under the same lock.
      // Bytes are added only once the budget suffices, so a payload that waits several rounds is
      // counted once. Both directions share the total, and reaching the ceiling exactly is
      // allowed: with 1000, 990 + 10 passes and 990 + 11 closes the circuit.
      auto* circuit = s.relay.circuits.find(data.circuit_id);
      circuit->bytes += len;
      if (circuit->bytes > cfg.ceiling) return close_circuit(Kind::Ceiling);
      bucket.tokens -= cost;
      out.kind = Kind::Forward;
      out.to = sender_of(s, *other);
      return out;
    });
    switch (step.kind) {
      case Kind::NotRelay:
        co_await deliver_relayed(ctx, data.circuit_id, std::move(data.payload));
        co_return;
      case Kind::Wait: {
        // The link is read more slowly while the sender's budget refills.
        asio::steady_timer timer(co_await asio::this_coro::executor);
        // No lock is held during the wait. The loop then decides afresh, because the circuit may
        // have closed or the peer may have been marked in the meantime.
        timer.expires_after(std::chrono::milliseconds(step.wait_ms));
        auto waiting = timer.async_wait(net::use_tuple);
        co_await std::move(waiting);
        continue;
      }
      case Kind::Forward:
        // The other end may have no live sender although its circuit exists. The payload then goes
        // to deliver_relayed, which drops it unless this node also has a route for that circuit
        // through the link peer.
        if (step.to) {
          step.to->try_send(Msg{std::move(data)});
          co_return;
        }
        co_await deliver_relayed(ctx, data.circuit_id, std::move(data.payload));
        co_return;
      case Kind::Overdraft:
        slog()->warn("closing relay circuit after per-peer forward budget was exceeded {} {} {}",
                     log::kv("circuit_id", data.circuit_id), log::kv("peer", hex(ctx.peer)),
                     log::kv("bytes", len));
        break;
      case Kind::Ceiling:
        slog()->warn("closing relay circuit after total transfer ceiling was exceeded {} {} {}",
                     log::kv("circuit_id", data.circuit_id), log::kv("peer", hex(ctx.peer)),
                     log::kv("total_limit", step.ceiling));
        break;
    }
    // Only the two closing cases get here; the others return or continue inside the switch. Both
    // ends are told, the offending sender included, and the payload that caused the closure is not
    // forwarded.
    for (const auto& end : step.closed_ends) end.try_send(Msg{Msg::RelayClose{data.circuit_id}});
    co_await publish_stats(ctx);
    co_return;
  }
}

}  // namespace relay_arms

// Hands the message to the handler for its kind, moving the content out of it. Only connect and
// route requests can return an error, from a reply that could not be written; the other kinds, and
// a message that is none of these, end in success.
asio::awaitable<std::expected<void, std::string>> handle_relay_message(RelayLinkContext& ctx, Msg&& message) {
  using namespace relay_arms;
  std::expected<void, std::string> ok;
  if (auto* m = std::get_if<Msg::RelayConnectRequest>(&message.value)) co_return co_await connect_request(ctx, std::move(*m));
  if (auto* m = std::get_if<Msg::RelayConnectOffer>(&message.value)) {
    co_await connect_offer(ctx, std::move(*m));
  } else if (auto* m = std::get_if<Msg::RelayConnectResponse>(&message.value)) {
    co_await connect_response(ctx, std::move(*m));
  } else if (auto* m = std::get_if<Msg::RelayRouteRequest>(&message.value)) {
    co_return co_await route_request(ctx, std::move(*m));
  } else if (auto* m = std::get_if<Msg::RelayRouteResponse>(&message.value)) {
    co_await route_response(ctx, std::move(*m));
  } else if (auto* m = std::get_if<Msg::RelayData>(&message.value)) {
    co_await relay_data(ctx, std::move(*m));
  } else if (auto* m = std::get_if<Msg::HolePunchInfo>(&message.value)) {
    co_await hole_punch_info(ctx, std::move(*m));
  } else if (auto* m = std::get_if<Msg::RelayClose>(&message.value)) {
    co_await close(ctx, std::move(*m));
  }
  co_return ok;
}

}  // namespace vovere::relays
