#include "supervisor/relay_blob.hpp"

#include <string>

#include "core/log.hpp"
#include "crypto/sha256.hpp"
#include "storage/blob_store.hpp"
#include "supervisor/relay_send.hpp"

namespace vovere::supervisor {

namespace {

auto slog() { return log::get("vovere::supervisor"); }
std::string hex(const core::Id32& id) { return core::to_hex(id); }

std::optional<net::BlobManifest> known_manifest(Shared<SupervisorShared>& shared, const core::Id32& blob_id) {
  return shared.with([&](SupervisorShared& s) -> std::optional<net::BlobManifest> {
    auto it = s.relay.blob_manifests.find(blob_id);
    if (it == s.relay.blob_manifests.end()) return std::nullopt;
    return it->second;
  });
}

asio::awaitable<std::optional<core::Bytes>> read_chunk(std::filesystem::path root, core::Id32 hash) {
  auto got = storage::blob_store_get(root, hash);
  if (!got || !*got) co_return std::nullopt;
  co_return std::move(**got);
}


asio::awaitable<bool> put_chunk(std::filesystem::path root, core::Id32 hash, core::Bytes bytes) {
  co_return storage::blob_store_put(root, hash, bytes).has_value();
}

// Indexes of the chunks the store already holds intact.
asio::awaitable<std::vector<std::uint32_t>> chunks_in_store(std::filesystem::path root,
                                                            std::vector<core::Id32> hashes) {
  std::vector<std::uint32_t> held;
  for (std::uint32_t i = 0; i < hashes.size(); ++i) {
    auto got = storage::blob_store_get(root, hashes[i]);
    if (got && *got && crypto::sha256(**got) == hashes[i]) held.push_back(i);
  }
  co_return held;
}

struct Finished {
  std::optional<std::filesystem::path> saved;
  std::string error;
};

// Assembles the file from the store, checks it against its blob id and saves it.
asio::awaitable<Finished> finish_download(std::filesystem::path root, std::filesystem::path data_dir,
                                          net::BlobManifest manifest) {
  // Every chunk was received; the reader checks each again as it reads it back.
  net::BlobDownload reader(manifest, manifest.sender, {}, 0);
  for (std::uint32_t i = 0; i < manifest.chunk_count; ++i) reader.mark_received(i, 0);
  auto bytes = reader.assemble([&](const core::Id32& hash) -> std::optional<core::Bytes> {
    auto got = storage::blob_store_get(root, hash);
    if (!got || !*got) return std::nullopt;
    return std::move(**got);
  });
  if (!bytes) co_return Finished{std::nullopt, bytes.error()};
  if (crypto::sha256(*bytes) != manifest.blob_id) co_return Finished{std::nullopt, "integrity"};
  auto saved = storage::save_downloaded_attachment(data_dir, manifest, *bytes);
  if (!saved) co_return Finished{std::nullopt, saved.error().text()};
  co_return Finished{*saved, {}};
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
    net::PeerMessage request = net::PeerMessage::Blob{net::BlobMessage{net::BlobMessage::ChunkRequest{blob_id, index}}};
    static_cast<void>(send_to_peer(*deps.node, *deps.shared, due->source, std::move(request), std::nullopt,
                                   deps.clock()));
  }
}

asio::awaitable<void> complete_download(const RelayDeps& deps, const core::Id32& blob_id);

// A download just opened: what the store holds counts as received, the rest is asked for.
asio::awaitable<void> start_download(const RelayDeps& deps, const core::Id32& blob_id) {
  auto hashes = deps.shared->with([&](SupervisorShared& s) -> std::optional<std::vector<core::Id32>> {
    auto* download = s.relay.downloads.find(blob_id);
    if (!download) return std::nullopt;
    return download->manifest().chunk_hashes;
  });
  if (!hashes) co_return;
  auto task = chunks_in_store(deps.node->blob_store().root, std::move(*hashes));
  auto held = co_await asio::co_spawn(deps.file_executor, std::move(task), asio::use_awaitable);
  const bool complete = deps.shared->with([&](SupervisorShared& s) {
    auto* download = s.relay.downloads.find(blob_id);
    if (!download) return false;
    for (const auto index : held) download->mark_received(index, deps.clock());
    return download->complete();
  });
  if (complete) {
    co_await complete_download(deps, blob_id);
  } else {
    send_due_requests(deps, blob_id);
  }
}

asio::awaitable<void> complete_download(const RelayDeps& deps, const core::Id32& blob_id) {
  auto manifest = deps.shared->with([&](SupervisorShared& s) -> std::optional<net::BlobManifest> {
    auto* download = s.relay.downloads.find(blob_id);
    if (!download) return std::nullopt;
    return download->manifest();
  });
  if (!manifest) co_return;
  auto task = finish_download(deps.node->blob_store().root, deps.data_dir, *manifest);
  auto finished = co_await asio::co_spawn(deps.file_executor, std::move(task), asio::use_awaitable);
  auto opened = deps.shared->with([&](SupervisorShared& s) { return s.relay.downloads.remove(blob_id, deps.clock()); });
  if (finished.saved) {
    NodeEvent event{NodeEvent::AttachmentDownloaded{.blob_id = hex(blob_id),
                                                    .file_name = finished.saved->filename().string(),
                                                    .hub = manifest->hub_id,
                                                    .channel = manifest->channel_id,
                                                    .size = manifest->size}};
    static_cast<void>(co_await deps.events.send(std::move(event)));
  } else if (finished.error == "integrity") {
    slog()->warn("assembled blob failed integrity check {}", log::kv("blob_id", hex(blob_id)));
  } else {
    slog()->warn("failed to finish blob download {} {}", log::kv("blob_id", hex(blob_id)),
                 log::kv("error", finished.error));
  }
  for (const auto& next : opened) co_await start_download(deps, next);
}

asio::awaitable<void> accept_chunk(const RelayDeps& deps, const PeerId& from, net::BlobMessage::Chunk chunk,
                                   bool relayed) {
  auto hash = deps.shared->with([&](SupervisorShared& s) -> std::expected<core::Id32, std::string> {
    auto* download = s.relay.downloads.find(chunk.blob_id);
    if (!download) return std::unexpected(std::string("no download"));
    if (auto checked = download->check_chunk(chunk.chunk_index, chunk.data); !checked) {
      return std::unexpected(checked.error());
    }
    return download->manifest().chunk_hashes[chunk.chunk_index];
  });
  if (!hash) {
    if (!relayed && hash.error() != "no download") {
      slog()->debug("dropping blob chunk {} {}", log::kv("peer", hex(from)), log::kv("error", hash.error()));
    }
    co_return;
  }
  auto task = put_chunk(deps.node->blob_store().root, *hash, std::move(chunk.data));
  const bool stored = co_await asio::co_spawn(deps.file_executor, std::move(task), asio::use_awaitable);
  const bool complete = deps.shared->with([&](SupervisorShared& s) {
    auto* download = s.relay.downloads.find(chunk.blob_id);
    if (!download) return false;
    if (stored) {
      download->mark_received(chunk.chunk_index, deps.clock());
    } else {
      download->mark_lost(chunk.chunk_index);
    }
    return download->complete();
  });
  if (complete) {
    co_await complete_download(deps, chunk.blob_id);
  } else {
    send_due_requests(deps, chunk.blob_id);
  }
}

// Only active members of the manifest's hub are served.
bool may_serve(app::Node& node, const std::optional<net::BlobManifest>& manifest, const PeerId& from) {
  return manifest && manifest->hub_id && node.is_active_member(*manifest->hub_id, from);
}

asio::awaitable<void> handle(const RelayDeps& deps, const PeerId& from, net::BlobMessage message, bool relayed) {
  using B = net::BlobMessage;
  if (auto* offer = std::get_if<B::Manifest>(&message.value)) {
    message = B{B::ManifestReply{std::move(offer->manifest)}};
  }
  if (auto* reply = std::get_if<B::ManifestReply>(&message.value)) {
    if (auto failed = check_incoming_manifest(*deps.node, reply->manifest, from)) {
      if (!relayed) {
        slog()->warn("dropping blob manifest {} {} {}", log::kv("peer", hex(from)),
                     log::kv("blob_id", hex(reply->manifest.blob_id)), log::kv("reason", *failed));
      }
      co_return;
    }
    const auto offer = deps.shared->with([&](SupervisorShared& s) {
      s.relay.blob_manifests.insert_or_assign(reply->manifest.blob_id, reply->manifest);
      return s.relay.downloads.offer(reply->manifest, from, deps.clock());
    });
    if (offer == net::BlobDownloads::Offer::Started) co_await start_download(deps, reply->manifest.blob_id);
    co_return;
  }
  if (auto* chunk = std::get_if<B::Chunk>(&message.value)) {
    co_await accept_chunk(deps, from, std::move(*chunk), relayed);
    co_return;
  }
  if (auto* request = std::get_if<B::ManifestRequest>(&message.value)) {
    auto manifest = known_manifest(*deps.shared, request->blob_id);
    if (!may_serve(*deps.node, manifest, from)) {
      if (!relayed) slog()->debug("ignoring blob request from a non-member {}", log::kv("peer", hex(from)));
      co_return;
    }
    net::PeerMessage answer = net::PeerMessage::Blob{B{B::ManifestReply{std::move(*manifest)}}};
    static_cast<void>(send_to_peer(*deps.node, *deps.shared, from, std::move(answer), std::nullopt, deps.clock()));
    co_return;
  }
  if (auto* request = std::get_if<B::ChunkRequest>(&message.value)) {
    auto manifest = known_manifest(*deps.shared, request->blob_id);
    if (!may_serve(*deps.node, manifest, from)) {
      if (!relayed) slog()->debug("ignoring blob request from a non-member {}", log::kv("peer", hex(from)));
      co_return;
    }
    if (request->chunk_index >= manifest->chunk_hashes.size()) co_return;
    const core::Id32 hash = manifest->chunk_hashes[request->chunk_index];
    // The chunk is read on the file worker, never on the loop or under the lock.
    auto task = read_chunk(deps.node->blob_store().root, hash);
    auto read = co_await asio::co_spawn(deps.file_executor, std::move(task), asio::use_awaitable);
    if (!read) co_return;
    net::PeerMessage chunk = net::PeerMessage::Blob{B{B::Chunk{request->blob_id, request->chunk_index, std::move(*read)}}};
    static_cast<void>(send_to_peer(*deps.node, *deps.shared, from, std::move(chunk), std::nullopt, deps.clock()));
    co_return;
  }
}

}  // namespace

