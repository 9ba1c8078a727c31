// The program started as a real process: single instance, hand-off, log, environment scrub,
// sealing on exit and restore from the sealed copy. Each test runs a copy of the test program
// in its own temporary home.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "app/capsule.hpp"
#include "startup/helpers.hpp"
#include "startup/layout.hpp"
#include "support/temp_dir.hpp"

namespace vovere::startup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs one child process and makes sure it is gone at the end of the scope. Declare it after the
// Home it runs in: locals are destroyed in reverse order, so the child is killed and reaped before
// its folder goes away.
class Process {
 public:
  Process(const fs::path& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
          const fs::path& stderr_file) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // The file is truncated at each start, so reusing a name leaves only the output of the latest
    // run.
    posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // posix_spawn takes arrays of mutable char pointers ending in null. The strings are all in
    // place before any pointer is taken, since a growing vector could move them, and they must
    // live until the call returns.
    std::vector<std::string> argv_text{program.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = env;
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The child gets just the variables in envp and inherits none from the test runner.
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Process() {
    // Once a status is stored the child has been reaped, and its number may belong to another
    // process, so it must not be signalled.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      (void)wait(5s);
    }
  }
  pid_t pid() const { return pid_; }
  void signal(int number) const { ::kill(pid_, number); }
  // The exit status, or -1 on timeout; a signal gives 128 + its number.
  int wait(std::chrono::milliseconds timeout) {
    // A child can be reaped only once, so later calls answer from the stored status.
    if (status_) return *status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      // WNOHANG makes this a poll, and it comes before the deadline check, so even a zero timeout
      // looks once. A timeout stores nothing, and wait can be called again.
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        // A child ended by SIGKILL, number 9, gives 128 + 9 = 137.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return *status_;
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(10ms);
    }
  }

 private:
  pid_t pid_ = -1;
  // Empty until the child has been reaped.
  std::optional<int> status_;
};

// A temporary home with a copy of the program in it.
struct Home {
  // Beside the build's programs, so that the program is linked in rather than copied.
  testing::TempDir dir{fs::path(FAKE_NODE_PATH).parent_path()};
  // Built from dir, so it has to be declared after it: members are initialised in the order of
  // their declaration.
  fs::path exe = dir.path / "bin" / "vovere";
  // Comes first on the child's PATH, so a script here hides the system tool of the same name.
  fs::path fakes = dir.path / "fakes";
  std::vector<std::string> extra;

