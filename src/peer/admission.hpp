#pragma once
// Admission by kind: which limiter admits each message kind of an identified peer, and which
// kinds are the relay kinds.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.hpp"

#include "supervisor/state.hpp"

namespace vovere::peer {

// Which limiter admits a message kind of an identified peer.
enum class AdmissionClass : std::uint8_t { General, Media };
AdmissionClass admission_class(std::size_t tag);

// True for the relay kinds: the relay-assisted connect, route and close messages, relayed
// data and hole-punch information (tags 5 to 12).
bool is_relay_tag(std::size_t tag);

// The ban test after a penalty: a peer at or below the ban threshold is logged, loses its peer
// record, its hub keys and its registered sender, and its link is to end. The caller holds the
// shared lock.
[[nodiscard]] bool ban_if_due(supervisor::SupervisorShared& s, const core::PeerId& peer);

// A message the identified peer of a link was not allowed to send. Its warning is held back
// when one of the same kind was logged for the peer in the last ten seconds; when `counts`
// (the peer has no part in the hub or call at all) it costs the peer as a limiter refusal does.
// The supervisor's one refusal path (SupervisorShared::refuse_input).
using Refusal = supervisor::SupervisorShared::Refusal;
[[nodiscard]] Refusal count_refusal(supervisor::SupervisorShared& s, const core::PeerId& peer,
                                    std::string_view kind, std::uint64_t now, bool counts);

}  // namespace vovere::peer
