/*
 * Writes channel messages as sealed rows with keyed hashes of their words, and reads them back by
 * id, in pages or around an anchor. A write seals and hashes the whole batch in memory first, then
 * stores rows and terms in one transaction. A read runs from a bounded query through row decoding
 * to opening the text, and current names win over the labels stored in the row. The ids, sender
 * and timestamp go into the seal as associated data, so the same values have to be given when the
 * text is opened. Page and context reads keep undecodable rows until paging is settled, and only
 * then drop them.
 */
#include "storage/archive.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/keyed_hash.hpp"
#include "core/log.hpp"
#include "storage/archive_batch.hpp"
#include "storage/history_sealing.hpp"
#include "storage/search_terms.hpp"

namespace vovere::storage {

namespace {

auto db_log() {
  return log::get("vovere_storage::db");
}

// SQLite integers are signed 64-bit, so this is the largest timestamp a query can compare with.
constexpr std::uint64_t kMaxSigned =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Page reads ask for one row beyond the limit to learn whether more exist. The sum stops at the
// largest value, because a wrap to 0 would turn the largest limit into an empty page.
std::uint32_t plus_one(std::uint32_t n) {
  return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1;
}

// A fetched row: its position when the id column is well formed, and the decoded row.
struct FetchedRow {
  std::optional<ArchiveCursor> cursor;
  StorageResult<StoredChannelMessage> row;
};

// Reads only the id and timestamp, by their places 0 and 6 in kArchiveColumns, so a row with
// broken reactions still has a position to page from. These numbers have to change together with
// that column list.
std::optional<ArchiveCursor> cursor_of(const Statement& statement) {
  auto id = statement.column_blob(0);
  auto timestamp = statement.column_u64(6);
  if (!id || id->size() != 32 || !timestamp) return std::nullopt;
  ArchiveCursor cursor;
  cursor.timestamp = *timestamp;
  std::copy(id->begin(), id->end(), cursor.id.begin());
  return cursor;
}

// A failed step ends the read and discards the rows gathered so far. A failed decode stays inside
// its own FetchedRow, so the caller still counts the row.
StorageResult<std::vector<FetchedRow>> fetch_rows(Statement& statement) {
  std::vector<FetchedRow> rows;
  for (;;) {
    VOVERE_TRY(bool more, statement.step());
    if (!more) return rows;
    // Both calls read the statement's current row, so they have to run before the next step moves
    // on.
    rows.push_back(FetchedRow{cursor_of(statement), decode_archive_row(statement)});
  }
}

// Rows that fail to decode are left out with a warning; the others are kept.
std::vector<StoredChannelMessage> good_rows(std::vector<FetchedRow>& fetched) {
  std::vector<StoredChannelMessage> out;
  out.reserve(fetched.size());
  for (auto& item : fetched) {
    if (item.row) {
      // Moves the message out of the fetched list, so that list's rows should not be read
      // afterwards. The order is kept.
      out.push_back(std::move(*item.row));
    } else {
      db_log()->warn("skipping unreadable archived channel message {} {}",
                     log::kv("message", item.cursor ? core::to_hex(item.cursor->id) : "?"),
                     log::kv("error", item.row.error().text()));
    }
  }
  return out;
}

// Opens rows into history items; a row whose text does not open is left out with a warning.
std::vector<ChannelHistoryItem> open_rows(const NameSource& names, const StorageKey& key,
                                          const std::vector<StoredChannelMessage>& rows) {
  // The result keeps the order of the rows but can be shorter, so an item's index need not match
  // its row's index.
  std::vector<ChannelHistoryItem> items;
  items.reserve(rows.size());
  for (const auto& row : rows) {
    auto item = open_archived_message(names, key, row);
    if (item) {
      items.push_back(std::move(*item));
    } else {
      db_log()->warn("skipping archived channel message that does not open {} {}",
                     log::kv("message", core::to_hex(row.id)),
                     log::kv("error", item.error().full_text()));
    }
  }
  return items;
}

}  // namespace

// ---- names ----

std::optional<std::string> NameSource::peer_display_name(const core::Id32&) const {
  // The base class answers none to each lookup, so a source overrides only the names it has. For
  // peers, the readers below then fall back to the stored label.
  return std::nullopt;
}
std::optional<std::string> NameSource::hub_name(const core::Id32&) const {
  return std::nullopt;
}
std::optional<std::string> NameSource::channel_name(const core::Id32&, const core::Id32&) const {
  return std::nullopt;
}

// ---- sealing ----

core::Bytes channel_message_storage_aad(const core::Id32& message_id, const core::Id32& hub_id,
                                        const core::Id32& channel_id, const core::Id32& sender,
                                        std::uint64_t timestamp) {
  core::Bytes out;
  // The label is 33 bytes, the four ids take 4 x 32 = 128 and the timestamp 8, which makes 169.
  // The parts after the label have fixed widths, so they need no separators. Changing the order or
  // the label would give different associated data for rows already stored.
  out.reserve(169);
  core::append(out, kChannelMessageStorageLabel);
  core::append(out, message_id);
  core::append(out, hub_id);
  core::append(out, channel_id);
  core::append(out, sender);
  append_u64_be(out, timestamp);
  return out;
}

ContextResult<core::Bytes> seal_channel_message_content(
    const StorageKey& key, const core::Id32& message_id, const core::Id32& hub_id,
    const core::Id32& channel_id, const core::Id32& sender, std::uint64_t timestamp,
    core::ByteView content) {
  // Opening rebuilds the associated data from the row's own columns, so the ids, sender and
  // timestamp given here have to be the ones stored with the result. The sender label, flags,
  // reactions and receipts are not part of it.
  auto sealed = seal_record(
      key, content, channel_message_storage_aad(message_id, hub_id, channel_id, sender, timestamp));
  if (!sealed) {
    return std::unexpected(
        with_context("failed to encrypt channel message for storage", sealed.error()));
  }
  return std::move(*sealed);
}

ContextResult<std::string> open_channel_message_content(const StorageKey& key,
                                                        const StoredChannelMessage& row) {
  auto opened = open_record(
      key, row.content,
      channel_message_storage_aad(row.id, row.hub_id, row.channel_id, row.sender, row.timestamp));
  if (!opened) {
    return std::unexpected(
        with_context("failed to decrypt channel message from storage", opened.error()));
  }
  // Text with invalid UTF-8 is still returned as a string instead of failing the whole message.
  return utf8_lossy(*opened);
}

ContextResult<ChannelHistoryItem> open_archived_message(const NameSource& names,
                                                        const StorageKey& key,
                                                        const StoredChannelMessage& row) {
  // The text is opened first, so a row that fails here costs no name lookups. A deleted row is
  // opened like any other, and its flag is passed on for the caller to act on.
  VOVERE_TRY(std::string text, open_channel_message_content(key, row));
  ChannelHistoryItem item;
  // A peer's current name wins. The label saved with the message is used only when the source
  // answers none.
  item.sender_label = names.peer_display_name(row.sender).value_or(row.sender_label);
  item.sender = row.sender;
  item.text = std::move(text);
  item.reactions = row.reactions;
  item.reader_names.reserve(row.receipts.size());
  for (const auto& receipt : row.receipts) {
    // Names are added in the order of the receipts, one for each, with the same fallback to the
    // stored label.
    item.reader_names.push_back(names.peer_display_name(receipt.peer_id).value_or(receipt.label));
  }
  item.message_id = row.id;
  item.hub_id = row.hub_id;
  item.channel_id = row.channel_id;
  item.timestamp = row.timestamp;
  item.edited = row.edited;
  item.deleted = row.deleted;
  return item;
}

// Hashes the exact bytes of the term, so a lookup matches only when its word was split and
// normalized just as tokenize_search_terms did at write time, and hashed with the same key.
core::Id32 archive_term_hash(const StorageKey& key, std::string_view term) {
  return keyed_hash(key, core::as_bytes(term));
}

// ---- JSON forms ----

std::string write_stored_reactions(const std::vector<StoredChannelReaction>& reactions) {
  if (reactions.empty()) return "[]";
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& reaction : reactions) {
    nlohmann::ordered_json entry;
    entry["emoji"] = reaction.emoji;
    entry["count"] = reaction.count;
    array.push_back(std::move(entry));
  }
  // An indent of -1 gives compact output, and non-ASCII text is left unescaped. The replace
  // handler puts a replacement character in place of invalid UTF-8, where the default would throw.
  // A single reaction "ok" with count 2 becomes [{"emoji":"ok","count":2}].
  return array.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string write_stored_receipts(const std::vector<StoredChannelReceipt>& receipts) {
  if (receipts.empty()) return "[]";
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& receipt : receipts) {
    nlohmann::ordered_json entry;
    entry["peer_id"] = nlohmann::ordered_json::array();
    // The id is written as 32 plain numbers, such as [0,17,255,...], which is the form
    // read_stored_receipts checks for.
    for (std::uint8_t b : receipt.peer_id) entry["peer_id"].push_back(b);
    entry["label"] = receipt.label;
    array.push_back(std::move(entry));
  }
  return array.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

StorageResult<nlohmann::json> parse_json_array(core::ByteView bytes) {
  // With the last argument false, malformed input gives a discarded value instead of an exception.
  // Empty input counts as malformed too, so an empty column is an error and not an empty list.
  nlohmann::json value = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (value.is_discarded()) {
    // Parse again with exceptions on, for the reader's message with its position.
    try {
      auto again = nlohmann::json::parse(bytes.begin(), bytes.end());
      (void)again;
    } catch (const nlohmann::json::exception& e) {
      return std::unexpected(StorageError::serialization(e.what()));
    }
    return std::unexpected(StorageError::serialization("malformed JSON"));
  }
  if (!value.is_array()) {
    return std::unexpected(StorageError::serialization("invalid type: expected a sequence"));
  }
  return value;
}

StorageResult<std::string> string_member(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) {
    return std::unexpected(StorageError::serialization(fmt::format("missing field `{}`", name)));
  }
  if (!it->is_string()) {
    return std::unexpected(
        StorageError::serialization(fmt::format("invalid type for `{}`: expected a string", name)));
  }
  return it->get<std::string>();
}

