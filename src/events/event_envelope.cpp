/*
 * Turns an event into its canonical bytes, derives the id from them and checks an event before it
 * joins a graph. The hash behind the id, the signature check and the signed encoding all use the
 * same bytes. Changing a field's order or width therefore changes ids and makes existing
 * signatures fail.
 */
#include "events/event_envelope.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "core/compact.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/sha256.hpp"

namespace vovere::events {

namespace {

[[noreturn]] void encoding_failed() {
  std::fputs("canonical encoding of envelope should not fail\n", stderr);
  std::abort();
}

constexpr std::size_t kAuthorKeyLength = 32;

}  // namespace

void EventEnvelope::encode_canonical(core::Bytes& out) const {
  const auto index = event_type_index(event_type);
  // The function returns nothing to report an error with, so an event type without an index ends
  // the process.
  if (!index) encoding_failed();
  // An estimate that only affects allocation: 33 is a tag or length byte plus 32 bytes, and 10 is
  // the longest varint of a 64-bit number.
  out.reserve(out.size() + 1 + 32 + 33 + 33 + 10 + 10 + parents.size() * 32 + 1 + 10 + body.size() +
              32);
  core::encode_varint_u16(out, version);
  core::encode_array(out, network_id);
  core::encode_optional_id(out, hub_id);
  core::encode_varint_usize(out, kAuthorKeyLength);
  core::encode_array(out, author);
  core::encode_varint_u64(out, logical_time);
  core::encode_varint_usize(out, parents.size());
  for (const EventId& parent : parents) core::encode_id(out, parent.bytes);
  core::encode_enum_index(out, *index);
  core::encode_bytes(out, core::ByteView(body));
  core::encode_array(out, body_hash);
}

core::Bytes EventEnvelope::canonical_bytes() const {
  core::Bytes out;
  encode_canonical(out);
  return out;
}

EventId EventEnvelope::id() const {
  const auto first = crypto::sha256(canonical_bytes());
  return EventId{crypto::sha256(core::ByteView(first.data(), first.size()))};
}

core::Id32 body_hash_of(core::ByteView body) {
  return crypto::sha256(body);
}

std::expected<void, EventValidationError> EventEnvelope::validate(
    const EventMap& known, const NetworkId& expected_network) const {
  using E = EventValidationError;
  if (version != kEventVersion) {
    return std::unexpected(E::InvalidVersion{kEventVersion, version});
  }
  if (!parents.empty() && logical_time == 0) {
    return std::unexpected(E::InvalidEvent{"non-root event must have logical_time > 0"});
  }
  // The signed encoding is the canonical bytes, an option tag and the signature.
  const core::Bytes canonical = canonical_bytes();
  // For 300 canonical bytes and a signature, the size is 300 + 1 + 64 = 365.
  if (const std::size_t size = canonical.size() + 1 + (signature ? 64 : 0);
      size > kMaxSignedEventBytes) {
    return std::unexpected(E::InvalidEvent{fmt::format(
        "event of {} bytes exceeds the limit of {} bytes", size, kMaxSignedEventBytes)});
  }
  if (!signature) {
    const CoreError core = CoreError::InvalidSignature{"no signature present"};
    return std::unexpected(E::InvalidSignature{core.to_string()});
  }
  if (!crypto::ed25519_verify(author, canonical, *signature)) {
    const CoreError core = CoreError::InvalidSignature{"signature error"};
    return std::unexpected(E::InvalidSignature{core.to_string()});
  }
  // Comes after the signature check, so MissingParent is reported only for an event whose
  // signature verified.
  for (const EventId& parent : parents) {
    if (!known.contains(parent)) return std::unexpected(E::MissingParent{parent});
  }
  // The signature covers the stated hash as well as the body, so a signed event can still carry a
  // hash that does not match.
  const core::Id32 computed = body_hash_of(body);
  if (computed != body_hash) {
    return std::unexpected(E::InvalidBodyHash{core::to_hex(body_hash), core::to_hex(computed)});
  }
  // Checked last: an event of another network with an unknown parent is reported as MissingParent.
  if (network_id != expected_network) {
    return std::unexpected(E::NetworkIdMismatch{core::to_hex(expected_network), core::to_hex(network_id)});
  }
  return {};
}

}  // namespace vovere::events
