// Reads arbitrary bytes as text through the window's astral mapping. Valid UTF-8 must come
// back byte for byte from a field's mapped form, which holds nothing the toolkit would turn
// into U+FFFD; labels never hold a code point above U+FFFF; the fixed-buffer forms agree.
#include <string>
#include <string_view>

#include "check.hpp"
#include "gui/ui/astral.hpp"

using namespace vovere::gui::ui;

namespace {

bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, len] = next_code_point(text, i);
    if (cp == kReplacementCodePoint && text.substr(i, len) != "\xEF\xBF\xBD") return false;
    i += len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // A small table, so running out of slots is reached too.
  static AstralTable table;
  if (table.used() > 5000) table = AstralTable();
  bool complete = false;
  const std::string mapped = map_field(table, text, &complete);
  for (char32_t cp : decode_utf8(mapped)) check(cp <= 0xFFFF);
  if (complete && valid_utf8(text)) check(unmap(table, mapped) == text);
  for (char32_t cp : decode_utf8(map_label(table, text)))
    check(cp <= 0xFFFF && cp != kVariationSelector16);
  char buffer[256];
  const std::size_t n = map_field_into(table, text, buffer, sizeof buffer);
  check(n < sizeof buffer && buffer[n] == '\0');
  check(std::string_view(mapped).starts_with(std::string_view(buffer, n)));
  char back[1024];
  const std::size_t m = unmap_into(table, std::string_view(buffer, n), back, sizeof back);
  check(m < sizeof back);
  if (complete && valid_utf8(text) && n == mapped.size()) check(std::string_view(back, m) == text);
  return 0;
}
