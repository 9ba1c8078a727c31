#pragma once
// The media-error list, the plain-text diagnostics report and its export to a file of the
// user's choice.

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/services/clocks.hpp"
#include "gui/services/file_dialog.hpp"
#include "gui/services/text_format.hpp"
#include "storage/preferences.hpp"

namespace vovere::gui {

struct MediaErrorEntry {
  std::uint64_t time_ms = 0;  // Unix milliseconds when it was recorded
  std::string text;

  bool operator==(const MediaErrorEntry&) const = default;
};

// The last 100 media errors, oldest first.
class MediaErrorLog {
 public:
  static constexpr std::size_t kCapacity = 100;

  void record_media_error(std::uint64_t now_ms, std::string_view text);
  void record_media_error_owned(std::uint64_t now_ms, std::string text);

  const std::deque<MediaErrorEntry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

 private:
  std::deque<MediaErrorEntry> entries_;
};

// What the report reads of the window's state.
struct DiagnosticsInputs {
  std::uint64_t now_ms = 0;  // the current system time
  UtcOffsetAt offset_at;     // the local time zone
  Instant now{};             // the monotonic clock now
  Instant launch_time{};     // when the state was built
  std::string own_short_id;
  std::string listen_addr;      // address:port
  std::string advertised_addr;  // address:port
  std::size_t hub_count = 0;
  std::size_t peer_count = 0;
  std::uint64_t relay_paths = 0;
  std::uint64_t relay_circuits = 0;
  std::uint64_t relay_abusive_peers = 0;
  std::uint64_t dht_abusive_peers = 0;
  std::string profile_exe_path;
  std::string profile_staging_path;
  bool voice_active = false;
  bool video_active = false;
  bool screen_share_active = false;
  std::vector<storage::RelayEndpoint> relay_endpoints;
  const MediaErrorLog* media_errors = nullptr;
};

inline constexpr std::size_t kReportErrorLines = 32;

// The report text, every line ended by a line feed.
std::string build_diagnostics_report(const DiagnosticsInputs& inputs);

// "vovere-diagnostics-{ms}.txt".
std::string diagnostics_file_name(std::uint64_t now_ms);

// The export: a save dialog, then, in a later frame, the report written whole to the chosen
// path through a temporary file beside it (an existing file stays as it was when the write
// fails). One dialog at a time.
class DiagnosticsExport {
 public:
  // Opens the save dialog; does nothing while an earlier one is still open. True when a
  // dialog was opened.
  bool start(FileDialog& dialog, std::uint64_t now_ms);
  bool dialog_open() const { return pending_.open(); }
  // Once per frame. When the dialog has answered with a path, builds the report, writes it
  // and returns the status text ("Exported diagnostics to {}" or "Diagnostics export
  // failed: {}"); nullopt otherwise, and after a cancel.
  std::optional<std::string> poll(const std::function<std::string()>& build_report);

 private:
  PendingFileDialog pending_;
};

// Starts the export at the clocks' current time.
bool export_diagnostics(DiagnosticsExport& job, FileDialog& dialog, const Clocks& clocks);

}  // namespace vovere::gui
