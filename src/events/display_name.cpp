/*
 * Trims Unicode white space off a name and limits what is left, and limits the number of profile
 * metadata entries. Trimming and counting both step through the UTF-8 text with decode_at, so the
 * limit applies to code points, not bytes.
 */
#include "events/display_name.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace vovere::events {

namespace {

// Unicode White_Space.
bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f ||
         cp == 0x205f || cp == 0x3000;
}

// Length of the UTF-8 sequence starting with `lead`; a stray byte counts as one character.
std::size_t sequence_length(std::uint8_t lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xe0) == 0xc0) return 2;
  if ((lead & 0xf0) == 0xe0) return 3;
  if ((lead & 0xf8) == 0xf0) return 4;
  return 1;
}

struct Char {
  std::uint32_t cp;
  std::size_t size;
};

// Needs i < text.size(). A stray, cut-off or broken sequence gives U+FFFD with size 1, so callers
// always advance and resume at the very next byte.
Char decode_at(std::string_view text, std::size_t i) {
  const auto lead = static_cast<std::uint8_t>(text[i]);
  std::size_t len = sequence_length(lead);
  if (len == 1 || i + len > text.size()) {
    return {lead < 0x80 ? std::uint32_t{lead} : std::uint32_t{0xfffd}, 1};
  }
  // Keeps the payload bits of the lead byte. For c3 a9 the length is 2 and the mask 0x1f, leaving
  // 3; the next byte adds 0x29, which gives U+00E9.
  std::uint32_t cp = lead & (0x7f >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<std::uint8_t>(text[i + k]);
    if ((c & 0xc0) != 0x80) return {0xfffd, 1};
    cp = cp << 6 | (c & 0x3f);
  }
  return {cp, len};
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Char c = decode_at(text, begin);
    if (!is_white_space(c.cp)) break;
    begin += c.size;
  }
  // Scan forward so multi-byte characters are decoded whole; remember where the last
  // non-space character ends.
  std::size_t end = begin;
  // White space inside the name stays: for " a b " end moves past a, then past b, and the result
  // is "a b".
  for (std::size_t i = begin; i < text.size();) {
    const Char c = decode_at(text, i);
    i += c.size;
    if (!is_white_space(c.cp)) end = i;
  }
  return text.substr(begin, end - begin);
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) i += decode_at(text, i).size;
  return n;
}

}  // namespace

std::expected<std::string, CoreError> validate_display_name(std::string_view name) {
  const std::string_view trimmed = trim(name);
  if (trimmed.empty()) {
    return std::unexpected(CoreError::InvalidDisplayName{"display name cannot be empty"});
  }
  // Measured after trimming, so surrounding spaces do not count; 64 two-byte letters pass although
  // they take 128 bytes.
  if (char_count(trimmed) > kMaxDisplayNameChars) {
    return std::unexpected(CoreError::InvalidDisplayName{
        fmt::format("display name exceeds {} characters", kMaxDisplayNameChars)});
  }
  return std::string(trimmed);
}

std::expected<void, CoreError> validate_profile_metadata_size(std::size_t entries) {
  if (entries > kMaxProfileMetadataEntries) {
    return std::unexpected(CoreError::InvalidMetadata{
        fmt::format("profile metadata cannot exceed {} entries", kMaxProfileMetadataEntries)});
  }
  return {};
}

}  // namespace vovere::events