  explicit Home(const char* program = FAKE_NODE_PATH) {
    fs::create_directories(exe.parent_path());
    testing::place_file(program, exe);
    fs::create_directories(fakes);
    fs::create_directories(dir.path / "home");
  }
  // The complete environment of a child. Port 0 lets the system pick a free port, so that several
  // instances can run side by side. The password is left out on purpose: a test that needs an
  // unlocked profile passes it in `more`.
  std::vector<std::string> env(const std::vector<std::string>& more = {}) const {
    std::vector<std::string> out{
        "HOME=" + (dir.path / "home").string(),
        "XDG_DATA_HOME=" + (dir.path / "home" / ".local" / "share").string(),
        "XDG_CONFIG_HOME=" + (dir.path / "home" / ".config").string(),
        "PATH=" + fakes.string() + ":/usr/bin:/bin",
        "VOVERE_LISTEN=127.0.0.1:0",
        "FAKE_KDF=1",
        "ASAN_OPTIONS=detect_leaks=0",
    };
    out.insert(out.end(), extra.begin(), extra.end());
    out.insert(out.end(), more.begin(), more.end());
    return out;
  }
  // Derives the paths from the same executable and data folder as the child, so both sides agree
  // on them. HOME is not needed here because an absolute XDG_DATA_HOME takes precedence.
  ProfileLayout layout() const {
    return derive_layout(exe, testing::env_of({{"XDG_DATA_HOME", (dir.path / "home" / ".local" / "share").string()}}));
  }
  std::string log() const { return testing::read_text(layout().log_file()); }
  // Waits until the log holds `text`.
  // Waits until the log holds `text` after its first `from` bytes.
  bool wait_for_log(std::string_view text, std::chrono::milliseconds timeout = 30s, std::size_t from = 0) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      // The log is read afresh at each turn. `from` serves tests that start the program again: the
      // log is kept between starts, and the same text from an earlier run would match at once. A
      // log shorter than `from` counts as not found.
      if (log().find(text, from) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  void fake_tool(const std::string& name, const std::string& body) const {
    const fs::path path = fakes / name;
    testing::write_text(path, "#!/bin/sh\n" + body + "\n");
    // The script is started as a program, so it needs the execute bit.
    fs::permissions(path, fs::perms::owner_all);
  }
  fs::path err(const std::string& name) const { return dir.path / (name + ".err"); }
  // The program takes stop signals once its window-less shell has said so: the start-up log
  // line comes just before the signal watcher.
  bool wait_stoppable(const std::string& name, std::chrono::milliseconds timeout = 30s) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      // This reads stderr, not the log. As stderr is truncated at each start, no offset is needed
      // to skip earlier runs.
      if (testing::read_text(err(name)).find("Press Ctrl-C to stop the node") != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

// Lists the requests waiting in the inbox, oldest first. Error codes are used instead of
// exceptions because the folder may not exist, which gives an empty list, and because a running
// instance may remove files meanwhile.
std::vector<fs::path> inbox_files(const Home& home) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(home.layout().instance_dir() / "inbox", ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path());
  }
  // Directory order is arbitrary. The names begin with a number of fixed width, so sorting them as
  // text also sorts them by number.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ProgramProcess, SecondStartHandsItsRequestOnAndSigkillFreesTheLock) {
  Home home;
  home.fake_tool("xdg-mime", "exit 0");
  Process first(home.exe, {}, home.env({"VOVERE_IDENTITY_PASSWORD=pw"}), home.err("first"));
  ASSERT_TRUE(home.wait_for_log("supervisor running, launching GUI"));

  // This start and the next have no password and still succeed: a request is handed on before
  // anything has to be unlocked.
  Process second(home.exe, {}, home.env(), home.err("second"));
  EXPECT_EQ(second.wait(30s), 0);
  // The quotes are part of the argument, so a link that arrives wrapped in them must be recognised
  // too.
  Process third(home.exe, {"\"vovere://invite/Secret\""}, home.env(), home.err("third"));
  EXPECT_EQ(third.wait(30s), 0);
  EXPECT_NE(home.log().find("VOVERE is already running; passed the request on"), std::string::npos);
  // The running instance reads both in order; the link's text never reaches the log.
  ASSERT_TRUE(home.wait_for_log("received a link from a later start"));
  EXPECT_EQ(home.log().find("Secret"), std::string::npos);
  // A request file is gone once the running instance has read it.
  EXPECT_TRUE(inbox_files(home).empty());

  // SIGKILL gives the program no chance to clean up, so the fourth start gets the lock only if it
  // goes away with its process.
  first.signal(SIGKILL);
  EXPECT_EQ(first.wait(10s), 128 + SIGKILL);
  // The log already holds the launch line of the first run; the wait below must look only behind
  // this point.
  const std::size_t seen = home.log().size();
  Process fourth(home.exe, {}, home.env({"VOVERE_IDENTITY_PASSWORD=pw"}), home.err("fourth"));
  ASSERT_TRUE(home.wait_for_log("supervisor running, launching GUI", 30s, seen));
  // A SIGTERM sent before the program handles it would end the process with 128 + 15 = 143 instead
  // of 0.
  ASSERT_TRUE(home.wait_stoppable("fourth"));
  fourth.signal(SIGTERM);
  EXPECT_EQ(fourth.wait(30s), 0);
}

TEST(ProgramProcess, RequestWhileNobodyReadsStaysInTheInbox) {
  Home home;
  home.fake_tool("xdg-mime", "exit 0");
  Process first(home.exe, {}, home.env({"FAKE_NODE_NEVER_STOPS=1", "VOVERE_IDENTITY_PASSWORD=pw"}), home.err("first"));
  ASSERT_TRUE(home.wait_for_log("supervisor running, launching GUI"));
  first.signal(SIGSTOP);  // the instance holds the lock but reads nothing
  // Each start is waited for before the next one begins, which fixes the order of the two request
  // files.
  Process a(home.exe, {"vovere://one"}, home.env(), home.err("a"));
  EXPECT_EQ(a.wait(30s), 0);
  Process b(home.exe, {}, home.env(), home.err("b"));
  EXPECT_EQ(b.wait(30s), 0);
  auto files = inbox_files(home);
  ASSERT_EQ(files.size(), 2u);
  // The 32 digits keep the names in order when sorted, which the two content checks below rely on.
  const std::regex name(R"(\d{32}-[0-9a-f]{8}\.request)");
  for (const auto& f : files) EXPECT_TRUE(std::regex_match(f.filename().string(), name)) << f;
  EXPECT_EQ(testing::read_text(files[0]), "vovere://one");
  // A start without a link leaves the word "focus" as its request.
  EXPECT_EQ(testing::read_text(files[1]), "focus");
  // SIGKILL also ends a stopped process, whereas SIGTERM would stay pending until it was
  // continued.
  first.signal(SIGKILL);
}

TEST(ProgramProcess, UnwritableProfilesRootIsAnErrorNotAHandOff) {
  Home home;
  // A file in the place of a folder makes creation fail even for root, which permission bits would
  // not.
  testing::write_text(home.dir.path / "home" / ".local" / "share", "a file where the folder goes");
  Process p(home.exe, {}, home.env(), home.err("p"));
  // The exit code tells the cases apart: a start that handed its request on would return 0.
  EXPECT_EQ(p.wait(30s), 1);
  const std::string err = testing::read_text(home.err("p"));
  // The error must be the very first output, ahead of the line that names the log.
  EXPECT_TRUE(err.starts_with("Error: failed to create the instance folder ")) << err;
}

TEST(ProgramProcess, IntegrationChildrenGetNoSecretsAndKeepNoLock) {
  Home home;
  const fs::path dump = home.dir.path / "xdg-env";
  // The fake tool writes down its environment, then its open descriptors with the paths behind
  // them, where an inherited lock file would show by name. The sleep keeps it alive after the
  // program has been killed.
  home.fake_tool("xdg-mime", "env > " + dump.string() + "\nls -l /proc/$$/fd >> " + dump.string() + "\nsleep 30");
  Process first(home.exe, {}, home.env({"VOVERE_IDENTITY_PASSWORD=hunter2-secret", "VOVERE_IDENTITY_IMPORT_USERNAME=u",
                                        "VOVERE_IDENTITY_IMPORT_PASSWORD=import-secret"}),
                home.err("first"));
  ASSERT_TRUE(home.wait_for_log("supervisor running, launching GUI"));
  // Waits up to 300 * 20 ms = 6 s. The file appears as soon as the shell opens it for the first
  // command, so the extra pause gives the descriptor list time to be added.
  for (int i = 0; i < 300 && !fs::exists(dump); ++i) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(100ms);
  const std::string env = testing::read_text(dump);
  // Guards the checks below, which an empty dump would pass without proving anything.
  EXPECT_NE(env.find("HOME="), std::string::npos);
  EXPECT_EQ(env.find("VOVERE_IDENTITY_"), std::string::npos);
  EXPECT_EQ(env.find("instance.lock"), std::string::npos);
  // The kernel shows the memory block the process was started with. Dropping a variable with
  // unsetenv leaves its text there, so these checks hold only if the bytes themselves are gone,
  // while HOME must still be readable.
  const std::string environ = testing::read_text("/proc/" + std::to_string(first.pid()) + "/environ");
  EXPECT_NE(environ.find("HOME="), std::string::npos);
  EXPECT_EQ(environ.find("hunter2-secret"), std::string::npos);
  EXPECT_EQ(environ.find("import-secret"), std::string::npos);

  // The sleeping child outlives the program and does not hold the lock.
  first.signal(SIGKILL);
  EXPECT_EQ(first.wait(10s), 128 + SIGKILL);
  const std::size_t seen = home.log().size();
  // Starts while the fake tool of the first run is still asleep. Had that child inherited the
  // lock, this start would pass its request on and never launch.
  Process second(home.exe, {}, home.env({"VOVERE_IDENTITY_PASSWORD=hunter2-secret", "FAKE_NO_INTEGRATION=1"}),
                 home.err("second"));
  EXPECT_TRUE(home.wait_for_log("supervisor running, launching GUI", 30s, seen));
  EXPECT_TRUE(home.wait_stoppable("second"));
  second.signal(SIGINT);
  EXPECT_EQ(second.wait(30s), 0);
}

TEST(ProgramProcess, LogRotationFormatAndColour) {
  struct Case {
    std::uintmax_t size;
    bool rotated;
  };
  // 2 * 1024 * 1024 = 2'097'152 bytes is still allowed; one byte more moves the old log aside at
  // the start.
  for (const Case c : {Case{2'097'152, false}, Case{2'097'153, true}}) {
    SCOPED_TRACE(c.size);
    Home home;
    const auto layout = home.layout();
    testing::write_text(layout.log_file(), std::string(c.size, 'x'));
    Process p(home.exe, {}, home.env(), home.err("p"));
    // Without a password the program ends with 1, but only after it has opened the log and written
    // its first records, which is all this case needs.
    EXPECT_EQ(p.wait(30s), 1);
    const std::string log = home.log();
    if (c.rotated) {
      ASSERT_TRUE(fs::exists(layout.log_old_file()));
      // The old log is moved as it was, with nothing added or cut.
      EXPECT_EQ(fs::file_size(layout.log_old_file()), c.size);
      const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z info vovere: VOVERE v0\.5\.1)");
      EXPECT_TRUE(std::regex_search(log, line)) << log;
      // The file must hold no terminal escape sequences.
      EXPECT_EQ(log.find('\x1b'), std::string::npos);
    } else {
      // Kept at start: the first records follow the old text in the same file, which moves
      // aside only once the running program has written past the size.
      const std::string first_file =
          fs::exists(layout.log_old_file()) ? testing::read_text(layout.log_old_file()) : log;
      EXPECT_TRUE(first_file.starts_with(std::string(c.size, 'x')));
      // The search begins behind the filler, so a match proves that the records were appended to
      // the old text.
      EXPECT_NE(first_file.find("VOVERE v0.5.1", c.size), std::string::npos);
    }
  }
  // A later start while the first runs only appends.
  Home home;
  home.fake_tool("xdg-mime", "exit 0");
  Process first(home.exe, {}, home.env({"VOVERE_IDENTITY_PASSWORD=pw"}), home.err("first"));
  ASSERT_TRUE(home.wait_for_log("supervisor running, launching GUI"));
  {
    // Adds 2'100'001 bytes, more than the 2'097'152 allowed, so a start entitled to rotate would
    // do so. The second start is not, as the first still holds the lock.
    std::ofstream grow(home.layout().log_file(), std::ios::app);
    grow << std::string(2'100'000, 'y') << "\n";
  }
  Process second(home.exe, {}, home.env(), home.err("second"));
  EXPECT_EQ(second.wait(30s), 0);
  EXPECT_FALSE(fs::exists(home.layout().log_old_file()));
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(30s), 0);

  // Without the log file, stderr is coloured unless NO_COLOR is set.
  for (bool no_color : {false, true}) {
    Home bare;
    const auto layout = bare.layout();
    fs::create_directories(layout.log_file());  // a folder where the log file goes
    Process p(bare.exe, {}, bare.env(no_color ? std::vector<std::string>{"NO_COLOR=1"} : std::vector<std::string>{}),
              bare.err("p"));
    EXPECT_EQ(p.wait(30s), 1);
    const std::string err = testing::read_text(bare.err("p"));
    EXPECT_NE(err.find("VOVERE v0.5.1"), std::string::npos);
    // stderr goes to a regular file here, so the colour does not depend on a terminal being there.
    // The check compares "has an escape byte" with the negated flag and so covers both directions.
    EXPECT_EQ(err.find('\x1b') != std::string::npos, !no_color) << err;
  }
}

