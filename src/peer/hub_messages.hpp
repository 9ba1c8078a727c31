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

namespace vovere::peer {

using supervisor::HubId;
using supervisor::PeerId;

// What a link remembers of its own requests, so that only asked-for sync data is applied.
class HubLinkState {
 public:
  static constexpr std::size_t kAskedIdsKept = 4096;

  void sync_requested(const HubId& hub) { sync_hubs_.insert(hub); }
  [[nodiscard]] bool was_sync_requested(const HubId& hub) const { return sync_hubs_.contains(hub); }
  // Keeps the last kAskedIdsKept ids.
  void asked(const events::EventId& id);
  [[nodiscard]] bool was_asked(const events::EventId& id) const { return asked_.contains(id); }
  std::size_t asked_count() const { return asked_.size(); }

 private:
  core::KeyedSet<HubId> sync_hubs_;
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
};

// Handles the message when it is one of the kinds above: the result says whether the link
// stays up. None for every other kind.
asio::awaitable<std::optional<bool>> dispatch_hub_message(HubLinkContext& ctx, net::PeerMessage& message);

}  // namespace vovere::peer
