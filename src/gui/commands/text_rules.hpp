#pragma once
// Text steps the typed commands share: Unicode lower-casing and trimming, splitting at the
// first separator, decimal and hexadecimal readers, and id-prefix tests without hex strings.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/bytes.hpp"

namespace vovere::gui {

// Full Unicode lower-casing (root locale); ASCII text takes a fast path with the same result.
std::string unicode_lower(std::string_view text);
// Without Unicode White_Space at both ends.
std::string_view trim_unicode(std::string_view text);
// Without every Unicode White_Space character.
std::string remove_white_space(std::string_view text);
// ASCII case-insensitive equality.
bool equals_ascii_nocase(std::string_view a, std::string_view b);

// The parts before and after the first `separator`; none when it does not occur.
std::optional<std::pair<std::string_view, std::string_view>> split_first(std::string_view text,
                                                                         char separator);

// An optional single "+" and at least one decimal digit, nothing else, at most `max`.
std::optional<std::uint64_t> read_decimal(std::string_view text, std::uint64_t max);

// Whether the lowercase hex of `id` starts with `lowered` (already lower-cased); a prefix
// longer than the 64 digits never matches.
bool hex_starts_with(const core::Id32& id, std::string_view lowered);

// A lower-cased hex prefix read once, compared with ids byte by byte.
struct HexPrefix {
  core::Id32 bytes{};
  std::size_t whole = 0;  // full bytes
  bool half = false;      // and the high nibble of the next one
  // None when the text holds anything but lowercase hex digits, or more than 64 of them:
  // then no id matches.
  static std::optional<HexPrefix> read(std::string_view lowered);
  bool matches(const core::Id32& id) const {
    for (std::size_t i = 0; i < whole; ++i)
      if (id[i] != bytes[i]) return false;
    return !half || (id[whole] & 0xf0) == bytes[whole];
  }
};

// The first 3 bytes of a message id as 6 lowercase hex digits.
std::string message_label(const core::Id32& id);

// Lowercase hex without leading zeros ("0" for zero).
std::string hex_mask(std::uint64_t value);

}  // namespace vovere::gui
