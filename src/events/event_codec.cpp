/*
 * Writes and reads an event with its signature: the canonical bytes, an option tag, then 64
 * signature bytes when the tag is set. The decoder reads fields in the order in which
 * EventEnvelope::encode_canonical writes them, so the two have to change together. Apart from the
 * author key, a decoded event has been checked for form only; EventEnvelope::validate checks the
 * signature, hash and parents.
 */
#include "events/event_codec.hpp"

#include "crypto/ed25519.hpp"

namespace vovere::events {

void encode_signed_event(const EventEnvelope& event, core::Bytes& out) {
  event.encode_canonical(out);
  core::encode_option_tag(out, event.signature.has_value());
  if (event.signature) core::encode_array(out, *event.signature);
}

void encode_signed_events(const std::vector<EventEnvelope>& events, core::Bytes& out) {
  core::encode_varint_usize(out, events.size());
  for (const auto& event : events) encode_signed_event(event, out);
}

core::DecodeResult<EventEnvelope> decode_signed_event(core::Cursor& in) {
  EventEnvelope event;
  VOVERE_TRY(event.version, core::decode_u16(in));
  VOVERE_TRY(event.network_id, core::decode_array<32>(in));
  VOVERE_TRY(event.hub_id, core::decode_optional_id(in));

  VOVERE_TRY(std::uint64_t author_length, core::decode_length(in));
  // Tested before the fixed length, so a claimed length of 40 with 10 bytes left gives Truncated,
  // and with 50 left gives Invalid.
  if (author_length > in.remaining()) return core::decode_fail(core::DecodeErrorKind::Truncated);
  if (author_length != 32) return core::decode_fail(core::DecodeErrorKind::Invalid);
  VOVERE_TRY(event.author, core::decode_array<32>(in));
  if (!crypto::ed25519_public_key_is_valid(event.author)) {
    return core::decode_fail(core::DecodeErrorKind::Invalid);
  }

  VOVERE_TRY(event.logical_time, core::decode_u64(in));
  VOVERE_TRY(std::uint64_t parent_count, core::decode_length(in));
  // The count comes from the input and need not match what follows, so the remaining length also
  // goes into the reservation.
  event.parents.reserve(core::reservation_for(parent_count, sizeof(EventId), in.remaining()));
  for (std::uint64_t i = 0; i < parent_count; ++i) {
    VOVERE_TRY(core::Id32 parent, core::decode_id(in));
    event.parents.push_back(EventId{parent});
  }

  // The bound keeps the index inside kAllEventTypes on the next line.
  VOVERE_TRY(std::uint32_t type_index, core::decode_enum_index(in, kEventTypeCount));
  event.event_type = kAllEventTypes[type_index];
  VOVERE_TRY(event.body, core::decode_bytes(in));
  VOVERE_TRY(event.body_hash, core::decode_id(in));

  VOVERE_TRY(bool signed_event, core::decode_option_tag(in));
  if (signed_event) {
    VOVERE_TRY(Ed25519SignatureBytes signature, core::decode_array<64>(in));
    event.signature = signature;
  }
  return event;
}

core::DecodeResult<std::vector<EventEnvelope>> decode_signed_events(core::Cursor& in) {
  return core::decode_list<EventEnvelope>(in, [](core::Cursor& c) { return decode_signed_event(c); });
}

}  // namespace vovere::events
