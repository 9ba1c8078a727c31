/*
 * Checks the platform helpers mostly against the running system: scripts started as child
 * processes, real files and locks, and the process's own environment and limits. The Windows and
 * PowerShell helpers only build strings, so they are compared with expected text and nothing is
 * run. Tests that need a program put a script in a temporary folder at the front of PATH, and the
 * helper under test then finds it by name. PATH, environment variables and the open-file limit
 * belong to the whole process, so these tests must not run side by side in threads.
 */
#include "platform/platform.hpp"

#include <sys/resource.h>
#include <unistd.h>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace vovere::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A fake tool on PATH for the duration of a test.
struct FakePath {
  testing::TempDir dir;
  // Member initializers run before the constructor body, so this keeps the PATH from before the
  // change. An unset PATH becomes an empty string, since std::string cannot be built from null.
  std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The temporary folder comes first so that a fake wins over an installed tool of the same name.
  // The system folders stay because the scripts themselves call env and sleep.
  FakePath() { ::setenv("PATH", (dir.path.string() + ":/usr/bin:/bin").c_str(), 1); }
  ~FakePath() { ::setenv("PATH", saved.c_str(), 1); }
  void tool(const std::string& name, const std::string& body) {
    std::ofstream(dir.path / name) << "#!/bin/sh\n" << body << "\n";
    // The stream above is a temporary, closed at the end of its statement. This matters because
    // Linux refuses to execute a file that is still open for writing.
    fs::permissions(dir.path / name, fs::perms::owner_all);
  }
};

TEST(WindowsQuoting, CommandLineRules) {
  struct Case {
    std::string arg;
    std::string quoted;
  };
  // Backslashes are doubled only in front of a quote, counting the closing one. Two backslashes
  // and a quote become five backslashes and a quote: two doubled, plus one to escape the quote. A
  // trailing backslash doubles only if the argument needs quoting, and an empty argument needs
  // quotes or it would vanish.
  const Case cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir\\", "C:\\dir\\"},
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
      {"tab\there", "\"tab\there\""},
  };
  for (const auto& c : cases) EXPECT_EQ(windows_quote_argument(c.arg), c.quoted) << c.arg;
  const std::vector<std::string> args{"add", "HKCU\\x", "/d", "\"C:\\a b\\v.exe\" \"%1\""};
  EXPECT_EQ(windows_command_line("reg", args), "reg add HKCU\\x /d \"\\\"C:\\a b\\v.exe\\\" \\\"%1\\\"\"");
}

// The folder may end in a backslash without a second one being added. An empty folder, or a lone
// backslash, leaves the bare program name.
TEST(WindowsProgramPath, SystemToolsComeFromTheSystemFolder) {
  const struct {
    const char* program;
    const char* folder;
    const char* file;
  } cases[] = {
      {"reg", "C:\\Windows\\system32", "C:\\Windows\\system32\\reg.exe"},
      {"netsh", "C:\\Windows\\system32\\", "C:\\Windows\\system32\\netsh.exe"},
      {"powershell", "D:\\Win\\System32",
       "D:\\Win\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"},
      // Only the exact names: anything else keeps the search order.
      {"REG", "C:\\Windows\\system32", "REG"},
      {"reg.exe", "C:\\Windows\\system32", "reg.exe"},
      {"notify-send", "C:\\Windows\\system32", "notify-send"},
      {"reg", "", "reg"},
      {"reg", "\\", "reg"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windows_program_path(c.program, c.folder), c.file) << c.program << " in " << c.folder;
  }
}

// PowerShell also accepts the curly quotes U+2018 to U+201B as single quotes, so each is doubled
// with its own character. One left single would end the literal, and the text after it would be
// read as code.
TEST(PowerShellLiteral, DoublesEveryQuoteCharacter) {
  EXPECT_EQ(quote_powershell_literal("C:\\O'Brien\\v.exe"), "C:\\O''Brien\\v.exe");
  EXPECT_EQ(quote_powershell_literal("a\u2018b\u2019c\u201ad\u201be"),
            "a\u2018\u2018b\u2019\u2019c\u201a\u201ad\u201b\u201be");
  EXPECT_EQ(quote_powershell_literal("\u2019); calc; ('"), "\u2019\u2019); calc; (''");
}

TEST(ChildProcess, ArgvWithoutShellAndCapturedOutput) {
  FakePath path;
  path.tool("echoer", "printf '%s|' \"$@\"; echo err >&2; exit 3");
  auto ran = run_child("echoer", {"a b", "$(touch x)", "--", ""});
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->exit_code, 3);
  // printf repeats its format for each argument, so four arguments give four bars, the last after
  // the empty one. The $(touch x) text arrives unexpanded; a shell in between would have created
  // the file x.
  EXPECT_EQ(ran->out, "a b|$(touch x)|--||");
  EXPECT_EQ(ran->err, "err\n");
  EXPECT_FALSE(fs::exists("x"));
  auto missing = run_child("no-such-tool-here", {});
  EXPECT_FALSE(missing);
  EXPECT_TRUE(program_on_path("echoer"));
  EXPECT_FALSE(program_on_path("no-such-tool-here"));
}

