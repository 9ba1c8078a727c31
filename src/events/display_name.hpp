#pragma once
// The name check of identity display names, hub names and channel names, and the size check
// of profile metadata.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "events/event_error.hpp"

namespace vovere::events {

// Longest name, in Unicode characters, after trimming.
inline constexpr std::size_t kMaxDisplayNameChars = 64;

// The name without surrounding white space, or InvalidDisplayName when nothing is left or
// more than 64 characters remain.
[[nodiscard]] std::expected<std::string, CoreError> validate_display_name(std::string_view name);

// InvalidMetadata when a profile metadata table has more than 32 entries.
[[nodiscard]] std::expected<void, CoreError> validate_profile_metadata_size(std::size_t entries);

}  // namespace vovere::events
