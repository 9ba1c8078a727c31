/*
 * Answers blob messages from peers and remembers the manifests they announce. Direct and relayed
 * messages run through the same handler, which checks hub membership before it stores a manifest
 * or serves anything. A chunk can be served only after its blob's manifest is in the shared table,
 * since the manifest supplies both the hub to check and the hash to read by. Refused requests get
 * no reply.
 */
#include "supervisor/relay_blob.hpp"

#include <string>

#include "core/log.hpp"
#include "storage/blob_store.hpp"
#include "supervisor/relay_send.hpp"

namespace vovere::supervisor {

namespace {

auto slog() { return log::get("vovere::supervisor"); }
std::string hex(const core::Id32& id) { return core::to_hex(id); }

// Returns a copy, so the caller can go on using the manifest after the lock is released, even if
// the table entry is replaced meanwhile.
std::optional<net::BlobManifest> known_manifest(Shared<SupervisorShared>& shared, const core::Id32& blob_id) {
  return shared.with([&](SupervisorShared& s) -> std::optional<net::BlobManifest> {
    auto it = s.relay.blob_manifests.find(blob_id);
    if (it == s.relay.blob_manifests.end()) return std::nullopt;
    return it->second;
  });
}

// Only active members of the manifest's hub are served.
bool may_serve(app::Node& node, const std::optional<net::BlobManifest>& manifest, const PeerId& from) {
  return manifest && manifest->hub_id && node.is_active_member(*manifest->hub_id, from);
}

// Both deps and from are held by reference and used again after the file read, so they must
// outlive the coroutine. The relayed flag changes only the logging: refusals of relayed messages
// are not logged.
asio::awaitable<void> handle(const RelayDeps& deps, const PeerId& from, net::BlobMessage message, bool relayed) {
  using B = net::BlobMessage;
  // An offered manifest is rewritten as a reply, so both take the one checked path below. The
  // assignment replaces the variant's content, after which offer must not be used.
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
    deps.shared->with([&](SupervisorShared& s) {
      // A later accepted manifest for the same blob id replaces the earlier one.
      s.relay.blob_manifests.insert_or_assign(reply->manifest.blob_id, reply->manifest);
    });
    co_return;
  }
  if (auto* request = std::get_if<B::ManifestRequest>(&message.value)) {
    auto manifest = known_manifest(*deps.shared, request->blob_id);
    if (!may_serve(*deps.node, manifest, from)) {
      if (!relayed) slog()->debug("ignoring blob request from a non-member {}", log::kv("peer", hex(from)));
      co_return;
    }
    // The dereference relies on may_serve, which is false for an empty manifest.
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
    // The index comes from the peer: with 3 hashes, 0 to 2 are valid and 3 ends here without a
    // reply.
    if (request->chunk_index >= manifest->chunk_hashes.size()) co_return;
    const core::Id32 hash = manifest->chunk_hashes[request->chunk_index];
    // The chunk is read on the file worker, never on the loop or under the lock.
    const auto root = deps.node->blob_store().root;
    auto read = co_await asio::co_spawn(
        deps.file_executor, [root, hash]() -> asio::awaitable<std::optional<core::Bytes>> {
          auto got = storage::blob_store_get(root, hash);
          // The result has two layers, and an empty one at either level becomes nullopt, which
          // ends the request without an answer.
          if (!got || !*got) co_return std::nullopt;
          co_return std::move(**got);
        },
        asio::use_awaitable);
    if (!read) co_return;
    net::PeerMessage chunk = net::PeerMessage::Blob{B{B::Chunk{request->blob_id, request->chunk_index, std::move(*read)}}};
    static_cast<void>(send_to_peer(*deps.node, *deps.shared, from, std::move(chunk), std::nullopt, deps.clock()));
    co_return;
  }
}

}  // namespace

std::optional<std::string_view> check_incoming_manifest(app::Node& node, const net::BlobManifest& manifest,
                                                        const PeerId& from) {
  // Must come first: the membership check below dereferences hub_id without testing it, so it
  // relies on a manifest without a hub having been refused here.
  if (auto shape = net::check_manifest_shape(manifest)) return shape;
  if (!node.is_active_member(*manifest.hub_id, from)) return kManifestSenderNotMember;
  if (manifest.sender != from) return kManifestSenderMismatch;
  return std::nullopt;
}

asio::awaitable<void> handle_blob_message(const RelayDeps& deps, const PeerId& from, net::BlobMessage message) {
  co_await handle(deps, from, std::move(message), false);
}

asio::awaitable<void> handle_relayed_blob_message(const RelayDeps& deps, const PeerId& virtual_peer,
                                                  net::BlobMessage message) {
  co_await handle(deps, virtual_peer, std::move(message), true);
}

}  // namespace vovere::supervisor
