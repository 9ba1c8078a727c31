#pragma once
// The relay-route records an end keeps (routes by peer and by circuit, pending route requests,
// armed joins, queued payloads, relay-assisted connects), the relay's forward budgets, the
// peers that announced relay capability, and the hole-punch entries. Plain tables under the
// supervisor's shared lock.
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/bytes.hpp"
#include "core/keyed_hash.hpp"
#include "core/socket_addr.hpp"
#include "net/wire/peer_message.hpp"
#include "supervisor/admission.hpp"
#include "supervisor/supervisor_routines.hpp"

namespace vovere::supervisor {

// A route request sent and not yet answered: whom it is for, the relay it went to and when.
struct PendingRouteRequest {
  PeerId target{};
  PeerId relay{};
  std::uint64_t sent_at = 0;
};

// A hub join to send once a path to its target exists.
struct ArmedJoin {
  HubId hub{};
  core::Bytes invite_token;
  bool operator==(const ArmedJoin&) const = default;
};

// A relay-assisted connect waiting for its answer. Candidates below next_candidate have been
// asked.
struct PendingRelayConnect {
  std::uint64_t request_id = 0;
  std::vector<PeerId> candidates;
  std::optional<ArmedJoin> join;
  core::SocketAddr addr;
  PeerId target{};
  std::uint64_t next_candidate = 0;
};

// The relay's per-sender forward budget and the per-circuit ceiling.
struct RelayForwardSettings {
  std::uint32_t burst = 1024;
  // Thousandths of a unit per second.
  std::uint64_t refill_rate = 1'024'000;
  // Payload bytes a unit stands for.
  std::uint64_t unit_bytes = 4096;
  // Bytes a circuit may carry in all; exactly this many still pass.
  std::uint64_t ceiling = 268'435'456;
};

// The forward cost of a payload in units: max(1, ceil(len / unit_bytes)).
[[nodiscard]] inline std::uint64_t relay_forward_units(std::uint64_t len, std::uint64_t unit_bytes = 4096) {
  const std::uint64_t units = len / unit_bytes + (len % unit_bytes != 0 ? 1 : 0);
  return units == 0 ? 1 : units;
}

// One hole-punch attempt series towards a peer.
struct HolePunchEntry {
  static constexpr std::size_t kMaxCandidates = 8;
  enum State : std::uint8_t { New = 0, OwnSorted = 1, PeerKnown = 2 };
  std::vector<AddressCandidate> own;
  std::vector<AddressCandidate> peer;
  std::uint8_t state = New;
  std::uint32_t attempts = 0;
  std::uint64_t circuit_id = 0;
  std::uint64_t started_at = 0;

  // In state PeerKnown, the peer candidate at attempts modulo their number.
  [[nodiscard]] std::optional<core::SocketAddr> next_remote() const {
    if (state != PeerKnown || peer.empty()) return std::nullopt;
    return peer[attempts % peer.size()].addr;
  }
};

struct CircuitRoutes {
  // Bounds on the tables peers fill.
  static constexpr std::size_t kMaxHolePunchEntries = 256;

  // The circuit used to reach a peer.
  core::KeyedMap<PeerId, std::uint64_t> route_by_target;
  // The relay carrying a circuit, and whom it reaches.
  std::unordered_map<std::uint64_t, PeerId> relay_by_circuit;
  std::unordered_map<std::uint64_t, PeerId> peer_by_circuit;
  std::unordered_map<std::uint64_t, PendingRouteRequest> pending_route_requests;
  core::KeyedMap<PeerId, ArmedJoin> armed_joins;
  core::KeyedMap<PeerId, std::vector<net::PeerMessage>> queued_payloads;
  std::unordered_map<std::uint64_t, PendingRelayConnect> pending_relay_connects;
  // Peers that announced relay capability in their handshake.
  core::KeyedSet<PeerId> relay_capable;
  // The relay's forward budget, one bucket per sending end.
  core::KeyedMap<PeerId, TokenBucket> forward_budget;
  RelayForwardSettings forward;
  // Hole-punch entries by peer (the own id is implied).
  core::KeyedMap<PeerId, HolePunchEntry> hole_punch;
};

}  // namespace vovere::supervisor
