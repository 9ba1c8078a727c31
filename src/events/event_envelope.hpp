#pragma once
// The signed event record: its canonical bytes, its id and its validation.

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "core/bytes.hpp"
#include "core/keyed_hash.hpp"
#include "crypto/sealed_box.hpp"
#include "events/event_error.hpp"
#include "events/event_id.hpp"
#include "events/event_type.hpp"

namespace vovere::events {

inline constexpr std::uint16_t kEventVersion = 1;

// The longest signed encoding an event may have: its sealed journal record must stay within
// the journal's record limit of 4 MiB, which readers enforce.
inline constexpr std::size_t kMaxSignedEventBytes = 4'194'304 - crypto::kSealedBoxOverhead;

using Ed25519SignatureBytes = core::ByteArray<64>;

struct EventEnvelope;

// Events by id: the event table of a graph.
using EventMap = core::KeyedMap<EventId, EventEnvelope>;

struct EventEnvelope {
  std::uint16_t version = kEventVersion;
  NetworkId network_id = kVovereNetworkId;
  std::optional<HubId> hub_id;
  PeerId author{};
  std::uint64_t logical_time = 0;
  // In the author's order; never re-sorted.
  std::vector<EventId> parents;
  EventType event_type = EventType::IdentityAnnounce;
  core::Bytes body;
  // SHA-256 of body.
  core::Id32 body_hash{};
  // Over canonical_bytes(); absent only while the event is being built.
  std::optional<Ed25519SignatureBytes> signature;

  // Fields 1 to 9 in the canonical encoding; the signature is not part of it.
  [[nodiscard]] core::Bytes canonical_bytes() const;
  // Appends the canonical encoding to `out`.
  void encode_canonical(core::Bytes& out) const;
  // SHA-256 of SHA-256 of the canonical bytes; the same before and after signing.
  [[nodiscard]] EventId id() const;

  // Checks version, parent time, size (kMaxSignedEventBytes), signature, parents in `known`,
  // body hash and network id, in that order; the first failure is returned.
  [[nodiscard]] std::expected<void, EventValidationError> validate(
      const EventMap& known, const NetworkId& expected_network) const;

  bool operator==(const EventEnvelope&) const = default;
};

// SHA-256 of a body, the value of body_hash.
core::Id32 body_hash_of(core::ByteView body);

}  // namespace vovere::events
