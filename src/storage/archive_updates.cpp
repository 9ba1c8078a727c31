/*
 * Changes one archived message at a time by loading its row, altering it in memory and writing the
 * whole row back. Each public update hands update_row a small function that edits the row and text
 * and says whether to write them. Inserting has its own transaction, because it acts when the row
 * is missing rather than present. A return before the commit leaves the transaction uncommitted.
 */
#include "storage/archive_updates.hpp"

#include <algorithm>
#include <functional>

namespace vovere::storage {

namespace {

constexpr std::string_view kLoadContext = "failed to load archived channel message";
constexpr std::string_view kTransactionContext = "failed to update archived channel message";

// What an update makes of the opened row; false leaves the row as it is.
using Change = std::function<bool(StoredChannelMessage& row, std::string& text)>;

ContextResult<void> update_row(Database& db, const StorageKey& key, const core::Id32& message_id,
                               const Change& change) {
  // An immediate transaction takes the write lock before the row is read. A deferred one would
  // read first and could then fail to gain the lock after another connection had written.
  auto transaction = Transaction::begin_immediate(db);
  if (!transaction) {
    return std::unexpected(with_context(std::string(kTransactionContext), transaction.error()));
  }
  auto loaded = load_archived_message(db, message_id);
  if (!loaded) return std::unexpected(with_context(std::string(kLoadContext), loaded.error()));
  if (!loaded->has_value()) return {};
  StoredChannelMessage row = std::move(**loaded);
  // The text is opened even for changes that ignore it, because persist_archived_message takes it
  // in the clear together with the rest of the row. A row whose text does not open returns that
  // error and stays as it was.
  VOVERE_TRY(std::string text, open_channel_message_content(key, row));
  if (!change(row, text)) return {};
  // Every column is passed again, so whatever the change did not touch is carried over from the
  // loaded row.
  VOVERE_TRY_VOID(persist_archived_message(db, key, row.id, row.hub_id, row.channel_id, row.sender,
                                           row.sender_label, row.timestamp, text, row.edited,
                                           row.deleted, row.reactions, row.receipts));
  auto committed = transaction->commit();
  if (!committed) {
    return std::unexpected(with_context(std::string(kTransactionContext), committed.error()));
  }
  return {};
}

}  // namespace

ContextResult<void> archive_apply_edit(Database& db, const StorageKey& key,
                                       const core::Id32& message_id, std::string_view new_text) {
  // Capturing by reference is sound here and in the other updates, since update_row calls the
  // function before it returns and does not keep it.
  return update_row(db, key, message_id, [&](StoredChannelMessage& row, std::string& text) {
    // An edit that arrives after the deletion must not replace the deletion text.
    if (row.deleted) return false;
    text.assign(new_text);
    row.edited = true;
    return true;
  });
}

ContextResult<void> archive_add_reaction(Database& db, const StorageKey& key,
                                         const core::Id32& message_id, std::string_view emoji) {
  return update_row(db, key, message_id, [&](StoredChannelMessage& row, std::string&) {
    if (row.deleted) return false;
    auto it = std::find_if(row.reactions.begin(), row.reactions.end(),
                           [&](const StoredChannelReaction& r) { return r.emoji == emoji; });
    if (it != row.reactions.end()) {
      // At the largest value the count stays put instead of wrapping round to 0.
      if (it->count < UINT32_MAX) ++it->count;
    } else {
      row.reactions.push_back(StoredChannelReaction{std::string(emoji), 1});
    }
    return true;
  });
}

ContextResult<void> archive_remove_reaction(Database& db, const StorageKey& key,
                                            const core::Id32& message_id, std::string_view emoji) {
  return update_row(db, key, message_id, [&](StoredChannelMessage& row, std::string&) {
    if (row.deleted) return false;
    auto it = std::find_if(row.reactions.begin(), row.reactions.end(),
                           [&](const StoredChannelReaction& r) { return r.emoji == emoji; });
    // Without an entry there is nothing to lower, and the row is written back with the same
    // values.
    if (it == row.reactions.end()) return true;
    // A count of 3 becomes 2, while 1 removes the entry. A stored 0 is removed too, as lowering it
    // would wrap to a huge number.
    if (it->count <= 1) {
      std::erase_if(row.reactions,
                    [&](const StoredChannelReaction& r) { return r.emoji == emoji; });
    } else {
      --it->count;
    }
    return true;
  });
}

ContextResult<void> archive_add_receipt(Database& db, const StorageKey& key,
                                        const core::Id32& message_id, const core::Id32& reader,
                                        std::string_view reader_label) {
  return update_row(db, key, message_id, [&](StoredChannelMessage& row, std::string&) {
    // Receipts are accepted on deleted messages as well. A reader has one entry, found by id, and
    // a repeat only replaces the label; that can change its place, so the sort follows in both
    // cases. Equal labels keep their earlier order.
    auto it = std::find_if(row.receipts.begin(), row.receipts.end(),
                           [&](const StoredChannelReceipt& r) { return r.peer_id == reader; });
    if (it != row.receipts.end()) {
      it->label.assign(reader_label);
    } else {
      row.receipts.push_back(StoredChannelReceipt{reader, std::string(reader_label)});
    }
    // std::string compares by unsigned char, so labels sort by their UTF-8 bytes.
    std::stable_sort(row.receipts.begin(), row.receipts.end(),
                     [](const StoredChannelReceipt& a, const StoredChannelReceipt& b) {
                       return a.label < b.label;
                     });
    return true;
  });
}

ContextResult<void> archive_mark_deleted(Database& db, const StorageKey& key,
                                         const core::Id32& message_id) {
  // Receipts stay. Deleting twice gives the same row again, and the flag set here is what makes
  // later edits and reactions return without writing.
  return update_row(db, key, message_id, [&](StoredChannelMessage& row, std::string& text) {
    text.assign(kDeletedMessageText);
    row.edited = false;
    row.deleted = true;
    row.reactions.clear();
    return true;
  });
}

ContextResult<bool> archive_insert_if_absent(Database& db, const StorageKey& key,
                                             const core::Id32& message_id, const core::Id32& hub_id,
                                             const core::Id32& channel_id, const core::Id32& sender,
                                             std::string_view sender_label, std::uint64_t timestamp,
                                             std::string_view text) {
  // The check and the insert share the write lock, so two connections given the same message
  // cannot both find it missing.
  auto transaction = Transaction::begin_immediate(db);
  if (!transaction) {
    return std::unexpected(with_context(std::string(kTransactionContext), transaction.error()));
  }
  auto loaded = load_archived_message(db, message_id);
  if (!loaded) return std::unexpected(with_context(std::string(kLoadContext), loaded.error()));
  // The existing row wins with its edits, reactions and deletion, so a message delivered again
  // does not bring deleted text back.
  if (loaded->has_value()) return false;
  VOVERE_TRY_VOID(persist_archived_message(db, key, message_id, hub_id, channel_id, sender,
                                           sender_label, timestamp, text, false, false, {}, {}));
  auto committed = transaction->commit();
  if (!committed) {
    return std::unexpected(with_context(std::string(kTransactionContext), committed.error()));
  }
  return true;
}

}  // namespace vovere::storage