TEST(ProgramProcess, SealsOnExitAndACopyRestoresTheProfile) {
  Home home;
  home.fake_tool("xdg-mime", "exit 0");
  // Taken before the first run, because sealing makes the executable longer and the trailer has to
  // record the length without the capsule.
  const auto plain_size = fs::file_size(home.exe);
  Process first(home.exe, {}, home.env({"VOVERE_IDENTITY_PASSWORD=pw"}), home.err("first"));
  ASSERT_TRUE(home.wait_for_log("supervisor running, launching GUI"));
  ASSERT_TRUE(home.wait_stoppable("first"));
  first.signal(SIGINT);
  // The rest of the test uses the executable sealed during this exit, so there is no point in
  // going on without a clean one.
  ASSERT_EQ(first.wait(30s), 0) << testing::read_text(home.err("first"));
  const std::string log = home.log();
  EXPECT_NE(log.find("received shutdown signal"), std::string::npos);
  EXPECT_NE(log.find("VOVERE shutdown complete"), std::string::npos);
  auto capsule = app::read_capsule_trailer(home.exe);
  // The first condition rules out a read error, the second a file without a capsule.
  ASSERT_TRUE(capsule && *capsule);
  EXPECT_EQ((*capsule)->plain_len, plain_size);
  const auto peer_at = log.find("local peer peer=");
  ASSERT_NE(peer_at, std::string::npos);
  // The label "local peer peer=" has 16 characters and the identifier 64, so this cuts out both
  // for comparison with the log of the copy.
  const std::string peer = log.substr(peer_at, 16 + 64);

  // The sealed executable elsewhere is another profile, restored from its capsule.
  Home other;
  other.fake_tool("xdg-mime", "exit 0");
  // Home has already put the unsealed program under this name, which must be free before the
  // sealed one takes it.
  fs::remove(other.exe);
  testing::place_file(home.exe, other.exe);
  fs::permissions(other.exe, fs::perms::owner_all);
  Process copy(other.exe, {}, other.env({"VOVERE_IDENTITY_PASSWORD=pw"}), other.err("copy"));
  ASSERT_TRUE(other.wait_for_log("supervisor running, launching GUI"));
  EXPECT_NE(other.log().find("restored the profile from the copy sealed in the EXE"), std::string::npos);
  // The same peer identifier in the log of the new place shows that the identity was restored and
  // not created anew.
  EXPECT_NE(other.log().find(peer), std::string::npos);
  ASSERT_TRUE(other.wait_stoppable("copy"));
  copy.signal(SIGTERM);
  EXPECT_EQ(copy.wait(30s), 0);

  Home wrong;
  fs::remove(wrong.exe);
  testing::place_file(home.exe, wrong.exe);
  Process refused(wrong.exe, {}, wrong.env({"VOVERE_IDENTITY_PASSWORD=other"}), wrong.err("refused"));
  EXPECT_EQ(refused.wait(30s), 1);
  // The path of the log differs in each temporary home, so it is replaced by a marker before the
  // whole output is compared.
  EXPECT_EQ(testing::with_log_line_marked(testing::read_text(wrong.err("refused"))),
            "VOVERE log: <path>\nError: the unlock screen needs a window: Wrong password.\n");

  // Without a password the message differs from the one for a wrong password: it names the
  // variable to set.
  Process locked(wrong.exe, {}, wrong.env(), wrong.err("locked"));
  EXPECT_EQ(locked.wait(30s), 1);
  EXPECT_EQ(testing::with_log_line_marked(testing::read_text(wrong.err("locked"))),
            "VOVERE log: <path>\n"
            "Error: the unlock screen needs a window: set VOVERE_IDENTITY_PASSWORD to unlock without it\n");
}

