#pragma once
// The hub kinds of an identified link: peer records and DHT messages, event notices,
// requests and batches, frontier exchanges and sync, hub join requests and answers. Answers
// to the link's peer are direct replies; notices for other peers go through send_to_peer.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include <asio.hpp>

#include "core/keyed_hash.hpp"
#include "core/socket_addr.hpp"
#include "events/event_id.hpp"
#include "net/wire/peer_message.hpp"
#include "storage/local_secrets.hpp"
#include "supervisor/seams.hpp"
#include "supervisor/state.hpp"

namespace vovere::peer {

using supervisor::HubId;
using supervisor::PeerId;

// What a link remembers of its own requests, so that only asked-for sync data is applied.
class HubLinkState {
 public:
  static constexpr std::size_t kAskedIdsKept = 4096;

  // Channel messages from a sender not yet known as a member wait while this link's sync of
  // their hub has no answer: at most this many (and bytes) per hub, for at most kHoldMs.
  static constexpr std::size_t kHeldPerHub = supervisor::kMaxSyncHeldMessages;
  static constexpr std::size_t kHeldBytesPerHub = supervisor::kMaxSyncHeldBytes;
  static constexpr std::uint64_t kHoldMs = supervisor::kSyncHoldMs;

  // This link sent a sync request for the hub at `now_ms` (Unix milliseconds).
  void sync_requested(const HubId& hub, std::uint64_t now_ms) {
    sync_hubs_.insert(hub);
    sync_pending(hub, now_ms);
  }
  [[nodiscard]] bool was_sync_requested(const HubId& hub) const { return sync_hubs_.contains(hub); }
  // This link asked for the hub's state (a sync request, or a joiner's first frontier) and the
  // answer is pending. A later ask keeps the first time.
  void sync_pending(const HubId& hub, std::uint64_t now_ms);
  [[nodiscard]] bool is_sync_pending(const HubId& hub) const { return pending_.contains(hub); }
  // Some hub's state asked on this link is not applied yet.
  [[nodiscard]] bool is_syncing() const { return !pending_.empty(); }
  // Holds a channel message of a hub whose sync is pending; false when none is or the hold is
  // full.
  bool hold(const net::PeerMessage::ChannelMessage& message);
  // The hub's sync was answered: what was held for it, in arrival order.
  std::vector<net::PeerMessage::ChannelMessage> sync_answered(const HubId& hub);
  // The pending syncs asked for kHoldMs or more before `now_ms` end: what they held.
  std::vector<net::PeerMessage::ChannelMessage> expired(std::uint64_t now_ms);
  // Keeps the last kAskedIdsKept ids.
  void asked(const events::EventId& id);
  [[nodiscard]] bool was_asked(const events::EventId& id) const { return asked_.contains(id); }
  std::size_t asked_count() const { return asked_.size(); }

 private:
  core::KeyedSet<HubId> sync_hubs_;
  core::KeyedMap<HubId, supervisor::SyncHold> pending_;
  std::deque<events::EventId> asked_order_;
  core::KeyedSet<events::EventId> asked_;
};

struct HubLinkContext {
  const supervisor::LinkHandles& handles;
  // The link's identified peer.
  PeerId peer{};
  // Unix milliseconds of the turn that read the message.
  std::uint64_t loop_time = 0;
  // Writes one message on the link; false when the link must end.
  std::function<asio::awaitable<bool>(const net::PeerMessage&)> reply;
  // The link's pending join (its hub is the join target) and whether its request was sent.
  std::optional<supervisor::PendingJoin>& join;
  bool& join_sent;
  HubLinkState& state;
  // What the peer announced in its handshake, and how the link was made.
  const std::vector<core::SocketAddr>& peer_addresses;
  storage::PeerPathKind path_kind = storage::PeerPathKind::Direct;
  storage::TransportKind transport = storage::TransportKind::Tcp;
  std::chrono::milliseconds frontier_throttle{3'000};
  // Loopback addresses the peer passes on are taken only from a link on loopback.
  bool link_on_loopback = false;
};

// Handles the message when it is one of the kinds above: the result says whether the link
// stays up. None for every other kind.
asio::awaitable<std::optional<bool>> dispatch_hub_message(HubLinkContext& ctx, net::PeerMessage& message);

}  // namespace vovere::peer
