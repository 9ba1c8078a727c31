/*
 * Turns the node's hub ledgers and the supervisor's shared state into replies for a peer, and
 * takes a peer's sync data back in. Replication runs as a loop: one side announces its tips, the
 * other compares them with its own and asks for what it lacks, and the answer is cut into
 * frame-sized runs that the asker applies and persists. Joining has two halves, the check of an
 * invite on the answering side and the setup of a local copy on the joiner's side. The functions
 * keep no state between calls, so results depend on the node and the shared state at that moment.
 * Ledger data is copied out inside the ledger callback and used after it returns.
 */
#include "peer/hub_steps.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/node_queries.hpp"
#include "core/log.hpp"
#include "events/event_codec.hpp"
#include "hub_rules/bodies.hpp"

namespace vovere::peer {

namespace {

auto slog() { return log::get("vovere::supervisor"); }
std::string hex(const core::Id32& id) { return core::to_hex(id); }

// The min matters because span::first with a count beyond the size is undefined: with n = 4096,
// 5000 ids give the first 4096 and 10 ids give all 10. The result is a view, so the caller's
// storage must outlive it.
template <typename T>
std::span<const T> first_n(std::span<const T> items, std::size_t n) {
  return items.first(std::min(items.size(), n));
}

// The member a MemberBan or MemberKick removes; none for other events or a bad body.
std::optional<PeerId> removal_target(const events::EventEnvelope& event) {
  if (event.event_type == events::EventType::MemberBan) return app::decode_ban_details(event);
  if (event.event_type == events::EventType::MemberKick) {
    auto body = hub_rules::decode_target_body(event.body);
    if (body) return body->id;
  }
  return std::nullopt;
}

// Returns a copy, because the reference to the tips belongs to a ledger that is only handed out
// for the length of a callback.
std::vector<EventId> tip_list(const sync::HubLedger& ledger) {
  const auto& tips = ledger.dag.tips();
  return std::vector<EventId>(tips.begin(), tips.end());
}

}  // namespace

std::vector<events::EventEnvelope> collect_requested_events(app::Node& node, const PeerId& peer,
                                                           std::span<const EventId> requested) {
  const auto ids = first_n(requested, kMaxRequestedEventIds);
  std::vector<events::EventEnvelope> out;
  // Ids are not deduplicated: one that appears twice in the request yields its event twice.
  for (const auto& id : ids) {
    if (!node.has_identity_event(id)) continue;
    // An event that carries a hub id is left to the ledger pass below, where membership decides;
    // adding it here would skip that check.
    if (auto event = node.find_event(id); event && !event->hub_id) out.push_back(std::move(*event));
  }
  // Membership is gathered before the ledger walk, so the callback needs only this set and makes
  // no call back into the node.
  core::KeyedSet<HubId> active;
  for (const auto& hub : app::hubs_of_active_member(node, peer)) active.insert(hub);
  (void)node.for_each_hub_ledger([&](const HubId& hub, sync::HubLedger& ledger) {
    const bool member = active.contains(hub);
    for (const auto& id : ids) {
      const auto* event = ledger.dag.find(id);
      if (event == nullptr) continue;
      // A removed peer is no longer an active member, yet can still fetch the event that removed
      // it. An empty removal_target never equals a peer, so other events stay withheld from
      // non-members.
      if (member || removal_target(*event) == peer) out.push_back(*event);
    }
  });
  return out;
}

std::vector<std::vector<events::EventEnvelope>> split_events_for_frames(std::vector<events::EventEnvelope> events,
                                                                       std::size_t max_bytes) {
  // Starting with one empty run keeps out.back() valid and lets a sync request with nothing
  // missing still get a response.
  std::vector<std::vector<events::EventEnvelope>> out(1);
  std::size_t bytes = 0;
  core::Bytes scratch;
  for (auto& event : events) {
    scratch.clear();
    events::encode_signed_event(event, scratch);
    // The list's length prefix grows by at most a few bytes per event.
    const std::size_t size = scratch.size() + 10;
    // With max_bytes 100 and events of 30 encoded bytes, each counts as 40: two make 80, and the
    // third would reach 120, so it opens a new run. The empty check lets an oversized event go
    // into a fresh run instead of leaving an empty one behind.
    if (!out.back().empty() && bytes + size >= max_bytes) {
      out.emplace_back();
      bytes = 0;
    }
    bytes += size;
    out.back().push_back(std::move(event));
  }
  return out;
}

// A ledger that is held but has no tips gives an empty list, which callers must keep apart from
// none.
std::optional<std::vector<EventId>> hub_tips(app::Node& node, const HubId& hub) {
  auto tips = node.with_hub_ledger(hub, [](sync::HubLedger& ledger) { return tip_list(ledger); });
  if (!tips) return std::nullopt;
  return std::move(*tips);
}

std::vector<net::PeerMessage> answer_frontier_exchange(app::Node& node, Shared<SupervisorShared>& shared,
                                                       const PeerId& peer,
                                                       const net::PeerMessage::FrontierExchange& exchange,
                                                       std::uint64_t now_ms, std::uint64_t throttle_ms) {
  const auto theirs = first_n(std::span<const EventId>(exchange.tips), kMaxFrontierTips);
  struct Decision {
    std::optional<net::PeerMessage::SyncRequest> request;
    std::vector<EventId> ours;
    bool reply = false;
  };
  // Only the comparison runs inside the ledger callback; the throttle is asked afterwards, which
  // keeps the node's and the shared lock from nesting.
  auto decided = node.with_hub_ledger(exchange.hub_id, [&](sync::HubLedger& ledger) {
    Decision d;
    d.ours = tip_list(ledger);
    // With no tips of its own the node has nothing to announce, so it asks with an empty frontier
    // for the peer's tips, or stays silent when both sides are empty.
    if (d.ours.empty()) {
      if (!theirs.empty())
        d.request = net::PeerMessage::SyncRequest{exchange.hub_id, {}, {theirs.begin(), theirs.end()}};
      return d;
    }
    std::vector<EventId> lacking;
    for (const auto& tip : theirs)
      if (!ledger.dag.contains(tip)) lacking.push_back(tip);
    // The own tips are copied here, not moved, since the comparison and the reply below still need
    // them.
    if (!lacking.empty()) d.request = net::PeerMessage::SyncRequest{exchange.hub_id, d.ours, std::move(lacking)};
    // Compared as sets, so order and repeats don't count: ours {A, B} against theirs [B, A, A] is
    // the same and gets no reply. Ours {A, B} against [A] gives a reply only; ours {A} against [A,
    // C] gives a request for C and a reply.
    core::KeyedSet<EventId> their_set(theirs.begin(), theirs.end());
    const bool same = d.ours.size() == their_set.size() &&
                      std::all_of(d.ours.begin(), d.ours.end(), [&](const EventId& t) { return their_set.contains(t); });
    d.reply = !same;
    return d;
  });
  std::vector<net::PeerMessage> out;
  if (!decided) return out;
  if (decided->request) out.emplace_back(std::move(*decided->request));
  if (decided->reply) {
    // The throttle is consulted only when a reply is due, so equal frontiers never reach it. The
    // sync request above goes out regardless of it.
    const bool allowed = shared.with([&](SupervisorShared& s) {
      return s.frontier_replies.allow(peer, exchange.hub_id, now_ms, throttle_ms);
    });
    if (allowed) out.emplace_back(net::PeerMessage::FrontierExchange{exchange.hub_id, std::move(decided->ours)});
  }
  return out;
}

// A hub whose tips can't be read after the listing is skipped. One with no tips still sends an
// empty frontier, which makes a peer that has tips answer with its own.
std::vector<net::PeerMessage> frontier_exchanges_for_peer(app::Node& node, const PeerId& peer) {
  std::vector<net::PeerMessage> out;
  for (const auto& hub : app::hubs_of_active_member(node, peer))
    if (auto tips = hub_tips(node, hub)) out.emplace_back(net::PeerMessage::FrontierExchange{hub, std::move(*tips)});
  return out;
}

std::vector<net::PeerMessage> frontier_exchanges_for_hubs(app::Node& node, const core::KeyedSet<HubId>& hubs) {
  std::vector<net::PeerMessage> out;
  for (const auto& hub : hubs)
    if (auto tips = hub_tips(node, hub)) out.emplace_back(net::PeerMessage::FrontierExchange{hub, std::move(*tips)});
  return out;
}

std::optional<std::vector<net::PeerMessage::SyncResponse>> sync_responses_for(app::Node& node, const HubId& hub,
                                                                              std::span<const EventId> frontier,
                                                                              std::size_t max_bytes) {
  const auto tips = first_n(frontier, kMaxFrontierTips);
  const std::vector<EventId> known(tips.begin(), tips.end());
  auto missing = node.with_hub_ledger(hub, [&](sync::HubLedger& ledger) {
    return std::move(ledger.events_missing_at_peer(known).events);
  });
  if (!missing) return std::nullopt;
  std::vector<net::PeerMessage::SyncResponse> out;
  // When nothing is missing this loop still runs once, for the single empty run, so the asker gets
  // an answer that carries no events.
  for (auto& run : split_events_for_frames(std::move(*missing), max_bytes)) {
    net::PeerMessage::SyncResponse response;
    response.hub_id = hub;
    response.events = std::move(run);
    out.push_back(std::move(response));
  }
  return out;
}

// The visitor has no catch-all overload, so a new alternative in the variant fails to compile
// until it is given a text here. Doubled braces in the formats print as single ones.
std::string sync_state_text(const sync::SyncState& state) {
  struct Visit {
    std::string operator()(const sync::SyncState::InSync&) const { return "InSync"; }
    std::string operator()(const sync::SyncState::NeedEvents& n) const {
      return fmt::format("NeedEvents {{ ids: {} }}", events::debug_list(n.ids));
    }
    std::string operator()(const sync::SyncState::NeedSnapshot&) const { return "NeedSnapshot"; }
    std::string operator()(const sync::SyncState::Completed& c) const {
      return fmt::format("Completed {{ events_applied: {} }}", c.events_applied);
    }
  };
  return std::visit(Visit{}, state.value);
}

SyncApplied apply_sync_response(app::Node& node, net::PeerMessage::SyncResponse response) {
  SyncApplied out;
  if (response.snapshot && response.proof && response.snapshot->value_b != response.proof->hub_id) {
    out.kind = SyncApplied::Kind::ProofMismatch;
    return out;
  }
  sync::SyncResponse applied;
  applied.hub_id = response.hub_id;
  applied.events = std::move(response.events);
  applied.flag = response.flag;
  const bool had_snapshot = response.snapshot.has_value();
  if (response.snapshot)
    applied.snapshot = sync::HubSnapshot{response.snapshot->value_a, std::move(response.snapshot->tips),
                                         std::move(response.snapshot->body), response.snapshot->value_b};
  auto state = node.with_hub_ledger(response.hub_id,
                                    [&](sync::HubLedger& ledger) { return ledger.apply_sync_response(std::move(applied)); });
  // Runs after the ledger callback has returned and before the result is examined, so it also
  // happens when applying failed.
  node.persist_pending_events();
  if (!state) {
    // The kind keeps its initial NotHeld here, which separates an unknown hub from a real failure
    // with an error text.
    if (state.error() == app::kHubNotFound) return out;
    out.kind = SyncApplied::Kind::Failed;
    out.error = state.error();
    return out;
  }
  out.kind = SyncApplied::Kind::Applied;
  out.status = sync_state_text(*state);
  const auto* done = state->completed();
  // A snapshot counts as a change even when no events were applied. Without one, a completed sync
  // must have applied at least one event, so Completed with 0 reports unchanged.
  out.changed = had_snapshot || (done != nullptr && done->events_applied > 0);
  return out;
}

JoinDecision decide_hub_join(app::Node& node, const HubId& hub, const std::optional<core::Bytes>& token,
                             const PeerId& peer, bool log) {
  JoinDecision out;
  out.answer.accepted = false;
  // The ban is tested before the token, so a banned peer is refused even with a valid invite and
  // no invite is consulted.
  if (node.is_banned(hub, peer)) {
    out.answer.reason = std::string(kJoinBanned);
    return out;
  }
  // Set once for all the refusals below: the peer gets the same reason whichever check failed, and
  // only the log tells them apart.
  out.answer.reason = std::string(kJoinInvalidInvite);
  if (!token || token->size() < 32) {
    if (log) slog()->warn("no invite token provided or too short");
    return out;
  }
  hub_rules::InviteId invite{};
  std::copy_n(token->begin(), invite.size(), invite.begin());
  // The invite id is the join credential: only its first 4 bytes are logged.
  const std::string invite_label = core::to_hex(core::ByteView(invite.data(), 4));
  const bool valid = node.check_invite(hub, invite);
  if (log) slog()->info("checking invite {} {}", log::kv("invite", invite_label), log::kv("valid", valid));
  if (!valid) {
    if (log)
      slog()->warn("invite not valid for this hub {} {}", log::kv("invite", invite_label), log::kv("hub", hex(hub)));
    return out;
  }
  // The check above and this call are separate steps, so an invite that passed can still be
  // refused here; acceptance is recorded only after this succeeds.
  auto admitted = node.accept_invite(hub, invite, peer);
  if (!admitted) {
    if (log) slog()->warn("invite accept failed {}", log::kv("error", admitted.error()));
    return out;
  }
  out.answer.accepted = true;
  out.answer.reason.reset();
  out.admission = std::move(*admitted);
  return out;
}

// Sorting gives callers a fixed order that doesn't depend on how the subscriber set iterates.
std::vector<PeerId> hub_subscribers_except(SupervisorShared& state, const HubId& hub, const PeerId& except) {
  std::vector<PeerId> out;
  for (const auto& peer : state.hub_peers.peers(events::PeerScope::hub(hub)))
    if (peer != except && peer != state.local_id) out.push_back(peer);
  std::sort(out.begin(), out.end());
  return out;
}

// Both records are written together; hub_subscribers_except reads only the first.
void record_hub_peer(SupervisorShared& state, const HubId& hub, const PeerId& peer) {
  state.hub_peers.insert(peer, events::PeerScope::hub(hub));
  state.hub_peer_sets.insert(hub, peer);
}

void enter_joined_hub(app::Node& node, Shared<SupervisorShared>& shared, const HubId& hub,
                      const std::optional<PeerId>& answering) {
  // A hub already held is left as it is, so joining again doesn't replace its ledger. This
  // finishes before the shared lock is taken.
  if (!node.hub_exists(hub)) node.ensure_placeholder_hub(hub, PeerId{});
  shared.with([&](SupervisorShared& s) {
    s.hub_peers.insert(s.local_id, events::PeerScope::hub(hub));
    if (answering) s.hub_peers.insert(*answering, events::PeerScope::hub(hub));
  });
}

// Only an absent text becomes "unknown"; a present but empty one stays empty.
std::string text_or_unknown(const std::optional<std::string>& text) {
  return text ? *text : std::string("unknown");
}

}  // namespace vovere::peer
