#include "relays/blob.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "core/log.hpp"
#include "crypto/sha256.hpp"
#include "relays/relayed_steps.hpp"
#include "relays/send.hpp"
#include "storage/blob_store.hpp"
#include "storage/db.hpp"
#include "storage/history_file_transfers.hpp"

namespace vovere::relays {

namespace {

auto slog() {
  return log::get("vovere::supervisor");
}
std::string hex(const core::Id32& id) {
  return core::to_hex(id);
}

// Received manifests are kept while their downloads are open or waiting, and at most this
// many received manifests (the node's own offers are kept apart and not counted).
constexpr std::size_t kMaxKeptManifests = 256;
constexpr std::string_view kManifestTableFull = "too many blob manifests";

// A received manifest whose download is over goes.
void drop_received_manifest(SupervisorShared& s, const core::Id32& blob_id) {
  s.relay.blob_manifests.erase(blob_id);
}

// An own offer first, else a received manifest.
std::optional<net::BlobManifest> known_manifest(Shared<SupervisorShared>& shared,
                                                const core::Id32& blob_id) {
  return shared.with([&](SupervisorShared& s) -> std::optional<net::BlobManifest> {
    if (const auto* offered = s.offered_manifests.find(blob_id)) return *offered;
    auto it = s.relay.blob_manifests.find(blob_id);
    if (it == s.relay.blob_manifests.end()) return std::nullopt;
    return it->second;
  });
}

// The chunk's bytes, none when the store lacks it or holds it at another length, or the read
// error.
asio::awaitable<std::expected<std::optional<core::Bytes>, std::string>> read_chunk(
    std::filesystem::path root, core::Id32 hash, std::uint64_t length) {
  auto got = storage::blob_store_get(root, hash);
  if (!got) co_return std::unexpected(got.error().text());
  if (*got && (*got)->size() != length) co_return std::optional<core::Bytes>{};
  co_return std::move(*got);
}

// Chunk stores each wait on their own flush, and several flushes at once cost little more
// than one: they run on a pool of their own rather than one by one behind the links'
// database work.
asio::thread_pool& chunk_store_pool() {
  static asio::thread_pool pool(8);
  return pool;
}

// A received chunk checked against its hash and written to the store.
struct StoredChunk {
  std::optional<std::string> rejected;   // the hash check's text
  std::optional<std::string> put_error;  // the store's
};
asio::awaitable<StoredChunk> check_and_put_chunk(std::filesystem::path root, std::uint32_t index,
                                                 core::Id32 hash, core::Bytes bytes) {
  StoredChunk out;
  if (auto checked = net::BlobDownload::check_chunk_hash(index, hash, bytes); !checked) {
    out.rejected = std::move(checked.error());
    co_return out;
  }
  auto put = storage::blob_store_put_received(root, hash, bytes);
  if (!put) out.put_error = put.error().text();
  co_return out;
}

// The chunks the store already holds intact, and those it could not read.
struct StoreScan {
  std::vector<std::uint32_t> held;
  std::vector<std::pair<std::uint32_t, std::string>> unreadable;
};
asio::awaitable<StoreScan> chunks_in_store(std::filesystem::path root,
                                           std::vector<core::Id32> hashes) {
  StoreScan scan;
  for (std::uint32_t i = 0; i < hashes.size(); ++i) {
    auto got = storage::blob_store_get(root, hashes[i]);
    if (!got) {
      scan.unreadable.emplace_back(i, got.error().text());
    } else if (*got && crypto::sha256(**got) == hashes[i]) {
      scan.held.push_back(i);
    }
  }
  co_return scan;
}

struct Finished {
  enum class Outcome : std::uint8_t { Saved, AssemblyFailed, IntegrityFailed, SaveFailed };
  Outcome outcome = Outcome::Saved;
  std::filesystem::path saved;
  std::string error;
};

// The SHA-256 of the pieces handed to it in order, taken on a thread of its own so that it
// runs alongside the read-back. Holds a few pieces at most: `add` waits for room.
class WholeFileHasher {
 public:
  WholeFileHasher() : thread_([this] { run(); }) {}
  ~WholeFileHasher() { static_cast<void>(finish()); }
  WholeFileHasher(const WholeFileHasher&) = delete;
  WholeFileHasher& operator=(const WholeFileHasher&) = delete;