std::optional<std::string_view> check_incoming_manifest(app::Node& node, const net::BlobManifest& manifest,
                                                        const PeerId& from) {
  if (auto shape = net::check_manifest_shape(manifest)) return shape;
  if (!node.is_active_member(*manifest.hub_id, from)) return kManifestSenderNotMember;
  if (manifest.sender != from) return kManifestSenderMismatch;
  return std::nullopt;
}

asio::awaitable<void> blob_download_tick(const RelayDeps& deps) {
  auto expiry = deps.shared->with([&](SupervisorShared& s) {
    auto out = s.relay.downloads.expire(deps.clock());
    return std::pair{std::move(out), s.relay.downloads.open_ids()};
  });
  for (const auto& dropped : expiry.first.dropped) {
    slog()->warn("blob download timed out {}", log::kv("blob_id", hex(dropped)));
  }
  for (const auto& opened : expiry.first.opened) co_await start_download(deps, opened);
  for (const auto& open : expiry.second) send_due_requests(deps, open);
}

asio::awaitable<void> handle_blob_message(const RelayDeps& deps, const PeerId& from, net::BlobMessage message) {
  co_await handle(deps, from, std::move(message), false);
}

asio::awaitable<void> handle_relayed_blob_message(const RelayDeps& deps, const PeerId& virtual_peer,
                                                  net::BlobMessage message) {
  co_await handle(deps, virtual_peer, std::move(message), true);
}

}  // namespace vovere::supervisor
