#pragma once
// Peer-chosen names put into one-line places (row labels, participant rows, tile titles, hit
// rows): a name cannot add a line of its own to a row.
#include <string>
#include <string_view>

namespace vovere::gui::screens {

// CR, LF, TAB, U+2028 and U+2029 become a space; every other C0 or C1 control and DEL becomes
// U+FFFD, and so does each invalid UTF-8 sequence. Display only: stored texts stay as they are.
std::string display_one_line(std::string_view text);

}  // namespace vovere::gui::screens
