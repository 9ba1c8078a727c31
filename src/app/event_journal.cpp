/*
 * Keeps signed events on disk as sealed, length-prefixed records, one file per hub and one for
 * identity events. An append goes through repair_tail before it writes, so new records start where
 * the last whole one ends. Both the repair and the reader walk the file by its length fields, but
 * the reader changes nothing on disk. mutex_ guards just the two maps and is not held during file
 * work, so a caller of append_event_journal must hold file_lock for the same hub around the call.
 */
#include "app/event_journal.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "core/log.hpp"
#include "crypto/sealed_box.hpp"
#include "events/event_codec.hpp"
#include "storage/file_io.hpp"

namespace vovere::app {

namespace {

auto logger() { return log::get("vovere::event_journal"); }

// Reads errno at the moment of the call. Error paths that still have to close a descriptor
// therefore store this text first, since close may overwrite errno.
std::string errno_text() { return std::error_code(errno, std::generic_category()).message(); }

// These bytes must be identical when a record is sealed and when it is opened. Including the hub
// id ties a record to its hub: moved into another hub's file, it no longer opens. The identity
// journal uses the label alone.
core::Bytes associated_data(const std::optional<core::Id32>& hub_id) {
  core::Bytes ad(kEventJournalLabel.size() + (hub_id ? hub_id->size() : 0));
  std::copy(kEventJournalLabel.begin(), kEventJournalLabel.end(), ad.begin());
  if (hub_id) std::copy(hub_id->begin(), hub_id->end(), ad.begin() + kEventJournalLabel.size());
  return ad;
}

// Builds the value byte by byte, so neither host byte order nor alignment matters: 01 02 00 00
// gives 513.
std::uint32_t read_le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Offset just after the last whole record; `clean` is false when anything follows it.
struct Scan {
  // Equal to `size` when the file ends on a record boundary; smaller when a tail has to be cut.
  std::uint64_t end = 0;
  std::uint64_t size = 0;
  bool oversized = false;  // stopped at a length above the limit
};

// Hops from header to header without reading the bodies, so it proves that the lengths fit, not
// that the records open. Example: in a 100-byte file a first record of 40 bytes moves the offset
// to 44; if the next header says 60, just 52 bytes are left after it, and the scan ends at 44.
std::expected<Scan, std::string> scan_records(int fd) {
  Scan scan;
  const off_t size = ::lseek(fd, 0, SEEK_END);
  if (size < 0) return std::unexpected(errno_text());
  scan.size = static_cast<std::uint64_t>(size);
  std::uint64_t offset = 0;
  // The offset never passes the size, so the unsigned subtraction cannot wrap. One to three
  // leftover bytes end the loop too and count as a partial tail.
  while (scan.size - offset >= 4) {
    std::uint8_t header[4];
    if (::pread(fd, header, 4, static_cast<off_t>(offset)) != 4) return std::unexpected(errno_text());
    const std::uint32_t len = read_le32(header);
    // Tested before the fit. An append refuses records this long, so such a length means damage
    // and not an interrupted write, and repair_tail treats the two differently.
    if (len > kJournalRecordLimit) {
      scan.oversized = true;
      break;
    }
    if (scan.size - offset - 4 < len) break;
    offset += 4 + static_cast<std::uint64_t>(len);
  }
  scan.end = offset;
  return scan;
}

std::expected<void, std::string> sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("write {}: {}", folder.string(), errno_text()));
  if (::fsync(fd) != 0) {
    const std::string reason = errno_text();
    ::close(fd);
    return std::unexpected(fmt::format("write {}: {}", folder.string(), reason));
  }
  ::close(fd);
  return {};
}

}  // namespace

EventJournal::EventJournal(std::filesystem::path folder, const core::Id32& storage_key)
    : folder_(std::move(folder)), storage_key_(storage_key) {}

