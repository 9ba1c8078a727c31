/*
 * Maps event kinds between their u16 code, their declaration index and their name. A kind's
 * position in kAllEventTypes is its index, and kNames runs in the same order. event_type_index
 * searches the first table by code, and both the code check and the name lookup go through it. A
 * new kind therefore needs the same position in both tables, in ascending code order, and a higher
 * kEventTypeCount.
 */
#include "events/event_type.hpp"

#include <algorithm>
#include <array>

namespace vovere::events {

const EventType kAllEventTypes[kEventTypeCount] = {
    EventType::IdentityAnnounce, EventType::IdentityUpdate,      EventType::IdentityRevoke,
    EventType::DeviceAnnounce,   EventType::HubCreate,           EventType::HubMetadataUpdate,
    EventType::ChannelCreate,    EventType::ChannelDelete,       EventType::ChannelUpdate,
    EventType::InviteCreate,     EventType::InviteAccept,        EventType::InviteRevoke,
    EventType::MemberJoin,       EventType::MemberLeave,         EventType::MemberBan,
    EventType::MemberKick,       EventType::MemberUnban,         EventType::RoleCreate,
    EventType::RoleUpdate,       EventType::RoleDelete,          EventType::RoleGrant,
    EventType::RoleRevoke,       EventType::PermissionOverwrite, EventType::MessagePin,
    EventType::MessageUnpin,     EventType::MessageEdit,         EventType::MessageDelete,
    EventType::ReactionAdd,      EventType::ReactionRemove,      EventType::RetentionPolicySet,
};

namespace {

constexpr std::string_view kNames[kEventTypeCount] = {
    "IdentityAnnounce", "IdentityUpdate",     "IdentityRevoke",      "DeviceAnnounce",
    "HubCreate",        "HubMetadataUpdate",  "ChannelCreate",       "ChannelDelete",
    "ChannelUpdate",    "InviteCreate",       "InviteAccept",        "InviteRevoke",
    "MemberJoin",       "MemberLeave",        "MemberBan",           "MemberKick",
    "MemberUnban",      "RoleCreate",         "RoleUpdate",          "RoleDelete",
    "RoleGrant",        "RoleRevoke",         "PermissionOverwrite", "MessagePin",
    "MessageUnpin",     "MessageEdit",        "MessageDelete",       "ReactionAdd",
    "ReactionRemove",   "RetentionPolicySet",
};

}  // namespace

std::optional<std::uint32_t> event_type_index(EventType type) {
  // The table is sorted by code.
  const auto* begin = std::begin(kAllEventTypes);
  const auto* end = std::end(kAllEventTypes);
  // The first entry not below the code is either the match or proof that there is none. 0x0310
  // lands on MemberJoin and gives 12; 0x0005 lands on HubCreate (0x0100) and gives nullopt. A code
  // above 0x0700 lands on the end, so that test must come before the entry is read.
  const auto* it = std::lower_bound(begin, end, type);
  if (it == end || *it != type) return std::nullopt;
  return static_cast<std::uint32_t>(it - begin);
}

std::optional<EventType> event_type_from_index(std::uint32_t index) {
  if (index >= kEventTypeCount) return std::nullopt;
  return kAllEventTypes[index];
}

std::optional<EventType> event_type_from_code(std::uint16_t code) {
  // The enum has a fixed underlying type, so the cast is valid for every u16; the lookup then
  // rejects codes that name no kind.
  const auto type = static_cast<EventType>(code);
  if (!event_type_index(type)) return std::nullopt;
  return type;
}

std::string_view event_type_name(EventType type) {
  const auto index = event_type_index(type);
  return index ? kNames[*index] : std::string_view("Unknown");
}

}  // namespace vovere::events
