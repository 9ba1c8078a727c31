#pragma once
// Steps that the handlers of hub traffic share: the pass-on list of a hub, the intake of a
// channel message (seen mark, offline cache, pass-on list), the pass-on itself and the
// stored updates, run on the file worker.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>

#include "app/node.hpp"
#include "net/wire/peer_message.hpp"
#include "relays/deps.hpp"
#include "storage/db.hpp"
#include "storage/storage_crypto.hpp"
#include "supervisor/state.hpp"

namespace vovere::relays {

using namespace supervisor;

// The peers known to take part in the hub, without `from`, in ascending id order. Under the
// caller's lock.
[[nodiscard]] std::vector<PeerId> hub_pass_on_list(const SupervisorShared& state, const HubId& hub,
                                                   const PeerId& from);

// A channel message whose senders passed the membership tests and whose signature holds:
// marks its id seen, files copies for the members without a live link and returns the
// hub's other peers. None when the id was seen before (nothing changes then). Under the
// caller's lock; `now_ms` is Unix milliseconds.
[[nodiscard]] std::optional<std::vector<PeerId>> take_channel_message(
    SupervisorShared& state, const PeerId& from, const std::vector<PeerId>& members,
    const app::ChannelMessageFields& message, std::uint64_t now_ms);
// Whether a copy of the message was taken already: only a copy whose signature held (or this
// node's own send) marks an id, so a later copy needs no check of its own.
[[nodiscard]] bool channel_message_taken(const SupervisorShared& state,
                                         const core::Id32& message_id);

// The holds of a join's first messages: channel messages that come from the inviter, on any
// link or route, before the join's sync lists their senders. Each under the caller's lock;
// `now_ms` is Unix milliseconds.
// The join of `hub` through `inviter` was accepted at `now_ms` and its sync is on its way; a
// later call keeps the first time.
void join_sync_pending(SupervisorShared& state, const PeerId& inviter, const HubId& hub,
                       std::uint64_t now_ms);
// Holds the message while a sync of its hub from `from` is pending; false when none is or the
// hold is full.
bool hold_for_join_sync(SupervisorShared& state, const PeerId& from,
                        const net::PeerMessage::ChannelMessage& message);
// The same for a blob manifest `from` offers in the hub.
bool hold_manifest_for_join_sync(SupervisorShared& state, const PeerId& from,
                                 const net::BlobManifest& manifest);
// The hub's sync from `from` was answered: what was held for it, each kind in arrival order.
[[nodiscard]] SyncHold join_sync_answered(SupervisorShared& state, const PeerId& from,
                                          const HubId& hub);
// The holds for `from` kept kSyncHoldMs or longer before `now_ms` end: the channel messages
// they held (their manifests are dropped).
[[nodiscard]] std::vector<net::PeerMessage::ChannelMessage> expired_join_sync_holds(
    SupervisorShared& state, const PeerId& from, std::uint64_t now_ms);

// Sends a copy of `message` to each peer in order through send_to_peer, ignoring results.
asio::awaitable<void> pass_on(const RelayDeps& deps, std::vector<PeerId> peers,
                              net::PeerMessage message, std::optional<HubId> hub,
                              std::uint64_t now_ms);

// The display name the identity registry holds for the peer, else the first 4 bytes of its
// id as 8 lowercase hex digits.
[[nodiscard]] std::string peer_label(app::Node& node, const PeerId& peer);

// The node's key for its sealed rows.
[[nodiscard]] storage::StorageKey node_storage_key(const app::Node& node);

// One stored update: `step` on the node's kept connection, behind the writes queued before it
// (without one, on a connection of its own on the file worker).
struct DatabaseFailure {
  // The database did not open (else the step failed).
  bool opening = false;
  std::string error;
};
using DatabaseStep = std::function<std::expected<void, std::string>(storage::Database&)>;
asio::awaitable<std::optional<DatabaseFailure>> with_own_database(const RelayDeps& deps,
                                                                  DatabaseStep step);
// The same on any kept connection (none: a connection of its own on `fallback`).
asio::awaitable<std::optional<DatabaseFailure>> run_own_database_step(
    KeptDatabase* kept, std::filesystem::path path, asio::any_io_executor fallback,
    DatabaseStep step);

}  // namespace vovere::relays
