#pragma once
// Builders shared by the hub model tests.

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "events/event_envelope.hpp"
#include "hub_rules/bodies.hpp"

namespace vovere::hub_rules::testing {

inline core::Id32 filled(std::uint8_t byte) {
  core::Id32 out;
  out.fill(byte);
  return out;
}

inline core::Bytes hex(std::string_view text) {
  return *core::from_hex(text);
}

inline std::string hex_of(std::uint8_t byte) {
  return core::to_hex(filled(byte));
}

// A body written by one of the body writers.
template <typename Body, typename Writer>
core::Bytes encoded(Writer&& write, const Body& body) {
  core::Bytes out;
  write(out, body);
  return out;
}

// An unsigned hub event; the rules read only its kind, author, parents and body.
inline events::EventEnvelope hub_event(events::EventType type, const events::PeerId& author,
                                     core::Bytes body, std::vector<events::EventId> parents = {}) {
  events::EventEnvelope e;
  e.hub_id = filled(0x77);
  e.author = author;
  e.logical_time = parents.empty() ? 0 : 1;
  e.parents = std::move(parents);
  e.event_type = type;
  e.body = std::move(body);
  e.body_hash = events::body_hash_of(e.body);
  return e;
}

}  // namespace vovere::hub_rules::testing
