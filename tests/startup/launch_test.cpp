/*
 * Drives the start-up path from unlock to sealing with a fake node. launch_node and create_app
 * start it, restore_profile brings back the profile folder, and shutdown_app stops the node and
 * writes the encrypted capsule into the executable. Profile supplies a temporary executable and
 * data folder; deps_for supplies the launcher, a fixed environment and a cheap key derivation. A
 * capsule opens only with the derivation that sealed it, so cheap_kdf is passed wherever one is
 * sealed or opened. Log sinks and the filter are process-wide, so LogCapture resets them when it
 * ends.
 */
#include "startup/launch.hpp"

#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "core/log.hpp"
#include "startup/fake_supervisor.hpp"
#include "startup/helpers.hpp"
#include "startup/restore.hpp"
#include "startup/run_main.hpp"
#include "support/temp_dir.hpp"

namespace vovere::startup {
namespace {

namespace fs = std::filesystem;
using testing::env_of;

// The same password and salt give the same key, so a sealed capsule opens again, while another
// password gives another key.
void cheap_kdf(core::ByteView password, core::ByteView salt, std::span<std::uint8_t, 32> out) {
  crypto::Blake3 h;
  h.update(password).update(salt);
  h.finalize(out);
}

// Log records of the test, captured.
struct LogCapture {
  std::ostringstream stream;
  LogCapture() {
    // The sink keeps a reference to stream, so the destructor has to take it out of the logger
    // before the stream goes away.
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream);
    log::set_sinks({sink});
    log::set_filter("debug");
  }
  ~LogCapture() {
    log::set_sinks({});
    log::set_filter("info");
  }
  std::string text() const { return stream.str(); }
  std::size_t count(std::string_view what) const {
    std::size_t n = 0;
    const std::string all = stream.str();
    for (auto at = all.find(what); at != std::string::npos; at = all.find(what, at + 1)) ++n;
    return n;
  }
};

// Linux lists one entry per thread of the process here, so equal counts before and after a failed
// launch show that the runtime's threads have ended.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

struct Profile {
  testing::TempDir dir;
  std::shared_ptr<ProfileLayout> layout;
  Profile() {
    testing::write_text(dir.path / "bin" / "vovere", "PLAIN-IMAGE");
    // The lookup knows only XDG_DATA_HOME, so variables of the machine running the tests cannot
    // change the layout.
    layout = std::make_shared<ProfileLayout>(
        derive_layout(dir.path / "bin" / "vovere", env_of({{"XDG_DATA_HOME", (dir.path / "data").string()}})));
  }
  IdentitySettings identity(std::string_view pw = "pw") const { return IdentitySettings{platform::SecretText(pw), {}}; }
  LaunchOptions options() const {
    LaunchOptions o;
    o.profile_dir = layout->profile_dir;
    o.instance_dir = layout->instance_dir();
    o.listen = *core::SocketAddr::parse("127.0.0.1:0");
    o.layout = layout;
    return o;
  }
};

// The launcher is held by pointer and must outlive the returned deps. With the default env no
// bootstrap peers are configured.
LaunchDeps deps_for(testing::FakeLauncher& launcher, std::map<std::string, std::string> env = {}) {
  LaunchDeps deps;
  deps.launcher = &launcher;
  deps.env = env_of(std::move(env));
  deps.kdf = cheap_kdf;
  deps.runtime_threads = 2;
  return deps;
}

TEST(UnlockErrorText, OverErrorChains) {
  struct Case {
    ErrorChain error;
    std::string text;
  };
  // A failed decryption of the capsule or identity becomes the short password message, while other
  // texts that merely contain the word decrypt do not. A single message that ends in a period is
  // shown as it is. Without the period, or with a cause behind it as in "outer." and "inner.", the
  // whole chain is shown after a prefix.
  const Case cases[] = {
      {ErrorChain("failed to unlock or recover EXE profile capsule",
                  ErrorChain("failed to decrypt profile capsule", "decryption failed")),
       "Wrong password."},
      {ErrorChain("failed to initialize supervisor", "failed to decrypt identity with configured password"),
       "Wrong password."},
      {ErrorChain("failed to initialize supervisor", "decrypt local secrets store: bad tag"),
       "VOVERE could not start: failed to initialize supervisor: decrypt local secrets store: bad tag"},
      {ErrorChain("failed to initialize supervisor", "decrypted seed has wrong length"),
       "VOVERE could not start: failed to initialize supervisor: decrypted seed has wrong length"},
      {ErrorChain("Enter a password."), "Enter a password."},
      {ErrorChain("Enter a password"), "VOVERE could not start: Enter a password"},
      {ErrorChain("outer.", "inner."), "VOVERE could not start: outer.: inner."},
      {ErrorChain("failed to unlock or recover EXE profile capsule", "profile capsule checksum mismatch"),
       "VOVERE could not start: failed to unlock or recover EXE profile capsule: profile capsule checksum mismatch"},
  };
  for (const auto& c : cases) EXPECT_EQ(unlock_error_text(c.error), c.text);
}

TEST(Launch, BootstrapPeersBecomeConnectsInOrder) {
  Profile profile;
  testing::FakeLauncher launcher({.skip_seed = true});
  LogCapture logs;
  // The list mixes a comma with a space and a semicolon as separators, and the three addresses
  // must be posted in the order written.
  auto launched = launch_node(profile.layout, profile.layout->profile_dir, profile.options().listen, std::nullopt,
                              profile.identity(),
                              deps_for(launcher, {{"VOVERE_BOOTSTRAP_PEERS", "1.2.3.4:5, [::1]:6;7.8.9.10:11"}}));
  ASSERT_TRUE(launched) << launched.error().display();
  EXPECT_EQ(logs.count("connecting to configured WAN bootstrap peer"), 3u);
  std::vector<std::string> connected;
  for (const auto& a : launcher.counters.connected) connected.push_back(a.to_string());
  EXPECT_EQ(connected, (std::vector<std::string>{"1.2.3.4:5", "[::1]:6", "7.8.9.10:11"}));
  EXPECT_EQ(launcher.counters.loads, 4);
  EXPECT_NE(logs.text().find("supervisor running, launching GUI bind_addr=127.0.0.1:0"), std::string::npos);

  auto spaces = launch_node(profile.layout, profile.layout->profile_dir, profile.options().listen, std::nullopt,
                            profile.identity(),
                            deps_for(launcher, {{"VOVERE_BOOTSTRAP_PEERS", "  "}, {"VOVERE_BOOTSTRAP_ADDRS", "1.1.1.1:1"}}));
  ASSERT_TRUE(spaces);
  EXPECT_EQ(launcher.counters.connects, 3);
}

TEST(Launch, FailedLaunchLeavesNothingRunningAndTheNextStartsAfresh) {
  Profile profile;
  testing::FakeLauncher launcher({.skip_seed = true});
  const auto before = thread_count();
  // A host name is not accepted as a socket address. starts must still be 0 afterwards, so the
  // peer list has to be checked before the supervisor is started.
  auto failed = launch_node(profile.layout, profile.layout->profile_dir, profile.options().listen, std::nullopt,
                            profile.identity(), deps_for(launcher, {{"VOVERE_BOOTSTRAP_PEERS", "example.org:1"}}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(unlock_error_text(failed.error()),
            "VOVERE could not start: invalid bootstrap peer address 'example.org:1': invalid socket address syntax");
  EXPECT_EQ(thread_count(), before);
  EXPECT_EQ(launcher.counters.starts, 0);

  // This time the launcher is reached and refuses. The thread count must still return to its old
  // value, so the runtime has to be stopped on this path as well.
  testing::FakeLauncher refusing({.fail_start = true});
  auto refused = launch_node(profile.layout, profile.layout->profile_dir, profile.options().listen, std::nullopt,
                             profile.identity(), deps_for(refusing));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "failed to initialize supervisor: fake");
  EXPECT_EQ(thread_count(), before);

  auto second = launch_node(profile.layout, profile.layout->profile_dir, profile.options().listen, std::nullopt,
                            profile.identity(), deps_for(launcher));
  ASSERT_TRUE(second);
  // The first attempt failed before it reached this launcher, so this is its first start.
  EXPECT_EQ(launcher.counters.starts, 1);
  // done stays silent until shutdown is called; the fake then sends it through the runtime, and
  // the wait must end with that message.
  EXPECT_FALSE(second->done.ready());
  second->state.shutdown();
  EXPECT_EQ(second->done.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(5)), DoneWait::Message);
}

TEST(AppCreator, TakesTheSettingsOnceAndKeepsTheLaunchErrorWithALink) {
  Profile profile;
  testing::FakeLauncher launcher({.skip_seed = true});
  LaunchOptions options = profile.options();
  *options.identity = profile.identity();
  // This call takes the settings out of the holder behind options.identity, so the second call
  // with the same options finds none and returns the unlock form.
  AppObject first = create_app(options, deps_for(launcher));
  EXPECT_TRUE(first.running());
  EXPECT_TRUE(first.password.has_value());
  AppObject second = create_app(options, deps_for(launcher));
  ASSERT_FALSE(second.running());
  EXPECT_EQ(std::get<UnlockForm>(second.phase).notice, "");
  EXPECT_TRUE(std::get<UnlockForm>(second.phase).unlock_mode == profile.layout->has_identity());
  shutdown_app(first, {.wait = std::chrono::milliseconds(2000), .kdf = cheap_kdf});

  options.pending_link = "vovere://invite/x";
  AppObject linked = create_app(options, deps_for(launcher));
  EXPECT_EQ(std::get<UnlockForm>(linked.phase).notice, kInviteLinkNotice);

  testing::FakeLauncher refusing({.fail_start = true});
  *options.identity = profile.identity();
  // The holder was filled again, so this launch is tried and fails. pending_link is still set, yet
  // the form must show the launch error and not the link notice.
  AppObject failed = create_app(options, deps_for(refusing));
  ASSERT_FALSE(failed.running());
  EXPECT_EQ(std::get<UnlockForm>(failed.phase).notice, "VOVERE could not start: failed to initialize supervisor: fake");
}

// Restore at unlock: folder generation 5 against capsule generations.
TEST(Restore, CapsuleGenerationDecidesOverAFolderWithAnIdentity) {
  struct Case {
    std::optional<std::string> capsule_generation;
    bool unpacked;
  };
  // The folder holds generation 5, so only a higher number unpacks: 7 replaces the seed, 5 and 4
  // leave it, and so does a capsule without a generation.
  const Case cases[] = {{"7", true}, {"5", false}, {"4", false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capsule_generation.value_or("none"));
    Profile profile;
    const fs::path& dir = profile.layout->profile_dir;
    testing::write_text(dir / "identity.seed", "folder-seed");
    testing::write_text(dir / ".capsule-generation", "5");
    std::vector<app::ProfileEntry> entries{{"identity.seed", {'c'}}};
    if (c.capsule_generation) {
      entries.insert(entries.begin(), {".capsule-generation",
                                       core::Bytes(c.capsule_generation->begin(), c.capsule_generation->end())});
    }
    auto sealed = app::seal_profile_capsule("pw", app::encode_profile_archive(entries), cheap_kdf);
    ASSERT_TRUE(sealed);
    // The sealed image is written as a separate file first and then swapped in for the executable;
    // the swap is not tried if the writing failed.
    auto next = app::write_sealed_exe(profile.layout->exe, sealed->payload, sealed->trailer);
    ASSERT_TRUE(next && app::swap_in_sealed_exe(*next, profile.layout->exe));

    ASSERT_TRUE(restore_profile(*profile.layout, "pw", cheap_kdf));
    EXPECT_EQ(testing::read_text(dir / "identity.seed"), c.unpacked ? "c" : "folder-seed");
    // A wrong password must fail even in the cases where the folder's own identity is kept, so the
    // capsule is decrypted before the generations decide.
    auto wrong = restore_profile(*profile.layout, "other", cheap_kdf);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().display(), "failed to decrypt profile capsule: decryption failed");
  }
}

