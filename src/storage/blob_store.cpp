/*
 * Stores chunks as files named by their hash, prepares local attachments for sending and saves
 * downloaded ones. prepare_attachment reads a file once, describes it in a manifest and puts each
 * chunk into the store. A download that is complete in memory goes through
 * save_downloaded_attachment. One that arrives in pieces uses DownloadFile: begin, then append in
 * file order, then keep; destroying the object removes its scratch file.
 */
#include "storage/blob_store.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "crypto/sha256.hpp"
#include "net/relay/blob_download.hpp"
#include "storage/attachment_name.hpp"
#include "storage/file_io.hpp"

namespace vovere::storage {

namespace {
// Reads errno as it stands, so it belongs directly after the call that failed.
std::string errno_text() {
  return std::error_code(errno, std::generic_category()).message();
}
StorageError blob_error(const std::string& text) { return StorageError{StorageErrorKind::BlobError, text}; }
}  // namespace

StorageResult<BlobStore> open_blob_store(const std::filesystem::path& data_dir) {
  BlobStore store{data_dir / "blobs"};
  std::error_code ec;
  // A folder that already exists is not an error, so the store can be opened again and again.
  std::filesystem::create_directories(store.root, ec);
  if (ec) return std::unexpected(blob_error(ec.message()));
  return store;
}

// The first hash byte names the folder and the other 31 name the file, which spreads the chunks
// over at most 256 folders. A hash beginning ab12cd is found at "ab/12cd" followed by its
// remaining digits.
std::filesystem::path blob_store_path(const std::filesystem::path& root, const core::Id32& hash) {
  const std::string hex = core::to_hex(hash);
  return root / hex.substr(0, 2) / hex.substr(2);
}

namespace {

// The caller answers for the hash belonging to the bytes; it is not computed here. Both ways of
// writing go through a scratch path derived from the target.
StorageResult<void> put_chunk(const std::filesystem::path& root, const core::Id32& hash,
                              core::ByteView bytes, bool flush) {
  const auto path = blob_store_path(root, hash);
  std::error_code ec;
  // The result is true only when a folder was really made, which decides whether the root needs a
  // sync below.
  const bool created = std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(blob_error(ec.message()));
  auto written = flush ? write_file_atomically(path, bytes, unique_temp_path(path))
                       : write_file_into_place(path, bytes, unique_temp_path(path));
  if (!written) return std::unexpected(blob_error(written.error()));
  // A new fan-out folder is itself an entry of the store's root.
  if (created && flush) sync_folder(root);
  return {};
}

}  // namespace

StorageResult<void> blob_store_put(const std::filesystem::path& root, const core::Id32& hash,
                                   core::ByteView bytes) {
  return put_chunk(root, hash, bytes, true);
}

// Asks for no flush of the file or of a new folder's entry, so a chunk stored this way may be gone
// after a power loss.
StorageResult<void> blob_store_put_received(const std::filesystem::path& root,
                                            const core::Id32& hash, core::ByteView bytes) {
  return put_chunk(root, hash, bytes, false);
}

StorageResult<std::optional<core::Bytes>> blob_store_get(const std::filesystem::path& root,
                                                         const core::Id32& hash) {
  const auto path = blob_store_path(root, hash);
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // Any failure to query the path counts as absent. Only a file that is there but cannot be read
  // gives an error.
  if (ec || !std::filesystem::exists(status)) return std::optional<core::Bytes>{};
  auto bytes = read_whole_file(path);
  if (!bytes) return std::unexpected(blob_error(bytes.error()));
  return std::optional<core::Bytes>(std::move(*bytes));
}

// Tells only that something exists at the path; the content is not read, and a failed query
// answers false.
bool blob_store_contains(const std::filesystem::path& root, const core::Id32& hash) {
  std::error_code ec;
  return std::filesystem::exists(blob_store_path(root, hash), ec);
}

core::Id32 merkle_root(const std::vector<core::Id32>& chunk_hashes) {
  return net::compute_merkle_root(chunk_hashes);
}

// All checks and hashing come before the first chunk is written, so a refused file leaves nothing
// in the store. If a later chunk cannot be stored, the earlier ones remain, and another try writes
// them to the same paths.
ContextResult<PreparedAttachment> prepare_attachment(const BlobStore& store, const core::Id32& sender,
                                                     const core::Id32& hub_id,
                                                     const core::Id32& channel_id,
                                                     const std::filesystem::path& file,
                                                     std::uint64_t now_secs) {
  // Links are followed; anything but a regular file (a FIFO or a device would block the read
  // or never end) and anything over the limit is refused before a byte is read.
  std::error_code ec;
  const auto status = std::filesystem::status(file, ec);
  if (ec)
    return std::unexpected(with_context(fmt::format("failed to read attachment '{}'", file.string()),
                                        ec.message()));
  if (!std::filesystem::is_regular_file(status))
    return std::unexpected(with_context(fmt::format("attachment '{}' is not a file", file.string()),
                                        std::string{}));
  const auto size = std::filesystem::file_size(file, ec);
  if (ec)
    return std::unexpected(with_context(fmt::format("failed to read attachment '{}'", file.string()),
                                        ec.message()));
  if (size > kMaxAttachmentSize) {
    return std::unexpected(with_context(fmt::format("attachment exceeds {} bytes", kMaxAttachmentSize),
                                        std::string{}));
  }
  auto bytes = read_whole_file(file);
  if (!bytes) {
    return std::unexpected(with_context(fmt::format("failed to read attachment '{}'", file.string()),
                                        bytes.error()));
  }
  // The file may have grown since its size was asked for, so the limit is applied again to the
  // bytes actually read.
  if (bytes->size() > kMaxAttachmentSize) {
    return std::unexpected(with_context(fmt::format("attachment exceeds {} bytes", kMaxAttachmentSize),
                                        std::string{}));
  }
  const std::string name = file.filename().string();
  // The name goes into the manifest as text, so one that is not valid UTF-8 is refused like an
  // empty one.
  if (name.empty() || name == "." || name == ".." || !core::is_valid_utf8(core::as_bytes(name))) {
    return std::unexpected(with_context(
        fmt::format("attachment path '{}' has no file name", file.string()), std::string{}));
  }

  PreparedAttachment out;
  auto& m = out.manifest;
  m.file_name = name;
  m.blob_id = crypto::sha256(*bytes);
  m.size = bytes->size();
  // The last chunk takes what is left: a file of two chunk sizes plus 10 bytes gives three chunks,
  // the last of 10 bytes. An empty file gives none, and its root is computed from an empty list.
  for (std::size_t offset = 0; offset < bytes->size(); offset += kBlobChunkSize) {
    const std::size_t len = std::min(kBlobChunkSize, bytes->size() - offset);
    m.chunk_hashes.push_back(crypto::sha256(core::ByteView(bytes->data() + offset, len)));
  }
  m.chunk_count = static_cast<std::uint32_t>(m.chunk_hashes.size());
  m.merkle_root = merkle_root(m.chunk_hashes);
  m.created_at = now_secs;
  m.sender = sender;
  m.hub_id = hub_id;
  m.channel_id = channel_id;

  // Cuts the bytes at the same offsets as the hashing loop; the two must agree, or a chunk would
  // lie under a foreign hash. Equal chunks share one hash and so one file.
  for (std::size_t i = 0; i < m.chunk_hashes.size(); ++i) {
    const std::size_t offset = i * kBlobChunkSize;
    const std::size_t len = std::min(kBlobChunkSize, bytes->size() - offset);
    auto put = blob_store_put(store.root, m.chunk_hashes[i], core::ByteView(bytes->data() + offset, len));
    if (!put) {
      return std::unexpected(with_context(fmt::format("failed to store attachment chunk {}", i), put.error()));
    }
  }
  // Moved only now, because the chunk views above point into this buffer.
  out.bytes = std::move(*bytes);
  return out;
}

namespace {

// "<data>/downloads", made when missing.
ContextResult<std::filesystem::path> downloads_folder(const std::filesystem::path& data_dir) {
  auto folder = data_dir / "downloads";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    return std::unexpected(with_context(
        fmt::format("failed to create downloads directory '{}'", folder.string()), ec.message()));
  }
  return folder;
}

// "<8 hex of blob id>_<safe name>".
std::string download_name(const net::BlobManifest& manifest) {
  // Both ways of saving take their name from here, so the peer's name is reduced before it becomes
  // part of a path. An id beginning de ad be ef with the name "../a?.txt" gives "deadbeef_a_.txt".
  const std::string prefix = core::to_hex(core::ByteView(manifest.blob_id.data(), 4));
  return fmt::format("{}_{}", prefix, safe_attachment_name(manifest.file_name));
}

}  // namespace

