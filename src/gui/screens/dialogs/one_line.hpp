#pragma once
// Peer-chosen names put into one-line places (row labels, participant rows, tile titles, hit
// rows): a name cannot add a line of its own to a row.
#include <string>
#include <string_view>

namespace vovere::gui::screens {

// CR, LF, TAB, U+2028 and U+2029 become a space; every other C0 or C1 control and DEL becomes
// U+FFFD, and so does each invalid UTF-8 sequence. Display only: stored texts stay as they are.
std::string display_one_line(std::string_view text);

// The characters a one-line place holds at most: no row is that wide.
inline constexpr std::size_t kLineChars = 512;
// A peer text for a one-line place drawn each frame: its first kLineChars characters by the
// rule above, with "..." after them when there were more.
std::string display_line(std::string_view text);

}  // namespace vovere::gui::screens
