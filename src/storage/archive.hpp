#pragma once
// The local channel archive: one sealed row per hub-channel message, with a blind index of
// keyed hashes of its words, and the history reads that page through it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "storage/db.hpp"
#include "storage/storage_crypto.hpp"
#include "storage/storage_error.hpp"

namespace vovere::storage {

inline constexpr std::string_view kChannelMessageStorageLabel = "vovere-channel-message-storage-v1";

// What the archive asks of the node: current display names, and the names of hubs and
// channels. Every lookup may answer none.
class NameSource {
 public:
  virtual ~NameSource() = default;
  virtual std::optional<std::string> peer_display_name(const core::Id32& peer) const;
  virtual std::optional<std::string> hub_name(const core::Id32& hub) const;
  virtual std::optional<std::string> channel_name(const core::Id32& hub,
                                                  const core::Id32& channel) const;
};

struct StoredChannelReaction {
  std::string emoji;
  std::uint32_t count = 0;
  bool operator==(const StoredChannelReaction&) const = default;
};

struct StoredChannelReceipt {
  core::Id32 peer_id{};
  std::string label;
  bool operator==(const StoredChannelReceipt&) const = default;
};

// One row of channel_archive_messages.
struct StoredChannelMessage {
  core::Id32 id{};
  core::Id32 hub_id{};
  core::Id32 channel_id{};
  core::Id32 sender{};
  std::string sender_label;
  core::Bytes content;  // sealed text
  std::uint64_t timestamp = 0;
  bool edited = false;
  bool deleted = false;
  std::vector<StoredChannelReaction> reactions;
  std::vector<StoredChannelReceipt> receipts;
};

// One message as the history reads return it.
struct ChannelHistoryItem {
  std::string sender_label;
  // The author's id, from the archive's sender column.
  core::Id32 sender{};
  std::string text;
  std::vector<StoredChannelReaction> reactions;
  std::vector<std::string> reader_names;
  core::Id32 message_id{};
  core::Id32 hub_id{};
  core::Id32 channel_id{};
  std::uint64_t timestamp = 0;
  bool edited = false;
  bool deleted = false;
};

// A position in a channel's history: its (timestamp, message id) order.
struct ArchiveCursor {
  std::uint64_t timestamp = 0;
  core::Id32 id{};
  bool operator==(const ArchiveCursor&) const = default;
};

struct ArchivePage {
  std::vector<ChannelHistoryItem> items;  // oldest first
  bool has_more = false;
  // The oldest row this page covered, to ask for the page before it.
  std::optional<ArchiveCursor> oldest;
};

struct ArchiveContext {
  std::vector<ChannelHistoryItem> items;  // older rows, the anchor, newer rows
  bool has_older = false;
  bool has_newer = false;
};

// Label, message id, hub id, channel id, sender, timestamp big-endian: 169 bytes.
core::Bytes channel_message_storage_aad(const core::Id32& message_id, const core::Id32& hub_id,
                                        const core::Id32& channel_id, const core::Id32& sender,
                                        std::uint64_t timestamp);

[[nodiscard]] ContextResult<core::Bytes> seal_channel_message_content(
    const StorageKey& key, const core::Id32& message_id, const core::Id32& hub_id,
    const core::Id32& channel_id, const core::Id32& sender, std::uint64_t timestamp,
    core::ByteView content);
[[nodiscard]] ContextResult<std::string> open_channel_message_content(
    const StorageKey& key, const StoredChannelMessage& row);
[[nodiscard]] ContextResult<ChannelHistoryItem> open_archived_message(
    const NameSource& names, const StorageKey& key, const StoredChannelMessage& row);

// BLAKE3 keyed with the storage key over the term's UTF-8 bytes.
core::Id32 archive_term_hash(const StorageKey& key, std::string_view term);

// The compact JSON forms of the two lists, and their readers.
std::string write_stored_reactions(const std::vector<StoredChannelReaction>& reactions);
std::string write_stored_receipts(const std::vector<StoredChannelReceipt>& receipts);
[[nodiscard]] StorageResult<std::vector<StoredChannelReaction>> read_stored_reactions(
    core::ByteView json);
[[nodiscard]] StorageResult<std::vector<StoredChannelReceipt>> read_stored_receipts(
    core::ByteView json);

// Inserts or replaces the row, sealing the text afresh, and rebuilds its index terms (none
// for a deleted message), all in one transaction, or one savepoint of the caller's.
[[nodiscard]] ContextResult<void> persist_archived_message(
    Database& db, const StorageKey& key, const core::Id32& message_id, const core::Id32& hub_id,
    const core::Id32& channel_id, const core::Id32& sender, std::string_view sender_label,
    std::uint64_t timestamp, std::string_view text, bool edited, bool deleted,
    const std::vector<StoredChannelReaction>& reactions,
    const std::vector<StoredChannelReceipt>& receipts);

[[nodiscard]] StorageResult<std::optional<StoredChannelMessage>> load_archived_message(
    Database& db, const core::Id32& message_id);

// Up to `limit` rows of the channel before the bound, newest first. The bound is the
// timestamp `before` (clamped to the largest signed 64-bit value; none for no bound) and, when
// `before_id` is given, the rows of that same millisecond whose id sorts below it. A row that
// does not decode is left out with a warning.
[[nodiscard]] StorageResult<std::vector<StoredChannelMessage>> load_archive_rows_before(
    Database& db, const core::Id32& hub_id, const core::Id32& channel_id,
    std::optional<std::uint64_t> before, std::uint32_t limit,
    std::optional<core::Id32> before_id = std::nullopt);

[[nodiscard]] ContextResult<ArchivePage> load_archive_page(
    const NameSource& names, const StorageKey& key, Database& db, const core::Id32& hub_id,
    const core::Id32& channel_id, std::optional<std::uint64_t> before, std::uint32_t limit,
    std::optional<core::Id32> before_id = std::nullopt);

[[nodiscard]] ContextResult<ArchiveContext> load_archive_context(
    const NameSource& names, const StorageKey& key, Database& db, const core::Id32& hub_id,
    const core::Id32& channel_id, const core::Id32& anchor_id, std::uint32_t older_count,
    std::uint32_t newer_count);

// Internal: the eleven columns in column order, for the other archive files.
inline constexpr std::string_view kArchiveColumns =
    "id, hub_id, channel_id, sender, sender_label, content, timestamp, edited, deleted, "
    "reactions, receipts";
[[nodiscard]] StorageResult<StoredChannelMessage> decode_archive_row(const Statement& row,
                                                                     int first_column = 0);
// A 32-byte id column, or SerializationError with the text.
[[nodiscard]] StorageResult<core::Id32> read_id_column(const Statement& row, int column,
                                                       std::string_view error_text);

}  // namespace vovere::storage