ContextResult<std::filesystem::path> save_downloaded_attachment(const std::filesystem::path& data_dir,
                                                                const net::BlobManifest& manifest,
                                                                core::ByteView bytes) {
  auto made = downloads_folder(data_dir);
  if (!made) return std::unexpected(std::move(made.error()));
  const auto& folder = *made;
  const std::string name = download_name(manifest);
  // The name comes from a peer: never replace a file, take the next free "name (n)".
  for (int attempt = 0; attempt < 10'000; ++attempt) {
    // Searched anew on each attempt, since another writer can take the path between this check and
    // the creation.
    auto path = unused_path(folder, name);
    bool exists = false;
    auto written = write_new_file(path, bytes, exists);
    if (written) return path;
    // Separates a name that was just taken, which is worth another attempt, from a real failure
    // such as a full disk.
    if (!exists) {
      return std::unexpected(with_context(
          fmt::format("failed to persist downloaded attachment '{}'", path.string()), written.error()));
    }
  }
  return std::unexpected(with_context(
      fmt::format("failed to persist downloaded attachment '{}'", (folder / name).string()),
      std::string("no free file name")));
}

namespace {
// A download's scratch file is "<stem>.<pid>-<n>.tmp" in the store's folder.
constexpr std::string_view kScratchStem = "download";
}  // namespace

