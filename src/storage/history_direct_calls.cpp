/*
 * Keeps direct calls in the direct_calls table, where the ids and the start time are plain columns
 * and the target, direction, answer time and end time share one sealed blob. A write goes from
 * persist_direct_call to insert_direct_call_row, which encodes, seals and stores.
 * restore_direct_calls takes the way back: it fetches the rows, has open_direct_call_details open
 * and decode each blob, and joins the result with the columns into an event. Both ways build the
 * associated data from id, peer and start time, so they must change together.
 */
#include "storage/history_direct_calls.hpp"

#include "core/log.hpp"
#include "storage/archive.hpp"

namespace vovere::storage {

namespace {
auto supervisor_log() {
  return log::get("vovere::supervisor");
}
}  // namespace

// The order of the writes is the stored format: no field carries a tag or name, and
// decode_direct_call_details reads them back purely by position. Moving, adding or dropping a
// field changes the meaning of blobs already in the database.
void encode_direct_call_details(core::Bytes& out, const DirectCallDetails& details) {
  core::encode_enum_index(out, static_cast<std::uint32_t>(details.target.kind));
  core::encode_id(out, details.target.first);
  core::encode_id(out, details.target.second);
  core::encode_bool(out, details.outgoing);
  auto write_u64 = [](core::Bytes& o, std::uint64_t v) { core::encode_varint_u64(o, v); };
  core::encode_option(out, details.answered_at, write_u64);
  core::encode_option(out, details.ended_at, write_u64);
}

core::DecodeResult<DirectCallDetails> decode_direct_call_details(core::Cursor& in) {
  DirectCallDetails details;
  // The cast below checks nothing, so the limit given here has to keep pace with the kinds of
  // VoiceTarget; an index that is refused ends the decoding with an error.
  VOVERE_TRY(std::uint32_t kind, core::decode_enum_index(in, 2));
  details.target.kind = static_cast<VoiceTarget::Kind>(kind);
  VOVERE_TRY(details.target.first, core::decode_id(in));
  VOVERE_TRY(details.target.second, core::decode_id(in));
  VOVERE_TRY(details.outgoing, core::decode_bool(in));
  auto read_u64 = [](core::Cursor& c) { return core::decode_u64(c); };
  VOVERE_TRY(details.answered_at, core::decode_option<std::uint64_t>(in, read_u64));
  VOVERE_TRY(details.ended_at, core::decode_option<std::uint64_t>(in, read_u64));
  return details;
}

ContextResult<void> insert_direct_call_row(Database& db, const StorageKey& key,
                                           const core::Id32& call_id, const core::Id32& peer_id,
                                           const VoiceTarget& target, bool outgoing,
                                           std::uint64_t started_at,
                                           std::optional<std::uint64_t> answered_at,
                                           std::optional<std::uint64_t> ended_at) {
  core::Bytes plain;
  encode_direct_call_details(plain, DirectCallDetails{target, outgoing, answered_at, ended_at});
  // The same three values go into the columns below. Opening rebuilds this block from the row, so
  // a column changed later without sealing again would no longer match its blob.
  auto sealed = seal_record(key, plain, direct_call_storage_aad(call_id, peer_id, started_at));
  if (!sealed) {
    return std::unexpected(
        with_context("failed to encrypt direct call for storage", sealed.error()));
  }
  // The lambda gives VOVERE_TRY a StorageResult to return from, so a failure in any step arrives
  // at one place, where the context is added.
  auto write = [&]() -> StorageResult<void> {
    // REPLACE swaps the whole row and merges nothing. A call first stored without answered_at and
    // then stored with it must be passed complete the second time, or the fields left out are
    // lost.
    VOVERE_TRY(auto statement, db.prepare("INSERT OR REPLACE INTO direct_calls (id, peer_id, "
                                          "started_at, details) VALUES (?1, ?2, ?3, ?4)"));
    VOVERE_TRY_VOID(statement.bind_blob(1, call_id));
    VOVERE_TRY_VOID(statement.bind_blob(2, peer_id));
    VOVERE_TRY_VOID(statement.bind_u64(3, started_at));
    VOVERE_TRY_VOID(statement.bind_blob(4, *sealed));
    return statement.run();
  };
  if (auto written = write(); !written) {
    return std::unexpected(with_context("failed to persist direct call", written.error()));
  }
  return {};
}

DirectCallEvent persist_direct_call(Database& db, const StorageKey& key, const core::Id32& call_id,
                                    const core::Id32& peer_id, const VoiceTarget& target,
                                    bool outgoing, std::uint64_t started_at,
                                    std::optional<std::uint64_t> answered_at,
                                    std::optional<std::uint64_t> ended_at) {
  // The closing false is the restored flag, which restore_direct_calls sets to true. The event is
  // built from the arguments alone, so it is the same whether or not the store succeeds.
  DirectCallEvent event{call_id,    peer_id,     target,   outgoing,
                        started_at, answered_at, ended_at, false};
  auto store = [&] {
    return insert_direct_call_row(db, key, call_id, peer_id, target, outgoing, started_at,
                                  answered_at, ended_at);
  };
  if (auto stored = store(); !stored) {
    supervisor_log()->warn(
        "failed to persist direct call {} {} {}", log::kv("call", core::to_hex(call_id)),
        log::kv("peer", core::to_hex(peer_id)), log::kv("error", stored.error().full_text()));
  }
  return event;
}

ContextResult<DirectCallDetails> open_direct_call_details(const StorageKey& key,
                                                          const DirectCallRow& row) {
  auto plain =
      open_record(key, row.details, direct_call_storage_aad(row.id, row.peer_id, row.started_at));
  if (!plain) {
    return std::unexpected(
        with_context("failed to decrypt direct call from storage", plain.error()));
  }
  core::Cursor in(*plain);
  auto details = decode_direct_call_details(in);
  if (!details) {
    return std::unexpected(with_context("failed to deserialize direct call details",
                                        std::string(details.error().text())));
  }
  return std::move(*details);
}

// Works in two passes: all rows are collected first, and only then are the blobs opened, so the
// query is finished before any decryption starts.
std::vector<DirectCallEvent> restore_direct_calls(Database& db, const StorageKey& key) {
  std::vector<DirectCallRow> rows;
  auto read = [&]() -> StorageResult<void> {
    VOVERE_TRY(auto statement, db.prepare("SELECT id, peer_id, started_at, details FROM "
                                          "direct_calls ORDER BY started_at ASC, id ASC"));
    for (;;) {
      // An error from step() leaves the whole read, unlike a bad column. The caller then gets an
      // empty list, even if earlier rows were read well.
      VOVERE_TRY(bool more, statement.step());
      if (!more) return {};
      // Called on the spot so that VOVERE_TRY returns from this inner lambda only: a bad column
      // costs one row, and the loop goes on with the next.
      auto row = [&]() -> StorageResult<DirectCallRow> {
        DirectCallRow out;
        VOVERE_TRY(out.id, read_id_column(statement, 0, "invalid direct call id"));
        VOVERE_TRY(out.peer_id, read_id_column(statement, 1, "invalid direct call peer"));
        VOVERE_TRY(out.started_at, statement.column_u64(2));
        VOVERE_TRY(out.details, statement.column_blob(3));
        return out;
      }();
      if (!row) {
        supervisor_log()->warn("skipping unreadable direct call row {}",
                               log::kv("error", row.error().text()));
        continue;
      }
      rows.push_back(std::move(*row));
    }
  };
  std::vector<DirectCallEvent> events;
  if (auto done = read(); !done) {
    supervisor_log()->warn("failed to load direct call history {}",
                           log::kv("error", done.error().text()));
    return events;
  }
  for (const auto& row : rows) {
    auto details = open_direct_call_details(key, row);
    if (!details) {
      supervisor_log()->warn("failed to restore persisted direct call {} {} {}",
                             log::kv("call", core::to_hex(row.id)),
                             log::kv("peer", core::to_hex(row.peer_id)),
                             log::kv("error", details.error().full_text()));
      continue;
    }
    events.push_back(DirectCallEvent{row.id, row.peer_id, details->target, details->outgoing,
                                     row.started_at, details->answered_at, details->ended_at,
                                     true});
  }
  return events;
}

}  // namespace vovere::storage
