/*
 * Turns an executable's path into the places where its profile lives. The path text, once the
 * store-install rule has been applied, is hashed into a key, and derive_layout joins that key to
 * the base folder and, where the platform has them, to the old temporary locations. Since the key
 * comes from the path text, an executable moved elsewhere looks for another profile folder.
 * has_identity then probes the resulting places, the profile folder first, and stops at the first
 * hit.
 */
#include "startup/layout.hpp"

#include "app/capsule.hpp"
#include "core/bytes.hpp"
#include "crypto/blake3.hpp"
#include "storage/history_sealing.hpp"

namespace vovere::startup {

namespace fs = std::filesystem;

namespace {

// Folds only A to Z, so the result does not depend on the locale and other bytes must match
// exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_sep(char c) { return c == '/' || c == '\\'; }

// Empty fields are kept: "a__b" split at '_' gives "a", "" and "b". The views point into `text`
// and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto at = text.find(sep, start);
    out.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

}  // namespace

std::string path_text(const fs::path& path) {
#ifdef _WIN32
  return storage::utf8_lossy(core::as_bytes(platform::path_utf8(path)));
#else
  return storage::utf8_lossy(core::as_bytes(path.native()));
#endif
}

std::string apply_store_install_rule(std::string_view text) {
  // The separator before the file name, and the one before the package folder.
  std::size_t file_sep = std::string_view::npos;
  for (std::size_t i = text.size(); i-- > 0;) {
    if (is_sep(text[i])) {
      file_sep = i;
      break;
    }
  }
  if (file_sep == std::string_view::npos) return std::string(text);
  std::size_t package_sep = std::string_view::npos;
  for (std::size_t i = file_sep; i-- > 0;) {
    if (is_sep(text[i])) {
      package_sep = i;
      break;
    }
  }
  if (package_sep == std::string_view::npos) return std::string(text);
  // The last component in front of the package folder.
  std::string_view front = text.substr(0, package_sep);
  // Stays 0 when `front` has no separator, so the whole of it is compared.
  std::size_t parent_start = 0;
  for (std::size_t i = front.size(); i-- > 0;) {
    if (is_sep(front[i])) {
      parent_start = i + 1;
      break;
    }
  }
  if (!ascii_iequal(front.substr(parent_start), "WindowsApps")) return std::string(text);
  const std::size_t package_start = package_sep + 1;
  std::string_view package = text.substr(package_start, file_sep - package_start);
  auto fields = split(package, '_');
  if (fields.size() != 5) return std::string(text);
  auto version_parts = split(fields[1], '.');
  if (version_parts.size() != 4) return std::string(text);
  for (auto part : version_parts) {
    if (part.empty()) return std::string(text);
    for (char c : part) {
      if (c < '0' || c > '9') return std::string(text);
    }
  }
  const std::size_t version_start = package_start + fields[0].size() + 1;
  std::string out(text.substr(0, version_start));
  out += "0.3.0.0";
  out += text.substr(version_start + fields[1].size());
  return out;
}

std::string profile_key(const fs::path& exe) {
  // Existing profiles are found through this exact text; changing the conversion or the rule would
  // give them a different key.
  const std::string text = apply_store_install_rule(path_text(exe));
  const auto digest = crypto::blake3(core::as_bytes(text));
  return core::to_hex(core::ByteView(digest.data(), 12));
}

ProfileLayout derive_layout(const fs::path& exe, const platform::EnvLookup& env) {
  ProfileLayout layout;
  layout.exe = exe;
  const std::string key = profile_key(exe);
  layout.profile_dir = platform::base_folder(env) / "VOVERE" / "profiles" / key;
  if (platform::has_legacy_temp_locations()) {
    const fs::path temp = platform::temp_folder();
    layout.legacy_runtime_dir = temp / "VOVERE" / "runtime" / key;
    layout.legacy_stage_file = temp / "VOVERE" / ("capsule-stage-" + key + ".bin");
  }
  layout.earlier_profile_dirs = platform::earlier_profile_candidates(exe, env);
  return layout;
}

bool holds_identity(const fs::path& folder) {
  std::error_code ec;
  // The link itself is looked up, not its target, so a dangling link also counts.
  return fs::exists(fs::symlink_status(folder / "identity.seed", ec));
}

bool ProfileLayout::has_identity() const {
  if (holds_identity(profile_dir)) return true;
  auto capsule = app::locate_capsule(exe);
  if (capsule && *capsule) return true;
  if (legacy_runtime_dir && holds_identity(*legacy_runtime_dir)) return true;
  std::error_code ec;
  if (legacy_stage_file && fs::exists(*legacy_stage_file, ec)) return true;
  return false;
}

}  // namespace vovere::startup
