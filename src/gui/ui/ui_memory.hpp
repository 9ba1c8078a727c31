#pragma once
// The toolkit's memory between runs (window places, open sections) and the panel widths, in
// "ui.ini" of the profile folder, so the capsule seals it with the profile. The toolkit never
// writes a file of its own (io.IniFilename is null).
#include <expected>
#include <filesystem>
#include <string>

namespace vovere::gui::ui {

inline constexpr const char* kUiMemoryFile = "ui.ini";

class UiMemory {
 public:
  // Loads <profile>/ui.ini when it exists; only the first call of the run looks (a failed
  // read is logged then), later ones do nothing.
  void load_from(const std::filesystem::path& profile_dir);
  // Writes the toolkit's memory through an atomic replace; clears the toolkit's save request.
  std::expected<void, std::string> save_to(const std::filesystem::path& profile_dir);
  // Saves when the toolkit asks (every 30 s after a change).
  void save_if_asked(const std::filesystem::path& profile_dir);
  bool loaded() const { return loaded_; }

 private:
  bool looked_ = false;
  bool loaded_ = false;
};

}  // namespace vovere::gui::ui
