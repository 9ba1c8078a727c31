#pragma once
// The 30 event kinds. In memory a kind is its u16 code (category in the high byte); every
// byte encoding writes its declaration index 0..29 instead.

#include <cstdint>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace vovere::events {

enum class EventType : std::uint16_t {
  IdentityAnnounce = 0x0001,
  IdentityUpdate = 0x0002,
  IdentityRevoke = 0x0003,
  DeviceAnnounce = 0x0004,
  HubCreate = 0x0100,
  HubMetadataUpdate = 0x0101,
  ChannelCreate = 0x0200,
  ChannelDelete = 0x0201,
  ChannelUpdate = 0x0202,
  InviteCreate = 0x0300,
  InviteAccept = 0x0301,
  InviteRevoke = 0x0302,
  MemberJoin = 0x0310,
  MemberLeave = 0x0311,
  MemberBan = 0x0312,
  MemberKick = 0x0313,
  MemberUnban = 0x0314,
  RoleCreate = 0x0400,
  RoleUpdate = 0x0401,
  RoleDelete = 0x0402,
  RoleGrant = 0x0410,
  RoleRevoke = 0x0411,
  PermissionOverwrite = 0x0500,
  MessagePin = 0x0600,
  MessageUnpin = 0x0601,
  MessageEdit = 0x0602,
  MessageDelete = 0x0603,
  ReactionAdd = 0x0610,
  ReactionRemove = 0x0611,
  RetentionPolicySet = 0x0700,
};

inline constexpr std::uint32_t kEventTypeCount = 30;

// Every kind in declaration order (index i holds the kind whose index is i).
extern const EventType kAllEventTypes[kEventTypeCount];

constexpr std::uint16_t event_type_code(EventType type) {
  return static_cast<std::uint16_t>(type);
}

// The declaration index, or nullopt for a code that is not one of the 30.
std::optional<std::uint32_t> event_type_index(EventType type);
std::optional<EventType> event_type_from_index(std::uint32_t index);
std::optional<EventType> event_type_from_code(std::uint16_t code);

// The kind's name ("HubCreate"); "Unknown" for a code outside the table.
std::string_view event_type_name(EventType type);

// True for the four identity kinds (category 0x00).
constexpr bool is_identity_event_type(EventType type) {
  return (event_type_code(type) >> 8) == 0;
}

}  // namespace vovere::events

template <>
struct fmt::formatter<vovere::events::EventType> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(vovere::events::EventType type, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(vovere::events::event_type_name(type), ctx);
  }
};
