#pragma once
// Attachment downloads: the checks a received manifest must pass, and the state of one
// download that asks for its chunks through a small window, asks again for what goes
// unanswered and keeps no chunk in memory (chunks go to the blob store as they arrive).
// Pure: the caller sends the requests, stores the chunks and reads the clock.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "core/keyed_hash.hpp"
#include "net/wire/records.hpp"

namespace vovere::net {

inline constexpr std::uint64_t kBlobChunkBytes = 262'144;
inline constexpr std::uint64_t kMaxAttachmentBytes = 104'857'600;

// The length of chunk `index` of a blob of `size` bytes: whole chunks, the last one short.
[[nodiscard]] constexpr std::uint64_t blob_chunk_length(std::uint64_t size, std::uint32_t index) {
  const std::uint64_t offset = std::uint64_t{index} * kBlobChunkBytes;
  return size > offset ? std::min(kBlobChunkBytes, size - offset) : 0;
}

// 32 zero bytes for no hashes; pairs hashed level by level, an odd last value moving up.
[[nodiscard]] core::Id32 compute_merkle_root(const std::vector<core::Id32>& chunk_hashes);

inline constexpr std::string_view kManifestWithoutHub = "blob manifest names no hub or channel";
inline constexpr std::string_view kManifestTooLarge = "blob manifest exceeds the attachment size limit";
inline constexpr std::string_view kManifestChunkCount = "blob manifest chunk count does not match its size";
inline constexpr std::string_view kManifestMerkleRoot = "blob manifest merkle root does not match its chunks";
inline constexpr std::string_view kManifestFileName = "blob manifest file name is longer than 255 bytes";
inline constexpr std::size_t kMaxManifestFileNameBytes = 255;

// The first shape check a received manifest fails, or none. Membership and sender are the
// caller's checks.
[[nodiscard]] std::optional<std::string_view> check_manifest_shape(const BlobManifest& manifest);

// The id of the channel message that announces the file: a digest of the manifest as offered
// (every field but the chunk list, which the merkle root covers), so the sharing node and
// every receiver name the file message alike.
[[nodiscard]] core::Id32 file_message_id(const BlobManifest& manifest);

struct DownloadSettings {
  // Requests in flight at once.
  std::size_t window = 16;
  // A request unanswered this long is sent again (longer when the chunks seen so far came at
  // a rate too slow for the window in that time)...
  std::uint64_t resend_after_ms = 15'000;
  // ...at most this many times.
  std::uint32_t max_resends = 3;
  // A download that receives no chunk this long is given up.
  std::uint64_t idle_timeout_ms = 120'000;
  // Downloads open at once; later manifests wait.
  std::size_t max_open = 16;
  // Manifests waiting at most.
  std::size_t max_waiting = 256;
};

class BlobDownload {
 public:
  BlobDownload(BlobManifest manifest, core::Id32 source, const DownloadSettings& settings, std::uint64_t now);

  const BlobManifest& manifest() const { return manifest_; }
  // The peer the requests go to.
  const core::Id32& source() const { return source_; }
  void set_source(const core::Id32& peer) { source_ = peer; }

  // The chunk's index and hash against the manifest, with the texts "chunk index {} out of
  // range (count={})", "chunk {} already received" and "chunk {} failed hash verification".
  [[nodiscard]] std::expected<void, std::string> check_chunk(std::uint32_t index, core::ByteView bytes) const;
  // The same in two steps, so that the hash can be checked away from the caller's lock: the
  // index against the manifest (the chunk's expected hash), then the bytes against that hash.
  [[nodiscard]] std::expected<core::Id32, std::string> check_chunk_index(std::uint32_t index) const;
  [[nodiscard]] static std::expected<void, std::string> check_chunk_hash(std::uint32_t index,
                                                                         const core::Id32& expected,
                                                                         core::ByteView bytes);
  // A checked chunk is in the blob store.
  void mark_received(std::uint32_t index, std::uint64_t now);
  // A checked chunk could not be stored: it will be asked for again.
  void mark_lost(std::uint32_t index);

  // Indexes to request now: fresh ones while the window has room, lowest first, and those
  // unanswered for resend_after() that have resends left. Each is recorded as sent now. A
  // resend halves the window; each chunk that comes on its first request widens it by one,
  // up to the settings' window.
  [[nodiscard]] std::vector<std::uint32_t> due_requests(std::uint64_t now);
  // How long a request may go unanswered: twice what a whole window of chunks takes at the
  // rate the chunks have come so far, and at least the settings' resend time.
  std::uint64_t resend_after() const;
  std::size_t window() const { return window_; }

  bool complete() const { return received_.size() == manifest_.chunk_count; }
  std::size_t received_count() const { return received_.size(); }
  std::size_t in_flight() const { return in_flight_.size(); }
  // No chunk has arrived for idle_timeout_ms.
  bool idle_expired(std::uint64_t now) const;

  // The file: each chunk read back in order and checked against its hash.
  using ChunkReader = std::function<std::optional<core::Bytes>(const core::Id32& chunk_hash)>;
  [[nodiscard]] std::expected<core::Bytes, std::string> assemble(const ChunkReader& read) const;

 private:
  struct Sent {
    std::uint64_t at = 0;
    std::uint32_t resends = 0;
  };

  BlobManifest manifest_;
  core::Id32 source_;
  DownloadSettings settings_;
  std::vector<bool> received_flags_;
  std::vector<std::uint32_t> received_;
  std::map<std::uint32_t, Sent> in_flight_;
  // Indexes not yet requested (or lost), lowest first.
  std::deque<std::uint32_t> pending_;
  std::uint64_t last_progress_;
  std::size_t window_;
  // The rate the chunks come at: bytes of requested chunks received, from the first request
  // to the last arrival.
  std::optional<std::uint64_t> first_request_;
  std::uint64_t last_arrival_ = 0;
  std::uint64_t arrived_bytes_ = 0;
};

// The open downloads (at most max_open) and the manifests waiting for a slot.
class BlobDownloads {
 public:
  explicit BlobDownloads(const DownloadSettings& settings = {}) : settings_(settings) {}

  enum class Offer { Started, AlreadyOpen, Queued, Refused };
  // A manifest from a peer: opens a download when there is room, else it waits (a manifest
  // already open or waiting changes nothing but the source of an open download).
  Offer offer(const BlobManifest& manifest, const core::Id32& from, std::uint64_t now);

  BlobDownload* find(const core::Id32& blob_id);
  // Removes an open download (finished or failed) and opens waiting ones in its place; the
  // ids of those opened.
  std::vector<core::Id32> remove(const core::Id32& blob_id, std::uint64_t now);
  // Gives up idle downloads; the ids given up, then those opened in their place.
  struct Expiry {
    std::vector<core::Id32> dropped;
    std::vector<core::Id32> opened;
  };
  Expiry expire(std::uint64_t now);

  std::size_t open_count() const { return open_.size(); }
  std::size_t waiting_count() const { return waiting_.size(); }
  std::vector<core::Id32> open_ids() const;

 private:
  std::vector<core::Id32> fill(std::uint64_t now);

  DownloadSettings settings_;
  core::KeyedMap<core::Id32, BlobDownload> open_;
  std::deque<std::pair<BlobManifest, core::Id32>> waiting_;
};

}  // namespace vovere::net
