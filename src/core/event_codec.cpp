/*
 * Writes a signed event as its canonical bytes, an option tag and, when present, the raw
 * signature, and reads it back field by field from one Cursor. The first failed read or check ends
 * decoding with its error. The list forms put a count in front of the same single-event form.
 */
#include "core/event_codec.hpp"

#include "crypto/ed25519.hpp"

namespace vovere::core {

void encode_signed_event(const EventEnvelope& event, Bytes& out) {
  event.encode_canonical(out);
  encode_option_tag(out, event.signature.has_value());
  if (event.signature) encode_array(out, *event.signature);
}

void encode_signed_events(const std::vector<EventEnvelope>& events, Bytes& out) {
  encode_varint_usize(out, events.size());
  for (const auto& event : events) encode_signed_event(event, out);
}

DecodeResult<EventEnvelope> decode_signed_event(Cursor& in) {
  EventEnvelope event;
  VOVERE_TRY(event.version, decode_u16(in));
  VOVERE_TRY(event.network_id, decode_array<32>(in));
  VOVERE_TRY(event.hub_id, decode_optional_id(in));

  VOVERE_TRY(std::uint64_t author_length, decode_length(in));
  // A length past the input is Truncated before its value is judged: 40 with 10 bytes left is
  // Truncated, 40 with 50 left is Invalid.
  if (author_length > in.remaining()) return decode_fail(DecodeErrorKind::Truncated);
  if (author_length != 32) return decode_fail(DecodeErrorKind::Invalid);
  VOVERE_TRY(event.author, decode_array<32>(in));
  if (!crypto::ed25519_public_key_is_valid(event.author)) {
    return decode_fail(DecodeErrorKind::Invalid);
  }

  VOVERE_TRY(event.logical_time, decode_u64(in));
  VOVERE_TRY(std::uint64_t parent_count, decode_length(in));
  // A count larger than the unread bytes reserves nothing; the loop then stops at the first parent
  // it cannot read.
  event.parents.reserve(reservation_for(parent_count, sizeof(EventId), in.remaining()));
  for (std::uint64_t i = 0; i < parent_count; ++i) {
    VOVERE_TRY(Id32 parent, decode_id(in));
    event.parents.push_back(EventId{parent});
  }

  // The bound on the index keeps the table lookup below in range.
  VOVERE_TRY(std::uint32_t type_index, decode_enum_index(in, kEventTypeCount));
  event.event_type = kAllEventTypes[type_index];
  VOVERE_TRY(event.body, decode_bytes(in));
  VOVERE_TRY(event.body_hash, decode_id(in));

  VOVERE_TRY(bool signed_event, decode_option_tag(in));
  if (signed_event) {
    VOVERE_TRY(Ed25519SignatureBytes signature, decode_array<64>(in));
    event.signature = signature;
  }
  return event;
}

DecodeResult<std::vector<EventEnvelope>> decode_signed_events(Cursor& in) {
  return decode_list<EventEnvelope>(in, [](Cursor& c) { return decode_signed_event(c); });
}

}  // namespace vovere::core
