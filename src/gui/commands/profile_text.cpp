/*
 * Reads profile pairs and presence words from typed text and gives presence states their display
 * names. Both readers return nothing for bad input, never a partial result.
 */
#include "gui/commands/profile_text.hpp"

#include <string>

#include "gui/commands/text_rules.hpp"

namespace vovere::gui {

std::optional<hub_rules::ProfileMetadata> parse_profile_metadata(std::string_view text) {
  hub_rules::ProfileMetadata map;
  std::string_view rest = text;
  while (true) {
    const auto comma = rest.find(',');
    // Splits at the first "=", so "a=b=c" gives key "a" and value "b=c". A value cannot contain a
    // comma, and a trailing comma leaves an empty piece that fails here.
    const auto pair = split_first(rest.substr(0, comma), '=');
    if (!pair) return std::nullopt;
    std::string key(trim_unicode(pair->first));
    std::string value(trim_unicode(pair->second));
    // A repeated key replaces the earlier value and does not count against the limit, so it is
    // accepted even when the map is full.
    if (auto it = map.find(key); it != map.end()) {
      it->second = std::move(value);
    } else {
      if (map.size() >= kMaxProfileEntries) return std::nullopt;
      map.emplace(std::move(key), std::move(value));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return map;
}

std::optional<net::PresenceStatus> parse_presence_word(std::string_view word) {
  const std::string lowered = unicode_lower(trim_unicode(word));
  if (lowered == "online") return net::PresenceStatus::Online;
  if (lowered == "idle" || lowered == "away") return net::PresenceStatus::Idle;
  if (lowered == "dnd" || lowered == "busy") return net::PresenceStatus::DoNotDisturb;
  if (lowered == "offline" || lowered == "invisible") return net::PresenceStatus::Offline;
  return std::nullopt;
}

std::string_view presence_name(net::PresenceStatus status) {
  switch (status) {
    case net::PresenceStatus::Online:
      return "Online";
    case net::PresenceStatus::Idle:
      return "Idle";
    case net::PresenceStatus::DoNotDisturb:
      return "DoNotDisturb";
    case net::PresenceStatus::Offline:
      // Leaves the switch for the shared return, which also serves a value outside the
      // enumeration.
      break;
  }
  return "Offline";
}

}  // namespace vovere::gui