  void add(core::Bytes piece) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return queue_.size() < kMostHeld; });
    queue_.push_back(std::move(piece));
    ready_.notify_one();
  }
  // The digest of everything added.
  [[nodiscard]] crypto::Sha256Digest finish() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    ready_.notify_one();
    if (thread_.joinable()) thread_.join();
    return digest_;
  }

 private:
  static constexpr std::size_t kMostHeld = 8;
  void run() {
    crypto::Sha256 sha;
    for (;;) {
      core::Bytes piece;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !queue_.empty() || done_; });
        if (queue_.empty()) break;
        piece = std::move(queue_.front());
        queue_.pop_front();
        room_.notify_one();
      }
      sha.update(piece);
    }
    digest_ = sha.finish();
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<core::Bytes> queue_;
  bool done_ = false;
  crypto::Sha256Digest digest_{};
  std::thread thread_;  // last: it starts once the rest is built
};

// Assembles the file from the store, checks it against its blob id and saves it.
asio::awaitable<Finished> finish_download(std::filesystem::path root,
                                          std::filesystem::path data_dir,
                                          net::BlobManifest manifest) {
  using Outcome = Finished::Outcome;
  // Every chunk was checked against its hash when it arrived. The chunks are read back in
  // order and written to the file as they come, and the whole-file hash follows them on its
  // own thread: it covers exactly the written bytes, so a chunk damaged in the store since
  // fails the whole file. The file is put in place only once the hash matches.
  WholeFileHasher whole;
  auto file = storage::DownloadFile::begin(storage::BlobStore{root});
  std::optional<std::string> write_error;
  if (!file) write_error = file.error().full_text();
  for (std::uint32_t i = 0; i < manifest.chunk_count; ++i) {
    auto got = i < manifest.chunk_hashes.size()
                   ? storage::blob_store_get(root, manifest.chunk_hashes[i])
                   : storage::StorageResult<std::optional<core::Bytes>>{};
    if (!got || !*got) {
      static_cast<void>(whole.finish());
      co_return Finished{Outcome::AssemblyFailed, {}, fmt::format("missing chunk {}", i)};
    }
    if (!write_error) {
      if (auto written = file->append(**got); !written) write_error = written.error().full_text();
    }
    whole.add(std::move(**got));
  }
  if (whole.finish() != manifest.blob_id) co_return Finished{Outcome::IntegrityFailed, {}, {}};
  if (write_error) co_return Finished{Outcome::SaveFailed, {}, *write_error};
  auto saved = file->keep(data_dir, manifest);
  if (!saved) co_return Finished{Outcome::SaveFailed, {}, saved.error().full_text()};
  co_return Finished{Outcome::Saved, *saved, {}};
}

// What recording a saved download left for the events.
struct Recorded {
  std::optional<std::string> open_error;
  std::optional<std::string> placeholder_error;
  storage::FileTransferEvent transfer;
};

// The file message in the channel's archive and the history row (received), with one
// database connection.
asio::awaitable<Recorded> record_download(std::filesystem::path database_path,
                                          storage::StorageKey key, net::BlobManifest manifest,
                                          std::filesystem::path saved, core::Id32 message_id,
                                          std::string sender_label, app::Clock clock) {
  Recorded out;
  auto db = storage::open_database(database_path);
  if (!db) {
    out.open_error = db.error().text();
    co_return out;
  }
  auto placeholder = storage::archive_file_share_message(
      *db, key, message_id, *manifest.hub_id, *manifest.channel_id, manifest.sender, sender_label,
      clock(), manifest.file_name, manifest.size);
  if (!placeholder) out.placeholder_error = placeholder.error().full_text();
  const storage::FileTransferDetails details{.hub_id = *manifest.hub_id,
                                             .channel_id = *manifest.channel_id,
                                             .sender = manifest.sender,
                                             .file_name = manifest.file_name,
                                             .blob_id = manifest.blob_id,
                                             .size = manifest.size,
                                             .path = saved.string(),
                                             .outgoing = false};
  out.transfer = storage::persist_file_transfer(*db, key, message_id, clock(), details);
  co_return out;
}

// Sends the requests the download has due now.
void send_due_requests(const RelayDeps& deps, const core::Id32& blob_id) {
  struct Due {
    PeerId source{};
    std::vector<std::uint32_t> indexes;
  };
  auto due = deps.shared->with([&](SupervisorShared& s) -> std::optional<Due> {
    auto* download = s.relay.downloads.find(blob_id);
    if (!download) return std::nullopt;
    return Due{download->source(), download->due_requests(deps.clock())};
  });
  if (!due) return;
  for (const auto index : due->indexes) {
    net::PeerMessage request =
        net::PeerMessage::Blob{net::BlobMessage{net::BlobMessage::ChunkRequest{blob_id, index}}};
    static_cast<void>(send_to_peer(*deps.node, *deps.shared, due->source, std::move(request),
                                   std::nullopt, deps.clock()));
  }
}