TEST(ChildProcess, EnvironmentWithoutIdentityVariables) {
  FakePath path;
  path.tool("envdump", "env");
  ::setenv("VOVERE_IDENTITY_PASSWORD", "secret", 1);
  ::setenv("VOVERE_OTHER", "kept", 1);
  auto ran = run_child("envdump", {});
  ::unsetenv("VOVERE_IDENTITY_PASSWORD");
  ::unsetenv("VOVERE_OTHER");
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->out.find("VOVERE_IDENTITY_PASSWORD"), std::string::npos);
  EXPECT_NE(ran->out.find("VOVERE_OTHER=kept"), std::string::npos);
  const std::vector<std::string> entries{"A=1", "VOVERE_IDENTITY_IMPORT_USERNAME=u", "VOVERE_IDENTITY_X=y", "B=2"};
  // Names are dropped by their VOVERE_IDENTITY_ prefix, even one no program defines, and the
  // remaining entries keep their order.
  EXPECT_EQ(filter_child_environment(entries), (std::vector<std::string>{"A=1", "B=2"}));
}

TEST(EnvironmentSecret, TakenValueIsWipedFromTheBlock) {
  ::setenv("VOVERE_TEST_SECRET", "abc", 1);
  const char* before = std::getenv("VOVERE_TEST_SECRET");
  ASSERT_NE(before, nullptr);
  auto taken = take_env_secret("VOVERE_TEST_SECRET");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->view(), "abc");
  EXPECT_EQ(std::getenv("VOVERE_TEST_SECRET"), nullptr);
  // A value can be taken once: the first call removes the variable, so the second finds nothing.
  EXPECT_FALSE(take_env_secret("VOVERE_TEST_SECRET"));
}

TEST(Notification, DashesMarkupAndNoWaiting) {
  FakePath path;
  const fs::path out = path.dir.path / "args";
  // The script sleeps two seconds before writing, so a call that waited for its child would fail
  // the one-second bound below.
  path.tool("notify-send", "sleep 2; printf '%s\\n' \"$@\" > " + out.string());
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(show_notification("-w", "a & b <i>$(touch x)</i>"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // Polls for up to five seconds. The shell creates the file before printf fills it, hence the
  // short extra pause after the loop.
  for (int i = 0; i < 500 && !fs::exists(out); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);
  // The -- ends the options, so the title -w is not taken as a switch. Markup characters in the
  // body are escaped.
  EXPECT_EQ(read_text(out), "--app-name=VOVERE\n--\n-w\na &amp; b &lt;i&gt;$(touch x)&lt;/i&gt;\n");
  EXPECT_FALSE(fs::exists("x"));
}

// The result has two layers: the outer one fails if the file cannot be opened, the inner one is
// empty if the lock is already held. POSIX record locks would not do here, as they never conflict
// within one process.
TEST(InstanceLockTest, SecondLockInTheSameProcessIsHeldAndReleaseFreesIt) {
  testing::TempDir dir;
  const fs::path file = dir.path / "instance.lock";
  auto first = lock_file(file);
  ASSERT_TRUE(first && *first);
  auto second = lock_file(file);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->has_value());
  (*first)->release();
  auto third = lock_file(file);
  ASSERT_TRUE(third && *third);
  auto unopenable = lock_file(dir.path / "missing" / "instance.lock");
  EXPECT_FALSE(unopenable);
}

// A link is skipped even when it points to a regular file, and so is a named pipe, where a plain
// open for reading can block.
TEST(FolderWalk, OnlyRegularFilesAndFolders) {
  testing::TempDir dir;
  std::ofstream(dir.path / "f") << "x";
  fs::create_directory(dir.path / "d");
  fs::create_symlink(dir.path / "f", dir.path / "l");
  ASSERT_EQ(::mkfifo((dir.path / "p").c_str(), 0600), 0);
  auto listing = list_folder(dir.path);
  ASSERT_TRUE(listing);
  std::map<std::string, EntryKind> kinds;
  for (const auto& e : *listing) kinds[e.path.filename().string()] = e.kind;
  EXPECT_EQ(kinds["f"], EntryKind::File);
  EXPECT_EQ(kinds["d"], EntryKind::Folder);
  EXPECT_EQ(kinds["l"], EntryKind::Skipped);
  EXPECT_EQ(kinds["p"], EntryKind::Skipped);
}

TEST(OpenFileLimit, SoftLimitReachesTheHardLimit) {
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  struct rlimit lowered = before;
  // Lowers only the soft limit, which an unprivileged process may raise again up to the hard one.
  // With a hard limit of 4096 it goes to 256 and must come back to 4096.
  lowered.rlim_cur = std::min<rlim_t>(before.rlim_max, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  auto raised = raise_open_file_limit();
  ASSERT_TRUE(raised);
  struct rlimit after {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(*raised, static_cast<std::uint64_t>(before.rlim_max));
}

TEST(PrivateFiles, FoldersAndFilesForTheUserAlone) {
  testing::TempDir dir;
  ASSERT_TRUE(create_private_dirs(dir.path / "a" / "b"));
  ASSERT_TRUE(write_private_file(dir.path / "a" / "b" / "f", core::as_bytes(std::string_view("x"))));
  // Checks the intermediate folder, not just the last one, since both were created by the call.
  EXPECT_EQ(fs::status(dir.path / "a").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir.path / "a" / "b" / "f").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  std::ofstream(dir.path / "file") << "x";
  EXPECT_FALSE(create_private_dirs(dir.path / "file" / "sub"));
}

}  // namespace
}  // namespace vovere::platform
