/*
 * Turns a peer's file name into a single path component and finds a path in a folder that nothing
 * occupies yet.
 */
#include "storage/attachment_name.hpp"

#include <array>
#include <cctype>

#include <fmt/format.h>

namespace vovere::storage {

namespace {

// Windows reserves these names with any extension: "nul.txt" and "con .txt" match, while "com10"
// does not because its stem has five characters.
bool is_reserved_device(std::string_view name) {
  // The stem before the first dot decides, in any case.
  std::string stem(name.substr(0, name.find('.')));
  while (!stem.empty() && (stem.back() == ' ')) stem.pop_back();
  for (auto& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static constexpr std::array<std::string_view, 4> kPlain = {"CON", "PRN", "AUX", "NUL"};
  for (auto r : kPlain) {
    if (stem == r) return true;
  }
  if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
      stem[3] >= '1' && stem[3] <= '9') {
    return true;
  }
  return false;
}

}  // namespace

// The order matters: trimming can empty the name, as with "..", and the device check must see the
// final form. "a\b:c?.txt. " becomes "b_c_.txt" and "aux.txt" becomes "_aux.txt".
std::string safe_attachment_name(std::string_view name) {
  // Last component after either separator.
  if (const auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  std::string out;
  out.reserve(name.size());
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up pass, so UTF-8 letters survive.
    if (c < 0x20 || c == 0x7f) continue;
    switch (c) {
      case ':':
      case '<':
      case '>':
      case '"':
      case '|':
      case '?':
      case '*':
        out += '_';
        break;
      default:
        out += ch;
    }
  }
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  while (!out.empty() && out.front() == ' ') out.erase(out.begin());
  if (out.empty()) return "attachment";
  if (is_reserved_device(out)) out.insert(out.begin(), '_');
  return out;
}

// The answer can be outdated at once, so callers must create the file exclusively. A taken
// "a.tar.gz" gives "a.tar (1).gz".
std::filesystem::path unused_path(const std::filesystem::path& folder, const std::string& file_name) {
  std::filesystem::path candidate = folder / file_name;
  std::error_code ec;
  if (!std::filesystem::exists(candidate, ec)) return candidate;
  const std::filesystem::path base(file_name);
  const std::string stem = base.stem().string();
  const std::string ext = base.extension().string();
  for (unsigned n = 1;; ++n) {
    candidate = folder / fmt::format("{} ({}){}", stem, n, ext);
    if (!std::filesystem::exists(candidate, ec)) return candidate;
  }
}

}  // namespace vovere::storage