StorageResult<std::uint64_t> unsigned_value(const nlohmann::json& value, std::uint64_t max,
                                            std::string_view name) {
  // Floating-point numbers are refused even when whole, such as 2.0. The second half catches
  // negative integers, which would turn into huge values in the unsigned conversion below.
  if (!value.is_number_integer() ||
      (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() < 0)) {
    return std::unexpected(StorageError::serialization(
        fmt::format("invalid value for `{}`: expected an integer from 0 to {}", name, max)));
  }
  auto number = value.get<std::uint64_t>();
  // The range is checked at 64 bits, before callers narrow the value. A count of 4294967296 fails
  // here, where a direct cast to 32 bits would make it 0.
  if (number > max) {
    return std::unexpected(StorageError::serialization(
        fmt::format("invalid value for `{}`: {} is above {}", name, number, max)));
  }
  return number;
}

}  // namespace

// One bad entry fails the whole list, and through decode_archive_row the whole row. Unknown keys
// in an entry are ignored.
StorageResult<std::vector<StoredChannelReaction>> read_stored_reactions(core::ByteView json) {
  VOVERE_TRY(auto array, parse_json_array(json));
  std::vector<StoredChannelReaction> out;
  out.reserve(array.size());
  for (const auto& entry : array) {
    if (!entry.is_object()) {
      return std::unexpected(StorageError::serialization("invalid type: expected a reaction map"));
    }
    StoredChannelReaction reaction;
    VOVERE_TRY(reaction.emoji, string_member(entry, "emoji"));
    auto count = entry.find("count");
    if (count == entry.end()) {
      return std::unexpected(StorageError::serialization("missing field `count`"));
    }
    VOVERE_TRY(auto value,
               unsigned_value(*count, std::numeric_limits<std::uint32_t>::max(), "count"));
    reaction.count = static_cast<std::uint32_t>(value);
    out.push_back(std::move(reaction));
  }
  return out;
}

