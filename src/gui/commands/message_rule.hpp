#pragma once
// The message updates that a check may refuse before the cache or the archive changes.
#include <cstdint>
#include <string_view>

namespace vovere::gui {

enum class MessageAction : std::uint8_t { Edit, Delete, React, Unreact };

inline constexpr std::string_view kEditOthersRefusal = "Only your own messages can be edited";
inline constexpr std::string_view kEditDeletedRefusal = "Deleted messages cannot be edited";
inline constexpr std::string_view kDeleteOthersRefusal =
    "Deleting another member's message needs the manage_messages permission";
inline constexpr std::string_view kReactDeletedRefusal = "Deleted messages take no reactions";

}  // namespace vovere::gui
