/*
 * Fills the profile folder from whichever older source applies. import_earlier_profile adopts a
 * folder left by an earlier version, while restore_profile works at unlock with the password and
 * looks at the sealed capsule, then the legacy folder, then the legacy stage file. Plain folders
 * go through copy_profile_folder, which builds a full sibling before swapping it in; archives go
 * through app::unpack_profile_archive. The order of the sources is their priority, and the first
 * one used ends the search.
 */
#include "startup/restore.hpp"

#include "core/log.hpp"
#include "platform/platform.hpp"
#include "storage/file_io.hpp"

namespace vovere::startup {

namespace fs = std::filesystem;

namespace {

auto capsule_log() { return log::get("vovere::capsule"); }

// `target` is the temporary folder being filled, while `shown_target` is the final path that error
// messages name. The first failure ends the recursion and leaves a partial tree for the caller to
// remove.
std::expected<void, ErrorChain> copy_tree(const fs::path& source, const fs::path& target,
                                          const fs::path& shown_target, bool flush_each) {
  if (auto made = platform::create_private_dirs(target); !made) {
    return std::unexpected(ErrorChain("failed to create " + path_text(shown_target), made.error()));
  }
  auto listing = platform::list_folder(source);
  if (!listing) return std::unexpected(ErrorChain("failed to read " + path_text(source), listing.error()));
  for (const auto& entry : *listing) {
    const fs::path name = entry.path.filename();
    if (entry.kind == platform::EntryKind::Skipped) continue;
    if (entry.kind == platform::EntryKind::Folder) {
      auto inner = copy_tree(entry.path, target / name, shown_target / name, flush_each);
      if (!inner) return inner;
      continue;
    }
    auto bytes = storage::read_whole_file(entry.path);
    // A failed read is carried on as a failed write, so both end in the same message with their
    // own cause.
    std::expected<void, std::string> written = bytes ? platform::write_private_file(target / name, *bytes, flush_each)
                                                     : std::unexpected(bytes.error());
    if (!written) {
      return std::unexpected(ErrorChain(
          "failed to copy " + path_text(entry.path) + " to " + path_text(shown_target / name), written.error()));
    }
  }
  // Comes after the entries are written; nested folders have already had their turn inside the
  // recursion.
  platform::sync_folder(target);
  return {};
}

}  // namespace

std::expected<void, ErrorChain> copy_profile_folder(const fs::path& source, const fs::path& target) {
  // The sibling is created next to the target, so the parent has to exist first, and the flush
  // probe below is given it too.
  if (auto parent = target.parent_path(); !parent.empty()) {
    if (auto made = platform::create_private_dirs(parent); !made) {
      return std::unexpected(ErrorChain("failed to create " + path_text(target), made.error()));
    }
  }
  const fs::path fresh = app::fresh_sibling(target, "import");
  // Failures before the swap leave through here, which removes the half-built sibling and keeps
  // the first error even if the removal fails.
  auto abandon = [&](ErrorChain error) -> std::expected<void, ErrorChain> {
    std::error_code ignored;
    fs::remove_all(fresh, ignored);
    return std::unexpected(std::move(error));
  };
  std::error_code ec;
  // One file-system flush at the end where the platform has it, else one per file.
  const bool flush_each = !platform::sync_file_system(target.parent_path());
  // The target's own files go in first, so those the source lacks survive the swap. A target that
  // is a link is not followed.
  if (fs::is_directory(fs::symlink_status(target, ec))) {
    if (auto kept = copy_tree(target, fresh, target, flush_each); !kept) return abandon(kept.error());
  }
  if (auto copied = copy_tree(source, fresh, target, flush_each); !copied) return abandon(copied.error());
  // The earlier call only showed that the flush works here. This one covers the copied data and
  // must come before the swap, or the new folder could take the target's place before its contents
  // reach the disk.
  if (!flush_each && !platform::sync_file_system(fresh)) {
    return abandon(ErrorChain("failed to copy " + path_text(source) + " to " + path_text(target), "flush failed"));
  }
  return app::swap_in_folder(fresh, target);
}

std::expected<std::optional<fs::path>, ErrorChain> import_earlier_profile(const ProfileLayout& layout) {
  if (layout.has_identity()) return std::optional<fs::path>{};
  const fs::path* found = nullptr;
  for (const auto& folder : layout.earlier_profile_dirs) {
    // Another user can create such a folder (beside an executable run from /tmp).
    if (!platform::owned_by_current_user(folder)) continue;
    std::error_code ec;
    // A link to a folder is refused as well, since the link itself is examined.
    if (!fs::is_directory(fs::symlink_status(folder, ec))) continue;
    if (holds_identity(folder)) {
      found = &folder;
      break;
    }
  }
  if (!found) return std::optional<fs::path>{};
  if (auto copied = copy_profile_folder(*found, layout.profile_dir); !copied) {
    return std::unexpected(copied.error());
  }
  fs::path renamed = *found;
  renamed += ".imported";
  std::error_code ec;
  // Renamed only after the copy has been swapped in, so a failure here costs no data and is just a
  // warning.
  fs::rename(*found, renamed, ec);
  if (ec) {
    capsule_log()->warn("imported the old profile but could not rename it {} {}", log::kv("error", ec.message()),
                        log::kv("from", path_text(*found)));
  }
  capsule_log()->info("imported the profile of an earlier VOVERE {}", log::kv("from", path_text(*found)));
  return std::optional<fs::path>(*found);
}

std::expected<void, ErrorChain> restore_profile(const ProfileLayout& layout, std::string_view password,
                                                const app::CapsuleKdf& kdf) {
  // Read before anything is unpacked, because the choices below depend on what the folder held at
  // the start.
  const bool had_identity = holds_identity(layout.profile_dir);
  auto opened = app::open_capsule_in(layout.exe, password, kdf);
  // A capsule that does not open ends the restore even when the folder already has an identity.
  if (!opened) return std::unexpected(opened.error());
  if (*opened) {
    auto& archive = *opened;
    bool unpack = !had_identity;
    if (had_identity) {
      const auto own = app::capsule_generation(*archive);
      // A capsule of generation 7 replaces a folder at 6, but not one at 7 or 8. A capsule without
      // a generation never replaces an existing identity.
      unpack = own && *own > app::read_capsule_generation(layout.profile_dir);
    }
    if (unpack) {
      if (auto done = app::unpack_profile_archive(archive->entries, layout.profile_dir); !done) {
        return std::unexpected(done.error());
      }
      capsule_log()->info("restored the profile from the copy sealed in the EXE {}",
                          log::kv("profile", path_text(layout.profile_dir)));
    }
    // A capsule that opened settles the matter, unpacked or not; the legacy locations are not
    // consulted.
    return {};
  }
  if (had_identity) return {};
  if (layout.legacy_runtime_dir && holds_identity(*layout.legacy_runtime_dir)) {
    if (auto copied = copy_profile_folder(*layout.legacy_runtime_dir, layout.profile_dir); !copied) {
      return std::unexpected(copied.error());
    }
    capsule_log()->info("moved the 0.2 profile out of %TEMP% {}", log::kv("from", path_text(*layout.legacy_runtime_dir)));
    return {};
  }
  if (layout.legacy_stage_file) {
    auto stage = app::open_capsule_in(*layout.legacy_stage_file, password, kdf);
    if (stage && *stage) {
      if (auto done = app::unpack_profile_archive((*stage)->entries, layout.profile_dir); !done) {
        return std::unexpected(done.error());
      }
      capsule_log()->info("restored the 0.2 checkpoint {}", log::kv("from", path_text(*layout.legacy_stage_file)));
      return {};
    }
  }
  // Nothing was found to restore, as on a first run, so the profile starts as an empty folder.
  if (auto made = platform::create_private_dirs(layout.profile_dir); !made) {
    return std::unexpected(ErrorChain("failed to create profile folder " + path_text(layout.profile_dir), made.error()));
  }
  return {};
}

}  // namespace vovere::startup