TEST(ProgramProcess, MaintenanceFlagsTakeNoLock) {
  Home home;
  const fs::path calls = home.dir.path / "calls";
  // Each call adds a line with its arguments, so the file shows how often the tool ran as well as
  // what it was given.
  home.fake_tool("xdg-mime", "echo \"$@\" >> " + calls.string());
  home.fake_tool("update-desktop-database", "exit 0");
  // With both flags the installation wins, even though the removal is named first: the log must
  // show the one and not the other.
  Process install(home.exe, {"--uninstall-self", "--install-user"}, home.env(), home.err("install"));
  EXPECT_EQ(install.wait(30s), 0) << testing::read_text(home.err("install"));
  EXPECT_NE(home.log().find("VOVERE user integration installed"), std::string::npos);
  EXPECT_EQ(home.log().find("VOVERE user integration removed"), std::string::npos);
  // The lock lives in the instance folder, so its absence shows that the flags were handled
  // without taking the lock.
  EXPECT_FALSE(fs::exists(home.layout().instance_dir()));
  EXPECT_EQ(testing::read_text(calls), "default vovere-url-handler.desktop x-scheme-handler/vovere\n");
  Process uninstall(home.exe, {"--uninstall-self"}, home.env(), home.err("uninstall"));
  EXPECT_EQ(uninstall.wait(30s), 0);
  EXPECT_NE(home.log().find("VOVERE user integration removed"), std::string::npos);
  EXPECT_FALSE(fs::exists(home.dir.path / "home" / ".local" / "share" / "applications" / "vovere.desktop"));
}

