#pragma once

#include <unistd.h>
#include <atomic>
#include <filesystem>
#include <string>

namespace vovere::testing {

// A fresh folder under the system temporary folder, removed with its contents at the end.
struct TempDir {
  std::filesystem::path path;
  TempDir() : TempDir(std::filesystem::temp_directory_path()) {}
  // The same, under `base`: keeps the folder on the file system of something to be linked in.
  explicit TempDir(const std::filesystem::path& base) {
    static std::atomic<int> counter{0};
    path = base / ("vovere-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    // A folder of that name is left by a killed process that had this process id before.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Puts `from` at `to` as a hard link, or as a copy where the two file systems differ. Test
// programs are large; parallel tests that each copy one can fill a small disk.
inline void place_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::create_hard_link(from, to, ec);
  if (ec) std::filesystem::copy_file(from, to);
}

}  // namespace vovere::testing
