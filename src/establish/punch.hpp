#pragma once
// Section 3 of the tick's pass: one further attempt for every relay-coordinated hole-punch
// entry whose peer candidates are known, then expiry of the table.

#include <functional>
#include <optional>
#include <vector>

#include "establish/cascade.hpp"
#include "net/relay/hole_punch.hpp"

namespace vovere::establish {

using namespace supervisor;

// Under the shared lock. A pick that is one of the node's own two addresses counts as an
// attempt and queues nothing, so that the entry moves on to the peer's other candidates.
[[nodiscard]] std::vector<DuePunch> hole_punch_section(
    net::relay::HolePunchTable& table, const std::function<bool(const PeerId&)>& is_connected,
    const std::optional<core::SocketAddr>& advertised, const std::optional<core::SocketAddr>& bound,
    std::uint64_t now_unix_ms);

}  // namespace vovere::establish