asio::awaitable<void> complete_download(const RelayDeps& deps, const core::Id32& blob_id,
                                        bool relayed);

// A download just opened: what the store holds counts as received, the rest is asked for.
asio::awaitable<void> start_download(const RelayDeps& deps, const core::Id32& blob_id,
                                     bool relayed) {
  auto hashes =
      deps.shared->with([&](SupervisorShared& s) -> std::optional<std::vector<core::Id32>> {
        auto* download = s.relay.downloads.find(blob_id);
        if (!download) return std::nullopt;
        return download->manifest().chunk_hashes;
      });
  if (!hashes) co_return;
  auto task = chunks_in_store(deps.node->blob_store().root, std::move(*hashes));
  auto scan = co_await asio::co_spawn(deps.file_executor, std::move(task), asio::use_awaitable);
  for (const auto& [index, error] : scan.unreadable) {
    if (relayed) {
      slog()->warn("failed to inspect local relayed blob chunk {} {} {}",
                   log::kv("blob", hex(blob_id)), log::kv("chunk", index), log::kv("error", error));
    } else {
      slog()->warn("failed to inspect local blob chunk {} {} {}", log::kv("blob", hex(blob_id)),
                   log::kv("chunk", index), log::kv("error", error));
    }
  }
  const bool complete = deps.shared->with([&](SupervisorShared& s) {
    auto* download = s.relay.downloads.find(blob_id);
    if (!download) return false;
    for (const auto index : scan.held) download->mark_received(index, deps.clock());
    return download->complete();
  });
  if (complete) {
    co_await complete_download(deps, blob_id, relayed);
  } else {
    send_due_requests(deps, blob_id);
  }
}

asio::awaitable<void> complete_download(const RelayDeps& deps, const core::Id32& blob_id,
                                        bool relayed) {
  using Outcome = Finished::Outcome;
  // Out of the table before the file work and in the step that reads it, so exactly one
  // task finishes a download and a failure leaves nothing behind.
  struct Taken {
    net::BlobManifest manifest;
    std::vector<core::Id32> opened;
  };
  auto taken = deps.shared->with([&](SupervisorShared& s) -> std::optional<Taken> {
    auto* download = s.relay.downloads.find(blob_id);
    if (!download) return std::nullopt;
    Taken out{download->manifest(), {}};
    out.opened = s.relay.downloads.remove(blob_id, deps.clock());
    drop_received_manifest(s, blob_id);
    return out;
  });
  if (!taken) co_return;
  const net::BlobManifest* manifest = &taken->manifest;
  const auto& opened = taken->opened;
  auto task = finish_download(deps.node->blob_store().root, deps.data_dir, *manifest);
  auto finished = co_await asio::co_spawn(deps.file_executor, std::move(task), asio::use_awaitable);
  const std::string blob = hex(blob_id);
  switch (finished.outcome) {
    case Outcome::AssemblyFailed:
      if (!relayed) {
        slog()->warn("failed to assemble completed blob {} {}", log::kv("blob", blob),
                     log::kv("error", finished.error));
      }
      break;
    case Outcome::IntegrityFailed:
      if (relayed) {
        slog()->warn("assembled relayed blob failed integrity check {}", log::kv("blob", blob));
      } else {
        slog()->warn("assembled blob failed integrity check {}", log::kv("blob", blob));
      }
      break;
    case Outcome::SaveFailed:
      if (!relayed) {
        slog()->warn("failed to persist downloaded attachment {} {}", log::kv("blob", blob),
                     log::kv("error", finished.error));
      }
      break;
    case Outcome::Saved:
      if (relayed) {
        slog()->debug("relayed attachment download complete {} {}", log::kv("blob", blob),
                      log::kv("path", finished.saved.string()));
      } else {
        slog()->debug("attachment download complete {} {}", log::kv("blob", blob),
                      log::kv("path", finished.saved.string()));
      }
      break;
  }
  if (finished.outcome == Outcome::Saved && manifest->hub_id && manifest->channel_id) {
    // The id the sharing node gave the file message too.
    const core::Id32 message_id = net::file_message_id(*manifest);
    const std::string sender_label = core::to_hex(core::ByteView(manifest->sender.data(), 4));
    auto record = record_download(deps.database_path, node_storage_key(*deps.node), *manifest,
                                  finished.saved, message_id, sender_label, deps.clock);
    auto recorded =
        co_await asio::co_spawn(deps.file_executor, std::move(record), asio::use_awaitable);
    if (recorded.open_error) {
      slog()->warn("failed to open database for file transfer history {}",
                   log::kv("error", *recorded.open_error));
    } else {
      if (recorded.placeholder_error) {
        if (relayed) {
          slog()->warn("failed to persist relayed file placeholder {}",
                       log::kv("error", *recorded.placeholder_error));
        } else {
          slog()->warn("failed to persist downloaded file placeholder {}",
                       log::kv("error", *recorded.placeholder_error));
        }
      }
      NodeEvent transfer{std::move(recorded.transfer)};
      static_cast<void>(co_await deps.events.send(std::move(transfer)));
      NodeEvent event{NodeEvent::AttachmentDownloaded{.sender_label = sender_label,
                                                      .file_name = manifest->file_name,
                                                      .message_id = message_id,
                                                      .hub = manifest->hub_id,
                                                      .channel = manifest->channel_id,
                                                      .blob_id = blob,
                                                      .size = manifest->size}};
      static_cast<void>(co_await deps.events.send(std::move(event)));
    }
  }
  for (const auto& next : opened) co_await start_download(deps, next, relayed);
}

