#pragma once
// Typed profile metadata ("key=value" pairs joined by ",") and presence words.
#include <cstddef>
#include <optional>
#include <string_view>

#include "hub_rules/identity.hpp"
#include "net/wire/records.hpp"

namespace vovere::gui {

inline constexpr std::size_t kMaxProfileEntries = 32;
inline constexpr std::string_view kProfileUsage = "Usage: /setprofile key=value[,key=value]";

// The map, or none when a piece has no "=" or a 33rd distinct key appears.
std::optional<hub_rules::ProfileMetadata> parse_profile_metadata(std::string_view text);

// "online"; "idle", "away"; "dnd", "busy"; "offline", "invisible" (trimmed, any case).
std::optional<net::PresenceStatus> parse_presence_word(std::string_view word);
// "Online", "Idle", "DoNotDisturb" or "Offline".
std::string_view presence_name(net::PresenceStatus status);

}  // namespace vovere::gui
