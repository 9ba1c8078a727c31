// Feeds arbitrary text to the permission-spec reader. A mask lies below the limit and its
// "0x" form reads back as the same mask.
#include "gui/commands/permission_spec.hpp"

#include <string_view>

#include <fmt/format.h>

#include "check.hpp"

using namespace vovere::gui;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto mask = parse_permission_spec(text)) {
    check(*mask < vovere::hub_rules::kPermissionLimit);
    check(parse_permission_spec(fmt::format("0x{:x}", *mask)) == mask);
    check(parse_permission_spec(fmt::format(" 0x+{:X} ", *mask)) == mask);
  }
  return 0;
}
