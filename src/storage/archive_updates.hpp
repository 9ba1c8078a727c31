#pragma once
// In-place updates of archived channel messages: edits, reactions, read receipts, deletion and
// first storage of a message that may have arrived before.
//
// Each update reads and writes its row inside one write transaction, so that updates from
// several connections do not overwrite one another. An update of a message that is not
// archived does nothing and succeeds.

#include <cstdint>
#include <string_view>

#include "storage/archive.hpp"

namespace vovere::storage {

inline constexpr std::string_view kDeletedMessageText = "[deleted]";

// Replaces the text and marks the message edited. A deleted message stays deleted.
[[nodiscard]] ContextResult<void> archive_apply_edit(Database& db, const StorageKey& key,
                                                     const core::Id32& message_id,
                                                     std::string_view new_text);
// Raises the count of the emoji's entry, or appends it. Nothing changes on a deleted message.
[[nodiscard]] ContextResult<void> archive_add_reaction(Database& db, const StorageKey& key,
                                                       const core::Id32& message_id,
                                                       std::string_view emoji);
// Lowers the count of the emoji's entry, removing it at the last one. Nothing changes on a
// deleted message.
[[nodiscard]] ContextResult<void> archive_remove_reaction(Database& db, const StorageKey& key,
                                                          const core::Id32& message_id,
                                                          std::string_view emoji);
// Records or relabels the reader's receipt and keeps the list sorted by label.
[[nodiscard]] ContextResult<void> archive_add_receipt(Database& db, const StorageKey& key,
                                                      const core::Id32& message_id,
                                                      const core::Id32& reader,
                                                      std::string_view reader_label);
// Stores "[deleted]", sets deleted, clears edited and the reactions; removes the index terms.
[[nodiscard]] ContextResult<void> archive_mark_deleted(Database& db, const StorageKey& key,
                                                       const core::Id32& message_id);
// Stores the message unless a row with its id exists; true when it was stored.
[[nodiscard]] ContextResult<bool> archive_insert_if_absent(
    Database& db, const StorageKey& key, const core::Id32& message_id, const core::Id32& hub_id,
    const core::Id32& channel_id, const core::Id32& sender, std::string_view sender_label,
    std::uint64_t timestamp, std::string_view text);

}  // namespace vovere::storage
