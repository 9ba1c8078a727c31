// Feeds arbitrary text to the profile-metadata and presence readers. A map holds at most 32
// trimmed pairs, and the pairs joined again read back as the same map.
#include "gui/commands/profile_text.hpp"

#include <string>
#include <string_view>

#include "check.hpp"
#include "gui/commands/text_rules.hpp"

using namespace vovere::gui;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto map = parse_profile_metadata(text)) {
    check(!map->empty() && map->size() <= kMaxProfileEntries);
    std::string joined;
    for (const auto& [key, value] : *map) {
      check(trim_unicode(key) == key && trim_unicode(value) == value);
      check(key.find_first_of(",=") == std::string::npos);
      check(value.find(',') == std::string::npos);
      if (!joined.empty()) joined += ',';
      joined += key + "=" + value;
    }
    check(parse_profile_metadata(joined) == map);
  }
  if (auto status = parse_presence_word(text)) {
    // The status line's name reads back as the same status, but for DoNotDisturb, which is
    // typed as "dnd" or "busy".
    const auto again = parse_presence_word(presence_name(*status));
    check(*status == vovere::net::PresenceStatus::DoNotDisturb ? !again : again == status);
  }
  return 0;
}
