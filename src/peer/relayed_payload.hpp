#pragma once
// Inner messages that arrived through a relay circuit ending here, already opened by
// net::open_relay_payload and handled as coming from the far end (the virtual peer).
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <asio.hpp>

#include "net/relay/hole_punch.hpp"
#include "net/wire/peer_message.hpp"
#include "relays/deps.hpp"

namespace vovere::supervisor {

// Dispatches one opened payload by its kind. `relay` is the peer whose link carried it,
// `virtual_peer` the other end of `circuit_id`. Never holds the shared lock across a send or
// a database call.
asio::awaitable<void> handle_relayed_payload(const RelayDeps& deps, std::uint64_t circuit_id,
                                             const PeerId& relay, const PeerId& virtual_peer,
                                             net::PeerMessage message);

// The author's signature over a channel message (the first half of opening it). A relayed or
// direct channel message is marked seen, cached or passed on only when this holds, so that a
// forged copy carrying a real id cannot suppress the genuine message.
[[nodiscard]] bool channel_message_signature_valid(const net::PeerMessage::ChannelMessage& message);

// The dial targets taken from hole-punch information, relayed or arriving on a relay's link:
// at most the first 8 addresses, skipping unspecified, loopback, multicast, broadcast and
// port-0 ones, and the node's own addresses.
inline constexpr std::size_t kMaxRelayedHolePunchAddresses = 8;
[[nodiscard]] std::vector<core::SocketAddr> hole_punch_dial_targets(const std::vector<core::SocketAddr>& offered,
                                                                   const core::SocketAddr& advertised,
                                                                   const core::SocketAddr& listen);

// The hole-punch table's steps for the candidates `peer` offered over `circuit_id`, shared by
// the handler on a relay's link and the relayed one. Both run under the shared lock; own
// candidates are gathered between the two, outside it.
// The entry for (local, peer), created with the circuit and `now_ms` when missing. nullopt when
// a direct link to the peer exists or the table is full; otherwise whether the entry still
// wants own candidates.
[[nodiscard]] std::optional<bool> open_hole_punch_entry(SupervisorShared& state, const PeerId& local,
                                                        const PeerId& peer, std::uint64_t circuit_id,
                                                        std::uint64_t now_ms);
// Fills the entry's empty own candidates from `own` and sorts them once, then replaces the
// peer's candidates with `offered`. nullptr when a direct link came up or the entry went.
[[nodiscard]] net::relay::HolePunchEntry* store_hole_punch_candidates(
    SupervisorShared& state, const PeerId& local, const PeerId& peer, std::span<const AddressCandidate> own,
    std::vector<net::relay::AddressCandidate> offered);

}  // namespace vovere::supervisor