asio::awaitable<void> accept_chunk(const RelayDeps& deps, net::BlobMessage::Chunk chunk,
                                   bool relayed) {
  // Only the index is checked under the lock; the hash is checked with the write.
  auto hash = deps.shared->with(
      [&](SupervisorShared& s) -> std::expected<core::Id32, std::optional<std::string>> {
        auto* download = s.relay.downloads.find(chunk.blob_id);
        if (!download) return std::unexpected(std::nullopt);
        auto expected = download->check_chunk_index(chunk.chunk_index);
        if (!expected) return std::unexpected(std::move(expected.error()));
        return *expected;
      });
  const std::string blob = hex(chunk.blob_id);
  auto reject = [&](const std::string& error) {
    if (relayed) {
      slog()->warn("rejecting invalid relayed blob chunk {} {} {}", log::kv("blob", blob),
                   log::kv("chunk", chunk.chunk_index), log::kv("error", error));
    } else {
      slog()->warn("rejecting invalid blob chunk {} {} {}", log::kv("blob", blob),
                   log::kv("chunk", chunk.chunk_index), log::kv("error", error));
    }
  };
  if (!hash) {
    if (!hash.error()) {
      if (!relayed) slog()->debug("received chunk for unknown transfer {}", log::kv("blob", blob));
    } else {
      reject(*hash.error());
    }
    co_return;
  }
  // The chunk goes to the store off the loop, never under the lock; one that cannot be
  // written counts as not received and is asked for again.
  auto task = check_and_put_chunk(deps.node->blob_store().root, chunk.chunk_index, *hash,
                                  std::move(chunk.data));
  auto stored = co_await asio::co_spawn(chunk_store_pool(), std::move(task), asio::use_awaitable);
  if (stored.rejected) {
    reject(*stored.rejected);
    co_return;
  }
  const auto& put_error = stored.put_error;
  if (put_error) {
    if (relayed) {
      slog()->warn("failed to persist relayed blob chunk {} {} {}", log::kv("blob", blob),
                   log::kv("chunk", chunk.chunk_index), log::kv("error", *put_error));
    } else {
      slog()->warn("failed to persist blob chunk {} {} {}", log::kv("blob", blob),
                   log::kv("chunk", chunk.chunk_index), log::kv("error", *put_error));
    }
  }
  const bool complete = deps.shared->with([&](SupervisorShared& s) {
    auto* download = s.relay.downloads.find(chunk.blob_id);
    if (!download) return false;
    if (!put_error) {
      download->mark_received(chunk.chunk_index, deps.clock());
    } else {
      download->mark_lost(chunk.chunk_index);
    }
    return download->complete();
  });
  if (complete) {
    co_await complete_download(deps, chunk.blob_id, relayed);
  } else {
    send_due_requests(deps, chunk.blob_id);
  }
}

