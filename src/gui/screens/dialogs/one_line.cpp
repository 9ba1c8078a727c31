#include "gui/screens/dialogs/one_line.hpp"

#include <algorithm>
#include <cstdint>

namespace vovere::gui::screens {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the well-formed UTF-8 sequence at `s[i]` and its code point, or 0 when the
// bytes there do not start one.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[i + k]); };
  const std::size_t left = s.size() - i;
  const std::uint8_t b0 = b(0);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, min = 0x80, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, min = 0x800, cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, min = 0x10000, cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (left < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// The character `bytes` (code point `cp`) as a one-line place shows it.
void append_shown(std::string& out, std::string_view bytes, char32_t cp) {
  if (cp == U'\r' || cp == U'\n' || cp == U'\t' || cp == 0x2028 || cp == 0x2029) {
    out += ' ';
  } else if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) {
    out += kReplacement;
  } else {
    out.append(bytes);
  }
}

}  // namespace

std::string display_one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    const std::size_t len = decode_at(text, i, cp);
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    append_shown(out, text.substr(i, len), cp);
    i += len;
  }
  return out;
}

std::string display_line(std::string_view text) {
  // One pass over no more than the characters kept, runs of plain ASCII copied whole.
  std::string out;
  out.reserve(std::min(text.size(), kLineChars * 4) + 3);
  std::size_t i = 0;
  std::size_t chars = 0;
  while (i < text.size() && chars < kLineChars) {
    std::size_t run = i;
    while (run < text.size() && run - i < kLineChars - chars &&
           static_cast<std::uint8_t>(text[run]) >= 0x20 &&
           static_cast<std::uint8_t>(text[run]) < 0x7F)
      ++run;
    if (run > i) {
      out.append(text.substr(i, run - i));
      chars += run - i;
      i = run;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = decode_at(text, i, cp);
    ++chars;
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    append_shown(out, text.substr(i, len), cp);
    i += len;
  }
  if (i < text.size()) out += "...";
  return out;
}

}  // namespace vovere::gui::screens
