#include "peer/relayed_chat_basic.hpp"

#include <string>
#include <utility>
#include <vector>

#include "app/node_queries.hpp"
#include "core/log.hpp"
#include "relays/relayed_steps.hpp"
#include "storage/archive_updates.hpp"
#include "storage/history_sealing.hpp"

namespace vovere::peer {

namespace {

auto slog() {
  return log::get("vovere::supervisor");
}

void log_failure(const std::optional<DatabaseFailure>& failure, std::string_view kind) {
  if (!failure) return;
  if (failure->opening) {
    slog()->warn("failed to open database for relayed {} {}", kind,
                 log::kv("error", failure->error));
  } else {
    slog()->warn("failed to persist relayed {} {}", kind, log::kv("error", failure->error));
  }
}

}  // namespace

asio::awaitable<void> handle_relayed_channel_message(const RelayDeps& deps,
                                                     const PeerId& virtual_peer,
                                                     net::PeerMessage::ChannelMessage m,
                                                     std::uint64_t now_ms) {
  auto& node = *deps.node;
  auto late = deps.shared->with(
      [&](SupervisorShared& s) { return expired_join_sync_holds(s, virtual_peer, now_ms); });
  for (auto& held : late)
    co_await handle_relayed_channel_message(deps, virtual_peer, std::move(held), now_ms);
  if (!node.is_active_member(m.hub_id, virtual_peer) ||
      !node.is_active_member(m.hub_id, m.sender)) {
    // A hub joined through this peer lists its members once the join's sync is applied.
    if (!node.is_banned(m.hub_id, virtual_peer) && !node.is_banned(m.hub_id, m.sender) &&
        deps.shared->with(
            [&](SupervisorShared& s) { return hold_for_join_sync(s, virtual_peer, m); }))
      slog()->debug("holding relayed channel message until the hub's sync is applied {} {}",
                    log::kv("peer", core::to_hex(virtual_peer)),
                    log::kv("hub", core::to_hex(m.hub_id)));
    co_return;
  }
  const app::ChannelMessageFields fields{m.hub_id,  m.channel_id, m.message_id, m.sender,
                                         m.counter, m.ciphertext, m.signature};
  // Only a copy the author signed may mark the id seen, be cached or passed on: a forged
  // copy carrying a genuine id would otherwise shadow the genuine message.
  if (deps.shared->with(
          [&](SupervisorShared& s) { return channel_message_taken(s, m.message_id); }) ||
      !node.verify_channel_message(fields))
    co_return;
  const auto members = node.list_members(m.hub_id);
  auto pass_on_list = deps.shared->with([&](SupervisorShared& s) {
    return take_channel_message(s, virtual_peer, members, fields, now_ms);
  });
  if (!pass_on_list) co_return;

  if (auto opened = node.open_verified_channel_message(fields)) {
    const std::string label = peer_label(node, m.sender);
    std::string text = storage::utf8_lossy(*opened);
    const auto key = node_storage_key(node);
    bool fresh = true;
    auto failure = co_await with_own_database(
        deps, [&, key](storage::Database& db) -> std::expected<void, std::string> {
          auto added = storage::archive_insert_if_absent(
              db, key, m.message_id, m.hub_id, m.channel_id, m.sender, label, now_ms, text);
          if (!added) return std::unexpected(added.error().full_text());
          fresh = *added;
          return {};
        });
    log_failure(failure, "channel message");
    if (fresh) {
      NodeEvent event{NodeEvent::ChannelMessage{m.hub_id, m.channel_id, m.message_id, label,
                                                std::move(text), now_ms, m.sender}};
      static_cast<void>(co_await deps.events.send(std::move(event)));
    }
  }
  const HubId hub = m.hub_id;
  net::PeerMessage copy(std::move(m));
  co_await pass_on(deps, std::move(*pass_on_list), std::move(copy), hub, now_ms);
}

asio::awaitable<void> handle_relayed_presence(const RelayDeps& deps, const PeerId& virtual_peer,
                                              net::PeerMessage::PresenceUpdate update) {
  // Presence speaks only for its sender: no membership test for the event, and it is not
  // passed on. A record is kept only for a peer of a shared hub or with a link.
  const bool keep = !app::hubs_of_active_member(*deps.node, virtual_peer).empty();
  auto text = supervisor::bounded_status_text(update.status_text);
  deps.shared->with([&](SupervisorShared& s) {
    if (!keep && !s.connections.contains(virtual_peer)) return;
    // This node's receive time, as on a direct link.
    static_cast<void>(s.peer_state.set_presence(
        virtual_peer,
        PresenceRecord{static_cast<std::uint8_t>(update.status), text, deps.clock()}));
  });
  NodeEvent event{NodeEvent::PresenceChanged{virtual_peer, update.status, std::move(text)}};
  static_cast<void>(co_await deps.events.send(std::move(event)));
}

// Typing updates and receipts name no author of their own: a copy passed on would be taken
// for the passing node's, so the author's node sends its own to every hub peer and they are
// not passed on here (as on a direct link).
asio::awaitable<void> handle_relayed_typing(const RelayDeps& deps, const PeerId& virtual_peer,
                                            net::PeerMessage::TypingUpdate update) {
  if (!deps.node->is_active_member(update.hub_id, virtual_peer)) co_return;
  const bool fresh = deps.shared->with([&](SupervisorShared& s) {
    if (!s.seen_ids.mark_update_seen(update.update_id)) return false;
    if (update.typing) {
      s.peer_state.typing.insert(update.hub_id, update.channel_id, virtual_peer, update.sent_at);
    } else {
      s.peer_state.typing.remove(virtual_peer, update.hub_id, update.channel_id);
    }
    return true;
  });
  if (!fresh) co_return;
  NodeEvent event{
      NodeEvent::TypingIndicator{update.typing, virtual_peer, update.hub_id, update.channel_id}};
  static_cast<void>(co_await deps.events.send(std::move(event)));
}

asio::awaitable<void> handle_relayed_receipt(const RelayDeps& deps, const PeerId& virtual_peer,
                                             net::PeerMessage::ReadReceipt receipt) {
  auto& node = *deps.node;
  if (!node.is_active_member(receipt.hub_id, virtual_peer)) co_return;
  const bool fresh = deps.shared->with(
      [&](SupervisorShared& s) { return s.seen_ids.mark_update_seen(receipt.update_id); });
  if (!fresh) co_return;
  const std::string label = peer_label(node, virtual_peer);
  const auto key = node_storage_key(node);
  const auto message_id = receipt.message_id;
  auto failure = co_await with_own_database(
      deps, [&, key](storage::Database& db) -> std::expected<void, std::string> {
        auto added = storage::archive_add_receipt(db, key, message_id, virtual_peer, label);
        if (!added) return std::unexpected(added.error().full_text());
        return {};
      });
  log_failure(failure, "read receipt");
  NodeEvent event{
      NodeEvent::ReadReceipt{virtual_peer, receipt.hub_id, receipt.channel_id, receipt.message_id}};
  static_cast<void>(co_await deps.events.send(std::move(event)));
}

}  // namespace vovere::peer
