#pragma once
// The signed event record: the canonical encoding followed by the signature as an option.
// Event batches, sync responses and the event journals carry this form.

#include <vector>

#include "core/bytes.hpp"
#include "core/compact.hpp"
#include "events/event_envelope.hpp"

namespace vovere::events {

void encode_signed_event(const EventEnvelope& event, core::Bytes& out);
// A count, then the records back to back.
void encode_signed_events(const std::vector<EventEnvelope>& events, core::Bytes& out);

// Reads one record. Refuses short input (Truncated), a version above u16 (BadVarint), an
// option byte other than 0 or 1 (BadOption), an author length other than 32 or an author
// that is not a curve point (Invalid), an event-type index above 29 (Invalid). Nothing is
// validated beyond that.
[[nodiscard]] core::DecodeResult<EventEnvelope> decode_signed_event(core::Cursor& in);
// A count, then that many records; any failure fails the whole list.
[[nodiscard]] core::DecodeResult<std::vector<EventEnvelope>> decode_signed_events(core::Cursor& in);

}  // namespace vovere::events
