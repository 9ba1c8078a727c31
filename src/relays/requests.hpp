#pragma once
// The requester's side of relaying: asking the best relay candidate to open a route to a
// target (optionally with a hub join to send once it opens), asking it to pass a connect
// offer on instead. Giving up requests that stay unanswered and the relay statistics are
// the supervisor's own (supervisor/relay_tables.hpp).
#include <cstdint>
#include <optional>
#include <vector>

#include <asio.hpp>

#include "app/node.hpp"
#include "core/socket_addr.hpp"
#include "supervisor/commands.hpp"
#include "supervisor/runtime.hpp"
#include "supervisor/state.hpp"

namespace vovere::relays {

using namespace supervisor;

// True when a route to the target exists or has been requested and the join, when given,
// has been sent or parked in the pending joins.
[[nodiscard]] bool request_relay_route(app::Node& node, Shared<SupervisorShared>& shared, const PeerId& target,
                                       std::optional<PendingJoin> join, std::uint64_t now_ms);

// True when a RelayConnectRequest was queued on a relay's link.
[[nodiscard]] bool request_relay_assisted_connect(Shared<SupervisorShared>& shared, const PeerId& target,
                                                  std::optional<PendingJoin> join,
                                                  const core::SocketAddr& advertised, std::uint64_t now_ms);

}  // namespace vovere::relays
