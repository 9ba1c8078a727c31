// Edits, deletes, reactions, typing, read receipts and presence: small updates to the hub's
// peers (edits, deletes and reactions also change the local archive).
#include <algorithm>

#include "app/message_rules.hpp"
#include "core/bytes.hpp"
#include "core/log.hpp"
#include "core/random.hpp"
#include "storage/archive_updates.hpp"
#include "supervisor/arms/arms.hpp"
#include "supervisor/arms/install.hpp"
#include "supervisor/supervisor.hpp"

namespace vovere::supervisor {

namespace {

auto slog() { return log::get("vovere::supervisor"); }

// The id drawn here goes into the wire message and into the seen set, and for edits and deletes
// also into the archive check, so one update has one id wherever it is handled.
core::Id32 fresh_update_id() {
  core::Id32 id;
  core::os_random_bytes(id);
  return id;
}

// Marks the update seen and lists the hub's peers, in ascending byte order.
std::vector<PeerId> hub_recipients(Supervisor& s, const HubId& hub, const core::Id32& update_id) {
  // Marking and listing share one turn of the lock. The id is thus marked before the first send,
  // and the caller gets a copy of the list that it can keep across its awaits without holding the
  // lock.
  return s.shared()->with([&](SupervisorShared& sh) {
    (void)sh.seen_ids.mark_update_seen(update_id);
    auto peers = sh.hub_peers.peers(events::PeerScope::hub(hub));
    std::vector<PeerId> out(peers.begin(), peers.end());
    // Sorting makes the send order depend on the peer ids alone, not on the order the peer set
    // yields them in.
    std::sort(out.begin(), out.end());
    return out;
  });
}

// Sends one after another, each awaited before the next. The result of a send is dropped, so a
// peer that reports a failure does not keep the rest from their copy. Peers and message are taken
// by reference, so the caller has to keep both alive until this coroutine ends; the arms below
// hold them as locals across the co_await.
asio::awaitable<void> broadcast(Supervisor& s, ArmContext& c, const std::vector<PeerId>& peers,
                                const net::PeerMessage& message) {
  for (const auto& peer : peers) (void)co_await c.seams.send_to_peer(s, peer, message);
}

// Runs the archive change on the kept connection, behind the writes queued before it (the
// own message's row among them), and logs a failure with `text`.
template <typename Change>
asio::awaitable<void> persist(Supervisor& s, Change change, std::string_view text) {
  const auto executor = co_await asio::this_coro::executor;
  // The step runs later, on the queue, so it owns its copies of the key and the change. It reports
  // by string: empty for success, otherwise the error text.
  auto step = [key = s.storage_key(), change = std::move(change)](storage::Database& db) -> std::string {
    const storage::ContextResult<void> result = change(db, key);
    return result ? std::string() : result.error().full_text();
  };
  auto queued = s.kept_database()->queue(executor, std::move(step));
  auto done = co_await queued.result();
  // Two failures meet here: the queue did not deliver a result (done.error()), or the step ran and
  // returned a text (*done). Either is logged and nothing is returned, so the caller goes on to
  // its broadcast.
  if (!done || !done->empty()) slog()->warn("{} {}", text, log::kv("error", done ? *done : done.error()));
}

// The node's own edit or delete, checked against the archived row with the rule peers' updates
// meet: an edit only of its own message, a delete of its own or with manage_messages. False
// when the row refused it; the archive is then left as it was.
template <typename Change>
asio::awaitable<bool> persist_checked(Supervisor& s, app::MessageUpdate update, Change change,
                                      std::string_view text) {
  const auto executor = co_await asio::this_coro::executor;
  // Shared between this coroutine and the queued step: the step sets it, and it is read after the
  // result has arrived.
  auto refused = std::make_shared<bool>(false);
  auto step = [key = s.storage_key(), node = s.node(), local = s.local_id(), refused,
               update = std::move(update), change = std::move(change)](storage::Database& db) -> std::string {
    // The row is read in the same step as the change, so the check sees what the writes queued
    // earlier have left, such as a message sent just before its edit.
    auto row = storage::load_archived_message(db, update.message_id);
    if (!row) return row.error().text();
    if (!app::message_update_allowed(*node, *row, update, local)) {
      *refused = true;
      // A refusal returns the empty string too, the same as success; the flag is what tells them
      // apart after the await.
      return {};
    }
    const storage::ContextResult<void> result = change(db, key);
    return result ? std::string() : result.error().full_text();
  };
  auto queued = s.kept_database()->queue(executor, std::move(step));
  auto done = co_await queued.result();
  // Errors are looked at before the refusal, since a step that could not load the row never
  // reached the rule.
  if (!done || !done->empty()) {
    slog()->warn("{} {}", text, log::kv("error", done ? *done : done.error()));
    co_return false;
  }
  if (*refused) {
    slog()->warn("dropping message update for another author or hub {} {}",
                 log::kv("peer", core::to_hex(s.local_id())), log::kv("hub", core::to_hex(update.hub_id)));
    co_return false;
  }
  // True means that the row was loaded, the rule allowed the update and the change reported no
  // error. The callers broadcast on this answer alone.
  co_return true;
}

// The archive comes before the peers: if the row refuses the edit or the write fails, nothing is
// sent, so the peers do not get an edit that the local archive lacks. The text is copied three
// times, as bytes for the wire, for the archive change and for the rule check.
asio::awaitable<void> edit_message(Supervisor& s, ArmContext& c, SupervisorCommand::EditMessage& m) {
  const auto id = fresh_update_id();
  net::PeerMessage message = net::PeerMessage::MessageEdit{
      id, m.hub, m.channel, m.message_id, core::Bytes(m.text.begin(), m.text.end())};
  auto peers = hub_recipients(s, m.hub, id);
  auto change = [message_id = m.message_id, text = m.text](storage::Database& db, const storage::StorageKey& key) {
    return storage::archive_apply_edit(db, key, message_id, text);
  };
  app::MessageUpdate update{app::MessageUpdateKind::Edit, id, m.hub, m.channel, m.message_id, m.text};
  if (!co_await persist_checked(s, std::move(update), std::move(change),
                                "failed to persist local message edit"))
    co_return;
  co_await broadcast(s, c, peers, message);
}

// Follows the same order as edit_message: build, list recipients, check and store, then send. The
// update's text stays empty because a delete has none.
asio::awaitable<void> delete_message(Supervisor& s, ArmContext& c,
                                     SupervisorCommand::DeleteMessage& m) {
  const auto id = fresh_update_id();
  net::PeerMessage message = net::PeerMessage::MessageDelete{id, m.hub, m.channel, m.message_id};
  auto peers = hub_recipients(s, m.hub, id);
  auto change = [message_id = m.message_id](storage::Database& db, const storage::StorageKey& key) {
    return storage::archive_mark_deleted(db, key, message_id);
  };
  app::MessageUpdate update{app::MessageUpdateKind::Delete, id, m.hub, m.channel, m.message_id, {}};
  if (!co_await persist_checked(s, std::move(update), std::move(change),
                                "failed to persist local message delete"))
    co_return;
  co_await broadcast(s, c, peers, message);
}

// Goes through persist, not persist_checked: no author rule is applied, and a failed write is
// logged while the reaction still goes out to the peers.
asio::awaitable<void> add_reaction(Supervisor& s, ArmContext& c, SupervisorCommand::AddReaction& m) {
  const auto id = fresh_update_id();
  net::PeerMessage message =
      net::PeerMessage::ReactionAdd{id, m.hub, m.channel, m.message_id, m.emoji};
  auto peers = hub_recipients(s, m.hub, id);
  auto change = [message_id = m.message_id, emoji = m.emoji](storage::Database& db,
                                                             const storage::StorageKey& key) {
    return storage::archive_add_reaction(db, key, message_id, emoji);
  };
  co_await persist(s, std::move(change), "failed to persist local reaction add");
  co_await broadcast(s, c, peers, message);
}

// The mirror of add_reaction; message id and emoji together say which reaction goes.
asio::awaitable<void> remove_reaction(Supervisor& s, ArmContext& c,
                                      SupervisorCommand::RemoveReaction& m) {
  const auto id = fresh_update_id();
  net::PeerMessage message =
      net::PeerMessage::ReactionRemove{id, m.hub, m.channel, m.message_id, m.emoji};
  auto peers = hub_recipients(s, m.hub, id);
  auto change = [message_id = m.message_id, emoji = m.emoji](storage::Database& db,
                                                             const storage::StorageKey& key) {
    return storage::archive_remove_reaction(db, key, message_id, emoji);
  };
  co_await persist(s, std::move(change), "failed to persist local reaction remove");
  co_await broadcast(s, c, peers, message);
}

// Nothing is archived. The time in the message is read from the settings' clock when the command
// is handled, not when it was queued.
asio::awaitable<void> send_typing(Supervisor& s, ArmContext& c, SupervisorCommand::SendTyping& m) {
  const auto id = fresh_update_id();
  net::PeerMessage message =
      net::PeerMessage::TypingUpdate{id, m.hub, m.channel, m.typing, s.settings().clock()};
  auto peers = hub_recipients(s, m.hub, id);
  co_await broadcast(s, c, peers, message);
}

// Like typing, a receipt is sent without touching the archive, and its time is that of the
// handling.
asio::awaitable<void> send_read_receipt(Supervisor& s, ArmContext& c,
                                        SupervisorCommand::SendReadReceipt& m) {
  const auto id = fresh_update_id();
  net::PeerMessage message =
      net::PeerMessage::ReadReceipt{id, m.hub, m.channel, m.message_id, s.settings().clock()};
  auto peers = hub_recipients(s, m.hub, id);
  co_await broadcast(s, c, peers, message);
}

asio::awaitable<void> set_presence(Supervisor& s, ArmContext& c, SupervisorCommand::SetPresence& m) {
  // One reading serves both the stored presence and the sent one, so the two carry the same time.
  const auto now = s.settings().clock();
  auto [record, peers] = s.shared()->with([&](SupervisorShared& sh) {
    sh.own_presence = OwnPresence{m.status, m.status_text, now};
    // Presence belongs to no hub, so the recipients are the linked peers plus the relay route
    // targets. The set folds duplicates: a peer found in both groups gets one update.
    core::KeyedSet<PeerId> set;
    for (const auto& [peer, entry] : sh.connections) set.insert(peer);
    for (const auto& peer : c.seams.relay_route_targets(sh)) set.insert(peer);
    std::vector<PeerId> out(set.begin(), set.end());
    std::sort(out.begin(), out.end());
    return std::pair{sh.own_presence, std::move(out)};
  });
  // The message is made before the awaits: a temporary in a co_await argument loses its
  // short status text under g++ 12.
  const net::PeerMessage update = net::PeerMessage::PresenceUpdate{record.status, record.text, record.time_ms};
  co_await broadcast(s, c, peers, update);
}

}  // namespace

// The third parameter of a handler is the command type it serves, so a new update command needs
// its handler above and a line here.
void install_update_arms(Supervisor& s, const std::shared_ptr<ArmContext>& context) {
  install(s, context, &edit_message);
  install(s, context, &delete_message);
  install(s, context, &add_reaction);
  install(s, context, &remove_reaction);
  install(s, context, &send_typing);
  install(s, context, &send_read_receipt);
  install(s, context, &set_presence);
}

}  // namespace vovere::supervisor