StorageResult<std::vector<StoredChannelReceipt>> read_stored_receipts(core::ByteView json) {
  VOVERE_TRY(auto array, parse_json_array(json));
  std::vector<StoredChannelReceipt> out;
  out.reserve(array.size());
  for (const auto& entry : array) {
    if (!entry.is_object()) {
      return std::unexpected(StorageError::serialization("invalid type: expected a receipt map"));
    }
    StoredChannelReceipt receipt;
    auto peer = entry.find("peer_id");
    if (peer == entry.end()) {
      return std::unexpected(StorageError::serialization("missing field `peer_id`"));
    }
    // The size is checked before the loop indexes the array, since reading past the end of a const
    // JSON array is undefined.
    if (!peer->is_array() || peer->size() != 32) {
      return std::unexpected(StorageError::serialization(
          "invalid value for `peer_id`: expected an array of 32 bytes"));
    }
    for (std::size_t i = 0; i < 32; ++i) {
      VOVERE_TRY(auto b, unsigned_value((*peer)[i], 255, "peer_id"));
      receipt.peer_id[i] = static_cast<std::uint8_t>(b);
    }
    VOVERE_TRY(receipt.label, string_member(entry, "label"));
    out.push_back(std::move(receipt));
  }
  return out;
}

// ---- rows ----

