/*
 * Records file transfers in a table of their own and words the channel message that announces a
 * file. Only the transfer id and the timestamp are plain columns; hub, channel, sender, names,
 * size and direction live in the sealed details, so SQL cannot filter by them.
 * persist_file_transfer writes through insert_file_transfer_row, and restore_file_transfers opens
 * and decodes what was written. archive_file_share_message is a separate path into the message
 * archive, and neither path calls the other, so a caller that wants both makes both calls.
 */
#include "storage/history_file_transfers.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "core/log.hpp"
#include "storage/archive.hpp"
#include "storage/archive_updates.hpp"

namespace vovere::storage {

namespace {
auto supervisor_log() {
  return log::get("vovere::supervisor");
}
}  // namespace

// This sequence is the stored format and has no tags. decode_file_transfer_details must mirror it
// step by step: several neighbours are ids of the same type, so swapping two of them would decode
// without an error and give wrong values.
void encode_file_transfer_details(core::Bytes& out, const FileTransferDetails& details) {
  core::encode_id(out, details.hub_id);
  core::encode_id(out, details.channel_id);
  core::encode_id(out, details.sender);
  core::encode_bytes(out, std::string_view(details.file_name));
  core::encode_id(out, details.blob_id);
  core::encode_varint_u64(out, details.size);
  core::encode_bytes(out, std::string_view(details.path));
  core::encode_bool(out, details.outgoing);
}

// The first field that fails ends the decoding, and the partly filled details are not returned.
core::DecodeResult<FileTransferDetails> decode_file_transfer_details(core::Cursor& in) {
  FileTransferDetails details;
  VOVERE_TRY(details.hub_id, core::decode_id(in));
  VOVERE_TRY(details.channel_id, core::decode_id(in));
  VOVERE_TRY(details.sender, core::decode_id(in));
  VOVERE_TRY(details.file_name, core::decode_string(in));
  VOVERE_TRY(details.blob_id, core::decode_id(in));
  VOVERE_TRY(details.size, core::decode_u64(in));
  VOVERE_TRY(details.path, core::decode_string(in));
  VOVERE_TRY(details.outgoing, core::decode_bool(in));
  return details;
}

std::string file_size_text(std::uint64_t size) {
  const bool kilobytes = size <= 1048576;
  const double quotient = static_cast<double>(size) / (kilobytes ? 1024.0 : 1048576.0);
  // printf rounds the exact binary value to nearest, ties to even.
  char buffer[64];
  // 1280 bytes are exactly 1.25 KB and print as "1.2", while 1792 bytes are 1.75 KB and print as
  // "1.8". The largest 64-bit size is about 17592186044416.0 MB, 16 characters, so the buffer has
  // ample room.
  std::snprintf(buffer, sizeof buffer, "%.1f", quotient);
  return fmt::format("{} {}", buffer, kilobytes ? "KB" : "MB");
}

// A file "a.txt" of 512 bytes becomes "[File: a.txt (0.5 KB)]". The name goes in as it is, without
// escaping brackets. The finished text is what gets archived, so a new wording affects new
// messages only.
std::string file_share_text(std::string_view file_name, std::uint64_t size) {
  return fmt::format("[File: {} ({})]", file_name, file_size_text(size));
}

ContextResult<void> archive_file_share_message(
    Database& db, const StorageKey& key, const core::Id32& message_id, const core::Id32& hub_id,
    const core::Id32& channel_id, const core::Id32& sender, std::string_view sender_label,
    std::uint64_t timestamp, std::string_view file_name, std::uint64_t size) {
  // The same offer recorded again (its file downloaded once more) leaves the row, with its
  // reactions and receipts, as it is.
  auto stored = archive_insert_if_absent(db, key, message_id, hub_id, channel_id, sender,
                                         sender_label, timestamp, file_share_text(file_name, size));
  // Success carries no detail, so the caller cannot tell a new row from one that was already
  // there.
  if (!stored) return std::unexpected(std::move(stored.error()));
  return {};
}

ContextResult<void> insert_file_transfer_row(Database& db, const StorageKey& key,
                                             const core::Id32& transfer_id, std::uint64_t timestamp,
                                             const FileTransferDetails& details) {
  core::Bytes plain;
  encode_file_transfer_details(plain, details);
  // The associated data covers the id and the timestamp, the two columns outside the blob. Both
  // are needed unchanged to open the record again.
  auto sealed = seal_record(key, plain, file_transfer_storage_aad(transfer_id, timestamp));
  if (!sealed) {
    return std::unexpected(
        with_context("failed to encrypt file transfer for storage", sealed.error()));
  }
  auto write = [&]() -> StorageResult<void> {
    // Unlike the announcing message, a record stored again under its id is replaced as a whole,
    // timestamp included, so the last write wins.
    VOVERE_TRY(auto statement, db.prepare("INSERT OR REPLACE INTO file_transfers (id, "
                                          "timestamp, details) VALUES (?1, ?2, ?3)"));
    VOVERE_TRY_VOID(statement.bind_blob(1, transfer_id));
    VOVERE_TRY_VOID(statement.bind_u64(2, timestamp));
    VOVERE_TRY_VOID(statement.bind_blob(3, *sealed));
    return statement.run();
  };
  if (auto written = write(); !written) {
    return std::unexpected(with_context("failed to persist file transfer", written.error()));
  }
  return {};
}

FileTransferEvent persist_file_transfer(Database& db, const StorageKey& key,
                                        const core::Id32& transfer_id, std::uint64_t timestamp,
                                        const FileTransferDetails& details) {
  auto store = [&] { return insert_file_transfer_row(db, key, transfer_id, timestamp, details); };
  if (auto stored = store(); !stored) {
    supervisor_log()->warn("failed to persist file transfer {} {} {}",
                           log::kv("transfer", core::to_hex(transfer_id)),
                           log::kv("blob", core::to_hex(details.blob_id)),
                           log::kv("error", stored.error().full_text()));
  }
  // The event gets its own copy of the details and is marked as not restored, also when the store
  // failed and only the warning tells of it.
  return FileTransferEvent{transfer_id, timestamp, details, false};
}

std::vector<FileTransferEvent> restore_file_transfers(Database& db, const StorageKey& key) {
  // Holds a row while its details are still sealed; it is local because nothing outside this
  // function needs that state.
  struct Row {
    core::Id32 id{};
    std::uint64_t timestamp = 0;
    core::Bytes details;
  };
  std::vector<Row> rows;
  auto read = [&]() -> StorageResult<void> {
    VOVERE_TRY(auto statement, db.prepare("SELECT id, timestamp, details FROM file_transfers "
                                          "ORDER BY timestamp ASC, id ASC"));
    for (;;) {
      VOVERE_TRY(bool more, statement.step());
      if (!more) return {};
      // Run at once, so that a failed column returns from here and the loop can skip the row; a
      // failed step() above ends the read instead.
      auto row = [&]() -> StorageResult<Row> {
        Row out;
        VOVERE_TRY(out.id, read_id_column(statement, 0, "invalid file transfer id"));
        VOVERE_TRY(out.timestamp, statement.column_u64(1));
        VOVERE_TRY(out.details, statement.column_blob(2));
        return out;
      }();
      if (!row) {
        supervisor_log()->warn("skipping unreadable file transfer row {}",
                               log::kv("error", row.error().text()));
        continue;
      }
      rows.push_back(std::move(*row));
    }
  };
  std::vector<FileTransferEvent> events;
  if (auto done = read(); !done) {
    supervisor_log()->warn("failed to load file transfer history {}",
                           log::kv("error", done.error().text()));
    return events;
  }
  for (const auto& row : rows) {
    // Gathers the two ways a record can fail, opening and decoding, into one result, so the loop
    // has a single place that warns and moves on.
    auto open = [&]() -> ContextResult<FileTransferDetails> {
      auto plain = open_record(key, row.details, file_transfer_storage_aad(row.id, row.timestamp));
      if (!plain) {
        return std::unexpected(
            with_context("failed to decrypt file transfer from storage", plain.error()));
      }
      core::Cursor in(*plain);
      auto details = decode_file_transfer_details(in);
      if (!details) {
        return std::unexpected(with_context("failed to deserialize file transfer details",
                                            std::string(details.error().text())));
      }
      return std::move(*details);
    };
    auto details = open();
    if (!details) {
      supervisor_log()->warn("failed to restore persisted file transfer {} {}",
                             log::kv("transfer", core::to_hex(row.id)),
                             log::kv("error", details.error().full_text()));
      continue;
    }
    // The id and timestamp come from the columns and the rest from the blob, which opened against
    // these same two values.
    events.push_back(FileTransferEvent{row.id, row.timestamp, std::move(*details), true});
  }
  return events;
}

}  // namespace vovere::storage