// Entries are never erased, so the returned reference stays valid as long as the journal lives.
// mutex_ covers the lookup alone and is free again before the caller locks the result.
std::mutex& EventJournal::file_lock(const std::optional<core::Id32>& hub_id) {
  const auto path = event_journal_path(folder_, hub_id);
  std::lock_guard lock(mutex_);
  auto& slot = file_locks_[path];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

std::filesystem::path event_journal_path(const std::filesystem::path& folder,
                                         const std::optional<core::Id32>& hub_id) {
  if (!hub_id) return folder / "global.log";
  return folder / fmt::format("hub-{}.log", core::to_hex(*hub_id));
}

// The scan is skipped while the file still has the size remembered from the last repair or append.
// A different size, such as after a write that failed midway, brings a new scan.
std::expected<std::uint64_t, std::string> EventJournal::repair_tail(const std::filesystem::path& path) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = verified_size_.find(path); it != verified_size_.end()) {
      std::error_code ec;
      const auto size = std::filesystem::file_size(path, ec);
      if (!ec && size == it->second) return size;
    }
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    // A missing file counts as verified with 0 bytes; the append then creates it.
    if (errno == ENOENT) return 0;
    return std::unexpected(fmt::format("open {}: {}", path.string(), errno_text()));
  }
  auto scan = scan_records(fd);
  if (!scan) {
    ::close(fd);
    return std::unexpected(fmt::format("open {}: {}", path.string(), scan.error()));
  }
  if (scan->end < scan->size) {
    if (scan->oversized) {
      // Not a torn append: keep the whole damaged file aside before cutting it.
      const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
      std::error_code ec;
      std::filesystem::path aside;
      // Counts up until the name is unused, so that an earlier copy made in the same millisecond
      // is kept.
      for (int n = 0;; ++n) {
        aside = path;
        aside += n == 0 ? fmt::format(".damaged-{}", now_ms) : fmt::format(".damaged-{}-{}", now_ms, n);
        if (!std::filesystem::exists(aside, ec)) break;
      }
      std::filesystem::copy_file(path, aside, ec);
      // Without the copy the file is not cut, and the append that asked for the repair fails as
      // well.
      if (ec) {
        ::close(fd);
        return std::unexpected(fmt::format("write {}: {}", aside.string(), ec.message()));
      }
    }
    logger()->warn("cutting a partial record off the event journal {} {} {}",
                   log::kv("path", path.string()), log::kv("offset", scan->end),
                   log::kv("size", scan->size));
    // The cut is flushed before the size is remembered. The file now ends on a record boundary,
    // which is where O_APPEND puts the next record.
    if (::ftruncate(fd, static_cast<off_t>(scan->end)) != 0 || ::fsync(fd) != 0) {
      const std::string reason = errno_text();
      ::close(fd);
      return std::unexpected(fmt::format("write {}: {}", path.string(), reason));
    }
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  verified_size_[path] = scan->end;
  return scan->end;
}

