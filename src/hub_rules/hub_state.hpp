#pragma once
// The projected state of one hub: owner, metadata, channels with their overwrites, roles,
// members, bans, invites, pins and the retention policy.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "events/event_envelope.hpp"
#include "events/event_id.hpp"
#include "hub_rules/hub_error.hpp"
#include "hub_rules/permissions.hpp"

namespace vovere::hub_rules {

using events::HubId;
using events::PeerId;
using ChannelId = core::Id32;
using RoleId = core::Id32;
using InviteId = core::Id32;
using MessageId = core::Id32;

// The id of the default role "everyone": 32 zero bytes.
inline constexpr RoleId kDefaultRoleId{};
inline constexpr std::string_view kDefaultRoleName = "everyone";

// SHA-256 over the owner key, the name's UTF-8 bytes and created_at as a little-endian u64.
HubId derive_hub_id(const PeerId& owner, std::string_view name, std::uint64_t created_at);

struct HubMetadata {
  std::string name;
  std::optional<std::string> description;
  // Carried and replaced with the metadata; no rule reads it.
  std::optional<core::Id32> extra_id;
  std::uint64_t created_at = 0;

  bool operator==(const HubMetadata&) const = default;
};

enum class ChannelType : std::uint32_t {
  Text = 0,
  Voice = 1,
  // Accepted from bodies; nothing in the system creates it.
  Other = 2,
};
inline constexpr std::uint32_t kChannelTypeCount = 3;

struct ChannelOverwrite {
  RoleId role_id{};
  Permissions allow;
  Permissions deny;

  bool operator==(const ChannelOverwrite&) const = default;
};

struct HubChannel {
  ChannelId id{};
  std::string name;
  std::optional<std::string> topic;
  std::uint32_t position = 0;
  ChannelType channel_type = ChannelType::Text;
  std::map<RoleId, ChannelOverwrite> overwrites;

  bool operator==(const HubChannel&) const = default;
};

struct HubMember {
  PeerId identity_id{};
  std::optional<std::string> label;
  std::set<RoleId> role_ids;
  std::uint64_t joined_at = 0;

  bool operator==(const HubMember&) const = default;
};

struct HubBan {
  PeerId identity_id{};
  std::optional<std::string> reason;
  PeerId banned_by{};
  std::uint64_t banned_at = 0;

  bool operator==(const HubBan&) const = default;
};

struct HubInvite {
  InviteId id{};
  PeerId creator{};
  std::optional<std::uint32_t> max_uses;
  std::uint32_t uses = 0;
  std::optional<std::uint64_t> expires_at;
  std::uint64_t created_at = 0;

  bool operator==(const HubInvite&) const = default;
};

struct HubRole {
  RoleId id{};
  std::string name;
  Permissions permissions;
  std::uint32_t position = 0;
  // Given to every member who joins; such a role cannot be deleted.
  bool is_default = false;

  bool operator==(const HubRole&) const = default;
};

struct RetentionPolicy {
  std::optional<std::uint32_t> max_age_days;
  std::optional<std::uint32_t> max_messages;

  bool operator==(const RetentionPolicy&) const = default;
};

// All tables are ordered by their id bytes, so listings read straight from them come out in
// a stable order (roles and pins must be ascending).
struct HubState {
  HubId hub_id{};
  PeerId owner{};
  HubMetadata metadata;
  std::map<ChannelId, HubChannel> channels;
  std::map<PeerId, HubMember> members;
  std::map<PeerId, HubBan> bans;
  std::map<InviteId, HubInvite> invites;
  std::map<ChannelId, std::set<MessageId>> pins;
  std::map<RoleId, HubRole> roles;
  // The ids of the roles with is_default set, kept by the rules beside `roles`, so that a
  // join does not walk every role. Derived from `roles`: it takes no part in equality.
  struct DefaultRoles {
    std::set<RoleId> ids;
    bool operator==(const DefaultRoles&) const { return true; }
  };
  DefaultRoles default_roles;
  std::optional<RetentionPolicy> retention;
  // A copy of the hub graph's tips, kept by the ledger; the rules never touch it.
  std::set<events::EventId> tips;

  // The initial state of a hub: the default role "everyone" and the owner as its only
  // member, joined at the metadata's created_at.
  HubState(const HubId& hub_id, const PeerId& owner, HubMetadata metadata);

  bool is_member(const PeerId& peer) const { return members.contains(peer); }
  bool is_banned(const PeerId& peer) const { return bans.contains(peer); }
  const HubChannel* channel(const ChannelId& id) const;
  const HubRole* role(const RoleId& id) const;

  // The hub rules: checks that the author may make the change the event names and that it
  // makes sense, then applies it. On refusal the state is unchanged, except that a refused
  // InviteAccept may still have counted a use of its invite.
  [[nodiscard]] std::expected<void, HubRuleError> apply_event(const events::EventEnvelope& event);

  bool operator==(const HubState&) const = default;
};

// Whether `member` holds every bit of `wanted`, hub-wide when `channel` is null, else inside
// that channel of `state`.
bool resolve_permissions(const PeerId& member, Permissions wanted, const HubChannel* channel,
                         const HubState& state);

}  // namespace vovere::hub_rules
