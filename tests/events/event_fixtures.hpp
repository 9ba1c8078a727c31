/*
 * Builds the envelopes and keys that event tests start from. make_event uses the shared signing
 * helper to get a complete envelope and then drops the signature, so a test can change fields and
 * call signed_copy last, when the signature covers them as they stand.
 */
#pragma once
// Small builders shared by the event model tests.

#include <cstdint>
#include <string_view>

#include "core/bytes.hpp"
#include "crypto/ed25519.hpp"
#include "events/event_envelope.hpp"
#include "support/signed_event.hpp"

namespace vovere::events::testing {

inline core::Id32 filled(std::uint8_t byte) {
  core::Id32 out;
  out.fill(byte);
  return out;
}

inline EventId event_id(std::uint8_t byte) {
  return EventId{filled(byte)};
}

inline core::Bytes hex_bytes(std::string_view hex) {
  // The result is dereferenced unchecked, so the text must be valid hex.
  return *core::from_hex(hex);
}

inline const crypto::Ed25519KeyPair& test_keys(std::uint8_t which = 1) {
  // Both pairs come from fixed seeds and are built once; a which other than 1 selects the second.
  static const crypto::Ed25519KeyPair a = crypto::Ed25519KeyPair::from_seed(filled(0xa1));
  static const crypto::Ed25519KeyPair b = crypto::Ed25519KeyPair::from_seed(filled(0xb2));
  return which == 1 ? a : b;
}

// An envelope with its body hash filled, unsigned.
inline EventEnvelope make_event(EventType type, std::uint64_t time, std::vector<EventId> parents,
                                core::Bytes body = {}, std::optional<HubId> hub = filled(0x11)) {
  EventEnvelope e = vovere::testing::signed_event(test_keys(), hub, type, std::move(body),
                                                  std::move(parents), time);
  e.signature.reset();
  return e;
}

inline EventEnvelope signed_copy(EventEnvelope e,
                                 const crypto::Ed25519KeyPair& keys = test_keys()) {
  return vovere::testing::sign(std::move(e), keys);
}

}  // namespace vovere::events::testing
