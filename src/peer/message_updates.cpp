/*
 * Takes one edit, delete or reaction from a peer, checks it against the archived row it targets,
 * applies it and passes it on to the hub's other peers. Two conversion functions turn wire
 * messages into a common update and back, so that direct and relayed updates share one handler.
 * That handler tests membership, then runs the row check, the seen mark and the archive change in
 * one database step, and only afterwards sends the event and the copies. The seen mark follows the
 * permission check, so a refused update leaves its id unmarked.
 */
#include "peer/message_updates.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "hub_rules/hub_state.hpp"
#include "relays/relayed_steps.hpp"
#include "relays/send.hpp"
#include "storage/archive_updates.hpp"
#include "storage/db.hpp"
#include "storage/history_sealing.hpp"
#include "supervisor/kept_database.hpp"

namespace vovere::peer {

namespace {

auto slog() {
  return log::get("vovere::supervisor");
}
std::string hex(const core::Id32& id) {
  return core::to_hex(id);
}

storage::ContextResult<void> apply_update(storage::Database& db, const storage::StorageKey& key,
                                          const MessageUpdate& u) {
  switch (u.kind) {
    case MessageUpdateKind::Edit:
      return storage::archive_apply_edit(db, key, u.message_id, u.text);
    case MessageUpdateKind::Delete:
      return storage::archive_mark_deleted(db, key, u.message_id);
    case MessageUpdateKind::ReactionAdd:
      return storage::archive_add_reaction(db, key, u.message_id, u.text);
    case MessageUpdateKind::ReactionRemove:
      return storage::archive_remove_reaction(db, key, u.message_id, u.text);
  }
  // Reached only by a value outside the enumerators above, which counts as success with nothing
  // written.
  return {};
}

// A removed reaction leaves the switch by break and is served by the last return, so every path
// gives an event. A delete's event carries no text.
NodeEvent update_event(const MessageUpdate& u) {
  switch (u.kind) {
    case MessageUpdateKind::Edit:
      return NodeEvent::MessageEdited{u.text, u.hub_id, u.channel_id, u.message_id};
    case MessageUpdateKind::Delete:
      return NodeEvent::MessageDeleted{u.hub_id, u.channel_id, u.message_id};
    case MessageUpdateKind::ReactionAdd:
      return NodeEvent::ReactionAdded{u.text, u.hub_id, u.channel_id, u.message_id};
    case MessageUpdateKind::ReactionRemove:
      break;
  }
  return NodeEvent::ReactionRemoved{u.text, u.hub_id, u.channel_id, u.message_id};
}

// What the blocking part decided.
struct UpdateOutcome {
  bool handled = false;  // passed every check and was marked seen
  bool show = true;      // false for an edit of a row the archive keeps deleted
  std::vector<PeerId> forward_to;
};

// Checks the row, marks the update seen and applies it: one connection for the whole update,
// and the shared lock only for the seen mark.
UpdateOutcome check_and_apply(storage::Database& db, app::Node& node, Shared<SupervisorShared>& shared,
                              const PeerId& from, const MessageUpdate& u, UpdatePath path,
                              std::uint64_t now) {
  const bool relayed = path == UpdatePath::Relayed;
  const std::string_view name = message_update_name(u.kind);
  const std::string_view prefix = relayed ? "relayed " : "";
  UpdateOutcome out;
  // The result has two layers: an outer error means the read failed and ends the update before its
  // id is marked, while an empty inner value goes to the permission check to judge.
  auto row = storage::load_archived_message(db, u.message_id);
  if (!row) {
    slog()->warn("failed to persist {}{} {}", prefix, name, log::kv("error", row.error().text()));
    return out;
  }
  // A refused relayed update is only noted at debug level. For a direct one, refuse_input decides
  // under the lock whether there is a note, and without one nothing is logged.
  if (!message_update_allowed(node, *row, u, from)) {
    if (relayed)
      slog()->debug("{} {} {}", kForeignUpdateText, log::kv("peer", hex(from)),
                    log::kv("hub", hex(u.hub_id)));
    else if (auto note = shared.with([&](SupervisorShared& s) {
               // A member's: the refusal path's throttled warning, without a penalty.
               return s.refuse_input(from, name, now, false).note;
             }))
      slog()->warn("{}{} {} {}", kForeignUpdateText, *note, log::kv("peer", hex(from)),
                   log::kv("hub", hex(u.hub_id)));
    return out;
  }
  // The mark and the list of receivers are taken under one lock, so of two copies handled at the
  // same time only one counts as fresh. The mark also precedes the archive write: if that write
  // fails, a later copy is still a duplicate.
  const bool fresh = shared.with([&](SupervisorShared& s) {
    if (!s.seen_ids.mark_update_seen(u.update_id)) return false;
    if (!relayed) s.admission.scores.reward(from);
    // With hub peers A, B and this node, an update from A is passed on to B alone.
    for (const auto& peer : s.hub_peers.peers(events::PeerScope::hub(u.hub_id)))
      if (peer != from && peer != s.local_id) out.forward_to.push_back(peer);
    return true;
  });
  if (!fresh) {
    if (!relayed)
      slog()->debug("dropping duplicate {} {}", name, log::kv("operation", hex(u.update_id)));
    return out;
  }
  out.handled = true;
  std::sort(out.forward_to.begin(), out.forward_to.end());
  // The row was loaded before this change, so its flag tells the earlier state. If a delete came
  // first and an edit follows, the edit is still marked and passed on, but no event is sent for
  // it.
  if (u.kind == MessageUpdateKind::Edit && row->has_value() && (*row)->deleted) out.show = false;
  // A failed write is only logged. The update stays handled, so the event and the copies still go
  // out.
  if (auto applied = apply_update(db, node_storage_key(node), u); !applied)
    slog()->warn("failed to persist {}{} {}", prefix, name,
                 log::kv("error", applied.error().full_text()));
  return out;
}

}  // namespace

// An edit's bytes become text here and message_update_message turns that text back into bytes, so
// the copies passed on are built from the converted text. A delete leaves the text empty.
std::optional<MessageUpdate> message_update_of(const net::PeerMessage& message) {
  using M = net::PeerMessage;
  if (const auto* m = message.get_if<M::MessageEdit>())
    return MessageUpdate{
        MessageUpdateKind::Edit, m->update_id,  m->hub_id,
        m->channel_id,           m->message_id, storage::utf8_lossy(m->new_content)};
  if (const auto* m = message.get_if<M::MessageDelete>())
    return MessageUpdate{
        MessageUpdateKind::Delete, m->update_id, m->hub_id, m->channel_id, m->message_id, {}};
  if (const auto* m = message.get_if<M::ReactionAdd>())
    return MessageUpdate{MessageUpdateKind::ReactionAdd,
                         m->update_id,
                         m->hub_id,
                         m->channel_id,
                         m->message_id,
                         m->emoji};
  if (const auto* m = message.get_if<M::ReactionRemove>())
    return MessageUpdate{MessageUpdateKind::ReactionRemove,
                         m->update_id,
                         m->hub_id,
                         m->channel_id,
                         m->message_id,
                         m->emoji};
  return std::nullopt;
}

// Keeps the update id it was given, which is how a node that gets the same update from several
// peers recognises the later copies.
net::PeerMessage message_update_message(const MessageUpdate& u) {
  using M = net::PeerMessage;
  switch (u.kind) {
    case MessageUpdateKind::Edit:
      return M::MessageEdit{u.update_id, u.hub_id, u.channel_id, u.message_id,
                            core::Bytes(u.text.begin(), u.text.end())};
    case MessageUpdateKind::Delete:
      return M::MessageDelete{u.update_id, u.hub_id, u.channel_id, u.message_id};
    case MessageUpdateKind::ReactionAdd:
      return M::ReactionAdd{u.update_id, u.hub_id, u.channel_id, u.message_id, u.text};
    case MessageUpdateKind::ReactionRemove:
      break;
  }
  return M::ReactionRemove{u.update_id, u.hub_id, u.channel_id, u.message_id, u.text};
}

std::string_view message_update_name(MessageUpdateKind kind) {
  switch (kind) {
    case MessageUpdateKind::Edit:
      return "message edit";
    case MessageUpdateKind::Delete:
      return "message delete";
    case MessageUpdateKind::ReactionAdd:
      return "reaction add";
    case MessageUpdateKind::ReactionRemove:
      break;
  }
  return "reaction remove";
}

// The update is taken by value, but deps and from are references that the caller must keep alive
// until the coroutine ends.
asio::awaitable<void> handle_message_update(const RelayDeps& deps, const PeerId& from,
                                            MessageUpdate update, UpdatePath path) {
  // Tested before any database work, so an update from a non-member costs no queued step and is
  // dropped without a log line.
  if (!deps.node->is_active_member(update.hub_id, from)) co_return;
  // On the kept connection, behind the writes queued before it: an update of the node's own
  // message, arriving right after the message went out, finds the row written.
  auto result = std::make_shared<UpdateOutcome>();
  // The step captures copies instead of the coroutine's locals, and the outcome is shared by both
  // sides. The time is read when the step is queued, not when it runs.
  KeptDatabase::Step step = [result, node = deps.node, shared = deps.shared, from, update, path,
                             now = deps.clock()](storage::Database& db) -> std::string {
    *result = check_and_apply(db, *node, *shared, from, update, path, now);
    return {};
  };
  auto done = co_await run_database_step_queued(deps.kept_database.get(), deps.database_path,
                                                deps.file_executor, std::move(step));
  if (!done) {
    // The row cannot be checked, so the update is not taken; a later copy still can be.
    slog()->warn("failed to open database for {}{} {}", path == UpdatePath::Relayed ? "relayed " : "",
                 message_update_name(update.kind), log::kv("error", done.error()));
    co_return;
  }
  const UpdateOutcome& outcome = *result;
  // Covers an unreadable row, a refused update and a duplicate alike: no event and no copies.
  if (!outcome.handled) co_return;
  if (outcome.show) {
    NodeEvent event = update_event(update);
    co_await deps.events.send(std::move(event));
  }
  const auto message = message_update_message(update);
  const std::optional<HubId> hub = update.hub_id;
  for (const auto& peer : outcome.forward_to) {
    net::PeerMessage copy = message;
    // Each send is awaited before the next one starts, so the clock is read again for every peer.
    const std::uint64_t now = deps.clock();
    (void)co_await send_to_peer_task(*deps.node, *deps.shared, peer, std::move(copy), hub, now);
  }
}

}  // namespace vovere::peer
