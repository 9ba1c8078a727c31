#pragma once
// Signed event envelopes for tests and benchmarks.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/bytes.hpp"
#include "crypto/ed25519.hpp"
#include "events/event_envelope.hpp"

namespace vovere::testing {

// Makes `keys` the author and signs the envelope as it stands (the body hash is kept).
inline events::EventEnvelope sign(events::EventEnvelope e, const crypto::Ed25519KeyPair& keys) {
  e.author = keys.public_key();
  e.signature = keys.sign(e.canonical_bytes());
  return e;
}

// An event by `keys` on the given parents, with its body hash filled, signed.
inline events::EventEnvelope signed_event(const crypto::Ed25519KeyPair& keys,
                                        std::optional<events::HubId> hub, events::EventType type,
                                        core::Bytes body, std::vector<events::EventId> parents,
                                        std::uint64_t time) {
  events::EventEnvelope e;
  e.hub_id = hub;
  e.logical_time = time;
  e.parents = std::move(parents);
  e.event_type = type;
  e.body = std::move(body);
  e.body_hash = events::body_hash_of(e.body);
  return sign(std::move(e), keys);
}

}  // namespace vovere::testing