TEST(Restore, WithoutCapsuleOrIdentityCreatesTheFolder) {
  Profile profile;
  // The plain executable carries no capsule, so there is nothing to decrypt and the restore
  // succeeds with a folder that has no identity.
  ASSERT_TRUE(restore_profile(*profile.layout, "pw", cheap_kdf));
  EXPECT_TRUE(fs::is_directory(profile.layout->profile_dir));
  EXPECT_FALSE(profile.layout->has_identity());
}

struct Sealing {
  Profile profile;
  testing::FakeLauncher launcher;
  explicit Sealing(testing::FakeSupervisorOptions options) : launcher(options) {}
  // Fills in the identity on each call, since create_app takes it out. The app's handles refer to
  // launcher, so the app must end before this object.
  AppObject launch() {
    LaunchOptions options = profile.options();
    *options.identity = profile.identity();
    return create_app(options, deps_for(launcher));
  }
};

TEST(Shutdown, StoppedNodeIsSealedWithTheNextGeneration) {
  Sealing s({.skip_seed = true});
  const fs::path& dir = s.profile.layout->profile_dir;
  AppObject app = s.launch();
  ASSERT_TRUE(app.running());
  // Written after the launch, so shutdown_app has to read the number when it seals: 41 becomes 42
  // both in the folder and inside the capsule.
  testing::write_text(dir / ".capsule-generation", "41");
  shutdown_app(app, {.wait = std::chrono::milliseconds(3000), .kdf = cheap_kdf});
  EXPECT_FALSE(app.running());
  EXPECT_FALSE(app.password.has_value());
  EXPECT_EQ(testing::read_text(dir / ".capsule-generation"), "42");
  const std::string exe = testing::read_text(s.profile.layout->exe);
  // The original image stays as the start of the file and the magic closes it, with the capsule in
  // between.
  EXPECT_TRUE(exe.starts_with("PLAIN-IMAGE"));
  EXPECT_TRUE(exe.ends_with(app::kCapsuleMagic));
  auto capsule = app::read_capsule_trailer(s.profile.layout->exe);
  ASSERT_TRUE(capsule && *capsule);
  auto archive = app::open_profile_capsule("pw", **capsule, cheap_kdf);
  ASSERT_TRUE(archive);
  EXPECT_EQ(app::capsule_generation(*archive), 42u);
}