// A refused manifest through the refusal path: a throttled warning, and a penalty for a
// peer that shares no hub with this node.
void refuse_manifest(const RelayDeps& deps, const PeerId& from, const core::Id32& blob,
                     std::string_view reason) {
  const auto hubs = deps.node->list_hubs();
  const bool counts = std::none_of(hubs.begin(), hubs.end(), [&](const auto& hub) {
    return deps.node->is_active_member(hub.hub_id, from);
  });
  const auto refusal = deps.shared->with(
      [&](SupervisorShared& s) { return s.refuse_input(from, "blob manifest", deps.clock(), counts); });
  if (refusal.note)
    slog()->warn("dropping blob manifest{} {} {} {}", *refusal.note, log::kv("peer", hex(from)),
                 log::kv("blob", hex(blob)), log::kv("reason", reason));
}

// Only active members of the manifest's hub are served.
bool may_serve(app::Node& node, const std::optional<net::BlobManifest>& manifest,
               const PeerId& from) {
  return manifest && manifest->hub_id && node.is_active_member(*manifest->hub_id, from);
}

asio::awaitable<void> handle(const RelayDeps& deps, const PeerId& from, net::BlobMessage message,
                             bool relayed) {
  using B = net::BlobMessage;
  if (auto* offer = std::get_if<B::Manifest>(&message.value)) {
    message = B{B::ManifestReply{std::move(offer->manifest)}};
  }
  if (auto* reply = std::get_if<B::ManifestReply>(&message.value)) {
    const auto& manifest = reply->manifest;
    if (!relayed) {
      slog()->debug("received blob manifest {} {} {}", log::kv("blob", hex(manifest.blob_id)),
                    log::kv("file", manifest.file_name), log::kv("chunks", manifest.chunk_count));
    }
    if (auto failed = check_incoming_manifest(*deps.node, manifest, from)) {
      // A hub joined through this peer lists its members once the join's sync is applied.
      if (*failed == kManifestSenderNotMember && !deps.node->is_banned(*manifest.hub_id, from) &&
          deps.shared->with([&](SupervisorShared& s) {
            return hold_manifest_for_join_sync(s, from, manifest);
          })) {
        slog()->debug("holding blob manifest until the hub's sync is applied {} {}",
                      log::kv("peer", hex(from)), log::kv("blob", hex(manifest.blob_id)));
        co_return;
      }
      if (!relayed) refuse_manifest(deps, from, manifest.blob_id, *failed);
      co_return;
    }
    const auto offer =
        deps.shared->with([&](SupervisorShared& s) -> std::optional<net::BlobDownloads::Offer> {
          // A manifest already known stays as it is.
          const bool known = s.relay.blob_manifests.contains(manifest.blob_id);
          if (!known && s.relay.blob_manifests.size() >= kMaxKeptManifests) return std::nullopt;
          if (!known) s.relay.blob_manifests.emplace(manifest.blob_id, manifest);
          auto taken = s.relay.downloads.offer(manifest, from, deps.clock());
          if (taken == net::BlobDownloads::Offer::Refused && !known)
            drop_received_manifest(s, manifest.blob_id);
          return taken;
        });
    if (!offer) {
      if (!relayed) {
        slog()->warn("dropping blob manifest {} {} {}", log::kv("peer", hex(from)),
                     log::kv("blob", hex(manifest.blob_id)), log::kv("reason", kManifestTableFull));
      }
      co_return;
    }
    if (offer == net::BlobDownloads::Offer::Started)
      co_await start_download(deps, manifest.blob_id, relayed);
    co_return;
  }
  if (auto* chunk = std::get_if<B::Chunk>(&message.value)) {
    co_await accept_chunk(deps, std::move(*chunk), relayed);
    co_return;
  }
  if (auto* request = std::get_if<B::ManifestRequest>(&message.value)) {
    auto manifest = known_manifest(*deps.shared, request->blob_id);
    if (!manifest) co_return;
    if (!may_serve(*deps.node, manifest, from)) {
      if (!relayed)
        slog()->debug("ignoring blob request from a non-member {}", log::kv("peer", hex(from)));
      co_return;
    }
    net::PeerMessage answer = net::PeerMessage::Blob{B{B::ManifestReply{std::move(*manifest)}}};
    static_cast<void>(send_to_peer(*deps.node, *deps.shared, from, std::move(answer), std::nullopt,
                                   deps.clock()));
    co_return;
  }
  if (auto* request = std::get_if<B::ChunkRequest>(&message.value)) {
    const std::string blob = hex(request->blob_id);
    auto manifest = known_manifest(*deps.shared, request->blob_id);
    if (!manifest) {
      if (!relayed) slog()->debug("chunk requested for unknown blob {}", log::kv("blob", blob));
      co_return;
    }
    if (!may_serve(*deps.node, manifest, from)) {
      if (!relayed)
        slog()->debug("ignoring blob request from a non-member {}", log::kv("peer", hex(from)));
      co_return;
    }
    if (request->chunk_index >= manifest->chunk_hashes.size()) {
      if (!relayed) {
        slog()->warn("chunk request out of range {} {}", log::kv("blob", blob),
                     log::kv("chunk", request->chunk_index));
      }
      co_return;
    }
    const core::Id32 hash = manifest->chunk_hashes[request->chunk_index];
    // The chunk is read on the file worker, never on the loop or under the lock. A received
    // chunk is kept unflushed: one that a crash left short is not served.
    auto task = read_chunk(deps.node->blob_store().root, hash,
                           net::blob_chunk_length(manifest->size, request->chunk_index));
    auto read = co_await asio::co_spawn(deps.file_executor, std::move(task), asio::use_awaitable);
    if (!read) {
      if (!relayed) {
        slog()->warn("failed to load blob chunk {} {} {}", log::kv("blob", blob),
                     log::kv("chunk", request->chunk_index), log::kv("error", read.error()));
      }
      co_return;
    }
    if (!*read) {
      if (!relayed) {
        slog()->debug("requested blob chunk not found locally {} {}", log::kv("blob", blob),
                      log::kv("chunk", request->chunk_index));
      }
      co_return;
    }
    net::PeerMessage chunk = net::PeerMessage::Blob{
        B{B::Chunk{request->blob_id, request->chunk_index, std::move(**read)}}};
    static_cast<void>(
        send_to_peer(*deps.node, *deps.shared, from, std::move(chunk), std::nullopt, deps.clock()));
    co_return;
  }
}

}  // namespace

