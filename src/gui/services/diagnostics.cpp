/*
 * Keeps a bounded list of media errors, renders the diagnostics inputs as text lines and writes
 * that text to a file the user picks. The export spans frames: start opens a save dialog and keeps
 * its pending answer, then poll checks for the answer, has the report built only once a path is
 * chosen and turns the outcome into a status text. The suggested file name therefore carries the
 * time of the start, not that of the write.
 */
#include "gui/services/diagnostics.hpp"

#include <fmt/format.h>

#include "core/bytes.hpp"
#include "storage/file_io.hpp"

namespace vovere::gui {

void MediaErrorLog::record_media_error(std::uint64_t now_ms, std::string_view text) {
  record_media_error_owned(now_ms, std::string(text));
}

void MediaErrorLog::record_media_error_owned(std::uint64_t now_ms, std::string text) {
  // Dropping the oldest before the push keeps the size within kCapacity: with 100 entries stored,
  // the first goes and the new one becomes the 100th.
  if (entries_.size() >= kCapacity) entries_.pop_front();
  entries_.push_back({now_ms, std::move(text)});
}

std::string build_diagnostics_report(const DiagnosticsInputs& in) {
  std::string out;
  auto line = [&out](std::string_view text) {
    out += text;
    out += '\n';
  };
  // A launch time at or after now gives 0, not a negative uptime. Part seconds are cut, so 1.9 s
  // reads as 1.
  const auto uptime =
      in.now > in.launch_time
          ? std::chrono::duration_cast<std::chrono::seconds>(in.now - in.launch_time).count()
          : 0;
  line("VOVERE diagnostics");
  line(fmt::format("Generated: {}", format_message_time(in.now_ms, in.now_ms, in.offset_at)));
  line(fmt::format("Peer: {}", in.own_short_id));
  line(fmt::format("Listen: {}", in.listen_addr));
  line(fmt::format("Advertise: {}", in.advertised_addr));
  line(fmt::format("Uptime: {}s", uptime));
  line(fmt::format("Hubs: {}", in.hub_count));
  line(fmt::format("Peers: {}", in.peer_count));
  line(fmt::format("Relay paths: {}", in.relay_paths));
  line(fmt::format("Relay circuits: {}", in.relay_circuits));
  line(fmt::format("Relay abusive peers: {}", in.relay_abusive_peers));
  line(fmt::format("DHT abusive peers: {}", in.dht_abusive_peers));
  line(fmt::format("Profile EXE: {}", in.profile_exe_path));
  line(fmt::format("Profile staging: {}", in.profile_staging_path));
  line(fmt::format("Voice active: {}", in.voice_active));
  line(fmt::format("Video active: {}", in.video_active));
  line(fmt::format("Screen share active: {}", in.screen_share_active));
  line("Relay endpoints:");
  for (const auto& endpoint : in.relay_endpoints) {
    line(fmt::format("  enabled={} priority={} transport={} label={} url={}", endpoint.enabled,
                     endpoint.priority, storage::relay_endpoint_kind_text(endpoint.kind),
                     endpoint.label, endpoint.url));
  }
  if (in.media_errors && !in.media_errors->empty()) {
    line("Recent errors:");
    const auto& entries = in.media_errors->entries();
    std::size_t written = 0;
    // Walks backwards because entries are stored oldest first: with 100 stored, the 32 most recent
    // are written, newest at the top.
    for (auto it = entries.rbegin(); it != entries.rend() && written < kReportErrorLines;
         ++it, ++written) {
      line(fmt::format("  [{}] {}", format_message_time(it->time_ms, in.now_ms, in.offset_at),
                       it->text));
    }
  }
  return out;
}

std::string diagnostics_file_name(std::uint64_t now_ms) {
  return fmt::format("vovere-diagnostics-{}.txt", now_ms);
}

bool DiagnosticsExport::start(FileDialog& dialog, std::uint64_t now_ms) {
  if (pending_.open()) return false;
  pending_ = dialog.save(diagnostics_file_name(now_ms));
  return true;
}

std::optional<std::string> DiagnosticsExport::poll(
    const std::function<std::string()>& build_report) {
  auto answer = pending_.poll();
  if (!answer) return std::nullopt;
  pending_ = PendingFileDialog();
  switch (answer->kind) {
    case FileDialogAnswer::Kind::Cancelled:
      return std::nullopt;
    case FileDialogAnswer::Kind::Failed:
      return fmt::format("Diagnostics export failed: {}", answer->error);
    case FileDialogAnswer::Kind::Chosen:
      break;
  }
  std::string report;
  // A report builder that throws ends in a status text, before anything has been written.
  try {
    report = build_report();
  } catch (const std::exception& e) {
    return fmt::format("Diagnostics export failed: {}", e.what());
  }
  const auto path = answer->fs_path();
  // The view borrows the report's buffer, so the string must stay unchanged until the write
  // returns.
  const core::ByteView bytes(reinterpret_cast<const std::uint8_t*>(report.data()), report.size());
  if (auto written = storage::write_file_atomically(path, bytes, storage::unique_temp_path(path));
      !written) {
    return fmt::format("Diagnostics export failed: {}", written.error());
  }
  return fmt::format("Exported diagnostics to {}", answer->path);
}

bool export_diagnostics(DiagnosticsExport& job, FileDialog& dialog, const Clocks& clocks) {
  return job.start(dialog, clocks.system_ms());
}

}  // namespace vovere::gui
