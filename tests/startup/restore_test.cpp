// Unpack and import that run out of space halfway leave the profile folder as it was.
#include "startup/restore.hpp"

#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <spdlog/sinks/basic_file_sink.h>

#include "app/capsule.hpp"
#include "core/log.hpp"
#include "startup/helpers.hpp"
#include "startup/instance.hpp"
#include "startup/launch.hpp"
#include "support/temp_dir.hpp"

namespace vovere::startup {
namespace {

namespace fs = std::filesystem;

// Builds the 32-byte key from the salt bytes and the password length alone: with "pw", byte i is
// salt[i] + 2, cut to 8 bits. The same password and salt give the same key, so a capsule sealed in
// a test opens again in restore_profile. It reads salt[0] to salt[31], so the salt must hold at
// least 32 bytes.
void cheap_kdf(core::ByteView password, core::ByteView salt, std::span<std::uint8_t, 32> out) {
  for (std::size_t i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(salt[i] + password.size());
}

// A small tmpfs of its own (the tests run as root).
struct SmallDisk {
  testing::TempDir dir;
  // Decides whether the destructor unmounts. Tests assert it before writing, since a failed mount
  // would leave them on the ordinary disk, without the size limit.
  bool mounted = false;
  explicit SmallDisk(const char* size) {
    mounted = ::mount("tmpfs", dir.path.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
  }
  // The destructor body runs before the members are destroyed, so the tmpfs is unmounted before
  // dir goes.
  ~SmallDisk() {
    if (mounted) ::umount(dir.path.c_str());
  }
};

// Takes a snapshot keyed by path relative to the folder, so that two snapshots compare with ==.
// Folders are not recorded, so an extra empty one would go unnoticed here. A missing folder sets
// ec and gives an empty map.
std::map<std::string, std::string> folder_contents(const fs::path& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // The error_code forms end the walk at an iteration error instead of throwing; the map then
  // holds what was read up to that point.
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) out[fs::relative(it->path(), folder).string()] = testing::read_text(it->path());
  }
  return out;
}

// Counts one level, files and folders alike. Without an error_code the iterator throws when the
// folder is missing, so a caller also relies on the folder being there.
std::size_t entries_in(const fs::path& folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++n;
  return n;
}

TEST(RestoreOnAFullDisk, UnpackFailsWithoutTouchingTheFolderAndTheNextTrySucceeds) {
  SmallDisk disk("512k");
  ASSERT_TRUE(disk.mounted);
  const fs::path profiles = disk.dir.path / "profiles";
  testing::TempDir outside;
  ProfileLayout layout;
  // The executable lives off the small disk, so the sealed copy with its 700 KiB database has room
  // and the size limit is met while unpacking, not while sealing.
  layout.exe = outside.path / "vovere";
  layout.profile_dir = profiles / "key";
  testing::write_text(layout.exe, "PLAIN");
  testing::write_text(layout.profile_dir / "identity.seed", "old-seed");
  // Older than the generation 2 sealed below, which is what makes the capsule the newer copy.
  testing::write_text(layout.profile_dir / ".capsule-generation", "1");
  testing::write_text(layout.profile_dir / "vovere.db", "old-db");
  const auto before = folder_contents(layout.profile_dir);

  // Generation 2 with a database larger than the disk: ".capsule-generation" and
  // "identity.seed" are written before "vovere.db" fails.
  auto sealed = app::seal_profile_capsule(
      "pw",
      app::encode_profile_archive({{".capsule-generation", {'2'}},
                                   {"identity.seed", {'n'}},
                                   {"vovere.db", core::Bytes(700 * 1024, 'd')}}),
      cheap_kdf);
  ASSERT_TRUE(sealed);
  auto next = app::write_sealed_exe(layout.exe, sealed->payload, sealed->trailer);
  // swap_in_sealed_exe is reached only if the write succeeded, so *next is not read from an error.
  // From here on layout.exe carries the capsule that restore_profile reads.
  ASSERT_TRUE(next && app::swap_in_sealed_exe(*next, layout.exe));

  auto failed = restore_profile(layout, "pw", cheap_kdf);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("failed to write profile file ")) << failed.error().display();
  // Names and texts must both match, so a seed already replaced by "n" would show up here as well
  // as a half-written database.
  EXPECT_EQ(folder_contents(layout.profile_dir), before);
  // The one entry is "key" itself.
  EXPECT_EQ(entries_in(profiles), 1u);  // no sibling left behind

