#include "startup/program_log.hpp"

#include <sys/stat.h>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "core/log.hpp"
#include "startup/helpers.hpp"
#include "support/temp_dir.hpp"

namespace vovere::startup {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The program's log while it runs: records pushed past the size by the lock holder move the
// file aside; every record lands whole in one of the two files.
TEST(ProgramLog, RotatesWhileRunningOnlyForTheLockHolder) {
  struct Case {
    const char* name;
    bool lock_holder;
    bool rotated;
  };
  const Case cases[] = {{"lock holder", true, true}, {"later start", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    ProfileLayout layout;
    layout.profile_dir = dir.path / "profiles" / "0123456789abcdef01234567";
    {
      ProgramLog program_log = ProgramLog::open(layout, testing::env_of({}));
      ASSERT_TRUE(program_log.to_file());
      if (c.lock_holder) program_log.rotate_if_large();
      auto logger = log::get("vovere::logtest");
      const std::string filler(200, 'x');
      // About 2.5 MiB of records.
      const int records = 12'000;
      for (int i = 0; i < records; ++i) logger->info("record {} {}", i, filler);
      const auto current = lines_of(layout.log_file());
      const auto old = lines_of(layout.log_old_file());
      EXPECT_EQ(fs::exists(layout.log_old_file()), c.rotated);
      EXPECT_EQ(current.size() + old.size(), static_cast<std::size_t>(records));
      if (c.rotated) {
        EXPECT_GT(fs::file_size(layout.log_old_file()), kLogRotateBytes);
        EXPECT_LT(fs::file_size(layout.log_old_file()), kLogRotateBytes + 1024);
        EXPECT_LT(fs::file_size(layout.log_file()), kLogRotateBytes);
        ASSERT_FALSE(current.empty());
        ASSERT_FALSE(old.empty());
        // The new file goes on where the old one stopped.
        EXPECT_NE(old.back().find("record " + std::to_string(old.size() - 1) + " "),
                  std::string::npos);
        EXPECT_NE(current.front().find("record " + std::to_string(old.size()) + " "),
                  std::string::npos);
        struct stat st {};
        ASSERT_EQ(::stat(layout.log_file().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
      } else {
        EXPECT_GT(fs::file_size(layout.log_file()), kLogRotateBytes);
      }
      for (const auto& line : current) EXPECT_NE(line.find(filler), std::string::npos);
    }
    log::set_sinks({std::make_shared<spdlog::sinks::stderr_color_sink_mt>()});
  }
}

// The path of the log is told on stderr before the file takes the records over; a log that
// cannot be opened stays on stderr and names no file.
TEST(ProgramLog, PrintsItsPathOnStderrBeforeTheFileTakesOver) {
  for (const bool opens : {true, false}) {
    SCOPED_TRACE(opens ? "opens" : "cannot open");
    testing::TempDir dir;
    ProfileLayout layout;
    layout.profile_dir = dir.path / "profiles" / "0123456789abcdef01234567";
    if (!opens) {
      fs::create_directories(layout.log_file());  // a folder where the file would be
    }
    ::testing::internal::CaptureStderr();
    {
      ProgramLog program_log = ProgramLog::open(layout, testing::env_of({{"NO_COLOR", "1"}}));
      EXPECT_EQ(program_log.to_file(), opens);
      log::get("vovere::logtest")->info("first record");
    }
    const std::string printed = ::testing::internal::GetCapturedStderr();
    log::set_sinks({std::make_shared<spdlog::sinks::stderr_color_sink_mt>()});
    const std::string line = "VOVERE log: " + layout.log_file().string() + "\n";
    if (opens) {
      EXPECT_EQ(printed, line);
      EXPECT_NE(lines_of(layout.log_file()).back().find("first record"), std::string::npos);
    } else {
      EXPECT_EQ(printed.find("VOVERE log: "), std::string::npos);
      EXPECT_NE(printed.find("first record"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace vovere::startup
