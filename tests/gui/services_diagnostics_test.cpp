/*
 * Checks the text of the diagnostics report, the bounds of the media error log, and the export
 * that writes the report to a chosen path. The report tests start from fixture(), whose set times
 * and counts let the expected text be written out in full. The export tests share ExportFixture:
 * export_diagnostics opens the fake dialog, the test answers it, and the next poll builds and
 * writes the report and returns a status. Failure tests look at the folder as well as the status.
 * One of them changes process-wide limits and signal handling, which must be put back before the
 * next test runs.
 */
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "gui/service_fakes.hpp"
#include "gui/services/diagnostics.hpp"
#include "support/temp_dir.hpp"

namespace vovere::gui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::FakeClocks;
using testing::FakeFileDialog;

// 2024-03-05 14:13:00 UTC.
constexpr std::uint64_t kNow = 1709647980000;
constexpr std::uint64_t kDayMs = 86'400'000;

// A constant offset keeps the report independent of the machine's time zone: 14:13 UTC is printed
// as 15:13.
const UtcOffsetAt kPlusOneHour = [](std::int64_t) { return std::int64_t{3600}; };

// The inputs point to the log instead of holding it, so it has to outlive them. Null is allowed
// and means no error section.
DiagnosticsInputs fixture(const MediaErrorLog* errors) {
  DiagnosticsInputs in;
  in.now_ms = kNow;
  in.offset_at = kPlusOneHour;
  // Far from zero, so a test can also set a current instant that lies before the launch.
  in.launch_time = Instant(1000h);
  // 42.9 s must be printed as 42s: uptime is cut to whole seconds, not rounded.
  in.now = in.launch_time + 42900ms;
  in.own_short_id = "0a1b2c3d";
  in.listen_addr = "127.0.0.1:7000";
  in.advertised_addr = "[2001:db8::1]:7001";
  // The counts from here on all differ, so two lines that swapped their values would show in the
  // report.
  in.hub_count = 2;
  in.peer_count = 3;
  in.relay_paths = 4;
  in.relay_circuits = 5;
  in.relay_abusive_peers = 6;
  in.dht_abusive_peers = 7;
  in.profile_exe_path = "/opt/vovere/vovere";
  in.profile_staging_path = "/home/u/.local/share/vovere";
  // during a call with the camera off
  in.voice_active = true;
  in.video_active = false;
  in.screen_share_active = false;
  // Covers both enabled states, an empty label, and priorities at both ends of the unsigned 16-bit
  // range. The report keeps this order and does not sort by priority.
  in.relay_endpoints = {
      {"https://r.example/ntfy", storage::RelayEndpointKind::DirectoryHttps, "Rendezvous", true,
       10},
      {"wss://p.example/pipe", storage::RelayEndpointKind::RelayTcp, "Pipe", false, 0},
      {"quic://q.example", storage::RelayEndpointKind::RelayQuic, "", true, 65535},
  };
  in.media_errors = errors;
  return in;
}

