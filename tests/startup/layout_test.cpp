/*
 * Checks where a profile lives for a given executable path and environment, and how an older
 * profile folder is brought over to that place. The key test compares profile_key with the b3sum
 * tool; the layout test then builds its expected paths with profile_key itself, so a wrong key
 * shows up only in the first. Environments are passed in as maps, so the results do not depend on
 * the variables of the machine. The import test works on real folders and goes from derive_layout
 * to import_earlier_profile, called twice on the same layout.
 */
#include "startup/layout.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "startup/helpers.hpp"
#include "startup/restore.hpp"
#include "support/temp_dir.hpp"

namespace vovere::startup {
namespace {

namespace fs = std::filesystem;
using testing::env_of;

// Gets the expected key from the external b3sum tool, which must be installed, so that the check
// shares no hashing code with profile_key. The text goes through a file because backslashes and
// raw bytes would not survive the shell command line. The first 24 hex digits stand for 96 bits of
// the hash.
std::string b3sum_key(const std::string& text) {
  testing::TempDir dir;
  testing::write_text(dir.path / "text", text);
  return testing::command_output("b3sum --no-names " + (dir.path / "text").string()).substr(0, 24);
}

TEST(ProfileKey, MatchesB3sumOfTheRuleAppliedText) {
  struct Case {
    std::string exe;
    std::string hashed;
  };
  const Case cases[] = {
      {R"(C:\Program Files\WindowsApps\Pub.App_1.2.3.4_x64__abc123\app.exe)",
       R"(C:\Program Files\WindowsApps\Pub.App_0.3.0.0_x64__abc123\app.exe)"},
      {R"(C:\Program Files\WindowsApps\Pub.App_1.2.4.0_x64__abc123\app.exe)",
       R"(C:\Program Files\WindowsApps\Pub.App_0.3.0.0_x64__abc123\app.exe)"},
      {R"(C:\Program Files\windowsapps\Pub.App_1.2.3.4_x64__abc123\app.exe)",
       R"(C:\Program Files\windowsapps\Pub.App_0.3.0.0_x64__abc123\app.exe)"},
      {R"(C:\Program Files\WindowsApps\Pub.App_1.2.3_x64__abc\app.exe)",
       R"(C:\Program Files\WindowsApps\Pub.App_1.2.3_x64__abc\app.exe)"},
      {R"(C:\Program Files\WindowsApps\Pub.App_1.2.3.4_x64_abc\app.exe)",
       R"(C:\Program Files\WindowsApps\Pub.App_1.2.3.4_x64_abc\app.exe)"},
      {R"(C:\Program Files\WindowsApps\Pub.App_1.2.3.b_x64__abc\app.exe)",
       R"(C:\Program Files\WindowsApps\Pub.App_1.2.3.b_x64__abc\app.exe)"},
      {R"(D:\tools\app.exe)", R"(D:\tools\app.exe)"},
      {"/home/u/WindowsApps/P_1.2.3.4_a_b_c/vovere", "/home/u/WindowsApps/P_0.3.0.0_a_b_c/vovere"},
      {"/opt/v\xffx/vovere", "/opt/v\xef\xbf\xbdx/vovere"},
      {"/opt/other/vovere", "/opt/other/vovere"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe);
    EXPECT_EQ(apply_store_install_rule(path_text(fs::path(c.exe))), c.hashed);
    const std::string key = profile_key(fs::path(c.exe));
    EXPECT_EQ(key.size(), 24u);
    EXPECT_EQ(key, b3sum_key(c.hashed));
  }
  EXPECT_EQ(profile_key(fs::path(cases[0].exe)), profile_key(fs::path(cases[1].exe)));
}

TEST(ProfileLayoutTest, LinuxFoldersAndCandidates) {
  struct BaseCase {
    std::map<std::string, std::string> env;
    std::optional<std::string> passwd;
    std::string base;
  };
  // A relative XDG_DATA_HOME is ignored and an empty HOME counts as unset. The home folder from
  // passwd comes next, and with neither the result is a relative path.
  const BaseCase bases[] = {
      {{{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/h"}}, "/p", "/x/data"},
      {{{"XDG_DATA_HOME", "relative"}, {"HOME", "/h"}}, "/p", "/h/.local/share"},
      {{{"HOME", "/h"}}, "/p", "/h/.local/share"},
      {{{"HOME", ""}}, "/p", "/p/.local/share"},
      {{}, "/p", "/p/.local/share"},
      {{}, std::nullopt, ".local/share"},
  };
  for (const auto& c : bases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(platform::linux_base_folder(env_of(c.env), c.passwd), c.base);
  }
  // The order matters, as an import takes the first usable candidate: beside the executable, then
  // in HOME, then in the configuration folder.
  EXPECT_EQ(platform::linux_earlier_candidates("/opt/v", env_of({{"HOME", "/h"}})),
            (std::vector<std::string>{"/opt/v/.vovere-data", "/h/.vovere", "/h/.config/VOVERE"}));
  EXPECT_EQ(platform::linux_earlier_candidates("/opt/v", env_of({{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/c"}})),
            (std::vector<std::string>{"/opt/v/.vovere-data", "/h/.vovere", "/c/VOVERE"}));
  // The Windows variants only join strings with backslashes, so they can be checked on Linux too.
  // The second argument is the result when the environment has no HOME.
  EXPECT_EQ(platform::windows_base_folder(env_of({{"HOME", "C:\\h"}}), "T"), "C:\\h\\.local\\share");
  EXPECT_EQ(platform::windows_base_folder(env_of({}), "T"), "T");
  EXPECT_EQ(platform::windows_earlier_candidates("D:\\v", env_of({{"USERPROFILE", "U"}, {"APPDATA", "A"}})),
            (std::vector<std::string>{"D:\\v\\.vovere-data", "U\\.vovere", "A\\VOVERE"}));

  const auto layout = derive_layout("/opt/v/vovere", env_of({{"XDG_DATA_HOME", "/d"}, {"HOME", "/h"}}));
  EXPECT_EQ(layout.profile_dir, fs::path("/d/VOVERE/profiles") / profile_key("/opt/v/vovere"));
  EXPECT_EQ(layout.log_file(), fs::path("/d/VOVERE/profiles") / (profile_key("/opt/v/vovere") + ".log"));
  // The log and the instance folder are siblings of the profile folder, not inside it, so they can
  // exist while there is no profile yet.
  EXPECT_EQ(layout.instance_dir(), fs::path("/d/VOVERE/profiles") / (profile_key("/opt/v/vovere") + ".instance"));
  EXPECT_FALSE(layout.legacy_runtime_dir.has_value());
  // Deriving a layout only computes paths and must not create folders.
  EXPECT_FALSE(fs::exists("/d/VOVERE"));
}

TEST(EarlierProfile, ImportsOnceAndIgnoresFoldersOfOtherUsers) {
  testing::TempDir dir;
  const fs::path exe = dir.path / "bin" / "vovere";
  testing::write_text(exe, "plain");
  const auto env = env_of({{"XDG_DATA_HOME", (dir.path / "data").string()}, {"HOME", (dir.path / "home").string()}});
  ProfileLayout layout = derive_layout(exe, env);

  // Another user's ".vovere-data" beside the executable is passed over for the one in HOME.
  testing::write_text(dir.path / "bin" / ".vovere-data" / "identity.seed", "planted");
  // Giving a folder to another user needs root rights; without them the test stops here.
  ASSERT_EQ(::chown((dir.path / "bin" / ".vovere-data").c_str(), 65534, 65534), 0);
  testing::write_text(dir.path / "home" / ".vovere" / "identity.seed", "mine");
  testing::write_text(dir.path / "home" / ".vovere" / "sub" / "f", "file");
  fs::create_symlink("/etc/hostname", dir.path / "home" / ".vovere" / "link");
  testing::write_text(dir.path / "home" / ".config" / "VOVERE" / "identity.seed", "third");

  auto imported = import_earlier_profile(layout);
  ASSERT_TRUE(imported) << imported.error().display();
  // The outer result tells failure from success, the inner one whether there was anything to
  // import.
  ASSERT_TRUE(imported->has_value());
  EXPECT_EQ(**imported, dir.path / "home" / ".vovere");
  EXPECT_EQ(testing::read_text(layout.profile_dir / "identity.seed"), "mine");
  EXPECT_EQ(testing::read_text(layout.profile_dir / "sub" / "f"), "file");
  // symlink_status looks at the link itself. A plain exists would follow it and report a copied
  // link as absent if its target were missing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(layout.profile_dir / "link")));
  // The source is renamed after the import, while the lower-ranked candidate is left as it was.
  EXPECT_TRUE(fs::exists(dir.path / "home" / ".vovere.imported"));
  EXPECT_TRUE(fs::exists(dir.path / "home" / ".config" / "VOVERE"));
  EXPECT_TRUE(layout.has_identity());
  auto again = import_earlier_profile(layout);
  ASSERT_TRUE(again);
  // The folder in .config is still there, yet a second call succeeds with nothing imported, so it
  // cannot overwrite the identity already in place.
  EXPECT_FALSE(again->has_value());
}

}  // namespace
}  // namespace vovere::startup
