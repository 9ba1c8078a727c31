#pragma once
// Associated-data blocks that bind each sealed history value to its row, and the sealing of
// direct-message texts.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "storage/storage_crypto.hpp"
#include "storage/storage_error.hpp"

namespace vovere::storage {

inline constexpr std::string_view kDirectMessageStorageLabel = "vovere-direct-message-storage-v1";
inline constexpr std::string_view kDirectCallStorageLabel = "vovere-direct-call-storage-v1";
inline constexpr std::string_view kFileTransferStorageLabel = "vovere-file-transfer-storage-v1";
inline constexpr std::string_view kAppPreferencesStorageLabel = "vovere-app-preferences-storage-v1";

// Label, message id, peer id, sender id, timestamp big-endian: 136 bytes.
core::Bytes direct_message_storage_aad(const core::Id32& message_id, const core::Id32& peer_id,
                                       const core::Id32& sender_id, std::uint64_t timestamp);
// Label, call id, peer id, started_at little-endian: 101 bytes.
core::Bytes direct_call_storage_aad(const core::Id32& call_id, const core::Id32& peer_id,
                                    std::uint64_t started_at);
// Label, transfer id, timestamp little-endian: 71 bytes.
core::Bytes file_transfer_storage_aad(const core::Id32& transfer_id, std::uint64_t timestamp);
// Label, then the app_settings key text.
core::Bytes app_preferences_storage_aad(std::string_view key);

void append_u64_be(core::Bytes& out, std::uint64_t value);
void append_u64_le(core::Bytes& out, std::uint64_t value);

// UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(core::ByteView bytes);

// A direct_messages row as read back.
struct DirectMessageRow {
  core::Id32 id{};
  core::Id32 peer_id{};
  core::Id32 sender{};
  core::Bytes content;
  std::uint64_t timestamp = 0;
};

[[nodiscard]] ContextResult<core::Bytes> seal_direct_message_content(
    const StorageKey& key, const core::Id32& message_id, const core::Id32& peer_id,
    const core::Id32& sender_id, std::uint64_t timestamp, core::ByteView content);
[[nodiscard]] ContextResult<std::string> open_direct_message_content(const StorageKey& key,
                                                                     const DirectMessageRow& row);

}  // namespace vovere::storage
