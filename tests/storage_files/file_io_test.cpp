/*
 * Checks read_whole_file against three kinds of path: temporary files with a computed pattern, a
 * proc file, and paths that cannot be read. The pattern is written with stdio and compared byte
 * for byte with the result. Failures are judged by the start of the error text.
 */
#include "storage/file_io.hpp"

#include <cstdio>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace vovere::storage {
namespace {

using testing::TempDir;

core::Bytes patterned(std::size_t size) {
  core::Bytes out(size);
  // The i / 251 term breaks the 256-byte period of i * 13, so a misplaced block shows up: byte 0
  // is 0, but byte 256 is 3328 + 1, which truncates to 1.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 13 + i / 251);
  return out;
}

TEST(ReadWholeFile, ReadsEveryByteOfFilesOfEachSize) {
  TempDir dir;
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4'095}, std::size_t{262'144},
                                 std::size_t{262'145}, std::size_t{3 * 1'048'576 + 7}}) {
    SCOPED_TRACE(size);
    const auto path = dir.path / ("f" + std::to_string(size));
    const auto bytes = patterned(size);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    if (size > 0) std::fwrite(bytes.data(), 1, size, f);
    std::fclose(f);
    auto got = read_whole_file(path);
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(*got == bytes);
  }
}

// Files whose size the system reports as 0 still have bytes to read.
TEST(ReadWholeFile, ReadsAFileToItsEndWhateverItsReportedSize) {
  auto got = read_whole_file("/proc/self/status");
  ASSERT_TRUE(got) << got.error();
  const std::string text(got->begin(), got->end());
  EXPECT_NE(text.find("Name:"), std::string::npos);
  EXPECT_NE(text.find("VmRSS:"), std::string::npos) << "read past the first piece";
}

TEST(ReadWholeFile, NamesTheStepThatFailed) {
  TempDir dir;
  struct Case {
    const char* name;
    std::filesystem::path path;
    std::string prefix;
  };
  // Linux lets a folder be opened for reading and fails at the first read, so the two rows stop at
  // different steps.
  const Case cases[] = {
      {"missing", dir.path / "absent", "open "},
      {"a folder", dir.path, "read "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_whole_file(c.path);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().rfind(c.prefix + c.path.string() + ": ", 0), 0u) << got.error();
  }
}

}  // namespace
}  // namespace vovere::storage
