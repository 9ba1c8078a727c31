#pragma once
// The one send step of the supervisor: a message goes on the target's link, or sealed inside
// a RelayData through a relay that carries a route to the target, or waits in a small queue
// while a route is asked for. Sends never wait for room; true means queued, not delivered.
#include <cstdint>
#include <optional>
#include <vector>

#include <asio.hpp>

#include "app/node.hpp"
#include "core/socket_addr.hpp"
#include "events/event_id.hpp"
#include "net/peer_addresses.hpp"
#include "net/wire/peer_message.hpp"
#include "supervisor/runtime.hpp"
#include "supervisor/state.hpp"

namespace vovere::relays {

using namespace supervisor;

// Hands `message` to `target`. `hub` names the hub whose secret seals the message when it
// must be relayed; absent, it is derived from the message. Takes the shared lock for short
// steps only, never across a seal or a channel send. A DirectMessage is never relayed: with
// no link to the target the result is false.
[[nodiscard]] bool send_to_peer(app::Node& node, Shared<SupervisorShared>& shared, const PeerId& target,
                                net::PeerMessage message, std::optional<HubId> hub, std::uint64_t now_ms);

// The same, in the form a task awaits.
asio::awaitable<bool> send_to_peer_task(app::Node& node, Shared<SupervisorShared>& shared, PeerId target,
                                        net::PeerMessage message, std::optional<HubId> hub,
                                        std::uint64_t now_ms);

// Sends again, oldest first, every payload queued for `peer` (a route or link to it came up).
void flush_queued_relay_payloads(app::Node& node, Shared<SupervisorShared>& shared, const PeerId& peer,
                                 std::uint64_t now_ms);

// Right after a route to `target` opened: offers this node's address candidates (as
// net::local_address_candidates lists them; at most 8, highest priority first) through it so that
// the two ends can try a direct path. Nothing is sent when a direct link exists.
inline constexpr std::size_t kMaxHolePunchCandidates = 8;
void offer_hole_punch_via_relay(app::Node& node, Shared<SupervisorShared>& shared,
                                std::vector<net::AddressCandidate> own_candidates,
                                const PeerId& target, std::uint64_t circuit_id,
                                std::uint64_t now_ms);

// Relay-capable peers with a live link that are not the target, not marked abusive and carry
// at most 3 of this node's routes; fewest routes first, then ascending id. Under the lock.
[[nodiscard]] std::vector<PeerId> relay_candidates(SupervisorShared& state, const PeerId& target,
                                                   std::uint64_t now_ms);

// The first joined hub whose graph holds the event.
[[nodiscard]] std::optional<HubId> find_event_hub(app::Node& node, const events::EventId& event);

// The hub a relayed message is sealed under when the caller names none (the derivation
// table). Takes the shared lock for the lookups that need it.
[[nodiscard]] std::optional<HubId> relay_hub_of(app::Node& node, Shared<SupervisorShared>& shared,
                                                const PeerId& target, const net::PeerMessage& message);

// The peer's relay static media root, computed once its encryption key is known and cached.
// Under the lock (the node's identity lookup is taken inside it).
[[nodiscard]] std::optional<crypto::SecretKey> relay_static_media_root(app::Node& node,
                                                                      SupervisorShared& state,
                                                                      const PeerId& peer);

}  // namespace vovere::relays
