/*
 * Stores direct messages with sealed content and reads them back in time order. The ids, the
 * sender and the timestamp stay in plain columns, which lets the query sort without opening
 * anything, while the content passes through seal_direct_message_content and
 * open_direct_message_content. The first row stored under an id wins, so a repeated message
 * changes nothing in the table. Storing problems become warnings in persist_direct_message,
 * whereas insert_direct_message_row reports them to its caller.
 */
#include "storage/history_direct_messages.hpp"

#include "core/log.hpp"
#include "storage/archive.hpp"

namespace vovere::storage {

namespace {
auto supervisor_log() {
  return log::get("vovere::supervisor");
}
}  // namespace

ContextResult<bool> insert_direct_message_row(Database& db, const StorageKey& key,
                                              const core::Id32& message_id,
                                              const core::Id32& peer_id, const core::Id32& sender,
                                              std::uint64_t timestamp, core::ByteView content) {
  // The error goes up unchanged because the sealing function has already put its context on it.
  // Sealing comes before the id is looked up, so a duplicate is sealed as well and then dropped by
  // the insert.
  VOVERE_TRY(core::Bytes sealed,
             seal_direct_message_content(key, message_id, peer_id, sender, timestamp, content));
  auto write = [&]() -> StorageResult<bool> {
    // RETURNING is what tells the two outcomes apart: DO NOTHING is no error, so without it a
    // duplicate would look the same as a new row.
    VOVERE_TRY(auto statement, db.prepare("INSERT INTO direct_messages (id, peer_id, sender, "
                                          "content, timestamp) VALUES (?1, ?2, ?3, ?4, ?5) ON "
                                          "CONFLICT(id) DO NOTHING RETURNING id"));
    VOVERE_TRY_VOID(statement.bind_blob(1, message_id));
    VOVERE_TRY_VOID(statement.bind_blob(2, peer_id));
    VOVERE_TRY_VOID(statement.bind_blob(3, sender));
    VOVERE_TRY_VOID(statement.bind_blob(4, sealed));
    VOVERE_TRY_VOID(statement.bind_u64(5, timestamp));
    // A row comes back only when one was inserted.
    VOVERE_TRY(bool inserted, statement.step());
    // step() stops on the returned row, before the statement has finished, so its answer is kept
    // in a variable ahead of this call.
    VOVERE_TRY_VOID(statement.run());
    return inserted;
  };
  auto written = write();
  if (!written) {
    return std::unexpected(with_context("failed to persist direct message", written.error()));
  }
  return *written;
}

// The flag for a duplicate is not passed on: a repeated id yields an event with the text given
// here and no warning, while the table keeps the earlier content. Callers that must tell the cases
// apart need insert_direct_message_row.
DirectMessageEvent persist_direct_message(Database& db, const StorageKey& key,
                                          const core::Id32& message_id, const core::Id32& peer_id,
                                          const core::Id32& sender, std::string_view text,
                                          std::uint64_t timestamp) {
  auto stored = insert_direct_message_row(db, key, message_id, peer_id, sender, timestamp,
                                          core::as_bytes(text));
  if (!stored) {
    supervisor_log()->warn(
        "failed to persist direct message {} {} {} {}",
        log::kv("message", core::to_hex(message_id)), log::kv("peer", core::to_hex(peer_id)),
        log::kv("sender", core::to_hex(sender)), log::kv("error", stored.error().full_text()));
  }
  // The text is copied byte for byte. After a restore it has gone through utf8_lossy, so bytes
  // that are not valid UTF-8 differ between the two events.
  return DirectMessageEvent{message_id, peer_id, sender, std::string(text), timestamp, false};
}

std::vector<DirectMessageEvent> restore_direct_messages(Database& db, const StorageKey& key) {
  std::vector<DirectMessageRow> rows;
  auto read = [&]() -> StorageResult<void> {
    VOVERE_TRY(auto statement, db.prepare("SELECT id, peer_id, sender, content, timestamp FROM "
                                          "direct_messages ORDER BY timestamp ASC, id ASC"));
    for (;;) {
      VOVERE_TRY(bool more, statement.step());
      if (!more) return {};
      // A column that cannot be read fails this lambda and not the enclosing read, which keeps the
      // rest of the history.
      auto row = [&]() -> StorageResult<DirectMessageRow> {
        DirectMessageRow out;
        VOVERE_TRY(out.id, read_id_column(statement, 0, "invalid direct message id"));
        VOVERE_TRY(out.peer_id, read_id_column(statement, 1, "invalid direct message peer"));
        VOVERE_TRY(out.sender, read_id_column(statement, 2, "invalid direct message sender"));
        VOVERE_TRY(out.content, statement.column_blob(3));
        VOVERE_TRY(out.timestamp, statement.column_u64(4));
        return out;
      }();
      if (!row) {
        supervisor_log()->warn("skipping unreadable direct message row {}",
                               log::kv("error", row.error().text()));
        continue;
      }
      rows.push_back(std::move(*row));
    }
  };
  std::vector<DirectMessageEvent> events;
  // Reached when prepare or step fails. Rows gathered up to then are discarded, so the result is
  // either the full pass or nothing.
  if (auto done = read(); !done) {
    supervisor_log()->warn("failed to load direct message history {}",
                           log::kv("error", done.error().text()));
    return events;
  }
  events.reserve(rows.size());
  for (const auto& row : rows) {
    // The associated data is rebuilt from the row's id, peer, sender and timestamp, so a change to
    // one of these columns shows up here as a failure to open.
    auto text = open_direct_message_content(key, row);
    if (!text) {
      supervisor_log()->warn(
          "failed to restore persisted direct message {} {} {} {}",
          log::kv("message", core::to_hex(row.id)), log::kv("peer", core::to_hex(row.peer_id)),
          log::kv("sender", core::to_hex(row.sender)), log::kv("error", text.error().full_text()));
      continue;
    }
    events.push_back(
        DirectMessageEvent{row.id, row.peer_id, row.sender, std::move(*text), row.timestamp, true});
  }
  return events;
}

}  // namespace vovere::storage
