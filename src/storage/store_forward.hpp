#pragma once
// The store-and-forward cache of channel messages held for offline members, the pending
// direct messages, and the sealed "outbox.bin" that carries both across restarts.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "core/compact.hpp"

namespace vovere::storage {

using core::Bytes;
using core::Id32;

struct HeldMessage {
  Id32 message_id{};
  Id32 recipient{};
  Id32 hub_id{};
  Id32 channel_id{};
  Bytes content;
  Id32 sender{};
  std::uint64_t index = 0;  // the sender's ratchet index, needed to open the content
  Bytes signature;
  std::uint64_t stored_at = 0;  // Unix seconds
  std::uint64_t ttl_secs = 0;

  bool operator==(const HeldMessage&) const = default;
};

// Lifetime of a message filed for an offline member.
inline constexpr std::uint64_t kOfflineTtlSecs = 604'800;
inline constexpr std::size_t kHeldMessageOverhead = 184;

// content + signature + 184.
std::size_t held_message_cost(const HeldMessage& message);

struct StoreForwardCache {
  std::map<Id32, std::vector<HeldMessage>> entries;
  std::size_t per_recipient_limit = 1000;
  std::size_t byte_limit = 104'857'600;
  std::size_t total_bytes = 0;
  std::uint64_t version = 0;
};

struct PendingDirectMessage {
  Id32 message_id{};
  std::string text;
  std::uint64_t created_at = 0;          // Unix milliseconds
  std::optional<std::uint64_t> sent_at;  // Unix milliseconds of the last send

  bool operator==(const PendingDirectMessage&) const = default;
};

struct PendingDirectMessages {
  std::map<Id32, std::vector<PendingDirectMessage>> by_peer;
  std::uint64_t version = 0;
};

// Files a message under its recipient; refuses over the byte or per-recipient limit.
[[nodiscard]] std::expected<void, std::string> add_store_forward_entry(StoreForwardCache& cache,
                                                                       HeldMessage message);

// Removes and returns the recipient's list. Leaves total_bytes and version to the caller,
// which subtracts what it sends (see release_sent_entries).
std::optional<std::vector<HeldMessage>> take_store_forward_entries(StoreForwardCache& cache,
                                                                   const Id32& recipient);

// Accounts for taken messages that were sent: subtracts their cost (stopping at 0) and
// raises the version.
void release_sent_entries(StoreForwardCache& cache, const std::vector<HeldMessage>& sent);

// Every held message, recipient after recipient.
std::vector<HeldMessage> all_held_messages(const StoreForwardCache& cache);

// ---- "outbox.bin" ----

inline constexpr std::string_view kOutboxLabel = "vovere-outbox-v1";
inline constexpr std::string_view kOutboxFileName = "outbox.bin";

struct HeldMessageOutbox {
  std::vector<HeldMessage> held;
  std::map<Id32, std::vector<PendingDirectMessage>> pending_direct_messages;

  bool operator==(const HeldMessageOutbox&) const = default;
};

Bytes encode_outbox(const HeldMessageOutbox& outbox);
core::DecodeResult<HeldMessageOutbox> decode_outbox(core::ByteView bytes);

// Seals and writes the outbox beside "outbox.bin" as "outbox.tmp", flushes, and renames it
// into place; with nothing held it removes the file instead. Blocking file I/O.
[[nodiscard]] std::expected<void, std::string> write_outbox_file(
    const std::filesystem::path& data_dir, const Id32& storage_key, const HeldMessageOutbox& outbox);

struct LoadedOutbox {
  StoreForwardCache cache;
  PendingDirectMessages pending;
};

// Reads "outbox.bin" into a fresh cache (limits applied, expired messages dropped) and the
// pending direct messages last sent in the 7 days before `now_ms` (a clock before 1970 reads
// 0 and keeps them all). A file that does not read, open or decode loads as empty and is
// renamed aside to "outbox.bin.unreadable-<now_ms>" with a warning, so that no later save
// replaces it.
LoadedOutbox load_held_messages(const std::filesystem::path& data_dir, const Id32& storage_key,
                                std::uint64_t now_ms);

// Tracks the versions of the last successful save so that an idle tick does no file work.
class HeldMessageSaver {
 public:
  // True when the cache or the pending map changed since the last successful save.
  bool needs_save(const StoreForwardCache& cache, const PendingDirectMessages& pending) const;
  // Snapshot taken under the caller's lock; saved later without it.
  struct Snapshot {
    HeldMessageOutbox outbox;
    std::uint64_t cache_version = 0;
    std::uint64_t pending_version = 0;
  };
  Snapshot snapshot(const StoreForwardCache& cache, const PendingDirectMessages& pending) const;
  // Writes the snapshot; records its versions on success, logs a warning on failure.
  bool save(const std::filesystem::path& data_dir, const Id32& storage_key, const Snapshot& snap);

 private:
  std::optional<std::pair<std::uint64_t, std::uint64_t>> saved_;
};

}  // namespace vovere::storage
