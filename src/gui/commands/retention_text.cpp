/*
 * Converts between the typed retention setting and hub_rules::RetentionPolicy. What
 * format_retention_policy writes can be read back by parse_retention_text.
 */
#include "gui/commands/retention_text.hpp"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "gui/commands/text_rules.hpp"

namespace vovere::gui {

std::optional<RetentionSetting> parse_retention_text(std::string_view text) {
  const std::string_view trimmed = trim_unicode(text);
  // The default setting holds no policy, which is how "off" is told apart from a policy with
  // limits.
  if (equals_ascii_nocase(trimmed, "off") || equals_ascii_nocase(trimmed, "none"))
    return RetentionSetting{};

  hub_rules::RetentionPolicy policy;
  std::string_view rest = trimmed;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view piece = trim_unicode(rest.substr(0, comma));
    const auto parts = split_first(piece, ':');
    if (!parts) return std::nullopt;
    const std::string key = unicode_lower(trim_unicode(parts->first));
    // The 32-bit maximum makes the casts below lossless; a larger number fails the whole text.
    const auto value =
        read_decimal(trim_unicode(parts->second), std::numeric_limits<std::uint32_t>::max());
    if (!value) return std::nullopt;
    // Pieces may come in either order, and a repeated key overwrites: "days:7,days:30" leaves 30.
    if (key == "days")
      policy.max_age_days = static_cast<std::uint32_t>(*value);
    else if (key == "messages")
      policy.max_messages = static_cast<std::uint32_t>(*value);
    else
      return std::nullopt;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return RetentionSetting{policy};
}

std::string format_retention_policy(const hub_rules::RetentionPolicy& policy) {
  std::string out;
  if (policy.max_age_days) out = fmt::format("days:{}", *policy.max_age_days);
  if (policy.max_messages) {
    // The comma is added only when days came first, so a policy with just a message limit reads
    // "messages:500".
    if (!out.empty()) out += ',';
    out += fmt::format("messages:{}", *policy.max_messages);
  }
  return out.empty() ? std::string("off") : out;
}

std::string retention_setting_text(const RetentionSetting& setting) {
  return setting.policy ? format_retention_policy(*setting.policy) : std::string("off");
}

}  // namespace vovere::gui
