#pragma once
// Content-addressed chunk files under "blobs", attachment preparation (chunks, SHA-256 per
// chunk, Merkle root) and completed downloads under "downloads". Every function here does
// blocking file I/O: call it off any event loop.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "net/wire/records.hpp"
#include "storage/storage_error.hpp"

namespace vovere::storage {

inline constexpr std::size_t kBlobChunkSize = 262'144;
inline constexpr std::uint64_t kMaxAttachmentSize = 104'857'600;

struct BlobStore {
  std::filesystem::path root;  // "<data>/blobs"
};

// Creates the root folder with its parents.
[[nodiscard]] StorageResult<BlobStore> open_blob_store(const std::filesystem::path& data_dir);

// root / first two hex digits / other 62.
std::filesystem::path blob_store_path(const std::filesystem::path& root, const core::Id32& hash);
[[nodiscard]] StorageResult<void> blob_store_put(const std::filesystem::path& root,
                                                 const core::Id32& hash, core::ByteView bytes);
// The same for a chunk received from a peer, not flushed to the disk: after a crash of the
// machine it may be missing, empty or short, and its readers check it (against its hash, or
// its length where it is served) and fetch it again.
[[nodiscard]] StorageResult<void> blob_store_put_received(const std::filesystem::path& root,
                                                          const core::Id32& hash,
                                                          core::ByteView bytes);
// None when the blob is absent.
[[nodiscard]] StorageResult<std::optional<core::Bytes>> blob_store_get(
    const std::filesystem::path& root, const core::Id32& hash);
bool blob_store_contains(const std::filesystem::path& root, const core::Id32& hash);

// 32 zero bytes for no chunk, the hash itself for one, else pairwise SHA-256 level by level
// with an odd last hash passed up unchanged.
core::Id32 merkle_root(const std::vector<core::Id32>& chunk_hashes);

struct PreparedAttachment {
  net::BlobManifest manifest;
  core::Bytes bytes;
};

// Reads the file, checks its size and name, stores its chunks and describes it.
[[nodiscard]] ContextResult<PreparedAttachment> prepare_attachment(
    const BlobStore& store, const core::Id32& sender, const core::Id32& hub_id,
    const core::Id32& channel_id, const std::filesystem::path& file, std::uint64_t now_secs);

// Writes a completed attachment into "<data>/downloads" as "<8 hex of blob id>_<safe name>",
// never replacing an existing file (a counter is added). Returns the written path.
[[nodiscard]] ContextResult<std::filesystem::path> save_downloaded_attachment(
    const std::filesystem::path& data_dir, const net::BlobManifest& manifest, core::ByteView bytes);

// A completed attachment written as its pieces come, to a scratch file in the blob store's
// folder, and put into "<data>/downloads" under the name save_downloaded_attachment gives
// only once the caller has checked it; the scratch file goes when the object goes.
class DownloadFile {
 public:
  // Removes the scratch files of downloads a crash cut short; how many. Only while no
  // download of this store is open.
  static std::size_t remove_leftovers(const BlobStore& store);

  [[nodiscard]] static ContextResult<DownloadFile> begin(const BlobStore& store);
  DownloadFile(DownloadFile&& other) noexcept;
  DownloadFile& operator=(DownloadFile&&) = delete;
  ~DownloadFile();

  // The next bytes of the file; the disk starts writing them at once.
  [[nodiscard]] ContextResult<void> append(core::ByteView piece);
  // Flushed to the disk and put in place, never replacing a file; the written path.
  [[nodiscard]] ContextResult<std::filesystem::path> keep(const std::filesystem::path& data_dir,
                                                          const net::BlobManifest& manifest);

 private:
  DownloadFile(int fd, std::filesystem::path scratch) : fd_(fd), scratch_(std::move(scratch)) {}
  int fd_ = -1;
  std::filesystem::path scratch_;
  std::uint64_t written_ = 0;
};

}  // namespace vovere::storage