StorageResult<core::Id32> read_id_column(const Statement& row, int column,
                                         std::string_view error_text) {
  VOVERE_TRY(core::Bytes bytes, row.column_blob(column));
  // The copy below writes as many bytes as the blob holds into a 32-byte id, so a blob of another
  // length has to be stopped here.
  if (bytes.size() != 32) {
    return std::unexpected(StorageError::serialization(std::string(error_text)));
  }
  core::Id32 id;
  std::copy(bytes.begin(), bytes.end(), id.begin());
  return id;
}

// The offset `c` lets a query put other columns ahead of the archive ones: with c = 2 the id is
// read from column 2 and the receipts from column 12. The order has to match kArchiveColumns. The
// first column that fails ends the decoding with its error.
StorageResult<StoredChannelMessage> decode_archive_row(const Statement& row, int c) {
  StoredChannelMessage out;
  VOVERE_TRY(out.id, read_id_column(row, c + 0, "invalid channel archive message id"));
  VOVERE_TRY(out.hub_id, read_id_column(row, c + 1, "invalid channel archive hub id"));
  VOVERE_TRY(out.channel_id, read_id_column(row, c + 2, "invalid channel archive channel id"));
  VOVERE_TRY(out.sender, read_id_column(row, c + 3, "invalid channel archive sender id"));
  VOVERE_TRY(out.sender_label, row.column_text(c + 4));
  VOVERE_TRY(out.content, row.column_blob(c + 5));
  VOVERE_TRY(out.timestamp, row.column_u64(c + 6));
  VOVERE_TRY(out.edited, row.column_bool(c + 7));
  VOVERE_TRY(out.deleted, row.column_bool(c + 8));
  VOVERE_TRY(core::Bytes reactions, row.column_blob(c + 9));
  VOVERE_TRY(core::Bytes receipts, row.column_blob(c + 10));
  VOVERE_TRY(out.reactions, read_stored_reactions(reactions));
  VOVERE_TRY(out.receipts, read_stored_receipts(receipts));
  return out;
}

// ---- writes ----

ContextResult<void> persist_archived_message(Database& db, const StorageKey& key,
                                             const core::Id32& message_id, const core::Id32& hub_id,
                                             const core::Id32& channel_id, const core::Id32& sender,
                                             std::string_view sender_label, std::uint64_t timestamp,
                                             std::string_view text, bool edited, bool deleted,
                                             const std::vector<StoredChannelReaction>& reactions,
                                             const std::vector<StoredChannelReceipt>& receipts) {
  const ArchivedMessage message{message_id, hub_id, channel_id, sender,    sender_label, timestamp,
                                text,       edited, deleted,    reactions, receipts};
  // A single message takes the batch path, so replacement, sealing and indexing follow the same
  // rules for one row as for many.
  return persist_archived_messages(db, key, std::span(&message, 1));
}

