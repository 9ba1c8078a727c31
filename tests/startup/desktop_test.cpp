/*
 * Checks how the program registers itself with the desktop: menu entry, link handler and icon on
 * Linux, and the command lists and paths built for Windows. The Linux tests that touch the system
 * run against a DesktopHome, which points the process environment at a temporary folder and puts
 * the old values back when it ends. They use the xdg-mime and desktop-file-validate installed on
 * the machine unless a fake tool hides them. The Windows tests only compare the built text, so
 * they run on Linux as well.
 */
#include "startup/desktop.hpp"

#include <gtest/gtest.h>

#include "startup/helpers.hpp"
#include "startup/layout.hpp"
#include "support/temp_dir.hpp"

namespace vovere::startup {
namespace {

namespace fs = std::filesystem;

// HOME, XDG_DATA_HOME and XDG_CONFIG_HOME in a temporary folder, and fake tools first on PATH.
struct DesktopHome {
  testing::TempDir dir;
  std::map<std::string, std::optional<std::string>> saved;
  // Initialised from dir, so it has to stay declared after it.
  fs::path fakes = dir.path / "fakes";
  DesktopHome() {
    fs::create_directories(fakes);
    set("HOME", (dir.path / "home").string());
    set("XDG_DATA_HOME", (dir.path / "home" / ".local" / "share").string());
    set("XDG_CONFIG_HOME", (dir.path / "home" / ".config").string());
    set("PATH", fakes.string() + ":/usr/bin:/bin");
    fs::create_directories(dir.path / "home" / ".config");
  }
  ~DesktopHome() {
    // nullopt means the variable did not exist before, so it is removed again, not set to an empty
    // value.
    for (auto& [name, value] : saved) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    // emplace keeps the first entry for a name, so setting a variable twice still restores the
    // value from before the test. In FailingXdgMimeGivesItsTrimmedError the constructor sets PATH
    // and the test sets it again; only the first call stores the real PATH.
    saved.emplace(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void fake_tool(const std::string& name, const std::string& body) const {
    testing::write_text(fakes / name, "#!/bin/sh\n" + body + "\n");
    // A tool is run through PATH only if it is executable, which a file fresh from write_text is
    // not.
    fs::permissions(fakes / name, fs::perms::owner_all);
  }
};

TEST(DesktopIntegration, InstallWithRealXdgMimeValidatesAndPointsHere) {
  DesktopHome home;
  // The space in the folder name makes quoting matter: the Exec line must quote the path, while
  // the Path line carries the folder without quotes.
  const fs::path exe = home.dir.path / "my apps" / "vovere";
  testing::write_text(exe, "plain");
  ASSERT_FALSE(url_scheme_points_here(exe));
  auto installed = install_user_integration(exe);
  ASSERT_TRUE(installed) << installed.error().display();
  const fs::path apps = home.dir.path / "home" / ".local" / "share" / "applications";
  for (const auto* entry : {"vovere-url-handler.desktop", "vovere.desktop"}) {
    SCOPED_TRACE(entry);
    // Standard error is merged in and the exit code comes last, so the exact match on rc=0 also
    // rejects warnings printed by a validator that succeeds.
    const std::string out = testing::command_output("desktop-file-validate " + (apps / entry).string() + " 2>&1; echo rc=$?");
    EXPECT_EQ(out, "rc=0\n");
  }
  EXPECT_EQ(testing::command_output("xdg-mime query default x-scheme-handler/vovere"), "vovere-url-handler.desktop\n");
  EXPECT_TRUE(url_scheme_points_here(exe));
  // The registration belongs to one executable path, so a copy elsewhere must not count as
  // registered.
  EXPECT_FALSE(url_scheme_points_here(home.dir.path / "elsewhere" / "vovere"));
  EXPECT_EQ(start_menu_shortcut_path(), apps / "vovere.desktop");
  EXPECT_TRUE(uninstall_entry_present());
  EXPECT_TRUE(fs::exists(home.dir.path / "home/.local/share/icons/hicolor/256x256/apps/vovere.png"));
  const std::string shortcut = testing::read_text(apps / "vovere.desktop");
  EXPECT_NE(shortcut.find("Exec=\"" + exe.string() + "\" --uninstall-self\n"), std::string::npos);
  EXPECT_NE(shortcut.find("Path=" + exe.parent_path().string() + "\n"), std::string::npos);

  ASSERT_TRUE(uninstall_user_integration());
  EXPECT_FALSE(fs::exists(apps / "vovere.desktop"));
  EXPECT_FALSE(fs::exists(apps / "vovere-url-handler.desktop"));
  EXPECT_FALSE(uninstall_entry_present());
  EXPECT_TRUE(uninstall_user_integration());  // nothing installed: still success
}

TEST(DesktopIntegration, HostileExecutablePathsParseBackOrAreRefused) {
  const std::string cases[] = {
      "/opt/my app/vovere", "/opt/q\"uote/vovere", "/opt/$HOME/vovere", "/opt/`id`/vovere", "/opt/back\\slash/vovere",
      "/opt/100%/vovere",   "/opt/it's/vovere",    "/opt/it\u2019s/vovere", "/opt/%u/vovere",
  };
  for (const auto& path : cases) {
    SCOPED_TRACE(path);
    auto arg = desktop_exec_argument(path);
    ASSERT_TRUE(arg);
    // The %u inside /opt/%u/vovere has to come back as plain path text, while the one appended
    // here stays an argument of its own, giving exactly two items.
    EXPECT_EQ(parse_desktop_exec(*arg + " %u"), (std::vector<std::string>{path, "%u"}));
  }
  // A value in a desktop entry ends at the line break, so this path is refused where the others
  // are quoted.
  auto refused = desktop_exec_argument("/opt/new\nline/vovere");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "executable path cannot be written into a desktop entry");
}

TEST(DesktopIntegration, StartThreadWritesAndLogsNothingTheSecondTime) {
  DesktopHome home;
  // ensure_desktop_integration takes no path, so the entry is checked against the path of the test
  // binary itself.
  auto exe = platform::current_exe_path();
  ASSERT_TRUE(exe);
  ensure_desktop_integration();
  const fs::path handler = home.dir.path / "home/.local/share/applications/vovere-url-handler.desktop";
  ASSERT_TRUE(fs::exists(handler));
  const auto written = fs::last_write_time(handler);
  // The second call runs with this cache gone, and that must not make it write the handler again.
  // The equal write times show this even for a rewrite with the same content.
  fs::remove(home.dir.path / "home/.local/share/applications/mimeinfo.cache");
  ensure_desktop_integration();
  EXPECT_EQ(fs::last_write_time(handler), written);
  EXPECT_TRUE(url_scheme_points_here(*exe));
}

TEST(DesktopIntegration, FailingXdgMimeGivesItsTrimmedError) {
  DesktopHome home;
  // The fakes folder comes before /usr/bin on PATH, so this script hides the real tool. The spaces
  // around its text and the newline from echo must be gone from the reported error.
  home.fake_tool("xdg-mime", "echo '  no default here  ' >&2; exit 4");
  auto registered = register_url_scheme("/opt/v/vovere");
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error().display(), "xdg-mime failed: no default here");
  // With PATH reduced to the fakes folder and the fake removed, no xdg-mime can be found, which
  // must give another error than a tool that runs and exits with 4.
  home.set("PATH", home.fakes.string());
  fs::remove(home.fakes / "xdg-mime");
  auto missing = register_url_scheme("/opt/v/vovere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to run xdg-mime");
}

TEST(DesktopIntegration, WindowsCommandLists) {
  // Holds a straight apostrophe and U+2019, because PowerShell takes either as a single quote; the
  // shortcut script below must double both.
  const std::string exe = "C:\\Users\\O'Brien\\it\u2019s\\VOVERE.exe";
  EXPECT_EQ(windows_register_scheme_args(exe),
            (std::vector<std::vector<std::string>>{
                {"add", "HKCU\\Software\\Classes\\vovere", "/ve", "/d", "URL:VOVERE Protocol", "/f"},
                {"add", "HKCU\\Software\\Classes\\vovere", "/v", "URL Protocol", "/d", "", "/f"},
                {"add", "HKCU\\Software\\Classes\\vovere\\shell\\open\\command", "/ve", "/d", "\"" + exe + "\" \"%1\"", "/f"},
            }));
  EXPECT_EQ(windows_uninstall_entry_args(exe)[2],
            (std::vector<std::string>{"add", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VOVERE", "/v",
                                      "UninstallString", "/d", "\"" + exe + "\" --uninstall-self", "/f"}));
  EXPECT_EQ(windows_shortcut_script("S.lnk", exe, "C:\\Users\\O'Brien\\it\u2019s"),
            "$ws = New-Object -ComObject WScript.Shell; $sc = $ws.CreateShortcut('S.lnk'); $sc.TargetPath = "
            "'C:\\Users\\O''Brien\\it\u2019\u2019s\\VOVERE.exe'; $sc.WorkingDirectory = 'C:\\Users\\O''Brien\\it\u2019\u2019s'; "
            "$sc.Description = 'End-to-end encrypted communication, on an identity you own'; $sc.Save()");
  EXPECT_EQ(windows_firewall_add_args(kFirewallUdpRule, exe, "UDP"),
            (std::vector<std::string>{"advfirewall", "firewall", "add", "rule", "name=VOVERE P2P (UDP)", "dir=in",
                                      "action=allow", "program=" + exe, "protocol=UDP", "profile=any"}));
  // A true flag leaves that rule out: (true, false) adds only the UDP rule, and with both false
  // TCP comes before UDP.
  struct FirewallCase {
    bool tcp;
    bool udp;
    std::vector<std::string_view> add;
  };
  const FirewallCase firewall[] = {
      {true, true, {}},
      {true, false, {kFirewallUdpRule}},
      {false, true, {kFirewallTcpRule}},
      {false, false, {kFirewallTcpRule, kFirewallUdpRule}},
  };
  for (const auto& c : firewall) EXPECT_EQ(firewall_rules_to_add(c.tcp, c.udp), c.add);
  // The second folder counts only when the first is nullopt.
  EXPECT_EQ(windows_shortcut_path(std::nullopt, "C:\\Temp"), "C:\\Temp\\Microsoft\\Windows\\Start Menu\\Programs\\VOVERE.lnk");
  EXPECT_EQ(windows_shortcut_path("C:\\AppData", "T"), "C:\\AppData\\Microsoft\\Windows\\Start Menu\\Programs\\VOVERE.lnk");
}

TEST(DesktopIntegration, IconIsA256PixelRgbaPng) {
  const auto png = app_icon_png();
  // The 8-byte signature and the IHDR chunk (4 length, 4 type, 13 data, 4 CRC) take 33 bytes, so
  // the fixed offsets below are in range.
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(png.data()) + 1, 3), "PNG");
  // PNG stores numbers high byte first: 00 00 01 00 gives 1 << 8 = 256. The upper bytes are
  // widened before the shift, since shifting a promoted int by 24 could overflow.
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t{png[at]} << 24) | (std::uint32_t{png[at + 1]} << 16) | (std::uint32_t{png[at + 2]} << 8) | png[at + 3];
  };
  EXPECT_EQ(be32(16), 256u);
  EXPECT_EQ(be32(20), 256u);
  EXPECT_EQ(png[24], 8);  // bit depth
  EXPECT_EQ(png[25], 6);  // RGBA
}

}  // namespace
}  // namespace vovere::startup