TEST(Shutdown, NodeThatNeverStopsIsNotSealed) {
  Sealing s({.never_stops = true, .skip_seed = true});
  AppObject app = s.launch();
  ASSERT_TRUE(app.running());
  LogCapture logs;
  const auto start = std::chrono::steady_clock::now();
  shutdown_app(app, {.wait = std::chrono::milliseconds(3000), .kdf = cheap_kdf});
  const auto waited = std::chrono::steady_clock::now() - start;
  // The node ignores the request, so the whole wait of 3000 ms must pass; the two bounds leave
  // some room on either side.
  EXPECT_GE(waited, std::chrono::milliseconds(2900));
  EXPECT_LT(waited, std::chrono::milliseconds(6000));
  EXPECT_EQ(testing::read_text(s.profile.layout->exe), "PLAIN-IMAGE");
  EXPECT_FALSE(fs::exists(s.profile.layout->profile_dir / ".capsule-generation"));
  EXPECT_NE(logs.text().find("profile kept in its folder; the EXE copy was not updated error=node still running"),
            std::string::npos);
}

TEST(Shutdown, LockedPhaseChangesNothingAndTheMaximumGenerationStays) {
  Profile profile;
  AppObject locked;
  locked.layout = profile.layout;
  locked.phase = UnlockForm{};
  // With no running node there is nothing to seal: the executable stays plain and the profile
  // folder is not even created.
  shutdown_app(locked, {.wait = std::chrono::milliseconds(10), .kdf = cheap_kdf});
  EXPECT_EQ(testing::read_text(profile.layout->exe), "PLAIN-IMAGE");
  EXPECT_FALSE(fs::exists(profile.layout->profile_dir));

  Sealing s({.skip_seed = true});
  AppObject app = s.launch();
  // This is 2^64 - 1. Adding one would wrap to 0, which a restore would take for an old capsule,
  // so the number must stay.
  testing::write_text(s.profile.layout->profile_dir / ".capsule-generation", "18446744073709551615");
  shutdown_app(app, {.wait = std::chrono::milliseconds(3000), .kdf = cheap_kdf});
  EXPECT_EQ(testing::read_text(s.profile.layout->profile_dir / ".capsule-generation"), "18446744073709551615");
}

