// Parses arbitrary text as a bootstrap address list. A list that parses writes back (each
// address in its text form, joined by ", ") to text that parses to the same list.
#include <string>
#include <string_view>

#include "check.hpp"
#include "supervisor/small_routines.hpp"

using namespace vovere;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = supervisor::parse_bootstrap_peers(text);
  if (!parsed) {
    check(parsed.error().text.starts_with("invalid bootstrap peer address '"));
    return 0;
  }
  std::string again;
  for (const auto& addr : *parsed) {
    if (!again.empty()) again += ", ";
    again += addr.to_string();
  }
  auto reparsed = supervisor::parse_bootstrap_peers(again);
  check(reparsed.has_value() && *reparsed == *parsed);
  return 0;
}
