#pragma once
// Archiving many channel messages in one write.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "storage/archive.hpp"

namespace vovere::storage {

// One message for persist_archived_messages; the views must outlive the call.
struct ArchivedMessage {
  core::Id32 message_id{};
  core::Id32 hub_id{};
  core::Id32 channel_id{};
  core::Id32 sender{};
  std::string_view sender_label;
  std::uint64_t timestamp = 0;
  std::string_view text;
  bool edited = false;
  bool deleted = false;
  std::vector<StoredChannelReaction> reactions;
  std::vector<StoredChannelReceipt> receipts;
};

// persist_archived_message for many messages in one transaction (or one savepoint of the
// caller's): the same rows and terms, written with one statement of each kind and the terms
// in index order. A message id given twice keeps its last entry. Nothing is written when one
// message fails.
[[nodiscard]] ContextResult<void> persist_archived_messages(
    Database& db, const StorageKey& key, std::span<const ArchivedMessage> messages);

}  // namespace vovere::storage