  // With room, the next unlock retries and unpacks the newer capsule.
  ASSERT_EQ(::mount("tmpfs", disk.dir.path.c_str(), "tmpfs", MS_REMOUNT, "size=4m"), 0);
  // The remount kept the old files and raised the limit, so the old profile and the 700 KiB
  // database now fit side by side.
  ASSERT_TRUE(restore_profile(layout, "pw", cheap_kdf));
  EXPECT_EQ(testing::read_text(layout.profile_dir / "identity.seed"), "n");
  EXPECT_EQ(app::read_capsule_generation(layout.profile_dir), 2u);
}

TEST(RestoreOnAFullDisk, FailedImportIsRetriedByTheNextStart) {
  SmallDisk disk("256k");
  ASSERT_TRUE(disk.mounted);
  testing::TempDir outside;
  ProfileLayout layout;
  layout.exe = outside.path / "vovere";
  testing::write_text(layout.exe, "PLAIN");
  layout.profile_dir = disk.dir.path / "profiles" / "key";
  const fs::path earlier = outside.path / ".vovere-data";
  testing::write_text(earlier / "identity.seed", "seed");
  // 400 KiB against a 256 KiB disk, so the copy cannot finish; the source is outside that disk and
  // is not affected by the limit.
  testing::write_text(earlier / "vovere.db", std::string(400 * 1024, 'd'));
  layout.earlier_profile_dirs = {earlier};

  auto failed = import_earlier_profile(layout);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("failed to copy ")) << failed.error().display();
  // The target must not exist at all: a partly filled folder could be taken for a finished import
  // by the next start.
  EXPECT_FALSE(fs::exists(layout.profile_dir));
  EXPECT_FALSE(layout.has_identity());
  EXPECT_TRUE(fs::exists(earlier));
  // The parent "profiles" may remain, but with no temporary copy in it.
  EXPECT_EQ(entries_in(layout.profile_dir.parent_path()), 0u);

  // MS_REMOUNT changes the limit of the existing mount and keeps its contents, so the retry starts
  // from what the failure left behind.
  ASSERT_EQ(::mount("tmpfs", disk.dir.path.c_str(), "tmpfs", MS_REMOUNT, "size=4m"), 0);
  auto imported = import_earlier_profile(layout);
  // Two layers: the outer result says that nothing failed, the inner optional that something was
  // imported.
  ASSERT_TRUE(imported && imported->has_value());
  EXPECT_TRUE(layout.has_identity());
  EXPECT_EQ(fs::file_size(layout.profile_dir / "vovere.db"), 400u * 1024);
}

}  // namespace
}  // namespace vovere::startup

