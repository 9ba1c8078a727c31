#pragma once
// Shared helpers of the start-up tests.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "platform/platform.hpp"
#include "storage/file_io.hpp"

namespace vovere::testing {

inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_text(const std::filesystem::path& path) {
  auto bytes = storage::read_whole_file(path);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<missing>");
}

// The output of a shell command (only fixed commands of the tests themselves).
inline std::string command_output(const std::string& command) {
  std::string out;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// An environment lookup over a fixed table.
inline platform::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Standard error with the start's "VOVERE log: <path>" line written as that text, so that a
// test can compare the rest exactly.
inline std::string with_log_line_marked(const std::string& err) {
  const std::string prefix = "VOVERE log: ";
  if (!err.starts_with(prefix)) return err;
  const auto end = err.find('\n');
  if (end == std::string::npos) return err;
  return prefix + "<path>" + err.substr(end);
}

}  // namespace vovere::testing