// Sealing, JSON and term hashing happen before the transaction opens. A sealing failure therefore
// leaves the database untouched, and the write lock is not held during that work. An empty batch
// writes no rows and just commits.
ContextResult<void> persist_archived_messages(Database& db, const StorageKey& key,
                                              std::span<const ArchivedMessage> messages) {
  struct Sealed {
    core::Bytes content;
    std::string reactions_json;
    std::string receipts_json;
  };
  // Filled in step with `messages`, so sealed[i] belongs to messages[i].
  std::vector<Sealed> sealed;
  sealed.reserve(messages.size());
  // Only the last entry of an id gets terms: its row replaces the earlier ones.
  core::KeyedMap<core::Id32, std::size_t> last_entry;
  last_entry.reserve(messages.size());
  // Later entries overwrite earlier ones. For ids A, B, A the map ends with A at 2 and B at 1, so
  // entry 0 gets no terms.
  for (std::size_t i = 0; i < messages.size(); ++i) last_entry[messages[i].message_id] = i;
  // Each message's place in (channel, hub, id) order: with it a term row sorts on its hash and
  // one integer, in the order of the composite term indexes.
  std::vector<std::uint32_t> by_place(messages.size());
  // Positions are kept in 32 bits to keep the term rows small, so a batch has to hold fewer than
  // 2^32 messages.
  for (std::size_t i = 0; i < messages.size(); ++i) by_place[i] = static_cast<std::uint32_t>(i);
  std::sort(by_place.begin(), by_place.end(), [&](std::uint32_t a, std::uint32_t b) {
    const auto& x = messages[a];
    const auto& y = messages[b];
    return std::tie(x.channel_id, x.hub_id, x.message_id) <
           std::tie(y.channel_id, y.hub_id, y.message_id);
  });
  // Turns the sorted list round, from "which message is at this place" to "which place has this
  // message". If by_place is [2, 0, 1], then place[2] = 0, place[0] = 1 and place[1] = 2.
  std::vector<std::uint32_t> place(messages.size());
  for (std::size_t k = 0; k < by_place.size(); ++k)
    place[by_place[k]] = static_cast<std::uint32_t>(k);
  // `place` serves only the sort, while `message` is the index in the batch from which the ids are
  // bound later.
  struct TermRow {
    core::Id32 hash;
    std::uint32_t place;
    std::uint32_t message;
  };
  std::vector<TermRow> terms;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto& m = messages[i];
    VOVERE_TRY(core::Bytes content,
               seal_channel_message_content(key, m.message_id, m.hub_id, m.channel_id, m.sender,
                                            m.timestamp, core::as_bytes(m.text)));
    sealed.push_back(Sealed{std::move(content), write_stored_reactions(m.reactions),
                            write_stored_receipts(m.receipts)});
    // If the last entry of an id is deleted, that id gets no terms at all, even when an earlier
    // entry in the batch had text.
    if (m.deleted || last_entry.at(m.message_id) != i) continue;
    for (const auto& term : tokenize_search_terms(m.text)) {
      terms.push_back(
          TermRow{archive_term_hash(key, term), place[i], static_cast<std::uint32_t>(i)});
    }
  }
  // In the order of the term indexes, so that each index page is visited once per batch.
  std::sort(terms.begin(), terms.end(), [](const TermRow& a, const TermRow& b) {
    // SQLite also compares blobs byte by byte as memcmp does, so this order agrees with the order
    // of the hashes in an index.
    const int order = std::memcmp(a.hash.data(), b.hash.data(), a.hash.size());
    return order != 0 ? order < 0 : a.place < b.place;
  });

  // The rows and their terms go in together (a savepoint inside the caller's transaction), so
  // a crash never leaves a row that search cannot find.
  auto write = [&]() -> StorageResult<void> {
    VOVERE_TRY(auto transaction, Transaction::begin_immediate(db));
    VOVERE_TRY(auto insert,
               db.prepare("INSERT OR REPLACE INTO channel_archive_messages (id, hub_id, "
                          "channel_id, sender, sender_label, content, timestamp, edited, deleted, "
                          "reactions, receipts) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
                          "?11)"));
    VOVERE_TRY(auto clear, db.prepare("DELETE FROM channel_archive_terms WHERE message_id = ?1"));
    // Rows go in by input order, so for a repeated id the last entry replaces the earlier ones, in
    // line with last_entry.
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const auto& m = messages[i];
      VOVERE_TRY_VOID(insert.bind_blob(1, m.message_id));
      VOVERE_TRY_VOID(insert.bind_blob(2, m.hub_id));
      VOVERE_TRY_VOID(insert.bind_blob(3, m.channel_id));
      VOVERE_TRY_VOID(insert.bind_blob(4, m.sender));
      VOVERE_TRY_VOID(insert.bind_text(5, m.sender_label));
      VOVERE_TRY_VOID(insert.bind_blob(6, sealed[i].content));
      VOVERE_TRY_VOID(insert.bind_u64(7, m.timestamp));
      VOVERE_TRY_VOID(insert.bind_bool(8, m.edited));
      VOVERE_TRY_VOID(insert.bind_bool(9, m.deleted));
      // Both JSON texts are bound as blobs, and decode_archive_row reads them back with
      // column_blob.
      VOVERE_TRY_VOID(insert.bind_blob(10, core::as_bytes(sealed[i].reactions_json)));
      VOVERE_TRY_VOID(insert.bind_blob(11, core::as_bytes(sealed[i].receipts_json)));
      VOVERE_TRY_VOID(insert.run());
      // SQLite refuses new bindings on a statement that has been stepped but not reset, so each
      // run is followed by a reset before the next round.
      VOVERE_TRY_VOID(insert.reset());
      // Old terms are removed even when the message gets no new ones. Otherwise an edited or
      // deleted message could still be found by words it no longer has.
      VOVERE_TRY_VOID(clear.bind_blob(1, m.message_id));
      VOVERE_TRY_VOID(clear.run());
      VOVERE_TRY_VOID(clear.reset());
    }
    // The rows and the removal of old terms still have to be committed when there is nothing to
    // index, for example when the whole batch is deleted messages.
    if (terms.empty()) return transaction.commit();
    VOVERE_TRY(auto term,
               db.prepare("INSERT OR REPLACE INTO channel_archive_terms (message_id, hub_id, "
                          "channel_id, term_hash) VALUES (?1, ?2, ?3, ?4)"));
    // Terms are inserted only after all rows have been cleared. Inside the loop above, a later
    // entry with the same id would clear by message id too, so the two steps are kept apart.
    for (const auto& row : terms) {
      const auto& m = messages[row.message];
      VOVERE_TRY_VOID(term.bind_blob(1, m.message_id));
      VOVERE_TRY_VOID(term.bind_blob(2, m.hub_id));
      VOVERE_TRY_VOID(term.bind_blob(3, m.channel_id));
      VOVERE_TRY_VOID(term.bind_blob(4, row.hash));
      VOVERE_TRY_VOID(term.run());
      VOVERE_TRY_VOID(term.reset());
    }
    return transaction.commit();
  };
  auto written = write();
  if (!written) {
    return std::unexpected(
        with_context("failed to persist channel archive message", written.error()));
  }
  return {};
}

