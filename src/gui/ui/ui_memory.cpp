/*
 * Moves the toolkit's settings text between memory and ui.ini in the profile folder: load_from
 * takes it in once per object, and save_if_asked checks the toolkit's request on each call and
 * hands the writing to save_to.
 */
#include "gui/ui/ui_memory.hpp"

#include <imgui.h>

#include "core/log.hpp"
#include "storage/file_io.hpp"

namespace vovere::gui::ui {

void UiMemory::load_from(const std::filesystem::path& profile_dir) {
  if (looked_) return;
  // Set before the file is looked for, so a missing or unreadable file also uses up the one try.
  looked_ = true;
  const auto path = profile_dir / kUiMemoryFile;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return;
  auto bytes = storage::read_whole_file(path);
  if (!bytes) {
    log::get("vovere::gui")
        ->warn("could not read the window memory {}", log::kv("error", bytes.error()));
    return;
  }
  ImGui::LoadIniSettingsFromMemory(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  loaded_ = true;
}

std::expected<void, std::string> UiMemory::save_to(const std::filesystem::path& profile_dir) {
  std::size_t size = 0;
  const char* text = ImGui::SaveIniSettingsToMemory(&size);
  // Cleared before the write is tried, so after a failed save nothing is retried until the toolkit
  // asks again.
  ImGui::GetIO().WantSaveIniSettings = false;
  std::error_code ec;
  if (!std::filesystem::is_directory(profile_dir, ec)) return std::unexpected("no profile folder");
  return storage::write_file_atomically(
      profile_dir / kUiMemoryFile,
      core::ByteView(reinterpret_cast<const std::uint8_t*>(text), size));
}

void UiMemory::save_if_asked(const std::filesystem::path& profile_dir) {
  if (!ImGui::GetIO().WantSaveIniSettings) return;
  if (auto saved = save_to(profile_dir); !saved) {
    log::get("vovere::gui")
        ->warn("could not save the window memory {}", log::kv("error", saved.error()));
  }
}

}  // namespace vovere::gui::ui
