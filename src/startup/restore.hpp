#pragma once
// Earlier profiles and restoring the profile folder at unlock: from the capsule sealed in the
// executable, or from a 0.2 legacy location.

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "app/capsule.hpp"
#include "startup/layout.hpp"

namespace vovere::startup {

using app::ErrorChain;

// Copies the regular files and folders of `source` into `target` (links and other special
// files are skipped). The copy is made in a sibling folder that holds the target's files and
// then the source's, and swapped in when complete: on failure the target is unchanged.
std::expected<void, ErrorChain> copy_profile_folder(const std::filesystem::path& source,
                                                    const std::filesystem::path& target);

// When there is no identity yet, copies the first earlier-profile folder that the current
// user owns and that holds one, and renames it with ".imported". Returns the folder.
std::expected<std::optional<std::filesystem::path>, ErrorChain> import_earlier_profile(
    const ProfileLayout& layout);

// Brings the profile folder up to date from the capsule in the executable (always opened when
// present; unpacked when the folder has no identity or an older generation) or a legacy
// location, or creates it.
std::expected<void, ErrorChain> restore_profile(const ProfileLayout& layout, std::string_view password,
                                                const app::CapsuleKdf& kdf = app::default_capsule_kdf());

}  // namespace vovere::startup
