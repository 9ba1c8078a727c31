#pragma once
// The supervisor's own upkeep of the relay tables in its shared state: a departed peer's
// entries (SupervisorShared::forget_peer), route requests refused or left unanswered, what a
// departure closed, and the relay statistics.
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include <asio.hpp>

#include "supervisor/commands.hpp"
#include "supervisor/runtime.hpp"
#include "supervisor/state.hpp"

namespace vovere::supervisor {

// Route requests refused (or lost with their relay): the pending entry, the target's queue and
// its armed join go; the join is returned to be reported as rejected. Under the lock.
[[nodiscard]] std::vector<std::pair<PeerId, PendingJoin>> drop_route_request(SupervisorShared& state,
                                                                           std::uint64_t circuit_id);

// The tick's expiry: route requests and relay-assisted connects unanswered for 30 s are given
// up as refusals. Returns the armed joins to report as rejected. Under the lock.
[[nodiscard]] std::vector<std::pair<PeerId, PendingJoin>> expire_relay_requests(SupervisorShared& state,
                                                                              std::uint64_t now_ms);

// The text an armed join is rejected with when its route fails.
inline constexpr std::string_view kRelayRouteRejected = "relay route rejected";

// The current relay counts, for NodeEvent::RelayStats. Under the lock.
[[nodiscard]] NodeEvent::RelayStats relay_stats(SupervisorShared& state, std::uint64_t now_ms);

}  // namespace vovere::supervisor