// Shells: fake ones that fail, and the stand-in without a window.
class FailingShell : public WindowShell {
 public:
  FailingShell(std::string name, bool* found_settings) : name_(std::move(name)), found_(found_settings) {}
  std::string name() const override { return name_; }
  // Creates the app as a working shell would, notes whether the node was running and shuts it down
  // before failing, so that the next shell can use the same profile.
  std::expected<void, ErrorChain> run(const AppCreator& create) override {
    AppObject app = create();
    *found_ = app.running();
    shutdown_app(app, {.wait = std::chrono::milliseconds(2000), .kdf = cheap_kdf});
    return std::unexpected(ErrorChain(name_ + " cannot start"));
  }

 private:
  std::string name_;
  bool* found_;
};

TEST(Shells, EachFailureIsOneWarningAndTheLastEndsTheRun) {
  testing::TempDir dir;
  testing::write_text(dir.path / "bin" / "vovere", "PLAIN-IMAGE");
  testing::FakeLauncher launcher({.skip_seed = true});
  bool first_found = false;
  // Starts as true, so the false expected at the end proves that the second shell ran and found
  // the settings already taken by the first.
  bool second_found = true;
  Platform platform;
  platform.exe_path = [&]() -> std::expected<fs::path, std::string> { return dir.path / "bin" / "vovere"; };
  platform.launcher = &launcher;
  platform.kdf = cheap_kdf;
  platform.shells = [&](const LaunchOptions&, const fs::path&, bool, const ShutdownOptions&) {
    std::vector<std::unique_ptr<WindowShell>> shells;
    shells.push_back(std::make_unique<FailingShell>("gpu", &first_found));
    shells.push_back(std::make_unique<FailingShell>("opengl", &second_found));
    return shells;
  };
  Environment env;
  env.identity_password.emplace("pw");
  env.lookup = env_of({{"XDG_DATA_HOME", (dir.path / "data").string()}, {"VOVERE_LISTEN", "127.0.0.1:0"}});
  // Derived from the same lookup before env is moved into run_main, so log_file names the file
  // that the run writes.
  const auto layout = derive_layout(dir.path / "bin" / "vovere", env.lookup);
  ::testing::internal::CaptureStderr();
  const int status = run_main({"vovere"}, std::move(env), platform);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1);
  // Only the last shell's error reaches standard error; the failure of the first shows up in the
  // log file alone.
  EXPECT_EQ(testing::with_log_line_marked(err), "VOVERE log: <path>\nError: opengl cannot start\n");
  EXPECT_TRUE(first_found);
  EXPECT_FALSE(second_found);
  const std::string log_text = testing::read_text(layout.log_file());
  std::size_t warnings = 0;
  for (auto at = log_text.find("renderer unavailable; trying the next"); at != std::string::npos;
       at = log_text.find("renderer unavailable; trying the next", at + 1)) {
    ++warnings;
  }
  // The last shell gets a warning too, although no other is left to try.
  EXPECT_EQ(warnings, 2u);
  EXPECT_NE(log_text.find("renderer=gpu error=gpu cannot start"), std::string::npos);
}

