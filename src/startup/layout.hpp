#pragma once
// Where a copy of the program keeps its profile, found from nothing but its executable path.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"

namespace vovere::startup {

struct ProfileLayout {
  std::filesystem::path exe;
  std::filesystem::path profile_dir;
  // The 0.2 locations in the temporary folder; only where that version existed (Windows).
  std::optional<std::filesystem::path> legacy_runtime_dir;
  std::optional<std::filesystem::path> legacy_stage_file;
  std::vector<std::filesystem::path> earlier_profile_dirs;

  // Derived from the profile folder: its siblings in the profiles root.
  std::filesystem::path profiles_root() const { return profile_dir.parent_path(); }
  std::string profile_key() const { return profile_dir.filename().string(); }
  std::filesystem::path log_file() const { return profiles_root() / (profile_key() + ".log"); }
  std::filesystem::path log_old_file() const { return profiles_root() / (profile_key() + ".log.old"); }
  std::filesystem::path instance_dir() const { return profiles_root() / (profile_key() + ".instance"); }

  // Whether any identity exists: the profile folder's seed, a capsule in the executable, or a
  // legacy location. Reads only the executable's trailer.
  bool has_identity() const;
};

// The path as text with invalid bytes replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The store-install rule: the version in a WindowsApps package folder's name becomes "0.3.0.0".
std::string apply_store_install_rule(std::string_view path_text);

// 24 lowercase hexadecimal digits: the first 12 bytes of BLAKE3 of the path text.
std::string profile_key(const std::filesystem::path& exe);

// Creates nothing on disk.
ProfileLayout derive_layout(const std::filesystem::path& exe, const platform::EnvLookup& env);

// Whether a folder holds an identity ("identity.seed" can be looked up).
bool holds_identity(const std::filesystem::path& folder);

}  // namespace vovere::startup
