#pragma once
// Safe file names for attachments whose names come from peers.

#include <filesystem>
#include <string>
#include <string_view>

namespace vovere::storage {

// Reduces a peer-supplied name to a plain base name that is safe on every platform: only the
// last path component, no control characters, no characters Windows refuses (colons and drive
// letters included), no "." or "..", no reserved device names, no trailing dots or spaces.
// A name with nothing usable left becomes "attachment".
std::string safe_attachment_name(std::string_view name);

// `folder / file_name`, or, when that exists, the first free "stem (n)ext" beside it.
std::filesystem::path unused_path(const std::filesystem::path& folder, const std::string& file_name);

}  // namespace vovere::storage