// ---- reads ----

StorageResult<std::optional<StoredChannelMessage>> load_archived_message(
    Database& db, const core::Id32& message_id) {
  VOVERE_TRY(auto statement,
             db.prepare(fmt::format("SELECT {} FROM channel_archive_messages WHERE id = ?1 LIMIT 1",
                                    kArchiveColumns)));
  VOVERE_TRY_VOID(statement.bind_blob(1, message_id));
  VOVERE_TRY(bool row, statement.step());
  // An unknown id is a success with an empty optional. A row that exists but does not decode is an
  // error here, unlike in the list reads, which skip it.
  if (!row) return std::optional<StoredChannelMessage>{};
  VOVERE_TRY(auto message, decode_archive_row(statement));
  return std::optional<StoredChannelMessage>(std::move(message));
}

namespace {

// Rows of the channel before the bound, newest first, as fetched (decoded or not).
StorageResult<std::vector<FetchedRow>> fetch_before(Database& db, const core::Id32& hub_id,
                                                    const core::Id32& channel_id,
                                                    std::optional<std::uint64_t> before,
                                                    std::optional<core::Id32> before_id,
                                                    std::uint32_t limit) {
  const std::uint64_t bound = std::min(before.value_or(kMaxSigned), kMaxSigned);
  // With rows (100, a), (100, b) and (100, c) and a page that ended at b, before = 100 with
  // before_id = b continues at a. With the timestamp alone, a would be passed over. Only these two
  // fixed texts go into the SQL, and the values are bound.
  const char* condition =
      before_id ? "(timestamp < ?3 OR (timestamp = ?3 AND id < ?5))" : "timestamp < ?3";
  VOVERE_TRY(auto statement,
             db.prepare(fmt::format("SELECT {} FROM channel_archive_messages WHERE hub_id = ?1 "
                                    "AND channel_id = ?2 AND {} ORDER BY timestamp DESC, id DESC "
                                    "LIMIT ?4",
                                    kArchiveColumns, condition)));
  VOVERE_TRY_VOID(statement.bind_blob(1, hub_id));
  VOVERE_TRY_VOID(statement.bind_blob(2, channel_id));
  VOVERE_TRY_VOID(statement.bind_u64(3, bound));
  // Widening the unsigned 32-bit limit keeps it from going negative, which SQLite would take as no
  // limit.
  VOVERE_TRY_VOID(statement.bind_i64(4, limit));
  // Parameter ?5 exists only in the longer condition, and SQLite reports an error for binding a
  // parameter the statement lacks.
  if (before_id) VOVERE_TRY_VOID(statement.bind_blob(5, *before_id));
  return fetch_rows(statement);
}

// Sorts oldest first so that the limit keeps the rows nearest to `after`; newest first would
// return the far end of the channel. The row at `after` itself is excluded, because both
// comparisons are strict.
StorageResult<std::vector<FetchedRow>> fetch_after(Database& db, const core::Id32& hub_id,
                                                   const core::Id32& channel_id,
                                                   const ArchiveCursor& after,
                                                   std::uint32_t limit) {
  VOVERE_TRY(auto statement,
             db.prepare(fmt::format("SELECT {} FROM channel_archive_messages WHERE hub_id = ?1 "
                                    "AND channel_id = ?2 AND (timestamp > ?3 OR (timestamp = ?3 "
                                    "AND id > ?5)) ORDER BY timestamp ASC, id ASC LIMIT ?4",
                                    kArchiveColumns)));
  VOVERE_TRY_VOID(statement.bind_blob(1, hub_id));
  VOVERE_TRY_VOID(statement.bind_blob(2, channel_id));
  VOVERE_TRY_VOID(statement.bind_u64(3, after.timestamp));
  VOVERE_TRY_VOID(statement.bind_i64(4, limit));
  VOVERE_TRY_VOID(statement.bind_blob(5, after.id));
  return fetch_rows(statement);
}

}  // namespace

