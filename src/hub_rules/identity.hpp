#pragma once
// Identity records and the bodies and rules of the four identity event kinds.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "core/compact.hpp"
#include "events/event_dag.hpp"
#include "events/event_envelope.hpp"
#include "events/event_id.hpp"
#include "hub_rules/hub_error.hpp"

namespace vovere::hub_rules {

using events::PeerId;

// Profile metadata: key text to value text.
using ProfileMetadata = std::map<std::string, std::string>;

struct DeviceRecord {
  // The device's Ed25519 public key.
  PeerId device_id{};
  // The device's X25519 public key.
  core::Id32 encryption_key{};
  std::uint64_t announced_at = 0;

  bool operator==(const DeviceRecord&) const = default;
};

struct IdentityRecord {
  std::optional<std::uint64_t> revoked_at;
  std::optional<std::string> display_name;
  PeerId identity_id{};
  std::optional<ProfileMetadata> metadata;
  std::map<PeerId, DeviceRecord> devices;
  // Body time of the last identity event applied to the record.
  std::uint64_t updated_at = 0;
  // Stored as carried; never recomputed or compared.
  std::optional<core::Id32> metadata_hash;

  bool is_revoked() const { return revoked_at.has_value(); }
  bool operator==(const IdentityRecord&) const = default;
};

// ---- bodies ----

struct IdentityAnnounceBody {
  std::string display_name;
  std::optional<ProfileMetadata> metadata;
  std::optional<core::Id32> metadata_hash;
  PeerId device_id{};
  core::Id32 encryption_key{};
  std::uint64_t announced_at = 0;

  bool operator==(const IdentityAnnounceBody&) const = default;
};

struct IdentityUpdateBody {
  std::optional<std::string> display_name;
  std::optional<ProfileMetadata> metadata;
  std::optional<core::Id32> metadata_hash;
  std::uint64_t updated_at = 0;

  bool operator==(const IdentityUpdateBody&) const = default;
};

struct IdentityRevokeBody {
  std::uint64_t revoked_at = 0;

  bool operator==(const IdentityRevokeBody&) const = default;
};

struct DeviceAnnounceBody {
  PeerId device_id{};
  core::Id32 encryption_key{};
  std::uint64_t announced_at = 0;

  bool operator==(const DeviceAnnounceBody&) const = default;
};

// SHA-256 of the map's encoding without its option byte; absent for an absent map.
std::optional<core::Id32> hash_identity_metadata(const std::optional<ProfileMetadata>& metadata);

void encode_identity_announce(core::Bytes& out, const IdentityAnnounceBody& body);
void encode_identity_update(core::Bytes& out, const IdentityUpdateBody& body);
void encode_identity_revoke(core::Bytes& out, const IdentityRevokeBody& body);
void encode_device_announce(core::Bytes& out, const DeviceAnnounceBody& body);

// An option byte, then a count and key and value texts; a later key replaces an earlier one.
core::DecodeResult<std::optional<ProfileMetadata>> decode_metadata_map(core::Cursor& in);

core::DecodeResult<IdentityAnnounceBody> decode_identity_announce(core::ByteView body);
core::DecodeResult<IdentityUpdateBody> decode_identity_update(core::ByteView body);
core::DecodeResult<IdentityRevokeBody> decode_identity_revoke(core::ByteView body);
core::DecodeResult<DeviceAnnounceBody> decode_device_announce(core::ByteView body);

// ---- registry ----

// Every identity event seen: the graph, the events still to be journaled, and one record
// per identity.
struct IdentityRegistry {
  std::vector<events::EventEnvelope> pending_events;
  events::EventDag dag;
  std::map<PeerId, IdentityRecord> records;
  std::set<events::EventId> tips;

  // Validates the event against the graph, inserts it (and queues it for the journal when
  // `queue`), then applies the identity rules. Returns the event's id, or the display text
  // of the failure; a rule refusal leaves the event in the graph and the queue.
  [[nodiscard]] std::expected<events::EventId, std::string> apply_event(events::EventEnvelope event,
                                                                      bool queue);

  // The identity rules alone: the change the event makes to `records`, or its refusal.
  // Kinds outside the identity category change nothing.
  [[nodiscard]] std::expected<void, HubRuleError> apply_rules(const events::EventEnvelope& event);

  const IdentityRecord* record(const PeerId& identity) const;
};

}  // namespace vovere::hub_rules
