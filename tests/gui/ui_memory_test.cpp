// The window's memory file: looked for once when the profile is open, not on every frame, and a
// file that cannot be read is reported once.
#include "gui/ui/ui_memory.hpp"

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "gui/ui/layout.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "window_harness.hpp"

namespace vovere::gui::ui {
namespace {

namespace fs = std::filesystem;

std::size_t read_warnings(const vovere::testing::LogCapture& log) {
  std::size_t n = 0;
  for (const auto& line : log.lines())
    n += line.find("could not read the window memory") != std::string::npos;
  return n;
}

TEST(UiMemory, ReadOnceWhenTheProfileOpens) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> before;  // the profile at its opening
    bool loaded;
  };
  const Case cases[] = {
      {"a memory file",
       [](const fs::path& dir) {
         std::ofstream(dir / kUiMemoryFile) << "[VovereLayout][Panels]\npeers=301.0\n";
       },
       true},
      {"none yet", [](const fs::path&) {}, false},
  };
  for (const auto& c : cases) {
    vovere::testing::WindowHarness harness;
    panel_widths().clear();
    vovere::testing::TempDir dir;
    c.before(dir.path);
    UiMemory memory;
    for (int frame = 0; frame < 5; ++frame) memory.load_from(dir.path);
    EXPECT_EQ(memory.loaded(), c.loaded) << c.what;
    EXPECT_EQ(panel_widths().get("peers").has_value(), c.loaded) << c.what;
    // A file that turns up later (the memory saves its own) is not looked for on later frames.
    std::ofstream(dir.path / kUiMemoryFile) << "[VovereLayout][Panels]\npeers=302.0\n";
    for (int frame = 0; frame < 5; ++frame) memory.load_from(dir.path);
    EXPECT_NE(panel_widths().get("peers"), std::optional<float>(302.0f)) << c.what;
  }
  panel_widths().clear();
}

TEST(UiMemory, AFileThatCannotBeReadIsReportedOnce) {
  vovere::testing::WindowHarness harness;
  vovere::testing::TempDir dir;
  // A plain file whose every read fails.
  fs::create_symlink("/proc/self/mem", dir.path / kUiMemoryFile);
  vovere::testing::LogCapture log("vovere::gui");
  UiMemory memory;
  for (int frame = 0; frame < 20; ++frame) memory.load_from(dir.path);
  EXPECT_FALSE(memory.loaded());
  EXPECT_EQ(read_warnings(log), 1u);
}

}  // namespace
}  // namespace vovere::gui::ui