// The returned text is still sealed. The limit applies before unreadable rows are dropped, so a
// result shorter than `limit` does not prove that the channel has no older rows.
StorageResult<std::vector<StoredChannelMessage>> load_archive_rows_before(
    Database& db, const core::Id32& hub_id, const core::Id32& channel_id,
    std::optional<std::uint64_t> before, std::uint32_t limit, std::optional<core::Id32> before_id) {
  VOVERE_TRY(auto fetched, fetch_before(db, hub_id, channel_id, before, before_id, limit));
  return good_rows(fetched);
}

ContextResult<ArchivePage> load_archive_page(const NameSource& names, const StorageKey& key,
                                             Database& db, const core::Id32& hub_id,
                                             const core::Id32& channel_id,
                                             std::optional<std::uint64_t> before,
                                             std::uint32_t limit,
                                             std::optional<core::Id32> before_id) {
  // With limit 50 this asks for 51 rows, and a 51st row sets has_more. A limit of 0 gives an empty
  // page without a cursor, where has_more tells whether any row lies before the bound.
  auto fetched = fetch_before(db, hub_id, channel_id, before, before_id, plus_one(limit));
  if (!fetched) {
    return std::unexpected(
        with_context("failed to load archived channel history page", fetched.error()));
  }
  ArchivePage page;
  // Counted before unreadable rows are dropped. Otherwise one bad row among 51 would make the page
  // look like the last one.
  page.has_more = fetched->size() > limit;
  // Rows come newest first, so the extra one at the back is the oldest, and the next page will
  // fetch it again.
  if (page.has_more) fetched->resize(limit);
  // Walks from the oldest row and takes the first usable position. A row that does not decode can
  // still provide it, so the next request moves past that row instead of getting stuck on it.
  for (auto it = fetched->rbegin(); it != fetched->rend(); ++it) {
    if (it->cursor) {
      page.oldest = it->cursor;
      break;
    }
  }
  auto rows = good_rows(*fetched);
  // The query returns the newest rows first, while a page shows the oldest first.
  std::reverse(rows.begin(), rows.end());
  page.items = open_rows(names, key, rows);
  return page;
}

