#pragma once
// Admission by kind: which limiter admits each message kind of an identified peer, and which
// kinds are the relay kinds.

#include <cstddef>
#include <cstdint>

namespace vovere::peer {

// Which limiter admits a message kind of an identified peer.
enum class AdmissionClass : std::uint8_t { General, Media };
AdmissionClass admission_class(std::size_t tag);

// True for the relay kinds: the relay-assisted connect, route and close messages, relayed
// data and hole-punch information (tags 5 to 12).
bool is_relay_tag(std::size_t tag);

}  // namespace vovere::peer
