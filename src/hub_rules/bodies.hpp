/*
 * Declares a plain struct for each body layout, with a writer and a reader for it. Writers append
 * to a buffer the caller owns, and body_bytes gives them a fresh one. Readers of a whole body take
 * a byte view and return the struct or a decode error. The two readers that take a cursor handle
 * only part of a body and leave the cursor behind it for the next field.
 */
#pragma once
// Body layouts of the hub event kinds. Readers are strict about each field and ignore bytes
// after the last one; writers cannot fail.

#include <cstdint>
#include <optional>
#include <string>

#include "core/bytes.hpp"
#include "core/compact.hpp"
#include "hub_rules/hub_state.hpp"

namespace vovere::hub_rules {

// The part of a ChannelCreate / ChannelUpdate body after the channel id.
struct ChannelFields {
  std::string name;
  // Absent and empty are different values; an update with an absent topic clears the stored one.
  std::optional<std::string> topic;
  std::uint32_t position = 0;
  ChannelType channel_type = ChannelType::Text;

  bool operator==(const ChannelFields&) const = default;
};

// ChannelCreate, ChannelUpdate.
struct ChannelBody {
  ChannelId channel_id{};
  ChannelFields fields;

  bool operator==(const ChannelBody&) const = default;
};

// ChannelDelete, InviteRevoke, MemberKick, MemberUnban, RoleDelete: the target id alone.
struct TargetBody {
  // A general id, because the kinds sharing this body point at channels, invites, members or
  // roles.
  core::Id32 id{};

  bool operator==(const TargetBody&) const = default;
};

// Names no creator: the rules take it from the author of the event.
struct InviteCreateBody {
  InviteId invite_id{};
  // Absent means no limit. A present 0 makes an invite that is exhausted from the start.
  std::optional<std::uint32_t> max_uses;
  // Absent means it does not expire; otherwise an acceptance at exactly this time is already too
  // late.
  std::optional<std::uint64_t> expires_at;
  std::uint64_t created_at = 0;

  bool operator==(const InviteCreateBody&) const = default;
};

struct InviteAcceptBody {
  InviteId invite_id{};
  // The peer to be admitted, which need not be the author of the event.
  PeerId member_id{};
  std::optional<std::string> label;
  std::uint64_t accepted_at = 0;

  bool operator==(const InviteAcceptBody&) const = default;
};

struct MemberJoinBody {
  PeerId member_id{};
  std::optional<std::string> label;
  std::uint64_t joined_at = 0;

  bool operator==(const MemberJoinBody&) const = default;
};

struct MemberLeaveBody {
  PeerId member_id{};
  // Read and not kept.
  std::uint64_t left_at = 0;

  bool operator==(const MemberLeaveBody&) const = default;
};

// Names no issuer: the rules record the event's author as the one who banned.
struct MemberBanBody {
  PeerId member_id{};
  std::optional<std::string> reason;
  std::uint64_t banned_at = 0;

  bool operator==(const MemberBanBody&) const = default;
};

// RoleCreate, RoleUpdate.
struct RoleBody {
  RoleId role_id{};
  std::string name;
  Permissions permissions;
  std::uint32_t position = 0;
  // Settled when the role is created: an update carrying a different value is refused.
  bool is_default = false;

  bool operator==(const RoleBody&) const = default;
};

// RoleGrant, RoleRevoke.
struct RoleAssignmentBody {
  PeerId member_id{};
  RoleId role_id{};

  bool operator==(const RoleAssignmentBody&) const = default;
};

// Both masks travel together, and applying the body replaces the role's earlier pair in that
// channel instead of merging with it.
struct PermissionOverwriteBody {
  ChannelId channel_id{};
  RoleId role_id{};
  Permissions allow;
  Permissions deny;

  bool operator==(const PermissionOverwriteBody&) const = default;
};

// MessagePin, MessageUnpin.
struct PinBody {
  ChannelId channel_id{};
  MessageId message_id{};

  bool operator==(const PinBody&) const = default;
};

// RetentionPolicySet: absent turns retention off.
struct RetentionBody {
  // A present policy with both limits absent is not the same value as an absent policy, and the
  // encoding keeps them apart.
  std::optional<RetentionPolicy> policy;

  bool operator==(const RetentionBody&) const = default;
};

// ---- writers ----

// HubCreate, HubMetadataUpdate.
void encode_hub_metadata(core::Bytes& out, const HubMetadata& metadata);
void encode_channel_body(core::Bytes& out, const ChannelBody& body);
void encode_target_body(core::Bytes& out, const TargetBody& body);
void encode_invite_create(core::Bytes& out, const InviteCreateBody& body);
void encode_invite_accept(core::Bytes& out, const InviteAcceptBody& body);
void encode_member_join(core::Bytes& out, const MemberJoinBody& body);
void encode_member_leave(core::Bytes& out, const MemberLeaveBody& body);
void encode_member_ban(core::Bytes& out, const MemberBanBody& body);
void encode_role_body(core::Bytes& out, const RoleBody& body);
void encode_role_assignment(core::Bytes& out, const RoleAssignmentBody& body);
void encode_permission_overwrite(core::Bytes& out, const PermissionOverwriteBody& body);
void encode_pin_body(core::Bytes& out, const PinBody& body);
void encode_retention_body(core::Bytes& out, const RetentionBody& body);

// The same, into a fresh buffer.
template <typename Body, typename Writer>
core::Bytes body_bytes(const Body& body, Writer&& write) {
  // Any callable taking the buffer and then the body will do, for example body_bytes(pin,
  // encode_pin_body).
  core::Bytes out;
  write(out, body);
  return out;
}

// ---- readers ----

// A mask below 0x200000, else the refused-value error.
core::DecodeResult<Permissions> decode_permissions(core::Cursor& in);
// Reads from the cursor's current position and refuses a channel type at or above
// kChannelTypeCount.
core::DecodeResult<ChannelFields> decode_channel_fields(core::Cursor& in);

core::DecodeResult<HubMetadata> decode_hub_metadata(core::ByteView body);
core::DecodeResult<ChannelBody> decode_channel_body(core::ByteView body);
core::DecodeResult<TargetBody> decode_target_body(core::ByteView body);
core::DecodeResult<InviteCreateBody> decode_invite_create(core::ByteView body);
core::DecodeResult<InviteAcceptBody> decode_invite_accept(core::ByteView body);
core::DecodeResult<MemberJoinBody> decode_member_join(core::ByteView body);
core::DecodeResult<MemberLeaveBody> decode_member_leave(core::ByteView body);
core::DecodeResult<MemberBanBody> decode_member_ban(core::ByteView body);
core::DecodeResult<RoleBody> decode_role_body(core::ByteView body);
core::DecodeResult<RoleAssignmentBody> decode_role_assignment(core::ByteView body);
core::DecodeResult<PermissionOverwriteBody> decode_permission_overwrite(core::ByteView body);
core::DecodeResult<PinBody> decode_pin_body(core::ByteView body);
core::DecodeResult<RetentionBody> decode_retention_body(core::ByteView body);

}  // namespace vovere::hub_rules