std::expected<void, std::string> append_event_journal(EventJournal& journal,
                                                      const std::optional<core::Id32>& hub_id,
                                                      const std::vector<events::EventEnvelope>& events) {
  if (events.empty()) return {};
  const core::Bytes ad = associated_data(hub_id);
  // The whole batch is sealed here before the folder or the file is touched, so a failure in this
  // loop leaves the disk as it was.
  core::Bytes buffer;
  for (const auto& event : events) {
    core::Bytes encoded;
    events::encode_signed_event(event, encoded);
    auto sealed = crypto::seal_with_label(journal.storage_key(), encoded, ad);
    if (!sealed) return std::unexpected(fmt::format("seal event: {}", sealed.error().display()));
    // A reader stops at a longer record, and every record after it would be lost.
    if (sealed->size() > kJournalRecordLimit) {
      return std::unexpected(
          fmt::format("seal event: record of {} bytes exceeds the limit of {} bytes",
                      sealed->size(), kJournalRecordLimit));
    }
    const auto len = static_cast<std::uint32_t>(sealed->size());
    // Lowest byte first, matching read_le32: a length of 300 is stored as 2C 01 00 00.
    for (int i = 0; i < 4; ++i) buffer.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
    buffer.insert(buffer.end(), sealed->begin(), sealed->end());
  }

  std::error_code ec;
  // True when the folder had to be created, in which case its parent needs a flush at the end.
  const bool new_folder = std::filesystem::create_directories(journal.folder(), ec);
  if (ec) return std::unexpected(fmt::format("create {}: {}", journal.folder().string(), ec.message()));

  const auto path = event_journal_path(journal.folder(), hub_id);
  auto verified = journal.repair_tail(path);
  if (!verified) return std::unexpected(verified.error());

  bool new_file = false;
  // Opening without O_CREAT first shows whether the file is new, which decides about the folder
  // flush below. A new file is readable and writable by its owner alone.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    new_file = true;
  }
  if (fd < 0) return std::unexpected(fmt::format("open {}: {}", path.string(), errno_text()));
  std::size_t done = 0;
  // write may accept fewer bytes than asked, so the loop goes on from `done`. If it fails partway,
  // the remembered size no longer matches the file, and the next repair_tail cuts the partial
  // record; whole records already written stay.
  while (done < buffer.size()) {
    const ssize_t n = ::write(fd, buffer.data() + done, buffer.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string reason = errno_text();
      ::close(fd);
      return std::unexpected(fmt::format("write {}: {}", path.string(), reason));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const std::string reason = errno_text();
    ::close(fd);
    return std::unexpected(fmt::format("write {}: {}", path.string(), reason));
  }
  ::close(fd);
  {
    // Recorded before the folder flushes, because the records are in the file even if one of those
    // fails.
    std::lock_guard lock(journal.mutex_);
    journal.verified_size_[path] = *verified + buffer.size();
  }
  // A new file's name lasts a crash only once its folder is flushed too.
  if (new_file) {
    if (auto synced = sync_folder(journal.folder()); !synced) return synced;
    if (new_folder && journal.folder().has_parent_path()) {
      if (auto synced = sync_folder(journal.folder().parent_path()); !synced) return synced;
    }
  }
  return {};
}

// Takes no lock and repairs nothing. A file that cannot be read gives an empty list, the same as
// one without records.
std::vector<events::EventEnvelope> read_event_journal(const EventJournal& journal,
                                                    const std::optional<core::Id32>& hub_id) {
  std::vector<events::EventEnvelope> events;
  const auto path = event_journal_path(journal.folder(), hub_id);
  auto bytes = storage::read_whole_file(path);
  if (!bytes) return events;
  const core::Bytes ad = associated_data(hub_id);
  std::size_t offset = 0;
  while (bytes->size() - offset >= 4) {
    const std::uint32_t len = read_le32(bytes->data() + offset);
    // The same two limits as in scan_records. The reader has to stop here, since without a usable
    // length the next header cannot be found.
    if (len > kJournalRecordLimit || bytes->size() - offset - 4 < len) {
      logger()->warn("event journal ends in a partial record {} {}", log::kv("path", path.string()),
                     log::kv("offset", offset));
      break;
    }
    const core::ByteView sealed(bytes->data() + offset + 4, len);
    auto plain = crypto::open_with_label(journal.storage_key(), sealed, ad);
    bool ok = false;
    if (plain) {
      core::Cursor in(*plain);
      if (auto event = events::decode_signed_event(in)) {
        events.push_back(std::move(*event));
        ok = true;
      }
    }
    // One record that fails to open or decode costs only itself, because its length still leads to
    // the next.
    if (!ok) logger()->warn("skipping an unreadable event journal record {}", log::kv("path", path.string()));
    offset += 4 + static_cast<std::size_t>(len);
  }
  return events;
}

// Works on the folder alone, so an EventJournal keeps the size it remembered for this path. That
// does no harm to a later append: repair_tail finds the file missing and starts from 0.
void delete_event_journal(const std::filesystem::path& folder, const core::Id32& hub_id) {
  std::error_code ec;
  std::filesystem::remove(event_journal_path(folder, hub_id), ec);
}

}  // namespace vovere::app