// The real program with the real supervisor on loopback.
TEST(ProgramEndToEnd, RunsSealsRestoresAndRefusesAnotherPassword) {
  Home home(PROGRAM_PATH);
  home.fake_tool("xdg-mime", "exit 0");
  Process first(home.exe, {}, home.env({"VOVERE_IDENTITY_PASSWORD=pw"}), home.err("first"));
  ASSERT_TRUE(home.wait_for_log("supervisor running, launching GUI", 60s)) << home.log();
  Process second(home.exe, {"vovere://invite/TopSecret"}, home.env(), home.err("second"));
  EXPECT_EQ(second.wait(60s), 0);
  EXPECT_TRUE(home.wait_for_log("received a link from a later start"));
  EXPECT_EQ(home.log().find("TopSecret"), std::string::npos);
  first.signal(SIGINT);
  ASSERT_EQ(first.wait(60s), 0) << testing::read_text(home.err("first"));
  const std::string log = home.log();
  const auto id_at = log.find("identity ready peer_id=");
  ASSERT_NE(id_at, std::string::npos);
  // The label "identity ready peer_id=" has 23 characters, followed by the 64 of the identifier.
  const std::string peer = log.substr(id_at, 23 + 64);
  auto capsule = app::read_capsule_trailer(home.exe);
  ASSERT_TRUE(capsule && *capsule);
  // The recorded length must match the unsealed program from the build, as home.exe has grown by
  // its capsule.
  EXPECT_EQ((*capsule)->plain_len, fs::file_size(PROGRAM_PATH));

  Home other(PROGRAM_PATH);
  other.fake_tool("xdg-mime", "exit 0");
  fs::remove(other.exe);
  testing::place_file(home.exe, other.exe);
  Process copy(other.exe, {}, other.env({"VOVERE_IDENTITY_PASSWORD=pw"}), other.err("copy"));
  ASSERT_TRUE(other.wait_for_log("supervisor running, launching GUI", 60s)) << other.log();
  EXPECT_NE(other.log().find("restored the profile from the copy sealed in the EXE"), std::string::npos);
  EXPECT_NE(other.log().find(peer), std::string::npos);
  ASSERT_TRUE(other.wait_stoppable("copy"));
  copy.signal(SIGTERM);
  EXPECT_EQ(copy.wait(60s), 0);

  // With the profile gone, the next starts have only the capsule to work from, so the wrong
  // password is tried against the sealed copy and not against files on disk.
  fs::remove_all(other.layout().profile_dir);
  Process refused(other.exe, {}, other.env({"VOVERE_IDENTITY_PASSWORD=other"}), other.err("refused"));
  EXPECT_EQ(refused.wait(60s), 1);
  EXPECT_EQ(testing::with_log_line_marked(testing::read_text(other.err("refused"))),
            "VOVERE log: <path>\nError: the unlock screen needs a window: Wrong password.\n");
  Process locked(other.exe, {}, other.env(), other.err("locked"));
  EXPECT_EQ(locked.wait(60s), 1);
  EXPECT_EQ(testing::with_log_line_marked(testing::read_text(other.err("locked"))),
            "VOVERE log: <path>\n"
            "Error: the unlock screen needs a window: set VOVERE_IDENTITY_PASSWORD to unlock without it\n");
}

