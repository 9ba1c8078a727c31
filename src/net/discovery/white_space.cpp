#include "net/discovery/white_space.hpp"

namespace vovere::net::discovery {
namespace {

// U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
constexpr std::string_view kWide[] = {
    "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81",
    "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86",
    "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8",
    "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};

bool ascii_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

}  // namespace

std::size_t white_space_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return 0;
  if (ascii_space(text[pos])) return 1;
  const std::string_view rest = text.substr(pos);
  for (std::string_view w : kWide) {
    if (rest.starts_with(w)) return w.size();
  }
  return 0;
}

std::size_t white_space_before(std::string_view text, std::size_t end) {
  if (end == 0 || end > text.size()) return 0;
  if (ascii_space(text[end - 1])) return 1;
  const std::string_view head = text.substr(0, end);
  for (std::string_view w : kWide) {
    if (head.ends_with(w)) return w.size();
  }
  return 0;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (std::size_t n = white_space_at(text, begin)) begin += n;
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t n = white_space_before(text, end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

}  // namespace vovere::net::discovery
