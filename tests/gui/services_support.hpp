#pragma once
// Fake programs on PATH for the service tests: only the test's folder is searched, so no real
// tool of the machine is ever started.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace vovere::gui::testing {

class FakeTools {
 public:
  FakeTools() {
    if (const char* old = std::getenv("PATH")) saved_ = old;
    ::setenv("PATH", dir.path.c_str(), 1);
  }
  ~FakeTools() {
    if (saved_) {
      ::setenv("PATH", saved_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  // A shell script named `name`; it finds the system's utilities itself.
  void tool(const std::string& name, const std::string& body) {
    const auto file = dir.path / name;
    std::ofstream(file) << "#!/bin/sh\nPATH=/usr/bin:/bin\n" << body << "\n";
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
  }

  // A tool that records its arguments, each ended by a NUL byte, in one new file
  // "<records>/*.call" per run; `before` and `after` run around the recording.
  void recording_tool(const std::string& name, const std::string& before = {},
                      const std::string& after = {}) {
    std::filesystem::create_directories(records());
    tool(name, before + "\nf=$(mktemp " + (records() / "run.XXXXXX").string() +
                   ")\nprintf '%s\\0' \"$@\" > \"$f\"\nmv \"$f\" \"$f.call\"\n" + after);
  }

  std::filesystem::path records() const { return dir.path / "records"; }

  // The argument lists recorded so far.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(records(), ec)) {
      if (entry.path().extension() != ".call") continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string bytes(std::istreambuf_iterator<char>(in), {});
      std::vector<std::string> args;
      std::size_t start = 0;
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\0') {
          args.push_back(bytes.substr(start, i - start));
          start = i + 1;
        }
      }
      out.push_back(std::move(args));
    }
    return out;
  }

  // Waits until `count` runs have been recorded (or a generous bound has passed).
  std::vector<std::vector<std::string>> wait_for_calls(std::size_t count) const {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto out = calls();
    while (out.size() < count && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      out = calls();
    }
    return out;
  }

  vovere::testing::TempDir dir;

 private:
  std::optional<std::string> saved_;
};

}  // namespace vovere::gui::testing
