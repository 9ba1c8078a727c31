#pragma once
// The relay messages (tags 5 to 12) of an identified link: relay-assisted connect, route
// requests, responses and closes, hole-punch info, and relayed data, at the relay and at an
// end. Every send to another link is a try that never waits; the shared lock is taken for
// short steps and never across a send or an await.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>

#include "core/socket_addr.hpp"
#include "net/relay/envelope.hpp"
#include "net/wire/peer_message.hpp"
#include "supervisor/seams.hpp"
#include "supervisor/state.hpp"

namespace vovere::relays {

using supervisor::PeerId;

// What the relay arms call of other subsystems. Empty members get defaults: the payload
// handler and the send, flush and hole-punch offer do nothing, the statistics go out as
// NodeEvent::RelayStats, own candidates come from the context's addresses.
struct RelaySeams {
  // Handles one opened inner message of a circuit as coming from the virtual peer.
  std::function<asio::awaitable<std::expected<void, std::string>>(net::PeerMessage, PeerId virtual_peer,
                                                                   std::uint64_t circuit_id)>
      handle_relayed_payload;
  std::function<asio::awaitable<void>(PeerId, net::PeerMessage)> send_to_peer;
  std::function<asio::awaitable<void>(PeerId)> flush_queued_relay_payloads;
  std::function<asio::awaitable<void>(PeerId, std::uint64_t circuit_id)> offer_hole_punch_via_relay;
  std::function<asio::awaitable<void>()> publish_relay_stats;
  std::function<std::vector<net::AddressCandidate>()> local_address_candidates;
  std::function<bool(const core::SocketAddr&)> is_global_addr;
};

struct RelayLinkContext {
  std::shared_ptr<supervisor::Shared<supervisor::SupervisorShared>> shared;
  // The link's identified peer.
  PeerId peer{};
  PeerId local_id{};
  supervisor::CommandSender commands;
  supervisor::ChannelSender<supervisor::NodeEvent> events;
  // Writes one message on this link; false when the write failed.
  std::function<asio::awaitable<bool>(net::PeerMessage)> reply;
  // Unix milliseconds.
  std::function<std::uint64_t()> now_ms;
  // Whether this node volunteers as a relay (the status snapshot of this message).
  bool relay_volunteer = false;
  // The node's own addresses, for hole-punch candidates.
  std::vector<core::SocketAddr> own_addresses;
  // The keys that open envelopes; envelope_keys_for(node) in a running node.
  net::EnvelopeKeys keys;
  RelaySeams seams;
};

// The envelope keys of a node: its hub secrets, live invite keys and peer encryption keys.
// Each is looked up when an envelope is opened, so later joins and new peer keys count.
net::EnvelopeKeys envelope_keys_for(std::shared_ptr<app::Node> node);

// Handles one relay message (tags 5 to 12) of the link. An error (a failed reply write) ends
// the link; every bad input is dropped and the link goes on.
asio::awaitable<std::expected<void, std::string>> handle_relay_message(RelayLinkContext& ctx,
                                                                       net::PeerMessage&& message);

// Drops the route to a peer now reached directly, under the caller's lock: the route's
// circuit id, and the relay's queue when that relay is still linked.
struct ForgottenRoute {
  std::uint64_t circuit_id = 0;
  std::optional<supervisor::ChannelSender<net::PeerMessage>> relay;
};
std::optional<ForgottenRoute> forget_circuit_routes(supervisor::SupervisorShared& shared, const PeerId& peer);

// Whether `message` from `link_peer` settles one of this node's own routes through that peer:
// the response to a route request sent to it, or its close of a route held through it. Such a
// message passes when the general limiter is spent, since a lost one leaves a pending request
// or a dead route behind. Each one settles an entry, so no more pass than this node asked for.
// Under the caller's lock.
[[nodiscard]] bool settles_own_route(const supervisor::SupervisorShared& shared,
                                     const PeerId& link_peer, const net::PeerMessage& message);

// Opens what waits for its sender's identity key now that keys have come, by whatever path
// (a join, a Hello, the registry): each sender's payloads in arrival order, through the context
// `context_for` gives for the relay link that carried them. Those still without a key wait on.
asio::awaitable<void> release_awaiting_key(
    const std::shared_ptr<supervisor::Shared<supervisor::SupervisorShared>>& shared,
    const std::function<RelayLinkContext(const PeerId& relay)>& context_for);

// The arms, one per message kind; handle_relay_message dispatches to them.
namespace relay_arms {
asio::awaitable<std::expected<void, std::string>> connect_request(RelayLinkContext&, net::PeerMessage::RelayConnectRequest);
asio::awaitable<void> connect_offer(RelayLinkContext&, net::PeerMessage::RelayConnectOffer);
asio::awaitable<void> connect_response(RelayLinkContext&, net::PeerMessage::RelayConnectResponse);
asio::awaitable<std::expected<void, std::string>> route_request(RelayLinkContext&, net::PeerMessage::RelayRouteRequest);
asio::awaitable<void> route_response(RelayLinkContext&, net::PeerMessage::RelayRouteResponse);
asio::awaitable<void> close(RelayLinkContext&, net::PeerMessage::RelayClose);
asio::awaitable<void> hole_punch_info(RelayLinkContext&, net::PeerMessage::HolePunchInfo);
asio::awaitable<void> relay_data(RelayLinkContext&, net::PeerMessage::RelayData);
// The end point's part of relay_data.
asio::awaitable<void> deliver_relayed(RelayLinkContext&, std::uint64_t circuit_id, core::Bytes payload);
asio::awaitable<void> publish_stats(RelayLinkContext&);
}  // namespace relay_arms

}  // namespace vovere::relays
