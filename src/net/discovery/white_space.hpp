#pragma once
// The Unicode White_Space set over UTF-8 text.

#include <cstddef>
#include <string_view>

namespace vovere::net::discovery {

// The byte length of the White_Space character that starts at `pos`, or 0.
[[nodiscard]] std::size_t white_space_at(std::string_view text, std::size_t pos);
// The byte length of the White_Space character that ends at `end` (exclusive), or 0.
[[nodiscard]] std::size_t white_space_before(std::string_view text, std::size_t end);
// `text` without White_Space at both ends.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

}  // namespace vovere::net::discovery
