/*
 * Keeps messages for offline recipients within byte and count limits, and carries them across
 * restarts together with the pending direct messages. Adding charges a message's cost to the
 * cache; taking a list leaves that charge standing until release_sent_entries settles it. For a
 * save, HeldMessageSaver copies both stores into a snapshot, which is encoded, sealed and written.
 * Loading runs the same path backwards and then drops what has expired. Version counters link the
 * two halves: a change raises them, and the saver compares them with those of its last successful
 * save.
 */
#include "storage/store_forward.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/log.hpp"
#include "crypto/sealed_box.hpp"
#include "storage/file_io.hpp"

namespace vovere::storage {

// The fixed overhead stands for the fields other than content and signature. 100 bytes of content
// with a 64-byte signature cost 100 + 64 + 184 = 348.
std::size_t held_message_cost(const HeldMessage& message) {
  return message.content.size() + message.signature.size() + kHeldMessageOverhead;
}

std::expected<void, std::string> add_store_forward_entry(StoreForwardCache& cache,
                                                         HeldMessage message) {
  const std::size_t cost = held_message_cost(message);
  // Checked before anything is touched, so a refusal here leaves the cache as it was. A message
  // that lands exactly on the limit still fits.
  if (cache.total_bytes + cost > cache.byte_limit) {
    return std::unexpected(fmt::format(
        "store-forward cache full: adding {} bytes would exceed {} byte limit", cost,
        cache.byte_limit));
  }
  // The recipient has to be read before the message is moved into the list below.
  auto& list = cache.entries[message.recipient];
  if (list.size() >= cache.per_recipient_limit) {
    return std::unexpected(
        fmt::format("recipient has reached the {} message limit", cache.per_recipient_limit));
  }
  list.push_back(std::move(message));
  cache.total_bytes += cost;
  cache.version += 1;
  return {};
}

// Until release_sent_entries runs, the taken messages still count against the byte limit, and the
// unchanged version gives the saver no sign that they left.
std::optional<std::vector<HeldMessage>> take_store_forward_entries(StoreForwardCache& cache,
                                                                   const Id32& recipient) {
  auto it = cache.entries.find(recipient);
  if (it == cache.entries.end()) return std::nullopt;
  auto list = std::move(it->second);
  cache.entries.erase(it);
  return list;
}

void release_sent_entries(StoreForwardCache& cache, const std::vector<HeldMessage>& sent) {
  for (const auto& m : sent) {
    const std::size_t cost = held_message_cost(m);
    // total_bytes is unsigned, so a plain subtraction of a larger cost would wrap to a huge value
    // and make the cache look full.
    cache.total_bytes = cache.total_bytes > cost ? cache.total_bytes - cost : 0;
  }
  cache.version += 1;
}

std::vector<HeldMessage> all_held_messages(const StoreForwardCache& cache) {
  std::vector<HeldMessage> out;
  for (const auto& [recipient, list] : cache.entries) out.insert(out.end(), list.begin(), list.end());
  return out;
}

// ---- outbox codec ----

namespace {

// The order of the fields is the file format: decode_held reads them back in the same order, so
// the two must change together.
void encode_held(Bytes& out, const HeldMessage& m) {
  core::encode_id(out, m.message_id);
  core::encode_id(out, m.recipient);
  core::encode_id(out, m.hub_id);
  core::encode_id(out, m.channel_id);
  core::encode_bytes(out, core::ByteView(m.content));
  core::encode_id(out, m.sender);
  core::encode_varint_u64(out, m.index);
  core::encode_bytes(out, core::ByteView(m.signature));
  core::encode_varint_u64(out, m.stored_at);
  core::encode_varint_u64(out, m.ttl_secs);
}

core::DecodeResult<HeldMessage> decode_held(core::Cursor& in) {
  HeldMessage m;
  VOVERE_TRY(m.message_id, core::decode_id(in));
  VOVERE_TRY(m.recipient, core::decode_id(in));
  VOVERE_TRY(m.hub_id, core::decode_id(in));
  VOVERE_TRY(m.channel_id, core::decode_id(in));
  VOVERE_TRY(m.content, core::decode_bytes(in));
  VOVERE_TRY(m.sender, core::decode_id(in));
  VOVERE_TRY(m.index, core::decode_u64(in));
  VOVERE_TRY(m.signature, core::decode_bytes(in));
  VOVERE_TRY(m.stored_at, core::decode_u64(in));
  VOVERE_TRY(m.ttl_secs, core::decode_u64(in));
  return m;
}

void encode_pending(Bytes& out, const PendingDirectMessage& p) {
  core::encode_id(out, p.message_id);
  core::encode_bytes(out, std::string_view(p.text));
  core::encode_varint_u64(out, p.created_at);
  core::encode_option(out, p.sent_at, [](Bytes& o, std::uint64_t v) { core::encode_varint_u64(o, v); });
}

core::DecodeResult<PendingDirectMessage> decode_pending(core::Cursor& in) {
  PendingDirectMessage p;
  VOVERE_TRY(p.message_id, core::decode_id(in));
  VOVERE_TRY(p.text, core::decode_string(in));
  VOVERE_TRY(p.created_at, core::decode_u64(in));
  VOVERE_TRY(p.sent_at, core::decode_option<std::uint64_t>(in, core::decode_u64));
  return p;
}

// One entry of the pending map as decoded. encode_outbox writes the map as a count followed by
// peer and list, which decode_outbox reads as a list of these.
struct PeerPending {
  Id32 peer{};
  std::vector<PendingDirectMessage> entries;
};

}  // namespace

Bytes encode_outbox(const HeldMessageOutbox& outbox) {
  Bytes out;
  core::encode_list(out, outbox.held, encode_held);
  core::encode_varint_usize(out, outbox.pending_direct_messages.size());
  // The map iterates in key order, so equal outboxes encode to equal bytes before sealing.
  for (const auto& [peer, entries] : outbox.pending_direct_messages) {
    core::encode_id(out, peer);
    core::encode_list(out, entries, encode_pending);
  }
  return out;
}

core::DecodeResult<HeldMessageOutbox> decode_outbox(core::ByteView bytes) {
  core::Cursor in(bytes);
  HeldMessageOutbox outbox;
  VOVERE_TRY(outbox.held, core::decode_list<HeldMessage>(in, decode_held));
  VOVERE_TRY(auto peers, core::decode_list<PeerPending>(in, [](core::Cursor& c)
                                                            -> core::DecodeResult<PeerPending> {
    PeerPending p;
    VOVERE_TRY(p.peer, core::decode_id(c));
    VOVERE_TRY(p.entries, core::decode_list<PendingDirectMessage>(c, decode_pending));
    return p;
  }));
  // Should a peer occur twice in the data, its later list replaces the earlier one.
  for (auto& p : peers) outbox.pending_direct_messages[p.peer] = std::move(p.entries);
  return outbox;
}

std::expected<void, std::string> write_outbox_file(const std::filesystem::path& data_dir,
                                                   const Id32& storage_key,
                                                   const HeldMessageOutbox& outbox) {
  const auto path = data_dir / kOutboxFileName;
  if (outbox.held.empty() && outbox.pending_direct_messages.empty()) {
    std::error_code ec;
    // Removing a file that does not exist sets no error, so saving an empty outbox repeatedly
    // succeeds.
    std::filesystem::remove(path, ec);
    if (ec) return std::unexpected(fmt::format("remove {}: {}", path.string(), ec.message()));
    return {};
  }
  const Bytes plain = encode_outbox(outbox);
  // The label is bound into the seal, so read_outbox_file has to pass the same one to open the
  // file.
  auto sealed = crypto::seal_with_label(storage_key, plain, kOutboxLabel);
  if (!sealed) return std::unexpected(fmt::format("seal outbox: {}", sealed.error().display()));
  return write_file_atomically(path, *sealed);
}

namespace {

// Renames an outbox that cannot be read aside, so that the first save of the empty outbox the
// node goes on with does not replace (or remove) the messages it holds.
void keep_unreadable_aside(const std::filesystem::path& path, std::uint64_t now_ms,
                           const std::string& reason) {
  auto aside = path;
  // The += appends to the file name itself, where /= would name a file inside a folder called
  // "outbox.bin". The result stays in the same folder, for example "outbox.bin.unreadable-5000".
  aside += fmt::format(".unreadable-{}", now_ms);
  std::error_code ec;
  std::filesystem::rename(path, aside, ec);
  if (!ec) sync_folder(path.parent_path());
  // The warning is logged whether or not the rename worked; if it failed, the error text carries
  // both the reason for reading failure and the rename error.
  log::get("vovere::supervisor")
      ->warn("held-message outbox is unreadable; kept aside {} {} {}",
             log::kv("path", path.string()), log::kv("kept_as", aside.string()),
             log::kv("error", ec ? fmt::format("{}; rename: {}", reason, ec.message()) : reason));
}

std::expected<HeldMessageOutbox, std::string> read_outbox_file(const std::filesystem::path& path,
                                                               const Id32& storage_key) {
  auto bytes = read_whole_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  auto plain = crypto::open_with_label(storage_key, *bytes, kOutboxLabel);
  if (!plain) return std::unexpected(fmt::format("open outbox: {}", plain.error().display()));
  auto outbox = decode_outbox(*plain);
  if (!outbox) return std::unexpected(fmt::format("decode outbox: {}", outbox.error().text()));
  return std::move(*outbox);
}

}  // namespace

LoadedOutbox load_held_messages(const std::filesystem::path& data_dir, const Id32& storage_key,
                                std::uint64_t now_ms) {
  LoadedOutbox loaded;
  const auto path = data_dir / kOutboxFileName;
  std::error_code ec;
  // No file is an ordinary state, since write_outbox_file removes it when there is nothing to
  // keep.
  if (!std::filesystem::exists(path, ec)) return loaded;
  auto outbox = read_outbox_file(path, storage_key);
  if (!outbox) {
    keep_unreadable_aside(path, now_ms, outbox.error());
    return loaded;
  }

  // Refilling through add_store_forward_entry applies the fresh cache's limits; a message it
  // refuses is dropped.
  for (auto& m : outbox->held) {
    (void)add_store_forward_entry(loaded.cache, std::move(m));
  }
  // A clock before 1970 reads 0: then nothing counts as expired.
  const std::uint64_t now_s = now_ms / 1000;
  for (auto it = loaded.cache.entries.begin(); now_ms != 0 && it != loaded.cache.entries.end();) {
    auto& list = it->second;
    std::erase_if(list, [&](const HeldMessage& m) {
      // The sum stops at the maximum instead of wrapping, since a wrapped expiry would be a small
      // number and drop a long-lived message at once. Stored at 1000 with a lifetime of 604800, a
      // message expires at 605800 and is already gone in that second.
      const std::uint64_t expires =
          m.stored_at > UINT64_MAX - m.ttl_secs ? UINT64_MAX : m.stored_at + m.ttl_secs;
      return now_s >= expires;
    });
    // Recipients left without messages are removed, and erase returns the next iterator because
    // the current one is no longer valid.
    it = list.empty() ? loaded.cache.entries.erase(it) : std::next(it);
  }
  // The sum built while adding still includes the expired messages, so it is counted again from
  // what remains.
  loaded.cache.total_bytes = 0;
  for (const auto& [r, list] : loaded.cache.entries) {
    for (const auto& m : list) loaded.cache.total_bytes += held_message_cost(m);
  }
  loaded.cache.version += 1;

  constexpr std::uint64_t kWeekMs = 604'800'000;
  // Guards the unsigned subtraction. With a clock reading of 0 the cutoff is 0, no time lies below
  // it and every pending message stays.
  const std::uint64_t cutoff = now_ms > kWeekMs ? now_ms - kWeekMs : 0;
  for (auto& [peer, entries] : outbox->pending_direct_messages) {
    // Judged by the time of the last send; one never sent counts from its creation.
    std::erase_if(entries, [&](const PendingDirectMessage& p) {
      return p.sent_at.value_or(p.created_at) < cutoff;
    });
    if (!entries.empty()) loaded.pending.by_peer[peer] = std::move(entries);
  }
  return loaded;
}

// Before the first successful save there is nothing to compare with, so the answer is true. After
// that, a difference in either version is enough.
bool HeldMessageSaver::needs_save(const StoreForwardCache& cache,
                                  const PendingDirectMessages& pending) const {
  return !saved_ || saved_->first != cache.version || saved_->second != pending.version;
}

// Copies the messages together with the versions they belong to. Both must be read under the same
// lock, or the recorded versions could vouch for content that was not saved.
HeldMessageSaver::Snapshot HeldMessageSaver::snapshot(const StoreForwardCache& cache,
                                                      const PendingDirectMessages& pending) const {
  Snapshot snap;
  snap.outbox.held = all_held_messages(cache);
  for (const auto& [peer, entries] : pending.by_peer) {
    if (!entries.empty()) snap.outbox.pending_direct_messages[peer] = entries;
  }
  snap.cache_version = cache.version;
  snap.pending_version = pending.version;
  return snap;
}

bool HeldMessageSaver::save(const std::filesystem::path& data_dir, const Id32& storage_key,
                            const Snapshot& snap) {
  auto written = write_outbox_file(data_dir, storage_key, snap.outbox);
  if (!written) {
    log::get("vovere::supervisor")
        ->warn("failed to save held messages {}", log::kv("error", written.error()));
    return false;
  }
  // Records the snapshot's versions, not the live ones. If the cache moves from version 5 to 6
  // during the write, 5 is recorded and needs_save still reports the change. A failed write
  // returns earlier and leaves the old record, so the save stays due.
  saved_ = std::make_pair(snap.cache_version, snap.pending_version);
  return true;
}

}  // namespace vovere::storage