// A process that seals itself in a loop, killed at random moments: the executable is always
// a complete old or new file that runs, and its capsule opens.
TEST(ProgramProcess, SealingSurvivesSigkillAtAnyMoment) {
  testing::TempDir dir;
  const fs::path exe = dir.path / "sealer";
  // A real copy, not a link: the helper rewrites its own file, and the one from the build is
  // needed unchanged for the last check.
  fs::copy_file(SEAL_HELPER_PATH, exe);
  // Seeding with the process number makes the kill moments differ from one run of the test to the
  // next.
  std::srand(static_cast<unsigned>(::getpid()));
  // The executable is carried from round to round, so each one seals over whatever the previous
  // kill left behind.
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    Process sealer(exe, {}, {"ASAN_OPTIONS=detect_leaks=0"}, dir.path / "sealer.err");
    // Waits between 20 and 419 ms before the kill.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + std::rand() % 400));
    sealer.signal(SIGKILL);
    // The status 137 also proves that the helper was still running and had not failed by itself
    // before the signal.
    ASSERT_EQ(sealer.wait(10s), 128 + SIGKILL) << testing::read_text(dir.path / "sealer.err");
    Process check(exe, {"--check"}, {"ASAN_OPTIONS=detect_leaks=0"}, dir.path / "check.err");
    ASSERT_EQ(check.wait(30s), 0) << testing::read_text(dir.path / "check.err");
  }
  auto capsule = app::read_capsule_trailer(exe);
  ASSERT_TRUE(capsule);
  // At least one sealing must have been completed over the rounds, or the test would have shown
  // nothing.
  EXPECT_TRUE(capsule->has_value());
  // The recorded length is still that of the unsealed helper after many sealings, so a new capsule
  // replaces the old one and does not pile up behind it.
  EXPECT_EQ((*capsule)->plain_len, fs::file_size(SEAL_HELPER_PATH));
}

}  // namespace
}  // namespace vovere::startup
