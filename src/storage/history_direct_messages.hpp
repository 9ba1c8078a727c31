#pragma once
// The sealed history of direct messages.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "storage/db.hpp"
#include "storage/history_sealing.hpp"

namespace vovere::storage {

// A direct message as handed to the window; restored when it was read back at launch.
struct DirectMessageEvent {
  core::Id32 message_id{};
  core::Id32 peer_id{};
  core::Id32 sender{};
  std::string text;
  std::uint64_t timestamp = 0;
  bool restored = false;

  bool operator==(const DirectMessageEvent&) const = default;
};

// Seals the content and inserts the row when no row holds this id: false when one does (a
// copy of the message seen before), and that row stays as it is.
[[nodiscard]] ContextResult<bool> insert_direct_message_row(
    Database& db, const StorageKey& key, const core::Id32& message_id, const core::Id32& peer_id,
    const core::Id32& sender, std::uint64_t timestamp, core::ByteView content);

// Stores the message; a failure is logged and the event is produced all the same.
DirectMessageEvent persist_direct_message(Database& db, const StorageKey& key,
                                          const core::Id32& message_id, const core::Id32& peer_id,
                                          const core::Id32& sender, std::string_view text,
                                          std::uint64_t timestamp);

// Every stored message, oldest first (equal times by id). Rows that cannot be read or opened
// are left out with a warning.
std::vector<DirectMessageEvent> restore_direct_messages(Database& db, const StorageKey& key);

}  // namespace vovere::storage
