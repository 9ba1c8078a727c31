#pragma once
// The program's log: one file per profile in the profiles root, or the standard error stream
// when it cannot be opened.

#include <cstdint>
#include <filesystem>
#include <memory>

#include "startup/layout.hpp"

namespace vovere::startup {

class RotatingLogSink;

// A log file larger than this is moved to "<key>.log.old" by the instance that holds the lock,
// at start-up and before any later record is written to it.
inline constexpr std::uintmax_t kLogRotateBytes = 2'097'152;

class ProgramLog {
 public:
  // Creates the profiles root, opens the log for appending, prints "VOVERE log: <path>" on
  // stderr and installs the file as the only sink (stderr, coloured unless NO_COLOR is
  // non-empty, when it does not open); the filter comes from VOVERE_LOG, "info" when unset or
  // invalid.
  static ProgramLog open(const ProfileLayout& layout, const platform::EnvLookup& env);

  // Moves a log above kLogRotateBytes aside and starts a new one, and from then on does the same
  // before each record written while the file is above the size. Only the instance that holds
  // the lock calls this, so a later start never moves the running instance's log.
  void rotate_if_large();

  bool to_file() const { return to_file_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  bool install_file_sink(bool announce);

  std::shared_ptr<RotatingLogSink> sink_;

  std::filesystem::path path_;
  std::filesystem::path old_path_;
  bool to_file_ = false;
  bool colour_ = true;
};

}  // namespace vovere::startup
