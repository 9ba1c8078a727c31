#pragma once
// The sealed history of shared and received files, and the archived message that announces
// each file in its channel.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "core/compact.hpp"
#include "storage/db.hpp"
#include "storage/history_sealing.hpp"

namespace vovere::storage {

struct FileTransferDetails {
  core::Id32 hub_id{};
  core::Id32 channel_id{};
  core::Id32 sender{};
  std::string file_name;
  core::Id32 blob_id{};
  std::uint64_t size = 0;
  std::string path;
  bool outgoing = false;

  bool operator==(const FileTransferDetails&) const = default;
};

struct FileTransferEvent {
  core::Id32 transfer_id{};
  std::uint64_t timestamp = 0;
  FileTransferDetails details;
  bool restored = false;

  bool operator==(const FileTransferEvent&) const = default;
};

void encode_file_transfer_details(core::Bytes& out, const FileTransferDetails& details);
[[nodiscard]] core::DecodeResult<FileTransferDetails> decode_file_transfer_details(
    core::Cursor& in);

// "0.5 KB", "1024.0 KB", "1.0 MB": one decimal, ties to even.
std::string file_size_text(std::uint64_t size);
// "[File: name (size)]".
std::string file_share_text(std::string_view file_name, std::uint64_t size);

// Archives the channel message that announces the file, unless a row holds its id.
[[nodiscard]] ContextResult<void> archive_file_share_message(
    Database& db, const StorageKey& key, const core::Id32& message_id, const core::Id32& hub_id,
    const core::Id32& channel_id, const core::Id32& sender, std::string_view sender_label,
    std::uint64_t timestamp, std::string_view file_name, std::uint64_t size);

// Stores the record; a failure is logged and the event is produced all the same.
[[nodiscard]] ContextResult<void> insert_file_transfer_row(Database& db, const StorageKey& key,
                                                           const core::Id32& transfer_id,
                                                           std::uint64_t timestamp,
                                                           const FileTransferDetails& details);
FileTransferEvent persist_file_transfer(Database& db, const StorageKey& key,
                                        const core::Id32& transfer_id, std::uint64_t timestamp,
                                        const FileTransferDetails& details);

// Every stored record, oldest first (equal times by id). Rows that cannot be read, opened or
// decoded are left out with a warning.
std::vector<FileTransferEvent> restore_file_transfers(Database& db, const StorageKey& key);

}  // namespace vovere::storage
