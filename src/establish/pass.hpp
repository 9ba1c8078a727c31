#pragma once
// The tick's LAN and NAT-punch pass: LAN discovery, the peer-record refresh, the relay-
// coordinated hole punches, the DHT upkeep and the NAT punch retries, in that order. Every
// connect it decides on is posted as ConnectToAddress; every send is non-waiting.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <asio.hpp>

#include "establish/cascade.hpp"
#include "establish/lan.hpp"
#include "supervisor/arms/arms.hpp"
#include "supervisor/state.hpp"

namespace vovere::establish {

using namespace supervisor;

struct EstablishState;

inline constexpr std::uint64_t kPeerRecordsIntervalMs = 15'000;
inline constexpr std::uint64_t kDhtUpkeepIntervalMs = 30'000;
inline constexpr std::uint64_t kPresenceTtlSecs = 300;

// The LAN socket of the supervisor behind the pass's interface.
[[nodiscard]] std::unique_ptr<LanSocket> udp_lan_socket(asio::ip::udp::socket& socket);

// Whether the pass runs LAN discovery for listeners bound to `bound`. Port 0 (the tests'
// setting) keeps the node off the LAN; so do listeners bound to loopback, since no LAN peer
// could dial the addresses a beacon would name.
[[nodiscard]] bool lan_discovery_runs(std::uint16_t lan_port, const core::SocketAddr& bound);

// A LAN beacon's sighting of `node`, under the lock: whether it is connected or in the
// routing table (before the beacon's dial address is entered there), and the peer table's
// relay value set from the beacon. The relay-capable set is left alone: a beacon is not
// authenticated.
[[nodiscard]] LanSighting lan_sighting_step(SupervisorShared& shared, const PeerId& node,
                                            const std::optional<core::SocketAddr>& dial,
                                            std::uint64_t relay);

// Whether an optional timer of `interval_ms` is due at now (absent: due; a clock that reads
// earlier: not due).
[[nodiscard]] bool interval_due(const std::optional<std::uint64_t>& last_ms, std::uint64_t now_ms,
                                std::uint64_t interval_ms);

// The DHT upkeep under the lock: publishes the presence record under the own id and each
// hub, collects the hub members to dial (at most 8 addresses a record), expires records and
// returns the connected peers' senders with the messages for them.
// Dials one upkeep pass makes for the records it holds: per record, and in all.
inline constexpr std::size_t kMostDialsPerRecord = 8;
inline constexpr std::size_t kMostUpkeepDials = 32;
struct DhtUpkeep {
  std::vector<std::pair<core::SocketAddr, PeerId>> dials;
  std::vector<std::pair<ChannelSender<net::PeerMessage>, std::vector<net::PeerMessage>>> sends;
};
[[nodiscard]] DhtUpkeep dht_upkeep_step(SupervisorShared& shared, const std::vector<HubId>& hubs,
                                        const std::vector<net::EndpointCandidate>& own,
                                        std::uint64_t now_unix_ms);

// Section 5 over the arms' punch list: drops finished targets, advances the due ones and
// returns their punches (connected peers are dropped by the caller).
[[nodiscard]] std::vector<DuePunch> nat_punch_step(std::vector<NatPunchEntry>& list,
                                                   std::chrono::steady_clock::time_point now);

asio::awaitable<void> lan_beacon_and_punch_pass(Supervisor& supervisor, EstablishState& state);

}  // namespace vovere::establish
