/*
 * Answers the record, DHT, hub event, sync and join messages that arrive on one peer link.
 * dispatch_hub_message picks a handler by message kind, and the handler's bool says whether the
 * link still takes writes: false comes from a failed reply, while refused or ignored messages give
 * true. Handlers compute under the shared lock through with_shared and write after releasing it,
 * and heavy ingest work goes through run_blocking. The link's own state remembers what was asked
 * of the peer, and later batches and sync responses are checked against it, so an ask must be
 * recorded before its request is written.
 */
#include "peer/hub_messages.hpp"

#include <memory>
#include <string>
#include <utility>

#include "app/node_queries.hpp"
#include "core/log.hpp"
#include "peer/blocking.hpp"
#include "peer/dht.hpp"
#include "peer/hub_steps.hpp"
#include "relays/relayed_steps.hpp"
#include "relays/send.hpp"

namespace vovere::peer {

using supervisor::NodeEvent;
using supervisor::SupervisorShared;
using Msg = net::PeerMessage;

// A repeated id returns early and keeps its old place in the queue, so the set and the queue hold
// the same ids.
void HubLinkState::asked(const events::EventId& id) {
  if (!asked_.insert(id).second) return;
  asked_order_.push_back(id);
  // The oldest ask is forgotten first. If the limit were 3, asking for a, b, c and then d would
  // drop a, and an event a arriving later would count only if the peer is an active member of its
  // hub. The set entry goes first because pop_front destroys the id it is looked up by.
  while (asked_order_.size() > kAskedIdsKept) {
    asked_.erase(asked_order_.front());
    asked_order_.pop_front();
  }
}

// try_emplace leaves an existing hold alone, so a second call for the same hub neither restarts
// its clock nor loses the messages already held.
void HubLinkState::sync_pending(const HubId& hub, std::uint64_t now_ms) {
  pending_.try_emplace(hub, supervisor::SyncHold{.since_ms = now_ms});
}

// True means the message was kept for later. False means that no sync is pending for the hub or
// that the hold refused it, and the message stays with the caller.
bool HubLinkState::hold(const net::PeerMessage::ChannelMessage& message) {
  auto it = pending_.find(message.hub_id);
  return it != pending_.end() && it->second.keep(message);
}

std::vector<net::PeerMessage::ChannelMessage> HubLinkState::sync_answered(const HubId& hub) {
  auto it = pending_.find(hub);
  if (it == pending_.end()) return {};
  // The messages are moved out before erase destroys the hold. An empty result does not tell a hub
  // with no hold from a hold that kept nothing.
  auto held = std::move(it->second.held);
  pending_.erase(it);
  return held;
}

std::vector<net::PeerMessage::ChannelMessage> HubLinkState::expired(std::uint64_t now_ms) {
  std::vector<net::PeerMessage::ChannelMessage> out;
  // The iterator advances either through erase or through the else branch, never both, so removing
  // a hold does not skip the one after it.
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.expired(now_ms)) {
      for (auto& m : it->second.held) out.push_back(std::move(m));
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

namespace {

auto slog() { return log::get("vovere::supervisor"); }
std::string hex(const core::Id32& id) { return core::to_hex(id); }

// Runs the step under the shared lock and passes its result through. Steps are plain lambdas that
// cannot suspend, and they should return values, since a reference into the shared state would
// outlive the lock.
template <typename F>
decltype(auto) with_shared(HubLinkContext& ctx, F&& step) {
  return ctx.handles.shared->with(std::forward<F>(step));
}

asio::awaitable<void> event(HubLinkContext& ctx, NodeEvent e) { co_await ctx.handles.events.send(std::move(e)); }

// Writes the messages in order; false at the first failed write.
asio::awaitable<bool> reply_all(HubLinkContext& ctx, std::vector<Msg> messages) {
  // The vector is a by-value parameter, so the messages live in this coroutine's frame while a
  // reply is suspended. An empty vector gives true, which lets handlers pass on an empty answer
  // unchecked.
  for (auto& m : messages)
    if (!co_await ctx.reply(m)) co_return false;
  co_return true;
}

asio::awaitable<bool> on_peer_records_request(HubLinkContext& ctx) {
  auto records = with_shared(ctx, [](SupervisorShared& s) { return peer_records_answer(s); });
  const Msg answer = Msg::PeerRecords{std::move(records)};
  co_return co_await ctx.reply(answer);
}

asio::awaitable<bool> on_peer_records(HubLinkContext& ctx, const Msg::PeerRecords& m) {
  slog()->debug("peer records {}", log::kv("count", m.records.size()));
  with_shared(ctx, [&](SupervisorShared& s) { take_peer_records(s, m.records, ctx.peer, ctx.link_on_loopback); });
  co_return true;
}

asio::awaitable<bool> on_dht(HubLinkContext& ctx, const Msg::Dht& m) {
  // Limiter, routing table and record store are all used within this one hold. The answer is
  // written after it ends, so a slow peer does not keep the lock.
  auto answer = with_shared(ctx, [&](SupervisorShared& s) {
    return answer_dht_message(s, ctx.peer, m.message, ctx.loop_time, ctx.link_on_loopback);
  });
  // Having no answer is a normal outcome, for example for a pong or a refused lookup, and keeps
  // the link up.
  if (!answer) co_return true;
  const Msg out = Msg::Dht{std::move(*answer)};
  co_return co_await ctx.reply(out);
}

asio::awaitable<bool> on_event_notice(HubLinkContext& ctx, const Msg::EventNotice& m) {
  auto& node = *ctx.handles.node;
  // An event already held, as an identity event or in any hub, is not fetched again.
  if (node.has_identity_event(m.event_id) || app::event_in_any_hub(node, m.event_id))
    co_return true;
  // Recorded before the request goes out, so the batch that answers it passes the was_asked check
  // in on_event_batch.
  ctx.state.asked(m.event_id);
  const Msg request = Msg::EventRequest{{m.event_id}};
  co_return co_await ctx.reply(request);
}

asio::awaitable<bool> on_event_request(HubLinkContext& ctx, const Msg::EventRequest& m) {
  auto events = peer::collect_requested_events(*ctx.handles.node, ctx.peer, m.event_ids);
  std::vector<Msg> batches;
  for (auto& run : peer::split_events_for_frames(std::move(events)))
    batches.emplace_back(Msg::EventBatch{std::move(run)});
  co_return co_await reply_all(ctx, std::move(batches));
}

// Filters the batch, ingests what is left off this coroutine, then publishes the changes and asks
// the peer for missing history. The message is taken by value because its events are moved out.
asio::awaitable<bool> on_event_batch(HubLinkContext& ctx, Msg::EventBatch m) {
  auto node = ctx.handles.node;
  // Hub events count only from an active member of their hub, or when this link asked for
  // them; identity events always.
  core::KeyedMap<HubId, bool> active;
  core::KeyedSet<HubId> dropped;
  std::vector<events::EventEnvelope> wanted;
  wanted.reserve(m.events.size());
  for (auto& e : m.events) {
    if (e.hub_id) {
      const HubId hub = *e.hub_id;
      auto known = active.find(hub);
      // Membership is looked up once per hub and reused: 50 events from two hubs cost two lookups.
      // It is read before anything is ingested, so an event in this batch that changes the peer's
      // membership does not affect its neighbours.
      if (known == active.end()) known = active.emplace(hub, node->is_active_member(hub, ctx.peer)).first;
      if (!known->second && !ctx.state.was_asked(e.id())) {
        dropped.insert(hub);
        continue;
      }
    }
    // Events without a hub id come straight here. The id check above must precede this move, which
    // empties the event.
    wanted.push_back(std::move(e));
  }
  for (const auto& hub : dropped)
    slog()->debug("dropping unrequested events {} {}", log::kv("peer", hex(ctx.peer)), log::kv("hub", hex(hub)));
  if (wanted.empty()) co_return true;
  auto batch = std::make_shared<std::vector<events::EventEnvelope>>(std::move(wanted));
  // The job holds its own node handle and a share of the batch, so it refers to nothing in this
  // coroutine's frame. It moves the events out and can therefore run only once.
  auto ingest = [node, batch] { return node->ingest_events(std::move(*batch)); };
  auto outcome = co_await run_blocking(std::move(ingest));
  std::vector<HubId> changed_hubs(outcome.changed_hubs.begin(), outcome.changed_hubs.end());
  // Finishes before the HubsChanged events go out.
  co_await supervisor::forget_hubs(ctx.handles, std::move(changed_hubs));
  for (const auto& hub : outcome.changed_hubs) {
    NodeEvent changed = NodeEvent::HubsChanged{hub};
    co_await event(ctx, std::move(changed));
  }
  for (const auto& peer : outcome.updated_identities) {
    NodeEvent updated = NodeEvent::IdentityUpdated{peer};
    co_await event(ctx, std::move(updated));
  }
  // One reward per batch, however many events were applied, and none when nothing new came in.
  if (outcome.applied > 0) with_shared(ctx, [&](SupervisorShared& s) { s.admission.scores.reward(ctx.peer); });
  // Events whose parents are absent lead to frontier exchanges with the same peer, which can start
  // a sync that fills the gap.
  auto exchanges = peer::frontier_exchanges_for_hubs(*node, outcome.hubs_missing_parents);
  co_return co_await reply_all(ctx, std::move(exchanges));
}

asio::awaitable<bool> on_frontier_exchange(HubLinkContext& ctx, const Msg::FrontierExchange& m) {
  slog()->debug("frontier exchange {}", log::kv("hub", hex(m.hub_id)));
  auto answer = peer::answer_frontier_exchange(
      *ctx.handles.node, *ctx.handles.shared, ctx.peer, m, ctx.loop_time,
      static_cast<std::uint64_t>(ctx.frontier_throttle.count()));
  // Sync requests among the answers are noted before they are written, because on_sync_response
  // drops a response for a hub that was not requested.
  for (const auto& out : answer)
    if (const auto* request = out.get_if<Msg::SyncRequest>())
      ctx.state.sync_requested(request->hub_id, ctx.loop_time);
  co_return co_await reply_all(ctx, std::move(answer));
}

asio::awaitable<bool> on_sync_request(HubLinkContext& ctx, const Msg::SyncRequest& m) {
  slog()->debug("sync request {}", log::kv("hub", hex(m.hub_id)));
  auto& node = *ctx.handles.node;
  // A peer that is not an active member gets silence rather than an error, and the link stays up.
  if (!node.is_active_member(m.hub_id, ctx.peer)) co_return true;
  auto responses = peer::sync_responses_for(node, m.hub_id, m.known_tips);
  if (!responses) co_return true;
  std::vector<Msg> out;
  for (auto& r : *responses) out.emplace_back(std::move(r));
  co_return co_await reply_all(ctx, std::move(out));
}

asio::awaitable<bool> on_sync_response(HubLinkContext& ctx, Msg::SyncResponse m) {
  // Copied first, because the message is moved into the job below while the hub is still needed
  // for logs and the event.
  const HubId hub = m.hub_id;
  slog()->debug("sync response {} {}", log::kv("hub", hex(hub)), log::kv("events", m.events.size()));
  if (!ctx.state.was_sync_requested(hub)) {
    slog()->debug("dropping unrequested events {} {}", log::kv("peer", hex(ctx.peer)), log::kv("hub", hex(hub)));
    co_return true;
  }
  auto node = ctx.handles.node;
  auto response = std::make_shared<Msg::SyncResponse>(std::move(m));
  auto apply = [node, response] { return peer::apply_sync_response(*node, std::move(*response)); };
  auto applied = co_await run_blocking(std::move(apply));
  using Kind = peer::SyncApplied::Kind;
  // None of these outcomes closes the link, not even an invalid proof. HubsChanged is sent only
  // when the applied sync changed something.
  switch (applied.kind) {
    case Kind::NotHeld:
      break;
    case Kind::ProofMismatch:
      slog()->warn("rejecting sync response with invalid snapshot proof {}", log::kv("hub", hex(hub)));
      break;
    case Kind::Failed:
      slog()->warn("sync failed {}", log::kv("error", applied.error));
      break;
    case Kind::Applied:
      slog()->info("sync applied {}", log::kv("status", applied.status));
      if (applied.changed) {
        NodeEvent changed = NodeEvent::HubsChanged{hub};
        co_await event(ctx, std::move(changed));
      }
      break;
  }
  co_return true;
}

asio::awaitable<bool> on_hub_join_request(HubLinkContext& ctx, const Msg::HubJoinRequest& m) {
  const HubId hub = m.hub_id;
  slog()->info("hub join request {}", log::kv("hub", hex(hub)));
  auto& node = *ctx.handles.node;
  auto decision = peer::decide_hub_join(node, hub, m.invite_token, ctx.peer, true);
  const Msg answer = decision.answer;
  // The joiner gets its answer before anyone else hears of the admission. If this write fails, no
  // contact is remembered and no notice is sent.
  if (!co_await ctx.reply(answer)) co_return false;
  if (!decision.admission) co_return true;
  (void)node.remember_member_contact(hub, ctx.peer, ctx.peer_addresses, ctx.path_kind, ctx.transport);
  // The notice carries just the event id. A member that lacks the event asks for it, as
  // on_event_notice does here.
  const Msg notice = Msg::EventNotice{decision.admission->id()};
  // The recipients are copied out under the lock and the sends happen after it, since send_to_peer
  // is handed the shared state itself.
  const auto others = with_shared(
      ctx, [&](SupervisorShared& s) { return peer::hub_subscribers_except(s, hub, ctx.peer); });
  for (const auto& other : others)
    (void)relays::send_to_peer(node, *ctx.handles.shared, other, notice, hub, ctx.loop_time);
  with_shared(ctx, [&](SupervisorShared& s) { peer::record_hub_peer(s, hub, ctx.peer); });
  auto tips = peer::hub_tips(node, hub);
  if (!tips) co_return true;
  // Sends this node's tips so that the new member can compare them with its own and request what
  // it lacks.
  const Msg frontier = Msg::FrontierExchange{hub, std::move(*tips)};
  co_return co_await ctx.reply(frontier);
}

asio::awaitable<bool> on_hub_join_answer(HubLinkContext& ctx, const Msg::HubJoinAnswer& m) {
  auto& node = *ctx.handles.node;
  // The armed join is found and removed in one hold of the lock, so it can be used once. With
  // join_sent cleared below as well, a second answer to the same request matches neither and is
  // ignored.
  auto armed = with_shared(ctx, [&](SupervisorShared& s) -> std::optional<supervisor::PendingJoin> {
    auto it = s.joins.pending_joins.find(ctx.peer);
    if (it == s.joins.pending_joins.end()) return std::nullopt;
    auto join = std::move(it->second);
    s.joins.pending_joins.erase(it);
    return join;
  });
  // Only an answer to a request of this link, or to a join armed for the peer, counts.
  if (!armed && !ctx.join_sent) {
    slog()->debug("ignoring unrequested hub join answer {}", log::kv("peer", hex(ctx.peer)));
    co_return true;
  }
  ctx.join_sent = false;
  if (!m.accepted) {
    const std::string reason = text_or_unknown(m.reason);
    slog()->warn("hub join rejected {}", log::kv("reason", reason));
    NodeEvent rejected = NodeEvent::HubJoinRejected{reason};
    co_await event(ctx, std::move(rejected));
    co_return true;
  }
  slog()->info("hub join accepted by peer");
  // An armed join takes precedence over the link's own. If neither names a hub, the join steps are
  // skipped but the queued relay payloads are still flushed.
  std::optional<HubId> hub;
  if (armed)
    hub = armed->hub;
  else if (ctx.join)
    hub = ctx.join->hub;
  if (hub) {
    peer::enter_joined_hub(node, *ctx.handles.shared, *hub, ctx.peer);
    (void)node.remember_member_contact(*hub, ctx.peer, ctx.peer_addresses, ctx.path_kind, ctx.transport);
    NodeEvent joined = NodeEvent::HubJoined{*hub};
    co_await event(ctx, std::move(joined));
    // The members' messages may arrive before the sync that lists them, on this link or
    // another.
    ctx.state.sync_pending(*hub, ctx.loop_time);
    // The hold above covers this link; this one sits in the shared state, where other links can
    // reach it. Both are in place before the frontier that prompts the sync is written.
    with_shared(ctx, [&](SupervisorShared& s) {
      relays::join_sync_pending(s, ctx.peer, *hub, ctx.loop_time);
    });
    // Empty tips claim no known history for the hub.
    const Msg frontier = Msg::FrontierExchange{*hub, {}};
    if (!co_await ctx.reply(frontier)) co_return false;
  }
  relays::flush_queued_relay_payloads(node, *ctx.handles.shared, ctx.peer, ctx.loop_time);
  co_return true;
}

}  // namespace

// Gives nullopt when the kind is not handled here, so the caller can tell that from a link that is
// up (true) or failed (false). Event batches and sync responses are moved out of the message, so
// the caller must not read their contents afterwards.
asio::awaitable<std::optional<bool>> dispatch_hub_message(HubLinkContext& ctx, net::PeerMessage& message) {
  bool up = true;
  if (message.is<Msg::PeerRecordsRequest>())
    up = co_await on_peer_records_request(ctx);
  else if (const auto* records = message.get_if<Msg::PeerRecords>())
    up = co_await on_peer_records(ctx, *records);
  else if (const auto* dht = message.get_if<Msg::Dht>())
    up = co_await on_dht(ctx, *dht);
  else if (const auto* notice = message.get_if<Msg::EventNotice>())
    up = co_await on_event_notice(ctx, *notice);
  else if (const auto* request = message.get_if<Msg::EventRequest>())
    up = co_await on_event_request(ctx, *request);
  else if (auto* batch = std::get_if<Msg::EventBatch>(&message.value))
    up = co_await on_event_batch(ctx, std::move(*batch));
  else if (const auto* frontier = message.get_if<Msg::FrontierExchange>())
    up = co_await on_frontier_exchange(ctx, *frontier);
  else if (const auto* sync = message.get_if<Msg::SyncRequest>())
    up = co_await on_sync_request(ctx, *sync);
  else if (auto* response = std::get_if<Msg::SyncResponse>(&message.value))
    up = co_await on_sync_response(ctx, std::move(*response));
  else if (const auto* join = message.get_if<Msg::HubJoinRequest>())
    up = co_await on_hub_join_request(ctx, *join);
  else if (const auto* answer = message.get_if<Msg::HubJoinAnswer>())
    up = co_await on_hub_join_answer(ctx, *answer);
  else
    co_return std::nullopt;
  co_return up;
}

}  // namespace vovere::peer
