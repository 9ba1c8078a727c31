#pragma once
// The relay's forward budgets and the ends' hole-punch entries. Plain tables under the
// supervisor's shared lock.
#include <cstdint>

#include "core/bytes.hpp"
#include "core/keyed_hash.hpp"
#include "core/socket_addr.hpp"
#include "net/relay/hole_punch.hpp"
#include "net/wire/peer_message.hpp"
#include "supervisor/admission.hpp"

namespace vovere::supervisor {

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

// The relay's per-sender forward budgets and the ends' hole-punch entries.
struct CircuitForwarding {
  // Bound on the hole-punch entries peers' infos create.
  static constexpr std::size_t kMaxHolePunchEntries = 256;

  // One bucket per sending end.
  core::KeyedMap<PeerId, TokenBucket> budget;
  RelayForwardSettings settings;
  // The ends' hole-punch entries, by (own id, peer id).
  net::relay::HolePunchTable hole_punch;
};

}  // namespace vovere::supervisor
