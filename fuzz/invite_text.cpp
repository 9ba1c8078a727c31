// Feeds arbitrary text to the base64 reader and the typed-code reader. Decoded bytes must write
// back to a text that decodes to them; a code read must read again as itself.
#include <string_view>

#include "check.hpp"
#include "net/discovery/invite_links.hpp"

using namespace vovere::net::discovery;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto bytes = decode_base64_any(text)) {
    check(bytes->size() <= size);
    auto again = decode_base64_any(encode_base64_url(*bytes));
    check(again.has_value() && *again == *bytes);
  } else {
    check(bytes.error().starts_with("base64 decode: "));
  }
  if (auto code = read_typed_code(text)) {
    check(code->size() == 9 && (*code)[4] == '-');
    check(read_typed_code(*code) == code);
  }
  return 0;
}