TEST(Shells, StandInKeepsDrainingTheNodeEvents) {
  Profile profile;
  testing::FakeLauncher launcher({.events = 20000, .skip_seed = true});
  LaunchOptions options = profile.options();
  *options.identity = profile.identity();
  const LaunchDeps deps = deps_for(launcher);
  HeadlessShell shell(options.instance_dir, profile.layout->log_file(), false,
                      {.wait = std::chrono::milliseconds(3000), .kdf = cheap_kdf}, std::chrono::milliseconds(20));
  // Waits until the node has started and its 20000 events are gone, then raises SIGTERM. If the
  // shell stopped draining, this loop would never end and the test would hang. By the time of the
  // signal the shell is already at work; with no handler in place, SIGTERM would end the whole
  // test process.
  std::thread stopper([&] {
    while (!launcher.last_handles || launcher.last_handles->events_left() > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::raise(SIGTERM);
  });
  ::testing::internal::CaptureStderr();
  auto ran = shell.run([&] { return create_app(options, deps); });
  const std::string err = ::testing::internal::GetCapturedStderr();
  stopper.join();
  ASSERT_TRUE(ran);
  EXPECT_NE(err.find("Press Ctrl-C to stop the node."), std::string::npos);
  // The signal must lead through the normal shutdown, so the profile ends up sealed in the
  // executable.
  EXPECT_TRUE(testing::read_text(profile.layout->exe).ends_with(app::kCapsuleMagic));
}

TEST(Shells, StandInWithoutPasswordNeedsAWindow) {
  Profile profile;
  testing::FakeLauncher launcher({.skip_seed = true});
  LaunchOptions options = profile.options();
  const LaunchDeps deps = deps_for(launcher);
  HeadlessShell shell(options.instance_dir, profile.layout->log_file(), false);
  // No identity was filled in, so create_app returns the unlock form. This shell cannot show it,
  // so the run fails and names the variable to set.
  auto ran = shell.run([&] { return create_app(options, deps); });
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().display(), "the unlock screen needs a window: set VOVERE_IDENTITY_PASSWORD to unlock without it");
}

}  // namespace
}  // namespace vovere::startup