ContextResult<ArchiveContext> load_archive_context(const NameSource& names, const StorageKey& key,
                                                   Database& db, const core::Id32& hub_id,
                                                   const core::Id32& channel_id,
                                                   const core::Id32& anchor_id,
                                                   std::uint32_t older_count,
                                                   std::uint32_t newer_count) {
  // An anchor that exists but does not decode fails the whole call, since there would be no
  // reliable position to read around.
  auto anchor = load_archived_message(db, anchor_id);
  if (!anchor) {
    return std::unexpected(with_context("failed to load archived anchor message", anchor.error()));
  }
  ArchiveContext context;
  // An unknown anchor gives an empty context with both flags false, not an error.
  if (!anchor->has_value()) return context;
  // Copied out now because the anchor row is moved into the result further down.
  const ArchiveCursor at{(*anchor)->timestamp, (*anchor)->id};

  // The bound is the anchor's own position, so the anchor is not fetched again, while rows of the
  // same millisecond with a lower id are. With older_count 2 and rows 5, 4, 3 before the anchor, 5
  // and 4 stay and has_older is set.
  auto older = fetch_before(db, hub_id, channel_id, at.timestamp, at.id, plus_one(older_count));
  if (!older) {
    return std::unexpected(with_context("failed to load older archived context", older.error()));
  }
  context.has_older = older->size() > older_count;
  if (context.has_older) older->resize(older_count);

  auto newer = fetch_after(db, hub_id, channel_id, at, plus_one(newer_count));
  if (!newer) {
    return std::unexpected(with_context("failed to load newer archived context", newer.error()));
  }
  context.has_newer = newer->size() > newer_count;
  // These rows come oldest first, so the extra one dropped here is the furthest from the anchor.
  if (context.has_newer) newer->resize(newer_count);

  std::vector<StoredChannelMessage> rows = good_rows(*older);
  // Only the older half is reversed. The newer rows already ascend, so older rows, anchor and
  // newer rows join into one ascending list.
  std::reverse(rows.begin(), rows.end());
  rows.push_back(std::move(**anchor));
  for (auto& row : good_rows(*newer)) rows.push_back(std::move(row));
  // The anchor is opened like the rest, so if its text does not open, the context comes back
  // without it and callers should look it up by id, not by index.
  context.items = open_rows(names, key, rows);
  return context;
}

}  // namespace vovere::storage
