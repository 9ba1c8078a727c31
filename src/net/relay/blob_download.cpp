/*
 * Checks blob manifests and drives their downloads without doing any I/O. An offered manifest
 * becomes an open download or waits in a queue. The caller then repeatedly takes due_requests,
 * checks each arriving chunk, and reports it with mark_received or mark_lost, until the download
 * is complete and assemble can read the file back. Window size, resend time and idle expiry all
 * follow from the times the caller passes in, so these should come from one clock.
 */
#include "net/relay/blob_download.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "crypto/sha256.hpp"

namespace vovere::net {

// Five hashes shrink to three, then two, then one: the fifth moves up unhashed twice and is paired
// only in the last round. A single hash is its own root.
core::Id32 compute_merkle_root(const std::vector<core::Id32>& chunk_hashes) {
  if (chunk_hashes.empty()) return core::Id32{};
  std::vector<core::Id32> level = chunk_hashes;
  while (level.size() > 1) {
    std::vector<core::Id32> next;
    next.reserve((level.size() + 1) / 2);
    for (std::size_t i = 0; i + 1 < level.size(); i += 2) {
      crypto::Sha256 h;
      h.update(level[i]).update(level[i + 1]);
      next.push_back(h.finish());
    }
    if (level.size() % 2 == 1) next.push_back(level.back());
    level = std::move(next);
  }
  return level.front();
}

// The order matters: the size limit comes before the rounding sum, which therefore cannot
// overflow, and the root is computed only once the number of hashes is known to match, at most 400
// for the largest size.
std::optional<std::string_view> check_manifest_shape(const BlobManifest& m) {
  if (!m.hub_id || !m.channel_id) return kManifestWithoutHub;
  if (m.size > kMaxAttachmentBytes) return kManifestTooLarge;
  if (m.file_name.size() > kMaxManifestFileNameBytes) return kManifestFileName;
  // Rounds up: 262,144 bytes give 1 chunk, 262,145 give 2, and an empty file gives 0.
  const std::uint64_t expected_chunks = (m.size + kBlobChunkBytes - 1) / kBlobChunkBytes;
  if (m.chunk_count != m.chunk_hashes.size() || m.chunk_count != expected_chunks) return kManifestChunkCount;
  if (compute_merkle_root(m.chunk_hashes) != m.merkle_root) return kManifestMerkleRoot;
  return std::nullopt;
}

// Nodes agree on the id only if they hash the same bytes, so field order and encoding must not
// change. Numbers are eight big-endian bytes, an optional id is preceded by 1 or 0, and the file
// name by its length, which keeps neighbouring fields from running together.
core::Id32 file_message_id(const BlobManifest& m) {
  crypto::Sha256 hash;
  hash.update(std::string_view("vovere-file-message-id"));
  const auto number = [&](std::uint64_t value) {
    std::uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
    hash.update(core::ByteView(bytes, sizeof bytes));
  };
  const auto id = [&](const core::Id32& value) {
    hash.update(core::ByteView(value.data(), value.size()));
  };
  const auto optional_id = [&](const std::optional<core::Id32>& value) {
    number(value ? 1 : 0);
    if (value) id(*value);
  };
  id(m.blob_id);
  id(m.merkle_root);
  id(m.sender);
  optional_id(m.hub_id);
  optional_id(m.channel_id);
  number(m.size);
  number(m.created_at);
  number(m.file_name.size());
  hash.update(std::string_view(m.file_name));
  return hash.finish();
}

// received_flags_ reads the count from manifest_, not from the moved-from parameter, and so relies
// on manifest_ being declared first. The window is at least 1, or no request would ever go out. A
// manifest with no chunks is complete at once.
BlobDownload::BlobDownload(BlobManifest manifest, core::Id32 source, const DownloadSettings& settings,
                           std::uint64_t now)
    : manifest_(std::move(manifest)),
      source_(source),
      settings_(settings),
      received_flags_(manifest_.chunk_count, false),
      last_progress_(now),
      window_(std::max<std::size_t>(settings_.window, 1)) {
  for (std::uint32_t i = 0; i < manifest_.chunk_count; ++i) pending_.push_back(i);
}

std::expected<void, std::string> BlobDownload::check_chunk(std::uint32_t index, core::ByteView bytes) const {
  auto expected = check_chunk_index(index);
  if (!expected) return std::unexpected(std::move(expected.error()));
  return check_chunk_hash(index, *expected, bytes);
}

std::expected<core::Id32, std::string> BlobDownload::check_chunk_index(std::uint32_t index) const {
  if (index >= manifest_.chunk_count) {
    return std::unexpected(fmt::format("chunk index {} out of range (count={})", index, manifest_.chunk_count));
  }
  if (received_flags_[index]) return std::unexpected(fmt::format("chunk {} already received", index));
  // Covers a manifest whose chunk_count exceeds its hash list, which check_manifest_shape would
  // have refused.
  if (index >= manifest_.chunk_hashes.size()) {
    return std::unexpected(fmt::format("chunk {} failed hash verification", index));
  }
  return manifest_.chunk_hashes[index];
}

std::expected<void, std::string> BlobDownload::check_chunk_hash(std::uint32_t index, const core::Id32& expected,
                                                                core::ByteView bytes) {
  if (crypto::sha256(bytes) != expected) {
    return std::unexpected(fmt::format("chunk {} failed hash verification", index));
  }
  return {};
}

// Repeated or out-of-range indexes change nothing, so received_ holds each index once and its size
// can stand for completeness.
void BlobDownload::mark_received(std::uint32_t index, std::uint64_t now) {
  if (index >= manifest_.chunk_count || received_flags_[index]) return;
  received_flags_[index] = true;
  received_.push_back(index);
  // Only a chunk with an open request counts towards the rate. The window grows only if that
  // request was never resent.
  if (auto sent = in_flight_.find(index); sent != in_flight_.end()) {
    arrived_bytes_ += blob_chunk_length(manifest_.size, index);
    last_arrival_ = std::max(last_arrival_, now);
    if (sent->second.resends == 0 && window_ < settings_.window) ++window_;
    in_flight_.erase(sent);
  }
  // The index can still be pending if the chunk came without a request or after mark_lost, and it
  // must not be requested again.
  std::erase(pending_, index);
  last_progress_ = std::max(last_progress_, now);
}

// Dropping the in-flight entry gives the next request a full set of resends. The chunk goes to the
// front of the queue, once at most, and the idle clock is not reset.
void BlobDownload::mark_lost(std::uint32_t index) {
  if (index >= manifest_.chunk_count || received_flags_[index]) return;
  in_flight_.erase(index);
  if (std::find(pending_.begin(), pending_.end(), index) == pending_.end()) pending_.push_front(index);
}

std::uint64_t BlobDownload::resend_after() const {
  std::uint64_t after = settings_.resend_after_ms;
  // Requires time to have passed since the first request, which keeps the rate finite and above
  // zero.
  if (first_request_ && arrived_bytes_ > 0 && last_arrival_ > *first_request_) {
    const double bytes_per_ms =
        static_cast<double>(arrived_bytes_) / static_cast<double>(last_arrival_ - *first_request_);
    // A request may have had a whole window of chunks ahead of it when it went out.
    const double window_bytes = static_cast<double>(settings_.window * kBlobChunkBytes);
    // With a window of 16 (4,194,304 bytes) and 10 chunks received in 10,000 ms, the rate is about
    // 262 bytes per ms. A window then takes 16,000 ms, so the wait becomes 32,000 ms instead of
    // 15,000.
    after = std::max(after, static_cast<std::uint64_t>(2 * window_bytes / bytes_per_ms));
  }
  return after;
}

std::vector<std::uint32_t> BlobDownload::due_requests(std::uint64_t now) {
  std::vector<std::uint32_t> out;
  const auto after = resend_after();
  for (auto& [index, sent] : in_flight_) {
    // Testing now against sent.at first keeps the unsigned subtraction from wrapping. A request
    // with no resends left stays in flight and keeps its window slot until the chunk arrives or is
    // marked lost.
    if (sent.resends < settings_.max_resends && now >= sent.at && now - sent.at >= after) {
      sent.at = now;
      sent.resends += 1;
      out.push_back(index);
    }
  }
  // Chunks come late: fewer requests wait in line behind the link.
  if (!out.empty()) window_ = std::max<std::size_t>(window_ / 2, 1);
  // After a halving, more may be in flight than the window allows: with 16 out and a window of 8,
  // no fresh chunk is requested until fewer than 8 remain.
  while (in_flight_.size() < window_ && !pending_.empty()) {
    const auto index = pending_.front();
    pending_.pop_front();
    in_flight_.emplace(index, Sent{now, 0});
    out.push_back(index);
    if (!first_request_) first_request_ = now;
  }
  return out;
}

bool BlobDownload::idle_expired(std::uint64_t now) const {
  return !complete() && now >= last_progress_ && now - last_progress_ >= settings_.idle_timeout_ms;
}

std::expected<core::Bytes, std::string> BlobDownload::assemble(const ChunkReader& read) const {
  if (!complete()) {
    return std::unexpected(
        fmt::format("download incomplete: {}/{} chunks received", received_.size(), manifest_.chunk_count));
  }
  core::Bytes out;
  // The cap bounds the reservation even if the manifest's size was not checked.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(manifest_.size, kMaxAttachmentBytes)));
  for (std::uint32_t i = 0; i < manifest_.chunk_count; ++i) {
    auto chunk = read(manifest_.chunk_hashes[i]);
    // Hashes again what the store returns, so a changed chunk is reported as missing.
    if (!chunk || crypto::sha256(*chunk) != manifest_.chunk_hashes[i]) {
      return std::unexpected(fmt::format("missing chunk {}", i));
    }
    out.insert(out.end(), chunk->begin(), chunk->end());
  }
  return out;
}

// Looks for the blob among open and waiting downloads first, so it is held only once. A repeat
// offer redirects an open download to the new peer, but a waiting one keeps its first source.
BlobDownloads::Offer BlobDownloads::offer(const BlobManifest& manifest, const core::Id32& from, std::uint64_t now) {
  if (auto* open = find(manifest.blob_id)) {
    open->set_source(from);
    return Offer::AlreadyOpen;
  }
  for (const auto& [waiting, _] : waiting_) {
    if (waiting.blob_id == manifest.blob_id) return Offer::Queued;
  }
  if (open_.size() < settings_.max_open) {
    open_.emplace(manifest.blob_id, BlobDownload(manifest, from, settings_, now));
    return Offer::Started;
  }
  if (waiting_.size() >= settings_.max_waiting) return Offer::Refused;
  waiting_.emplace_back(manifest, from);
  return Offer::Queued;
}

BlobDownload* BlobDownloads::find(const core::Id32& blob_id) {
  auto it = open_.find(blob_id);
  return it == open_.end() ? nullptr : &it->second;
}

std::vector<core::Id32> BlobDownloads::fill(std::uint64_t now) {
  std::vector<core::Id32> opened;
  while (open_.size() < settings_.max_open && !waiting_.empty()) {
    auto [manifest, from] = std::move(waiting_.front());
    waiting_.pop_front();
    // Copied before the manifest is moved away on the next line. The idle time starts at now, so
    // waiting in the queue does not count against the download.
    const auto id = manifest.blob_id;
    open_.emplace(id, BlobDownload(std::move(manifest), from, settings_, now));
    opened.push_back(id);
  }
  return opened;
}

// Does not touch a waiting manifest with this id. Filling right after the erase means a free slot
// and a waiting manifest do not coexist between calls.
std::vector<core::Id32> BlobDownloads::remove(const core::Id32& blob_id, std::uint64_t now) {
  open_.erase(blob_id);
  return fill(now);
}

BlobDownloads::Expiry BlobDownloads::expire(std::uint64_t now) {
  Expiry out;
  for (auto it = open_.begin(); it != open_.end();) {
    if (it->second.idle_expired(now)) {
      out.dropped.push_back(it->first);
      it = open_.erase(it);
    } else {
      ++it;
    }
  }
  std::sort(out.dropped.begin(), out.dropped.end());
  // Runs after the loop, so the map does not gain entries while it is being iterated.
  out.opened = fill(now);
  return out;
}

std::vector<core::Id32> BlobDownloads::open_ids() const {
  std::vector<core::Id32> out;
  for (const auto& [id, _] : open_) out.push_back(id);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vovere::net
