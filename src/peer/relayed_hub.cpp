/*
 * Runs the hub protocol for a peer reached through a relay circuit: event notices, requests and
 * batches, frontier exchanges, syncs and joins. The dispatcher puts the dependencies, the far end
 * and the receive time into one value and picks a handler by message type. Ingesting events and
 * applying syncs run on the file executor, and node events follow once they are done. A join spans
 * several messages: the answer uses up the pending join and starts a hold for early messages, and
 * the sync response later releases them.
 */
#include "peer/relayed_hub.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/node_queries.hpp"
#include "core/log.hpp"
#include "peer/hub_steps.hpp"
#include "peer/relayed_chat_basic.hpp"
#include "relays/blob.hpp"
#include "relays/relayed_steps.hpp"
#include "relays/send.hpp"
#include "supervisor/seams.hpp"

namespace vovere::peer {

namespace {

using Msg = net::PeerMessage;

auto slog() { return log::get("vovere::supervisor"); }
std::string hex(const core::Id32& id) { return core::to_hex(id); }

// One relayed payload: its dependencies, the far end and the time it was received.
struct Relayed {
  // Held by reference, so the value must not outlive the dispatcher call that builds it.
  const RelayDeps& deps;
  PeerId peer{};
  std::uint64_t now = 0;

  app::Node& node() const { return *deps.node; }
  Shared<SupervisorShared>& shared() const { return *deps.shared; }
  // An ordinary function, so the handlers that are not coroutines can send too. Those answering
  // with event batches or sync responses await send_to_peer_task instead.
  bool send(Msg message, std::optional<HubId> hub) const {
    return send_to_peer(node(), shared(), peer, std::move(message), hub, now);
  }
  asio::awaitable<void> event(NodeEvent e) const { co_await deps.events.send(std::move(e)); }
  // Runs blocking work on the file executor.
  template <typename F>
  asio::awaitable<std::invoke_result_t<F>> blocking(F work) const {
    using R = std::invoke_result_t<F>;
    // Named, not a temporary inside the co_await (g++ 12 may destroy that twice).
    auto task = [work = std::move(work)]() mutable -> asio::awaitable<R> { co_return work(); };
    // The caller is suspended until the work is done. The result is stored in a variable, so the
    // work must return something other than void.
    R result = co_await asio::co_spawn(deps.file_executor, std::move(task), asio::use_awaitable);
    co_return result;
  }
};

asio::awaitable<void> on_notice(const Relayed& r, const Msg::EventNotice& m) {
  // An event already held, as an identity event or in some hub, needs no request.
  if (r.node().has_identity_event(m.event_id) || app::event_in_any_hub(r.node(), m.event_id))
    co_return;
  Msg request = Msg::EventRequest{{m.event_id}};
  (void)co_await send_to_peer_task(r.node(), r.shared(), r.peer, std::move(request), std::nullopt, r.now);
}

asio::awaitable<void> on_request(const Relayed& r, const Msg::EventRequest& m) {
  auto events = collect_requested_events(r.node(), r.peer, m.event_ids);
  // Sent even when empty.
  for (auto& run : split_events_for_frames(std::move(events))) {
    Msg batch = Msg::EventBatch{std::move(run)};
    (void)co_await send_to_peer_task(r.node(), r.shared(), r.peer, std::move(batch), std::nullopt, r.now);
  }
}

asio::awaitable<void> on_batch(const Relayed& r, Msg::EventBatch m) {
  auto node = r.deps.node;
  auto batch = std::make_shared<std::vector<events::EventEnvelope>>(std::move(m.events));
  // The events are moved out of the shared vector on the file executor, so the batch must not be
  // read after this.
  auto ingest = [node, batch] { return node->ingest_events(std::move(*batch)); };
  auto outcome = co_await r.blocking(std::move(ingest));
  // Filled from the dependencies, since no link's handles are at hand. The fields not set here
  // keep their defaults, so a change that makes forget_hubs read another one must set it here.
  LinkHandles handles;
  handles.node = r.deps.node;
  handles.shared = r.deps.shared;
  handles.commands = r.deps.commands;
  handles.events = r.deps.events;
  handles.local_id = node->identity_id();
  std::vector<HubId> changed(outcome.changed_hubs.begin(), outcome.changed_hubs.end());
  // Awaited before the events below, so whoever receives HubsChanged finds this step finished.
  co_await forget_hubs(handles, std::move(changed));
  for (const auto& hub : outcome.changed_hubs) {
    NodeEvent e = NodeEvent::HubsChanged{hub};
    co_await r.event(std::move(e));
  }
  for (const auto& peer : outcome.updated_identities) {
    NodeEvent e = NodeEvent::IdentityUpdated{peer};
    co_await r.event(std::move(e));
  }
  // The clock counts milliseconds and the record gets whole seconds: 5999 becomes 5. A batch that
  // applied nothing leaves the timestamp as it was.
  if (outcome.applied > 0)
    r.shared().with([&](SupervisorShared& s) { s.peer_records.set_timestamp(r.peer, r.now / 1000); });
  for (auto& exchange : frontier_exchanges_for_hubs(r.node(), outcome.hubs_missing_parents)) {
    // Read before the message is moved into the send.
    const HubId hub = exchange.get_if<Msg::FrontierExchange>()->hub_id;
    (void)r.send(std::move(exchange), hub);
  }
}

void on_frontier(const Relayed& r, const Msg::FrontierExchange& m) {
  for (auto& answer : answer_frontier_exchange(r.node(), r.shared(), r.peer, m, r.now)) (void)r.send(std::move(answer), m.hub_id);
}

asio::awaitable<void> on_sync_request(const Relayed& r, const Msg::SyncRequest& m) {
  // A non-member gets no answer at all, not even a refusal.
  if (!r.node().is_active_member(m.hub_id, r.peer)) co_return;
  auto responses = sync_responses_for(r.node(), m.hub_id, m.known_tips);
  if (!responses) co_return;
  for (auto& response : *responses) {
    Msg out = std::move(response);
    (void)co_await send_to_peer_task(r.node(), r.shared(), r.peer, std::move(out), m.hub_id, r.now);
  }
}

asio::awaitable<void> on_sync_response(const Relayed& r, Msg::SyncResponse m) {
  const HubId hub = m.hub_id;
  auto node = r.deps.node;
  auto response = std::make_shared<Msg::SyncResponse>(std::move(m));
  auto apply = [node, response] { return apply_sync_response(*node, std::move(*response)); };
  auto applied = co_await r.blocking(std::move(apply));
  // A failure is only logged. The held messages below are released whatever the outcome, and each
  // goes through its handler's own checks again.
  if (applied.kind == SyncApplied::Kind::Failed) {
    slog()->warn("relay sync failed {}", log::kv("error", applied.error));
  } else if (applied.kind == SyncApplied::Kind::Applied && applied.changed) {
    NodeEvent e = NodeEvent::HubsChanged{hub};
    co_await r.event(std::move(e));
  }
  // The messages held for the sync are handled again, in order, now it is applied.
  auto held =
      r.shared().with([&](SupervisorShared& s) { return join_sync_answered(s, r.peer, hub); });
  for (auto& message : held.held)
    co_await handle_relayed_channel_message(r.deps, r.peer, std::move(message), r.now);
  // Held manifests come after the chat messages and take the ordinary blob path, as if they had
  // just arrived.
  for (auto& manifest : held.manifests) {
    net::BlobMessage offer{net::blob_message::Manifest{std::move(manifest)}};
    co_await handle_relayed_blob_message(r.deps, r.peer, std::move(offer));
  }
}

void on_join_request(const Relayed& r, const Msg::HubJoinRequest& m) {
  const HubId hub = m.hub_id;
  auto decision = decide_hub_join(r.node(), hub, m.invite_token, r.peer, false);
  // Sealed with the request's hub: the joiner may not be known to this node yet.
  (void)r.send(decision.answer, hub);
  // The answer goes out in either case, but the steps below need the event that admitted the
  // joiner.
  if (!decision.admission) return;
  const Msg notice = Msg::EventNotice{decision.admission->id()};
  // The other subscribers get only the event's id; a node that lacks the event asks for it, as
  // on_notice does.
  const auto others = r.shared().with([&](SupervisorShared& s) { return hub_subscribers_except(s, hub, r.peer); });
  for (const auto& other : others) (void)send_to_peer(r.node(), r.shared(), other, notice, hub, r.now);
  r.shared().with([&](SupervisorShared& s) { record_hub_peer(s, hub, r.peer); });
  if (auto tips = hub_tips(r.node(), hub)) (void)r.send(Msg::FrontierExchange{hub, std::move(*tips)}, hub);
}

asio::awaitable<void> on_join_answer(const Relayed& r, const Msg::HubJoinAnswer& m) {
  // Found and erased under one lock, so a second answer from the same peer finds nothing and is
  // ignored.
  auto pending = r.shared().with([&](SupervisorShared& s) -> std::optional<PendingJoin> {
    auto it = s.joins.pending_joins.find(r.peer);
    if (it == s.joins.pending_joins.end()) return std::nullopt;
    auto join = std::move(it->second);
    s.joins.pending_joins.erase(it);
    return join;
  });
  // An answer without a pending join is ignored, a rejection too.
  if (!pending) {
    slog()->debug("ignoring unrequested hub join answer {}", log::kv("peer", hex(r.peer)));
    co_return;
  }
  if (!m.accepted) {
    NodeEvent e = NodeEvent::HubJoinRejected{text_or_unknown(m.reason)};
    co_await r.event(std::move(e));
    co_return;
  }
  // The hub comes from this node's own record of the request, so the answer cannot choose which
  // hub is entered.
  const HubId hub = pending->hub;
  enter_joined_hub(r.node(), r.shared(), hub, r.peer);
  // The members' messages may arrive before the sync that lists them.
  r.shared().with([&](SupervisorShared& s) { join_sync_pending(s, r.peer, hub, r.now); });
  {
    NodeEvent e = NodeEvent::HubJoined{hub};
    co_await r.event(std::move(e));
  }
  (void)r.send(Msg::FrontierExchange{hub, {}}, hub);
  // Payloads queued for this peer are flushed only after the hub is entered and its frontier
  // exchange sent.
  flush_queued_relay_payloads(r.node(), r.shared(), r.peer, r.now);
}

}  // namespace

// Names the same eight kinds as the dispatcher below. A kind added here without a branch there
// would be dropped silently.
bool is_relayed_hub_kind(const net::PeerMessage& m) {
  return m.is<Msg::EventNotice>() || m.is<Msg::EventRequest>() || m.is<Msg::EventBatch>() ||
         m.is<Msg::FrontierExchange>() || m.is<Msg::SyncRequest>() || m.is<Msg::SyncResponse>() ||
         m.is<Msg::HubJoinRequest>() || m.is<Msg::HubJoinAnswer>();
}

asio::awaitable<void> handle_relayed_hub_message(const RelayDeps& deps, const PeerId& virtual_peer,
                                                 net::PeerMessage message) {
  const Relayed r{deps, virtual_peer, deps.clock()};
  // The message stays in this coroutine's frame, so handlers may keep references to it across
  // their awaits. Batches and sync responses are instead moved out, as their handlers take them by
  // value.
  if (const auto* notice = message.get_if<Msg::EventNotice>())
    co_await on_notice(r, *notice);
  else if (const auto* request = message.get_if<Msg::EventRequest>())
    co_await on_request(r, *request);
  else if (auto* batch = std::get_if<Msg::EventBatch>(&message.value))
    co_await on_batch(r, std::move(*batch));
  else if (const auto* frontier = message.get_if<Msg::FrontierExchange>())
    on_frontier(r, *frontier);
  else if (const auto* sync = message.get_if<Msg::SyncRequest>())
    co_await on_sync_request(r, *sync);
  else if (auto* response = std::get_if<Msg::SyncResponse>(&message.value))
    co_await on_sync_response(r, std::move(*response));
  else if (const auto* join = message.get_if<Msg::HubJoinRequest>())
    on_join_request(r, *join);
  else if (const auto* answer = message.get_if<Msg::HubJoinAnswer>())
    co_await on_join_answer(r, *answer);
}

}  // namespace vovere::peer
