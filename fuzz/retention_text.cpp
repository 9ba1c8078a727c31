// Feeds arbitrary text to the retention reader. A setting's text form reads back as the same
// setting.
#include "gui/commands/retention_text.hpp"

#include <string_view>

#include "check.hpp"

using namespace vovere::gui;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto setting = parse_retention_text(text)) {
    if (setting->policy) check(setting->policy->max_age_days || setting->policy->max_messages);
    check(parse_retention_text(retention_setting_text(*setting)) == setting);
  }
  return 0;
}
