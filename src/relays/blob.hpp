#pragma once
// Attachment transfer: manifests checked before anything is stored or asked for, chunks
// requested through a small window and written to the blob store as they arrive, the file
// assembled and checked against its blob id, saved and recorded. Served only to active
// members of the manifest's hub.
#include <cstdint>
#include <optional>
#include <string_view>

#include <asio.hpp>

#include "net/relay/blob_download.hpp"
#include "net/wire/records.hpp"
#include "relays/deps.hpp"

namespace vovere::relays {

using namespace supervisor;

// A blob message from a directly linked peer.
asio::awaitable<void> handle_blob_message(const RelayDeps& deps, const PeerId& from, net::BlobMessage message);

// The same for a link's read loop: a chunk is handled alongside the messages after it (up
// to 16 chunks at once across the node's links, each writes and flushes on its own), so the
// link reads on while chunks are written; anything else, and chunks past that bound, are
// handled before it returns.
asio::awaitable<void> dispatch_blob_message(const RelayDeps& deps, const PeerId& from, net::BlobMessage message);

// The same through a relay circuit, from its virtual peer: silent where the direct one logs.
asio::awaitable<void> handle_relayed_blob_message(const RelayDeps& deps, const PeerId& virtual_peer,
                                                  net::BlobMessage message);

// The periodic step of the downloads: idle ones are dropped, unanswered requests sent again.
asio::awaitable<void> blob_download_tick(const RelayDeps& deps);
// The same over the supervisor's own deps: the supervisor's blob_download_tick seam.
asio::awaitable<void> tick_blob_downloads(Supervisor& supervisor);

inline constexpr std::string_view kManifestSenderNotMember = "blob manifest sender is not an active member of its hub";
inline constexpr std::string_view kManifestSenderMismatch = "blob manifest sender is not the peer that sent it";

// The checks an incoming manifest must pass before anything is stored or asked for: its
// shape, then `from` is an active member of its hub and is the manifest's sender. The first
// failing check's text, or none.
[[nodiscard]] std::optional<std::string_view> check_incoming_manifest(app::Node& node,
                                                                     const net::BlobManifest& manifest,
                                                                     const PeerId& from);

}  // namespace vovere::relays
