#pragma once
// The hole-punch steps shared by the handler on a relay's link and the relayed one: the dial
// targets an offer names, and the hole-punch table's entry for a circuit's far end.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/socket_addr.hpp"
#include "net/peer_addresses.hpp"
#include "net/relay/hole_punch.hpp"
#include "supervisor/state.hpp"

namespace vovere::relays {

using namespace supervisor;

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
    SupervisorShared& state, const PeerId& local, const PeerId& peer,
    std::span<const net::AddressCandidate> own, std::vector<net::relay::AddressCandidate> offered);

}  // namespace vovere::relays
