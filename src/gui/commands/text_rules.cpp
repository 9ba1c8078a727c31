/*
 * Holds the low-level text steps the command readers share: case folding, trimming, splitting,
 * bounded numbers and hex prefixes of ids. trim_unicode and split_first return views into the
 * caller's text, which must outlive them. The hex prefix functions expect lower-case digits, so
 * callers run unicode_lower first.
 */
#include "gui/commands/text_rules.hpp"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "net/discovery/white_space.hpp"

namespace vovere::gui {

std::string unicode_lower(std::string_view text) {
  bool ascii = true;
  for (unsigned char c : text) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  // Pure ASCII is folded byte by byte, which spares the conversion to UTF-16 and back.
  if (ascii) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  // The root locale keeps the result independent of the user's language; Turkish rules, for one,
  // would lower "I" differently. The byte length may change, so offsets into the input do not
  // carry over.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string_view trim_unicode(std::string_view text) {
  return net::discovery::trim_white_space(text);
}

// Copies whole stretches between white space instead of single characters. For "ab cd" the space
// at 2 appends "ab" and moves run to 3; "cd" is appended after the loop.
std::string remove_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t run = 0;  // start of the characters kept since the last white space
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t n = 0;
    if (c < 0x80) {
      // The ASCII members of White_Space: tab to carriage return, and space.
      n = (c == ' ' || (c >= '\t' && c <= '\r')) ? 1 : 0;
    } else {
      // Gives the byte length of a white space character starting here, or 0, so a multi-byte
      // space is skipped whole.
      n = net::discovery::white_space_at(text, i);
    }
    if (n == 0) {
      ++i;
      continue;
    }
    out.append(text.substr(run, i - run));
    i += n;
    run = i;
  }
  out.append(text.substr(run));
  return out;
}

// Folds only A to Z; other bytes must be identical.
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The separator is in neither half and either may be empty: "=x" split at "=" gives "" and "x".
// Later separators stay in the second half.
std::optional<std::pair<std::string_view, std::string_view>> split_first(std::string_view text,
                                                                         char separator) {
  const auto at = text.find(separator);
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair{text.substr(0, at), text.substr(at + 1)};
}

std::optional<std::uint64_t> read_decimal(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Must come before the next test, where max - digit would wrap around if digit were larger.
    if (digit > max) return std::nullopt;
    // Tests before multiplying, so value never passes max. With max 4294967295 and value
    // 429496729, a next digit 5 gives the bound 429496729 and passes; 6 gives 429496728 and is
    // refused.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Compares digit by digit without building the id's full hex text. An empty prefix matches every
// id.
bool hex_starts_with(const core::Id32& id, std::string_view lowered) {
  static constexpr char kDigits[] = "0123456789abcdef";
  if (lowered.size() > id.size() * 2) return false;
  for (std::size_t i = 0; i < lowered.size(); ++i) {
    const std::uint8_t byte = id[i / 2];
    // Even positions take the high half of a byte and odd ones the low half, the order in which
    // hex is written.
    const char digit = kDigits[(i % 2 == 0) ? (byte >> 4) : (byte & 0x0f)];
    if (lowered[i] != digit) return false;
  }
  return true;
}

// Packs the digits once so that many ids can be compared without reading the text again. "a3f"
// becomes bytes a3 and f0 with whole 1 and half true. Capital letters are refused, as are more
// than 64 digits, the length of a full 32-byte id.
std::optional<HexPrefix> HexPrefix::read(std::string_view lowered) {
  if (lowered.size() > 64) return std::nullopt;
  HexPrefix out;
  for (std::size_t i = 0; i < lowered.size(); ++i) {
    const char c = lowered[i];
    std::uint8_t nibble = 0;
    if (c >= '0' && c <= '9')
      nibble = static_cast<std::uint8_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      nibble = static_cast<std::uint8_t>(c - 'a' + 10);
    else
      return std::nullopt;
    if (i % 2 == 0)
      out.bytes[i / 2] = static_cast<std::uint8_t>(nibble << 4);
    else
      out.bytes[i / 2] |= nibble;
  }
  out.whole = lowered.size() / 2;
  out.half = lowered.size() % 2 == 1;
  return out;
}

// Six hex digits from the first three bytes: short enough for a status line, but not a unique key.
std::string message_label(const core::Id32& id) {
  return core::to_hex(core::ByteView(id.data(), 3));
}

std::string hex_mask(std::uint64_t value) {
  return fmt::format("{:x}", value);
}

}  // namespace vovere::gui
