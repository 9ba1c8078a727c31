#pragma once
// The typed retention setting ("off", "none", or "days:<n>" and "messages:<n>" pieces) and the
// text form of a hub's retention policy.
#include <optional>
#include <string>
#include <string_view>

#include "hub_rules/hub_state.hpp"

namespace vovere::gui {

inline constexpr std::string_view kRetentionUsage =
    "Usage: /retention off|days:<n>[,messages:<n>]|messages:<n>";

// What a retention text asks for: no policy (retention off), or a policy.
struct RetentionSetting {
  std::optional<hub_rules::RetentionPolicy> policy;
  bool operator==(const RetentionSetting&) const = default;
};

// The setting, or none when the text breaks the usage.
std::optional<RetentionSetting> parse_retention_text(std::string_view text);

// "days:{}" and "messages:{}" joined by "," (days first); "off" with neither.
std::string format_retention_policy(const hub_rules::RetentionPolicy& policy);
// "off" for no policy, else format_retention_policy.
std::string retention_setting_text(const RetentionSetting& setting);

}  // namespace vovere::gui
