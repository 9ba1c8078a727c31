// Decodes arbitrary bytes as every hub and identity event body, checks that what decodes re-encodes
// to a body that decodes to the same value, and applies the bytes as each hub kind to a small hub.
#include <cstdlib>

#include "check.hpp"
#include "events/event_envelope.hpp"
#include "hub_rules/bodies.hpp"
#include "hub_rules/hub_state.hpp"
#include "hub_rules/identity.hpp"

using namespace vovere;
using namespace vovere::hub_rules;

namespace {

// Offers one input to each body decoder in turn, then uses it as the body of events applied to hub
// and identity state. The round trip accepts a refusal, but a value that decodes must survive
// being written and read again. The hub part checks that a refused event changes nothing, while
// the identity part only looks for crashes. State is built afresh for each event type, so the
// outcome of one cannot affect the next.
template <typename Reader, typename Writer>
void round_trip(core::ByteView input, Reader&& read, Writer&& write) {
  auto first = read(input);
  if (!first) return;
  core::Bytes encoded;
  write(encoded, *first);
  // The written form may be shorter than the input but not longer: 12 bytes read and 10 written
  // passes, 13 written aborts. Values are compared below, not bytes, so the input need not be in
  // the shortest form.
  check(encoded.size() <= input.size());
  auto second = read(encoded);
  check(second.has_value() && *second == *first);
}

core::Id32 filled(std::uint8_t byte) {
  core::Id32 out;
  out.fill(byte);
  return out;
}

// Only kinds listed here are applied to the hub, so a new hub kind has to be added to be
// exercised.
const events::EventType kHubKinds[] = {
    events::EventType::HubCreate,           events::EventType::HubMetadataUpdate,
    events::EventType::ChannelCreate,       events::EventType::ChannelDelete,
    events::EventType::ChannelUpdate,       events::EventType::InviteCreate,
    events::EventType::InviteAccept,        events::EventType::InviteRevoke,
    events::EventType::MemberJoin,          events::EventType::MemberLeave,
    events::EventType::MemberBan,           events::EventType::MemberKick,
    events::EventType::MemberUnban,         events::EventType::RoleCreate,
    events::EventType::RoleUpdate,          events::EventType::RoleDelete,
    events::EventType::RoleGrant,           events::EventType::RoleRevoke,
    events::EventType::PermissionOverwrite, events::EventType::MessagePin,
    events::EventType::MessageUnpin,        events::EventType::RetentionPolicySet,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const core::ByteView input(data, size);
  // No byte of the input selects a decoder; each one sees the whole input from its first byte.
  round_trip(input, decode_hub_metadata, encode_hub_metadata);
  round_trip(input, decode_channel_body, encode_channel_body);
  round_trip(input, decode_target_body, encode_target_body);
  round_trip(input, decode_invite_create, encode_invite_create);
  round_trip(input, decode_invite_accept, encode_invite_accept);
  round_trip(input, decode_member_join, encode_member_join);
  round_trip(input, decode_member_leave, encode_member_leave);
  round_trip(input, decode_member_ban, encode_member_ban);
  round_trip(input, decode_role_body, encode_role_body);
  round_trip(input, decode_role_assignment, encode_role_assignment);
  round_trip(input, decode_permission_overwrite, encode_permission_overwrite);
  round_trip(input, decode_pin_body, encode_pin_body);
  round_trip(input, decode_retention_body, encode_retention_body);
  round_trip(input, decode_identity_announce, encode_identity_announce);
  round_trip(input, decode_identity_update, encode_identity_update);
  round_trip(input, decode_identity_revoke, encode_identity_revoke);
  round_trip(input, decode_device_announce, encode_device_announce);

  // Owner and author share a key so that every kind gets past its permission check.
  const PeerId owner = filled(0x01);
  for (events::EventType type : kHubKinds) {
    HubState state(filled(0x77), owner, HubMetadata{"hub", std::nullopt, std::nullopt, 1});
    events::EventEnvelope event;
    event.author = owner;
    event.event_type = type;
    // The raw input becomes the body whether or not it decoded above, so the refusal paths are
    // exercised as well. Apart from author and type, the envelope keeps its default values.
    event.body.assign(input.begin(), input.end());
    // A full copy taken before applying, so the comparison covers whatever the equality of the
    // state covers.
    const HubState before = state;
    auto applied = state.apply_event(event);
    // Only an InviteAccept may leave a change behind when refused, and this hub has no invite.
    if (!applied) check(state == before);
  }
  // Each event is applied twice to the same registry, so the second call meets whatever the first
  // one left there. Both results are dropped, since a refusal is as acceptable as a success.
  for (events::EventType type : {events::EventType::IdentityAnnounce, events::EventType::IdentityUpdate,
                               events::EventType::IdentityRevoke, events::EventType::DeviceAnnounce}) {
    IdentityRegistry registry;
    events::EventEnvelope event;
    event.author = owner;
    event.event_type = type;
    event.body.assign(input.begin(), input.end());
    (void)registry.apply_rules(event);
    (void)registry.apply_rules(event);
  }
  return 0;
}
