/*
 * Encodes and decodes the bodies of identity events and applies those events to a table of
 * identity records keyed by author. An event enters through apply_event, which inserts it into the
 * graph and then has apply_rules pick the handler for its type. The handler decodes the body,
 * checks it against the author's record and only then writes, so a refused event leaves the
 * records as they were. The graph is not rolled back on such a refusal. Timestamps in the bodies
 * decide whether an event is too old to apply.
 */
#include "hub_rules/identity.hpp"

#include "crypto/sha256.hpp"
#include "events/display_name.hpp"
#include "events/event_type.hpp"
#include "events/records.hpp"

namespace vovere::hub_rules {

using core::Bytes;
using core::ByteView;
using core::Cursor;
using core::DecodeResult;
using events::EventEnvelope;
using events::EventType;

namespace {

// Counterpart of the decode_option call with decode_string in decode_identity_update; the two must
// stay in step.
void encode_optional_text(Bytes& out, const std::optional<std::string>& text) {
  core::encode_option(out, text, [](Bytes& o, const std::string& t) {
    core::encode_bytes(o, std::string_view(t));
  });
}

}  // namespace

// ---- bodies ----

std::optional<core::Id32> hash_identity_metadata(const std::optional<ProfileMetadata>& metadata) {
  // Absent metadata has no hash, whereas a present but empty map does get one.
  if (!metadata) return std::nullopt;
  Bytes encoded;
  events::encode_metadata_map(encoded, metadata);
  // Skips the leading presence tag, so the hash covers just the map's count and entries.
  return crypto::sha256(ByteView(encoded).subspan(1));
}

// Fields carry no names in the encoding, so the order here must equal the order of reads in
// decode_identity_announce. The same holds for the other encode and decode pairs.
void encode_identity_announce(Bytes& out, const IdentityAnnounceBody& body) {
  core::encode_bytes(out, std::string_view(body.display_name));
  events::encode_metadata_map(out, body.metadata);
  core::encode_optional_id(out, body.metadata_hash);
  core::encode_id(out, body.device_id);
  core::encode_id(out, body.encryption_key);
  core::encode_varint_u64(out, body.announced_at);
}

void encode_identity_update(Bytes& out, const IdentityUpdateBody& body) {
  encode_optional_text(out, body.display_name);
  events::encode_metadata_map(out, body.metadata);
  core::encode_optional_id(out, body.metadata_hash);
  core::encode_varint_u64(out, body.updated_at);
}

void encode_identity_revoke(Bytes& out, const IdentityRevokeBody& body) {
  core::encode_varint_u64(out, body.revoked_at);
}

void encode_device_announce(Bytes& out, const DeviceAnnounceBody& body) {
  core::encode_id(out, body.device_id);
  core::encode_id(out, body.encryption_key);
  core::encode_varint_u64(out, body.announced_at);
}

// Absent metadata is a successful result holding nullopt, distinct from both a decoding error and
// an empty map. identity_update relies on this to tell "leave alone" from "replace with nothing".
DecodeResult<std::optional<ProfileMetadata>> decode_metadata_map(Cursor& in) {
  VOVERE_TRY(bool present, core::decode_option_tag(in));
  if (!present) return std::optional<ProfileMetadata>{};
  VOVERE_TRY(std::uint64_t count, core::decode_length(in));
  ProfileMetadata map;
  // Every entry takes at least two bytes, so the loop ends with the input.
  for (std::uint64_t i = 0; i < count; ++i) {
    VOVERE_TRY(std::string key, core::decode_string(in));
    VOVERE_TRY(std::string value, core::decode_string(in));
    // A repeated key keeps its last value, so the map can be smaller than the count: keys a, b, a
    // give two entries. The later size check sees the two, not the three.
    map.insert_or_assign(std::move(key), std::move(value));
  }
  return std::optional<ProfileMetadata>(std::move(map));
}

DecodeResult<IdentityAnnounceBody> decode_identity_announce(ByteView body) {
  Cursor in(body);
  IdentityAnnounceBody out;
  VOVERE_TRY(out.display_name, core::decode_string(in));
  VOVERE_TRY(out.metadata, decode_metadata_map(in));
  VOVERE_TRY(out.metadata_hash, core::decode_optional_id(in));
  VOVERE_TRY(out.device_id, core::decode_id(in));
  VOVERE_TRY(out.encryption_key, core::decode_id(in));
  VOVERE_TRY(out.announced_at, core::decode_u64(in));
  return out;
}

// Name, metadata and hash may each be absent, and that absence is kept in the result for
// identity_update to interpret.
DecodeResult<IdentityUpdateBody> decode_identity_update(ByteView body) {
  Cursor in(body);
  IdentityUpdateBody out;
  VOVERE_TRY(out.display_name, core::decode_option<std::string>(in, core::decode_string));
  VOVERE_TRY(out.metadata, decode_metadata_map(in));
  VOVERE_TRY(out.metadata_hash, core::decode_optional_id(in));
  VOVERE_TRY(out.updated_at, core::decode_u64(in));
  return out;
}

DecodeResult<IdentityRevokeBody> decode_identity_revoke(ByteView body) {
  Cursor in(body);
  IdentityRevokeBody out;
  VOVERE_TRY(out.revoked_at, core::decode_u64(in));
  return out;
}

DecodeResult<DeviceAnnounceBody> decode_device_announce(ByteView body) {
  Cursor in(body);
  DeviceAnnounceBody out;
  VOVERE_TRY(out.device_id, core::decode_id(in));
  VOVERE_TRY(out.encryption_key, core::decode_id(in));
  VOVERE_TRY(out.announced_at, core::decode_u64(in));
  return out;
}

// ---- rules ----

namespace {

using Result = std::expected<void, HubRuleError>;

// Returns a bare unexpected, which converts to the return type of the handlers as well as to that
// of checked_name.
std::unexpected<HubRuleError> refuse(HubRuleError error) {
  return std::unexpected(std::move(error));
}

// Turns a codec error into a HubRuleError, so that handlers can pass decoding and rule failures on
// through the same early return.
template <typename Body>
std::expected<Body, HubRuleError> decode(DecodeResult<Body> decoded) {
  if (!decoded) return std::unexpected(HubRuleError::deserialization(decoded.error()));
  return std::move(*decoded);
}

constexpr const char* kRevokedUpdate = "revoked identity cannot be updated";
// Used with a strict comparison: for a record updated at 100, an event at 99 is refused and one at
// 100 is applied.
constexpr const char* kStale = "identity event is older than the record's last update";

// Names and metadata from peers reach the GUI and notifications: they pass the same checks
// as local writes. Returns the trimmed name.
std::expected<std::string, HubRuleError> checked_name(const std::string& name) {
  auto trimmed = events::validate_display_name(name);
  if (!trimmed) return refuse(HubRuleError::invalid_event(trimmed.error().to_string()));
  return std::move(*trimmed);
}

// Checks the number of entries, not their lengths; absent metadata passes.
Result check_metadata(const std::optional<ProfileMetadata>& metadata) {
  if (!metadata) return {};
  auto checked = events::validate_profile_metadata_size(metadata->size());
  if (!checked) return refuse(HubRuleError::invalid_event(checked.error().to_string()));
  return {};
}

// Sets just the id. Revocations and device announcements use it for identities that have not
// announced themselves yet.
IdentityRecord empty_record(const PeerId& identity) {
  IdentityRecord record;
  record.identity_id = identity;
  return record;
}

Result identity_announce(std::map<PeerId, IdentityRecord>& records, const EventEnvelope& event) {
  VOVERE_TRY(IdentityAnnounceBody body, decode(decode_identity_announce(event.body)));
  VOVERE_TRY(std::string name, checked_name(body.display_name));
  VOVERE_TRY_VOID(check_metadata(body.metadata));
  // An announce can register just the device whose id is the author's own; other device ids come
  // in through device_announce, which has no such check.
  if (body.device_id != event.author)
    return refuse(HubRuleError::invalid_event("identity announce device must match event author"));
  DeviceRecord device{.device_id = body.device_id,
                      .encryption_key = body.encryption_key,
                      .announced_at = body.announced_at};
  auto it = records.find(event.author);
  if (it == records.end()) {
    IdentityRecord record = empty_record(event.author);
    record.display_name = std::move(name);
    record.metadata = std::move(body.metadata);
    record.metadata_hash = body.metadata_hash;
    record.devices.emplace(device.device_id, device);
    record.updated_at = body.announced_at;
    records.emplace(event.author, std::move(record));
    return {};
  }
  IdentityRecord& record = it->second;
  if (record.is_revoked()) return refuse(HubRuleError::invalid_event(kRevokedUpdate));
  if (body.announced_at < record.updated_at) return refuse(HubRuleError::invalid_event(kStale));
  record.display_name = std::move(name);
  // An announce replaces the whole profile, so absent metadata or an absent hash clears the stored
  // one, unlike in identity_update.
  record.metadata = std::move(body.metadata);
  record.metadata_hash = body.metadata_hash;
  record.updated_at = body.announced_at;
  // Needs no time check of its own: the handlers keep an unrevoked record's updated_at at or above
  // the time of each of its devices, and the staleness check above has already compared against
  // that.
  record.devices.insert_or_assign(device.device_id, device);
  return {};
}

Result identity_update(std::map<PeerId, IdentityRecord>& records, const EventEnvelope& event) {
  VOVERE_TRY(IdentityUpdateBody body, decode(decode_identity_update(event.body)));
  std::optional<std::string> name;
  // The name is validated before the record is looked up, and an absent name leaves `name` empty
  // so the stored one survives.
  if (body.display_name) {
    VOVERE_TRY(name, checked_name(*body.display_name));
  }
  VOVERE_TRY_VOID(check_metadata(body.metadata));
  // An update does not create a record; the identity must already have one.
  auto it = records.find(event.author);
  if (it == records.end())
    return refuse(HubRuleError::member_not_found("identity " + core::to_hex(event.author)));
  IdentityRecord& record = it->second;
  if (record.is_revoked()) return refuse(HubRuleError::invalid_event(kRevokedUpdate));
  if (body.updated_at < record.updated_at) return refuse(HubRuleError::invalid_event(kStale));
  if (name) record.display_name = std::move(name);
  // New metadata brings its own hash, so a missing hash clears the old one rather than leaving it
  // beside a map it does not describe.
  if (body.metadata) {
    record.metadata = std::move(body.metadata);
    record.metadata_hash = body.metadata_hash;
  } else if (body.metadata_hash) {
    // A hash sent without metadata replaces the stored hash and leaves the stored map in place.
    record.metadata_hash = body.metadata_hash;
  }
  record.updated_at = body.updated_at;
  return {};
}

Result identity_revoke(std::map<PeerId, IdentityRecord>& records, const EventEnvelope& event) {
  VOVERE_TRY(IdentityRevokeBody body, decode(decode_identity_revoke(event.body)));
  // An unknown identity gets a record too, so a revocation that arrives before the announce is
  // remembered. An existing record keeps its profile and devices, since try_emplace does not
  // overwrite it.
  auto [it, inserted] = records.try_emplace(event.author, empty_record(event.author));
  it->second.revoked_at = body.revoked_at;
  it->second.updated_at = body.revoked_at;
  return {};
}

Result device_announce(std::map<PeerId, IdentityRecord>& records, const EventEnvelope& event) {
  VOVERE_TRY(DeviceAnnounceBody body, decode(decode_device_announce(event.body)));
  auto found = records.find(event.author);
  // These checks run before try_emplace, so a refusal cannot leave a changed record behind.
  if (found != records.end()) {
    const IdentityRecord& record = found->second;
    if (record.is_revoked())
      return refuse(HubRuleError::invalid_event("revoked identity cannot announce devices"));
    auto device = record.devices.find(body.device_id);
    // Compared with this device's own time, not the record's. With the device at 50 and the record
    // at 100, an announcement at 60 is accepted and one at 40 refused.
    if (device != record.devices.end() && body.announced_at < device->second.announced_at)
      return refuse(
          HubRuleError::invalid_event("device announcement is older than the device's record"));
  }
  auto [it, inserted] = records.try_emplace(event.author, empty_record(event.author));
  IdentityRecord& record = it->second;
  record.devices.insert_or_assign(body.device_id,
                                  DeviceRecord{.device_id = body.device_id,
                                               .encryption_key = body.encryption_key,
                                               .announced_at = body.announced_at});
  // A device announced before the record's last update must not move that time back, or an
  // older update could then pass the staleness check.
  if (inserted || body.announced_at > record.updated_at) record.updated_at = body.announced_at;
  return {};
}

}  // namespace

std::expected<void, HubRuleError> IdentityRegistry::apply_rules(const EventEnvelope& event) {
  // Other event types count as success and change nothing.
  if (!events::is_identity_event_type(event.event_type)) return {};
  if (event.hub_id)
    return refuse(HubRuleError::invalid_event("identity events must not target a hub"));
  switch (event.event_type) {
    case EventType::IdentityAnnounce:
      return identity_announce(records, event);
    case EventType::IdentityUpdate:
      return identity_update(records, event);
    case EventType::IdentityRevoke:
      return identity_revoke(records, event);
    case EventType::DeviceAnnounce:
      return device_announce(records, event);
    default:
      return {};
  }
}

std::expected<events::EventId, std::string> IdentityRegistry::apply_event(EventEnvelope event,
                                                                          bool queue) {
  // Comes first: an event the graph rejects is neither queued nor applied to the records.
  auto inserted = dag.validate_and_insert(event, events::kVovereNetworkId);
  if (!inserted) return std::unexpected(inserted.error().to_string());
  if (queue) pending_events.push_back(event);
  auto applied = apply_rules(event);
  // Rebuilt even when the rules refused the event, because the graph already holds it and its tips
  // may have moved. The rule error is therefore returned only after this copy.
  tips.clear();
  for (const events::EventId& tip : dag.tips()) tips.insert(tip);
  if (!applied) return std::unexpected(applied.error().to_string());
  return *inserted;
}

// Returns null for an unknown identity; otherwise the pointer refers into `records` and must not
// outlive that entry.
const IdentityRecord* IdentityRegistry::record(const PeerId& identity) const {
  auto it = records.find(identity);
  return it == records.end() ? nullptr : &it->second;
}

}  // namespace vovere::hub_rules
