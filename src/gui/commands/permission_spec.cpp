/*
 * Turns typed permission text into one bit mask by trying three forms in order: a preset name, a
 * hex mask, a comma list of words. The first form that applies decides, so a bad mask after "0x"
 * is not tried again as a list. One bad piece makes the whole text fail; no partial mask is
 * returned.
 */
#include "gui/commands/permission_spec.hpp"

#include "gui/commands/text_rules.hpp"

namespace vovere::gui {

namespace {

// Takes an optional "+" and then at least one digit, in either case. "1f" gives 1, then 1 * 16 +
// 15 = 31.
std::optional<std::uint64_t> read_hex_mask(std::string_view digits) {
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    std::uint64_t nibble = 0;
    if (c >= '0' && c <= '9')
      nibble = static_cast<std::uint64_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      nibble = static_cast<std::uint64_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      nibble = static_cast<std::uint64_t>(c - 'A' + 10);
    else
      return std::nullopt;
    if (value >> 60) return std::nullopt;  // would not fit in 64 bits
    value = (value << 4) | nibble;
  }
  if (value >= hub_rules::kPermissionLimit) return std::nullopt;
  return value;
}

// Long keywords are searched before aliases, so a word present in both tables takes the keyword's
// value.
std::optional<std::uint64_t> word_bits(std::string_view word) {
  for (const auto& [name, value] : hub_rules::kPermissionKeywords)
    if (name == word) return value.bits();
  for (const auto& [alias, value] : kPermissionAliases)
    if (alias == word) return value.bits();
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> parse_permission_spec(std::string_view text) {
  const std::string lowered = unicode_lower(text);
  // Presets are compared with the untrimmed text; padded input falls through to the list.
  for (const auto& [name, value] : hub_rules::kPermissionPresets)
    if (name == lowered) return value.bits();

  const std::string_view trimmed = trim_unicode(text);
  // The text still has its typed case here, so only a lower-case "0x" selects this form.
  if (trimmed.starts_with("0x")) return read_hex_mask(trimmed.substr(2));

  std::uint64_t mask = 0;
  std::string_view rest = trimmed;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view piece = rest.substr(0, comma);
    const std::string word = unicode_lower(trim_unicode(piece));
    // Catches empty text, a doubled comma and a trailing comma.
    if (word.empty()) return std::nullopt;
    const auto bits = word_bits(word);
    if (!bits) return std::nullopt;
    mask |= *bits;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return mask;
}

}  // namespace vovere::gui
