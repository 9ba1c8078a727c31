#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

namespace vovere::testing {

// A fresh folder under the system temporary folder, removed with its contents at the end.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    static std::atomic<int> counter{0};
    path = std::filesystem::temp_directory_path() /
           ("vovere-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace vovere::testing