namespace vovere::startup {
namespace {

// An executable in a read-only folder: one warning per exit, the profile stays in its folder.
TEST(SealOnAReadOnlyFolder, WarnsAndKeepsTheProfile) {
  SmallDisk disk("4m");
  ASSERT_TRUE(disk.mounted);
  testing::TempDir data;
  AppObject app;
  auto layout = std::make_shared<ProfileLayout>();
  layout->exe = disk.dir.path / "vovere";
  layout->profile_dir = data.path / "profile";
  testing::write_text(layout->exe, "PLAIN");
  testing::write_text(layout->profile_dir / "identity.seed", "seed");
  // The executable has to be written before this point. A read-only mount refuses writes from root
  // too, which permission bits on the folder would not do. The profile and the log are in another
  // folder and stay writable.
  ASSERT_EQ(::mount("tmpfs", disk.dir.path.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=4m"), 0);
  app.layout = layout;
  app.phase = UnlockForm{};
  app.password.emplace("pw");
  testing::write_text(data.path / "log", "");
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>((data.path / "log").string());
  log::set_sinks({sink});
  shutdown_app(app, {.wait = std::chrono::milliseconds(10), .kdf = cheap_kdf});
  // Detaches the sink so that later log lines in this process do not go to this test's file.
  log::set_sinks({});
  const std::string text = testing::read_text(data.path / "log");
  EXPECT_NE(text.find("profile kept in its folder; the EXE copy was not updated error=failed to "
                      "write sealed capsule "),
            std::string::npos)
      << text;
  EXPECT_EQ(testing::read_text(layout->exe), "PLAIN");
  EXPECT_EQ(testing::read_text(layout->profile_dir / "identity.seed"), "seed");
  // The test wrote no generation file, so this "1" comes from shutdown_app: the number is stored
  // in the folder even though the executable could not be updated.
  EXPECT_EQ(testing::read_text(layout->profile_dir / ".capsule-generation"), "1");
}

TEST(HandoffInbox, RequestsAreTakenInOrderAndDeleted) {
  testing::TempDir dir;
  ASSERT_TRUE(write_handoff_request(dir.path, std::string("vovere://first")));
  ASSERT_TRUE(write_handoff_request(dir.path, std::nullopt));
  ASSERT_TRUE(write_handoff_request(dir.path, std::string("vovere://third")));
  // The names written by hand set the order: zeros sort before the real timestamps, nines after
  // them. This one, written fourth, must therefore come out first, and the padding around its text
  // must not turn it into a link.
  testing::write_text(dir.path / "inbox" / "00000000000000000000000000000000-00000000.request", "  focus \n");
  // The name ends in ".part", not ".request", so the file is neither taken nor deleted, as the
  // check of the leftovers shows.
  testing::write_text(dir.path / "inbox" / "99999999999999999999999999999999-00000000.request.part", "never read");
  testing::write_text(dir.path / "inbox" / "99999999999999999999999999999999-00000001.request", "\xff\xfe");
  auto requests = take_handoff_requests(dir.path);
  std::vector<std::string> seen;
  // A request without a link is recorded as "focus", which keeps its place in the order visible.
  for (const auto& r : requests) seen.push_back(r.link.value_or("focus"));
  // The last one is not UTF-8: it carries no link, but counts (the window comes forward).
  EXPECT_EQ(seen, (std::vector<std::string>{"focus", "vovere://first", "focus", "vovere://third",
                                            "focus"}));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path / "inbox")) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, (std::vector<std::string>{"99999999999999999999999999999999-00000000.request.part"}));
  // 42 nanoseconds become 32 decimal digits and 0xabc becomes eight hex digits. The fixed width
  // makes the order of the names the order in time; without the zeros "100" would sort before
  // "42".
  EXPECT_EQ(handoff_request_name(
                std::chrono::system_clock::time_point(std::chrono::nanoseconds(42)), 0xabc),
            "00000000000000000000000000000042-00000abc.request");
}

// Entries that are not plain files are passed over, and the poll goes on to the requests after
// them: a pipe would hold the window, a folder cannot be read.
TEST(HandoffInbox, EntriesThatAreNotFilesAreSkipped) {
  testing::TempDir dir;
  const fs::path inbox = dir.path / "inbox";
  fs::create_directories(inbox / "00000000000000000000000000000002-00000000.request");
  ASSERT_EQ(::mkfifo((inbox / "00000000000000000000000000000003-00000000.request").c_str(), 0600),
            0);
  testing::write_text(inbox / "00000000000000000000000000000001-00000000.request", "vovere://a");
  testing::write_text(inbox / "00000000000000000000000000000004-00000000.request", "vovere://b");
  auto requests = take_handoff_requests(dir.path);
  std::vector<std::string> seen;
  for (const auto& r : requests) seen.push_back(r.link.value_or("focus"));
  EXPECT_EQ(seen, (std::vector<std::string>{"vovere://a", "vovere://b"}));
  // Skipped entries stay in the inbox; they are not deleted as taken requests are.
  EXPECT_TRUE(fs::exists(inbox / "00000000000000000000000000000002-00000000.request"));
  EXPECT_TRUE(fs::exists(inbox / "00000000000000000000000000000003-00000000.request"));
}

}  // namespace
}  // namespace vovere::startup
