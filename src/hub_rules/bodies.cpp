/*
 * Turns the bodies of hub events into bytes and back. A writer appends its fields in a fixed order
 * and the matching reader takes them in that same order, so a change to one side must be made on
 * the other as well. Readers put a cursor on the body and stop at the first field that fails, so a
 * caller gets either a whole struct or an error. Masks and channel types are range-checked on
 * reading only; the writers put down what they are given.
 */
#include "hub_rules/bodies.hpp"

#include "events/records.hpp"

namespace vovere::hub_rules {

using core::Bytes;
using core::ByteView;
using core::Cursor;
using core::DecodeResult;

namespace {

// Keeps an absent text apart from an empty one; decode_optional_text is the counterpart.
void encode_optional_text(Bytes& out, const std::optional<std::string>& text) {
  core::encode_option(out, text, [](Bytes& o, const std::string& t) {
    core::encode_bytes(o, std::string_view(t));
  });
}

// Writes all bits as they stand. A mask at or above kPermissionLimit can thus be written, but
// decode_permissions refuses it on the way back.
void encode_mask(Bytes& out, Permissions mask) {
  core::encode_varint_u64(out, mask.bits());
}

DecodeResult<std::optional<std::string>> decode_optional_text(Cursor& in) {
  return core::decode_option<std::string>(in, core::decode_string);
}

}  // namespace

// ---- writers ----

void encode_hub_metadata(Bytes& out, const HubMetadata& metadata) {
  core::encode_bytes(out, std::string_view(metadata.name));
  encode_optional_text(out, metadata.description);
  core::encode_optional_id(out, metadata.extra_id);
  core::encode_varint_u64(out, metadata.created_at);
}

void encode_channel_body(Bytes& out, const ChannelBody& body) {
  core::encode_id(out, body.channel_id);
  // The order name, topic, position, type must stay in step with decode_channel_fields, which
  // reads this part.
  events::encode_channel_fields(out, body.fields.name, body.fields.topic, body.fields.position,
                              static_cast<std::uint32_t>(body.fields.channel_type));
}

// One layout serves every kind that names just a target; the event type, not the body, tells what
// the id refers to.
void encode_target_body(Bytes& out, const TargetBody& body) {
  core::encode_id(out, body.id);
}

void encode_invite_create(Bytes& out, const InviteCreateBody& body) {
  core::encode_id(out, body.invite_id);
  events::encode_optional_u32(out, body.max_uses);
  // An option, because no expiry and an expiry at 0 mean different things to the rules.
  core::encode_option(out, body.expires_at, core::encode_varint_u64);
  core::encode_varint_u64(out, body.created_at);
}

void encode_invite_accept(Bytes& out, const InviteAcceptBody& body) {
  core::encode_id(out, body.invite_id);
  core::encode_id(out, body.member_id);
  encode_optional_text(out, body.label);
  core::encode_varint_u64(out, body.accepted_at);
}

void encode_member_join(Bytes& out, const MemberJoinBody& body) {
  core::encode_id(out, body.member_id);
  encode_optional_text(out, body.label);
  core::encode_varint_u64(out, body.joined_at);
}

void encode_member_leave(Bytes& out, const MemberLeaveBody& body) {
  core::encode_id(out, body.member_id);
  core::encode_varint_u64(out, body.left_at);
}

void encode_member_ban(Bytes& out, const MemberBanBody& body) {
  core::encode_id(out, body.member_id);
  encode_optional_text(out, body.reason);
  core::encode_varint_u64(out, body.banned_at);
}

void encode_role_body(Bytes& out, const RoleBody& body) {
  core::encode_id(out, body.role_id);
  core::encode_bytes(out, std::string_view(body.name));
  encode_mask(out, body.permissions);
  core::encode_varint_u32(out, body.position);
  core::encode_bool(out, body.is_default);
}

void encode_role_assignment(Bytes& out, const RoleAssignmentBody& body) {
  core::encode_id(out, body.member_id);
  // Member first, then role: the two ids are written by the same function, so a swapped order
  // would still decode, with the values exchanged.
  core::encode_id(out, body.role_id);
}

void encode_permission_overwrite(Bytes& out, const PermissionOverwriteBody& body) {
  core::encode_id(out, body.channel_id);
  core::encode_id(out, body.role_id);
  encode_mask(out, body.allow);
  encode_mask(out, body.deny);
}

void encode_pin_body(Bytes& out, const PinBody& body) {
  core::encode_id(out, body.channel_id);
  core::encode_id(out, body.message_id);
}

void encode_retention_body(Bytes& out, const RetentionBody& body) {
  // Three cases stay distinct: no policy is the tag alone, a policy without limits is the tag and
  // two absent options, and a policy with limits carries their values.
  core::encode_option_tag(out, body.policy.has_value());
  if (!body.policy) return;
  events::encode_optional_u32(out, body.policy->max_age_days);
  events::encode_optional_u32(out, body.policy->max_messages);
}

// ---- readers ----

DecodeResult<Permissions> decode_permissions(Cursor& in) {
  VOVERE_TRY(std::uint64_t bits, core::decode_u64(in));
  // The limit itself is already refused: 0x1fffff passes, 0x200000 does not. Unknown high bits
  // therefore never enter a Permissions value read from an event.
  if (bits >= kPermissionLimit) return core::decode_fail(core::DecodeErrorKind::Invalid);
  return Permissions(bits);
}

DecodeResult<ChannelFields> decode_channel_fields(Cursor& in) {
  ChannelFields fields;
  VOVERE_TRY(fields.name, core::decode_string(in));
  VOVERE_TRY(fields.topic, decode_optional_text(in));
  VOVERE_TRY(fields.position, core::decode_u32(in));
  VOVERE_TRY(std::uint32_t type, core::decode_u32(in));
  // Tested before the cast, since a cast from an unlisted number would yield a ChannelType that no
  // enumerator names. A value equal to the count is refused too.
  if (type >= kChannelTypeCount) return core::decode_fail(core::DecodeErrorKind::Invalid);
  fields.channel_type = static_cast<ChannelType>(type);
  return fields;
}

DecodeResult<HubMetadata> decode_hub_metadata(ByteView body) {
  Cursor in(body);
  HubMetadata metadata;
  VOVERE_TRY(metadata.name, core::decode_string(in));
  VOVERE_TRY(metadata.description, decode_optional_text(in));
  VOVERE_TRY(metadata.extra_id, core::decode_optional_id(in));
  VOVERE_TRY(metadata.created_at, core::decode_u64(in));
  return metadata;
}

DecodeResult<ChannelBody> decode_channel_body(ByteView body) {
  Cursor in(body);
  ChannelBody out;
  VOVERE_TRY(out.channel_id, core::decode_id(in));
  // Continues on the same cursor, right after the id.
  VOVERE_TRY(out.fields, decode_channel_fields(in));
  return out;
}

DecodeResult<TargetBody> decode_target_body(ByteView body) {
  Cursor in(body);
  TargetBody out;
  VOVERE_TRY(out.id, core::decode_id(in));
  return out;
}

DecodeResult<InviteCreateBody> decode_invite_create(ByteView body) {
  Cursor in(body);
  InviteCreateBody out;
  VOVERE_TRY(out.invite_id, core::decode_id(in));
  VOVERE_TRY(out.max_uses, core::decode_optional_u32(in));
  // The element type is named explicitly because the option reader is given a plain function for
  // its content.
  VOVERE_TRY(out.expires_at, core::decode_option<std::uint64_t>(in, core::decode_u64));
  VOVERE_TRY(out.created_at, core::decode_u64(in));
  return out;
}

DecodeResult<InviteAcceptBody> decode_invite_accept(ByteView body) {
  Cursor in(body);
  InviteAcceptBody out;
  VOVERE_TRY(out.invite_id, core::decode_id(in));
  VOVERE_TRY(out.member_id, core::decode_id(in));
  VOVERE_TRY(out.label, decode_optional_text(in));
  VOVERE_TRY(out.accepted_at, core::decode_u64(in));
  return out;
}

DecodeResult<MemberJoinBody> decode_member_join(ByteView body) {
  Cursor in(body);
  MemberJoinBody out;
  VOVERE_TRY(out.member_id, core::decode_id(in));
  VOVERE_TRY(out.label, decode_optional_text(in));
  VOVERE_TRY(out.joined_at, core::decode_u64(in));
  return out;
}

DecodeResult<MemberLeaveBody> decode_member_leave(ByteView body) {
  Cursor in(body);
  MemberLeaveBody out;
  VOVERE_TRY(out.member_id, core::decode_id(in));
  // Must decode even though no rule uses the time, so a body cut off after the member id is
  // refused.
  VOVERE_TRY(out.left_at, core::decode_u64(in));
  return out;
}

DecodeResult<MemberBanBody> decode_member_ban(ByteView body) {
  Cursor in(body);
  MemberBanBody out;
  VOVERE_TRY(out.member_id, core::decode_id(in));
  VOVERE_TRY(out.reason, decode_optional_text(in));
  VOVERE_TRY(out.banned_at, core::decode_u64(in));
  return out;
}

DecodeResult<RoleBody> decode_role_body(ByteView body) {
  Cursor in(body);
  RoleBody out;
  VOVERE_TRY(out.role_id, core::decode_id(in));
  VOVERE_TRY(out.name, core::decode_string(in));
  // Read through decode_permissions rather than as a bare number, so the range check applies to
  // roles as well.
  VOVERE_TRY(out.permissions, decode_permissions(in));
  VOVERE_TRY(out.position, core::decode_u32(in));
  VOVERE_TRY(out.is_default, core::decode_bool(in));
  return out;
}

DecodeResult<RoleAssignmentBody> decode_role_assignment(ByteView body) {
  Cursor in(body);
  RoleAssignmentBody out;
  VOVERE_TRY(out.member_id, core::decode_id(in));
  VOVERE_TRY(out.role_id, core::decode_id(in));
  return out;
}

DecodeResult<PermissionOverwriteBody> decode_permission_overwrite(ByteView body) {
  Cursor in(body);
  PermissionOverwriteBody out;
  VOVERE_TRY(out.channel_id, core::decode_id(in));
  VOVERE_TRY(out.role_id, core::decode_id(in));
  // Allow comes before deny. Both have the same type, so a swap here would compile and silently
  // turn grants into denials.
  VOVERE_TRY(out.allow, decode_permissions(in));
  VOVERE_TRY(out.deny, decode_permissions(in));
  return out;
}

DecodeResult<PinBody> decode_pin_body(ByteView body) {
  Cursor in(body);
  PinBody out;
  VOVERE_TRY(out.channel_id, core::decode_id(in));
  VOVERE_TRY(out.message_id, core::decode_id(in));
  return out;
}

DecodeResult<RetentionBody> decode_retention_body(ByteView body) {
  Cursor in(body);
  RetentionBody out;
  VOVERE_TRY(bool present, core::decode_option_tag(in));
  // An absent policy is a valid body, not an error: the result then holds an empty optional.
  if (!present) return out;
  // Filled apart and assigned once both limits have been read; either limit may be absent on its
  // own.
  RetentionPolicy policy;
  VOVERE_TRY(policy.max_age_days, core::decode_optional_u32(in));
  VOVERE_TRY(policy.max_messages, core::decode_optional_u32(in));
  out.policy = policy;
  return out;
}

}  // namespace vovere::hub_rules
