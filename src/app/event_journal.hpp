#pragma once
// Append-only sealed journals of signed events: "events/hub-<hex>.log" per hub and
// "events/global.log" for identity events. Each record is a u32 little-endian length and a
// sealed box over the event's signed encoding. Blocking file I/O.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "events/event_envelope.hpp"

namespace vovere::app {

inline constexpr std::string_view kEventJournalLabel = "vovere-event-journal-v1";
inline constexpr std::uint32_t kJournalRecordLimit = 4'194'304;

class EventJournal {
 public:
  // `folder` is "<data>/events"; it is created by the first append.
  EventJournal(std::filesystem::path folder, const core::Id32& storage_key);

  const std::filesystem::path& folder() const { return folder_; }
  const core::Id32& storage_key() const { return storage_key_; }

  // Serialises appends to one file; journal writers take it around "take pending, append".
  std::mutex& file_lock(const std::optional<core::Id32>& hub_id);

  // Before the first append to a file in this run, a torn tail (a crash mid-append) is cut
  // back to the last whole record, so that later appends stay readable. Returns the verified
  // size of the file.
  std::expected<std::uint64_t, std::string> repair_tail(const std::filesystem::path& path);

 private:
  friend std::expected<void, std::string> append_event_journal(
      EventJournal&, const std::optional<core::Id32>&, const std::vector<events::EventEnvelope>&);

  std::filesystem::path folder_;
  core::Id32 storage_key_;
  std::mutex mutex_;
  std::map<std::filesystem::path, std::unique_ptr<std::mutex>> file_locks_;
  std::map<std::filesystem::path, std::uint64_t> verified_size_;
};

std::filesystem::path event_journal_path(const std::filesystem::path& folder,
                                         const std::optional<core::Id32>& hub_id);

// Appends the events in order with one write and one flush; the append that creates the file
// flushes its folder too. A batch holding an event whose record would exceed
// kJournalRecordLimit writes nothing. Error texts: "encode event: {}", "seal event: {}",
// "create {}: {}", "open {}: {}", "write {}: {}".
[[nodiscard]] std::expected<void, std::string> append_event_journal(
    EventJournal& journal, const std::optional<core::Id32>& hub_id,
    const std::vector<events::EventEnvelope>& events);

// Every event that opens and decodes, in file order; never fails.
std::vector<events::EventEnvelope> read_event_journal(const EventJournal& journal,
                                                    const std::optional<core::Id32>& hub_id);

void delete_event_journal(const std::filesystem::path& folder, const core::Id32& hub_id);

}  // namespace vovere::app