std::optional<std::string_view> check_incoming_manifest(app::Node& node,
                                                        const net::BlobManifest& manifest,
                                                        const PeerId& from) {
  if (auto shape = net::check_manifest_shape(manifest)) return shape;
  if (!node.is_active_member(*manifest.hub_id, from)) return kManifestSenderNotMember;
  if (manifest.sender != from) return kManifestSenderMismatch;
  return std::nullopt;
}

asio::awaitable<void> blob_download_tick(const RelayDeps& deps) {
  auto expiry = deps.shared->with([&](SupervisorShared& s) {
    auto out = s.relay.downloads.expire(deps.clock());
    for (const auto& dropped : out.dropped) drop_received_manifest(s, dropped);
    return std::pair{std::move(out), s.relay.downloads.open_ids()};
  });
  for (const auto& dropped : expiry.first.dropped) {
    slog()->warn("blob download timed out {}", log::kv("blob", hex(dropped)));
  }
  for (const auto& opened : expiry.first.opened) co_await start_download(deps, opened, false);
  for (const auto& open : expiry.second) send_due_requests(deps, open);
}

asio::awaitable<void> tick_blob_downloads(Supervisor& supervisor) {
  const RelayDeps deps = relay_deps(supervisor);
  co_await blob_download_tick(deps);
}

asio::awaitable<void> handle_blob_message(const RelayDeps& deps, const PeerId& from,
                                          net::BlobMessage message) {
  co_await handle(deps, from, std::move(message), false);
}

namespace {

// Chunks being handled alongside their links' reads, and the most at once: their bytes are
// held until written.
std::atomic<int> chunks_in_hand{0};
constexpr int kMostChunksInHand = 16;

asio::awaitable<void> handle_chunk_alongside(RelayDeps deps, PeerId from,
                                             net::BlobMessage message) {
  co_await handle(deps, from, std::move(message), false);
}

}  // namespace

asio::awaitable<void> dispatch_blob_message(const RelayDeps& deps, const PeerId& from,
                                            net::BlobMessage message) {
  const bool chunk = std::holds_alternative<net::BlobMessage::Chunk>(message.value);
  if (chunk && chunks_in_hand.fetch_add(1) < kMostChunksInHand) {
    auto executor = co_await asio::this_coro::executor;
    auto task = handle_chunk_alongside(deps, from, std::move(message));
    asio::co_spawn(executor, std::move(task),
                   [](const std::exception_ptr&) { chunks_in_hand.fetch_sub(1); });
    co_return;
  }
  if (chunk) chunks_in_hand.fetch_sub(1);
  co_await handle(deps, from, std::move(message), false);
}

asio::awaitable<void> handle_relayed_blob_message(const RelayDeps& deps, const PeerId& virtual_peer,
                                                  net::BlobMessage message) {
  co_await handle(deps, virtual_peer, std::move(message), true);
}

}  // namespace vovere::relays
