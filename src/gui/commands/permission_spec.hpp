#pragma once
// The one reader of typed permission sets: a preset name as the whole text, "0x" and a
// hexadecimal mask, or a comma list of flag words and their short aliases.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "hub_rules/permissions.hpp"

namespace vovere::gui {

struct PermissionAlias {
  std::string_view alias;
  hub_rules::Permissions value;
};

// The short words accepted inside a list beside the long ones.
inline constexpr std::array<PermissionAlias, 15> kPermissionAliases{{
    {"view", hub_rules::Permissions::view_channel},
    {"send", hub_rules::Permissions::send_messages},
    {"kick", hub_rules::Permissions::kick_members},
    {"ban", hub_rules::Permissions::ban_members},
    {"invite", hub_rules::Permissions::create_invite},
    {"admin", hub_rules::Permissions::administrator},
    {"connect", hub_rules::Permissions::connect_voice},
    {"mute", hub_rules::Permissions::mute_members},
    {"deafen", hub_rules::Permissions::deafen_members},
    {"move", hub_rules::Permissions::move_members},
    {"attach", hub_rules::Permissions::attach_files},
    {"embed", hub_rules::Permissions::embed_links},
    {"react", hub_rules::Permissions::use_reactions},
    {"pin", hub_rules::Permissions::pin_messages},
    {"scripts", hub_rules::Permissions::manage_scripts},
}};

inline constexpr std::string_view kUnknownPermissionSpec =
    "Unknown permission spec. Try admin, moderator, writer, voice, viewer, none, "
    "comma-separated flags, or 0x...";

// A mask below 0x200000, or none when the text is not a permission spec.
std::optional<std::uint64_t> parse_permission_spec(std::string_view text);

}  // namespace vovere::gui