// The process id in a scratch name is not looked at, so this must run while no download is using
// the store, or it would remove live files too. Chunk folders have two-digit names and cannot
// match. A missing store folder gives 0.
std::size_t DownloadFile::remove_leftovers(const BlobStore& store) {
  const std::string prefix = std::string(kScratchStem) + ".";
  std::size_t removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(store.root, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(".tmp")) continue;
    // A separate error code keeps one file that cannot be removed from ending the walk.
    std::error_code removing;
    if (it->is_regular_file(removing) && std::filesystem::remove(it->path(), removing)) ++removed;
  }
  return removed;
}

ContextResult<DownloadFile> DownloadFile::begin(const BlobStore& store) {
  const auto scratch = unique_temp_path(store.root / std::string(kScratchStem));
  std::error_code ec;
  // A failure is not examined here, because the open below then fails and reports it.
  std::filesystem::create_directories(store.root, ec);
  // O_EXCL refuses a path that already exists, so two downloads cannot write into one scratch
  // file. O_CLOEXEC keeps the descriptor out of programs started later.
  const int fd = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    return std::unexpected(
        with_context(fmt::format("failed to persist downloaded attachment '{}'", scratch.string()),
                     errno_text()));
  }
  return DownloadFile(fd, scratch);
}

// The source is left with -1, which makes its destructor do nothing. Otherwise it would close the
// descriptor and remove the file that the new object now owns.
DownloadFile::DownloadFile(DownloadFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      scratch_(std::move(other.scratch_)),
      written_(other.written_) {}

// Also runs after a successful keep. Where the kept file is a second link to the same data,
// removing the scratch name leaves it intact.
DownloadFile::~DownloadFile() {
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(scratch_.c_str());
}

ContextResult<void> DownloadFile::append(core::ByteView piece) {
  // A failed write can leave part of the piece in the file, so the download cannot be continued
  // from there.
  if (!write_all(fd_, piece)) {
    return std::unexpected(
        with_context(fmt::format("failed to persist downloaded attachment '{}'", scratch_.string()),
                     errno_text()));
  }
#ifdef __linux__
  // The final flush then waits only for the tail.
  static_cast<void>(::sync_file_range(fd_, static_cast<off_t>(written_),
                                      static_cast<off_t>(piece.size()), SYNC_FILE_RANGE_WRITE));
#endif
  // Raised only after the range call, which needs the piece's starting offset: after a first piece
  // of 100 bytes, the next range starts at 100.
  written_ += piece.size();
  return {};
}

// The data is flushed before it gets its final name, so that a crash cannot leave a
// finished-looking file with missing content. The folder is synced after linking to make the new
// name last. The scratch name stays until the object is destroyed.
ContextResult<std::filesystem::path> DownloadFile::keep(const std::filesystem::path& data_dir,
                                                        const net::BlobManifest& manifest) {
  auto made = downloads_folder(data_dir);
  if (!made) return std::unexpected(std::move(made.error()));
  const auto& folder = *made;
  if (::fsync(fd_) != 0) {
    return std::unexpected(
        with_context(fmt::format("failed to persist downloaded attachment '{}'", scratch_.string()),
                     errno_text()));
  }
  const std::string name = download_name(manifest);
  // The name comes from a peer: never replace a file, take the next free "name (n)". A link
  // never replaces one; where the file system has none, the file is written again.
  for (int attempt = 0; attempt < 10'000; ++attempt) {
    auto path = unused_path(folder, name);
    if (::link(scratch_.c_str(), path.c_str()) == 0) {
      sync_folder(folder);
      return path;
    }
    // Only a taken name leads to another attempt; any other link error goes to the copy below.
    if (errno == EEXIST) continue;
    auto bytes = read_whole_file(scratch_);
    if (!bytes) {
      return std::unexpected(
          with_context(fmt::format("failed to persist downloaded attachment '{}'", path.string()),
                       bytes.error()));
    }
    // Loads the whole download into memory and picks a name afresh; the scratch file is still
    // removed by the destructor.
    return save_downloaded_attachment(data_dir, manifest, *bytes);
  }
  return std::unexpected(with_context(
      fmt::format("failed to persist downloaded attachment '{}'", (folder / name).string()),
      std::string("no free file name")));
}

}  // namespace vovere::storage