TEST(DiagnosticsReport, WholeReportOfASmallFixture) {
  MediaErrorLog errors;
  // Three days before 5 March, so its line carries the date, 2 Mar 15:13. The entry a minute
  // before the report shows only 15:12. The older one is recorded first and must be printed last.
  errors.record_media_error(kNow - 3 * kDayMs, "camera: device busy");
  errors.record_media_error_owned(kNow - 60'000, std::string("audio output error: underrun"));
  EXPECT_EQ(build_diagnostics_report(fixture(&errors)),
            "VOVERE diagnostics\n"
            "Generated: 15:13\n"
            "Peer: 0a1b2c3d\n"
            "Listen: 127.0.0.1:7000\n"
            "Advertise: [2001:db8::1]:7001\n"
            "Uptime: 42s\n"
            "Hubs: 2\n"
            "Peers: 3\n"
            "Relay paths: 4\n"
            "Relay circuits: 5\n"
            "Relay abusive peers: 6\n"
            "DHT abusive peers: 7\n"
            "Profile EXE: /opt/vovere/vovere\n"
            "Profile staging: /home/u/.local/share/vovere\n"
            "Voice active: true\n"
            "Video active: false\n"
            "Screen share active: false\n"
            "Relay endpoints:\n"
            "  enabled=true priority=10 transport=directory/https label=Rendezvous "
            "url=https://r.example/ntfy\n"
            "  enabled=false priority=0 transport=relay/tcp label=Pipe url=wss://p.example/pipe\n"
            "  enabled=true priority=65535 transport=relay/quic label= url=quic://q.example\n"
            "Recent errors:\n"
            "  [15:12] audio output error: underrun\n"
            "  [2 Mar 15:13] camera: device busy\n");
}

// Empty sections differ: without endpoints the heading still stands, while an empty error log and
// a null one both leave their heading out.
TEST(DiagnosticsReport, SectionsWithoutEntries) {
  MediaErrorLog none;
  auto in = fixture(&none);
  const std::string with_endpoints = build_diagnostics_report(in);
  EXPECT_TRUE(with_endpoints.ends_with("label= url=quic://q.example\n"));
  EXPECT_EQ(with_endpoints.find("Recent errors:"), std::string::npos);

  in.relay_endpoints.clear();
  EXPECT_TRUE(
      build_diagnostics_report(in).ends_with("Screen share active: false\nRelay endpoints:\n"));
  in.media_errors = nullptr;
  EXPECT_TRUE(build_diagnostics_report(in).ends_with("Relay endpoints:\n"));

  MediaErrorLog one;
  one.record_media_error(kNow, "x");
  in.media_errors = &one;
  EXPECT_TRUE(
      build_diagnostics_report(in).ends_with("Relay endpoints:\nRecent errors:\n  [15:13] x\n"));

  // A monotonic clock that reads before the launch gives no negative uptime.
  in.now = in.launch_time - 5s;
  EXPECT_NE(build_diagnostics_report(in).find("\nUptime: 0s\n"), std::string::npos);
}

TEST(MediaErrors, KeepTheLastHundred) {
  MediaErrorLog log;
  // 101 entries are one more than the log holds. The two recording methods alternate, so both must
  // count towards the same limit. Entry 0 is dropped, and 1 to 100 remain in order.
  for (int i = 0; i < 101; ++i) {
    if (i % 2) {
      log.record_media_error(kNow + i, "error " + std::to_string(i));
    } else {
      log.record_media_error_owned(kNow + i, "error " + std::to_string(i));
    }
  }
  ASSERT_EQ(log.size(), 100u);
  EXPECT_EQ(log.entries().front(), (MediaErrorEntry{kNow + 1, "error 1"}));
  EXPECT_EQ(log.entries().back(), (MediaErrorEntry{kNow + 100, "error 100"}));
}

TEST(MediaErrors, ReportListsThirtyTwoNewestFirst) {
  MediaErrorLog log;
  // The 40 entries share one time, so newest first has to come from the order of recording and not
  // from comparing times.
  for (int i = 0; i < 40; ++i) log.record_media_error(kNow, "error " + std::to_string(i));
  const std::string report = build_diagnostics_report(fixture(&log));
  // 15 is the length of the heading with its line break, so the section starts at the first entry.
  const auto section = report.substr(report.find("Recent errors:\n") + 15);
  std::string expected;
  // 39 down to 8 makes 32 entries. The comparison runs to the end of the report, so it also shows
  // that nothing follows them.
  for (int i = 39; i >= 8; --i) expected += "  [15:13] error " + std::to_string(i) + "\n";
  EXPECT_EQ(section, expected);
}

// A file that cannot be opened reads as an empty string. The callers expect text, so a missing
// file fails their comparison.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Counts direct entries of whatever kind, so a leftover partial or helper file raises the number.
std::size_t entries_in(const fs::path& folder) {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

struct ExportFixture {
  FakeClocks clocks{kNow};
  FakeFileDialog dialog;
  DiagnosticsExport job;
  vovere::testing::TempDir dir;
  int built = 0;
  // The function holds the address of this fixture, so the fixture must not be copied or moved: a
  // copy would count in the original's built.
  std::function<std::string()> report = [this] {
    ++built;
    return std::string("VOVERE diagnostics\nline\n");
  };
};

TEST(DiagnosticsExportFlow, AsksForAPathAndWritesInALaterFrame) {
  ExportFixture f;
  const fs::path target = f.dir.path / "report.txt";
  // An existing target, so the export has to replace contents and not only create a file.
  std::ofstream(target) << "old contents";
  EXPECT_TRUE(export_diagnostics(f.job, f.dialog, f.clocks));
  ASSERT_EQ(f.dialog.requests().size(), 1u);
  EXPECT_EQ(f.dialog.requests()[0].mode, DialogMode::Save);
  // The number in the name is the fake system clock's milliseconds, kNow.
  EXPECT_EQ(f.dialog.requests()[0].suggested_name, "vovere-diagnostics-1709647980000.txt");
  // frames while the dialog is open: nothing happens, and another press opens nothing
  EXPECT_EQ(f.job.poll(f.report), std::nullopt);
  EXPECT_TRUE(f.job.dialog_open());
  EXPECT_FALSE(export_diagnostics(f.job, f.dialog, f.clocks));
  EXPECT_EQ(f.dialog.requests().size(), 1u);

  f.dialog.answer(FileDialogAnswer::chosen(target.string()));
  // The poll that finds the answer does the rest in one call: it builds the report, writes it and
  // returns the status.
  EXPECT_EQ(f.job.poll(f.report), "Exported diagnostics to " + target.string());
  EXPECT_EQ(read_text(target), "VOVERE diagnostics\nline\n");
  EXPECT_EQ(entries_in(f.dir.path), 1u);
  EXPECT_FALSE(f.job.dialog_open());
  // The status is given once. Later polls return nothing and do not build the report again, so
  // built stays at 1.
  EXPECT_EQ(f.job.poll(f.report), std::nullopt);
  EXPECT_EQ(f.built, 1);
  // a new press after the answer opens a new dialog
  EXPECT_TRUE(export_diagnostics(f.job, f.dialog, f.clocks));
  EXPECT_EQ(f.dialog.requests().size(), 2u);
}

TEST(DiagnosticsExportFlow, CancelChangesNothing) {
  ExportFixture f;
  EXPECT_TRUE(export_diagnostics(f.job, f.dialog, f.clocks));
  f.dialog.answer(FileDialogAnswer::cancelled());
  // Cancelling gives no status at all, unlike a failure, and the report is not even built.
  EXPECT_EQ(f.job.poll(f.report), std::nullopt);
  EXPECT_EQ(f.built, 0);
  EXPECT_FALSE(f.job.dialog_open());
  EXPECT_EQ(entries_in(f.dir.path), 0u);
}

TEST(DiagnosticsExportFlow, FailuresGiveTheirTextAndLeaveNoFile) {
  ExportFixture f;
  // The first two cases fail before there is a path. The third has a path whose folder does not
  // exist, so creating the file fails.
  const struct {
    FileDialogAnswer answer;
    std::string status_start;
  } cases[] = {
      {FileDialogAnswer::failed(std::string(kNoFileDialogProgram)),
       "Diagnostics export failed: no file dialog program found (install zenity)"},
      {FileDialogAnswer::failed(std::string(kPathNotUtf8)),
       "Diagnostics export failed: Selected path is not valid UTF-8 on this platform"},
      {FileDialogAnswer::chosen((f.dir.path / "missing" / "report.txt").string()),
       "Diagnostics export failed: create "},
  };
  // One job runs through the cases in turn, so each failure must also leave it ready to open the
  // next dialog.
  for (const auto& c : cases) {
    ASSERT_TRUE(export_diagnostics(f.job, f.dialog, f.clocks));
    f.dialog.answer(c.answer);
    const auto status = f.job.poll(f.report);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->starts_with(c.status_start)) << *status;
  }
  // Also shows that the export did not create the missing folder.
  EXPECT_EQ(entries_in(f.dir.path), 0u);
}

TEST(DiagnosticsExportFlow, AWriteThatFailsHalfwayLeavesTheExistingFile) {
  ExportFixture f;
  const fs::path target = f.dir.path / "report.txt";
  std::ofstream(target) << "earlier report";
  // 4096 bytes against a limit of 100, so the write fails after part of the report has been
  // stored.
  f.report = [] { return std::string(4096, 'r'); };
  ASSERT_TRUE(export_diagnostics(f.job, f.dialog, f.clocks));
  f.dialog.answer(FileDialogAnswer::chosen(target.string()));
  // Files may not grow past 100 bytes while the answer is handled.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process. With the signal ignored, the write past the limit returns
  // an error that the export can report.
  auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Lowers only the soft limit. The hard limit stays as it was, so raising the soft one again
  // needs no privileges.
  small.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto status = f.job.poll(f.report);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
  // Checked after the limit and the handler are restored, because a failed ASSERT returns at once
  // and would leave the small limit to later tests.
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->starts_with("Diagnostics export failed: write ")) << *status;
  // Writing straight into the target would have destroyed the earlier text. The single entry below
  // shows that the partial output was removed too.
  EXPECT_EQ(read_text(target), "earlier report");
  EXPECT_EQ(entries_in(f.dir.path), 1u);
}

TEST(DiagnosticsExportFlow, AnUnwritableFolderLeavesTheExistingFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "folder permissions do not bind the superuser";
  ExportFixture f;
  const fs::path target = f.dir.path / "report.txt";
  std::ofstream(target) << "earlier report";
  // Without write permission no entry can be added to or renamed in the folder, though the target
  // itself could still be written in place. The earlier text must survive, so falling back to that
  // would fail the test.
  fs::permissions(f.dir.path, fs::perms::owner_read | fs::perms::owner_exec);
  ASSERT_TRUE(export_diagnostics(f.job, f.dialog, f.clocks));
  f.dialog.answer(FileDialogAnswer::chosen(target.string()));
  const auto status = f.job.poll(f.report);
  // Given back before the result is checked, so that an early return does not leave a folder whose
  // files cannot be removed.
  fs::permissions(f.dir.path, fs::perms::owner_all);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->starts_with("Diagnostics export failed: ")) << *status;
  EXPECT_EQ(read_text(target), "earlier report");
  EXPECT_EQ(entries_in(f.dir.path), 1u);
}

}  // namespace
}  // namespace vovere::gui
