/*
 * Seals a profile folder into one encrypted payload behind an executable's plain image, and finds,
 * opens and unpacks it again. A sealed file is the image, the payload (nonce, ciphertext, tag) and
 * a fixed-size trailer that is found from the end of the file. Sealing packs the files, derives a
 * key from the password and the trailer's salt, encrypts in place and writes a sibling file, which
 * a second step swaps in. Opening runs the other way: trailer, version, checksum, key, tag,
 * decoding. Unpacking builds a complete folder beside the target before it touches the target.
 */
#include "app/capsule.hpp"

#ifdef __linux__
#include <sys/mman.h>
#endif

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "core/compact.hpp"
#include "core/log.hpp"
#include "crypto/blake3.hpp"
#include "crypto/primitives.hpp"
#include "crypto/random.hpp"
#include "crypto/sealed_box.hpp"
#include "crypto/secret.hpp"
#include "platform/platform.hpp"
#include "storage/file_io.hpp"
#include "storage/history_sealing.hpp"

namespace vovere::app {

namespace fs = std::filesystem;

namespace {

// Decoding reserves at most this many entries up front (1 MiB at 48 bytes an entry).
constexpr std::size_t kArchiveEntryReserveBytes = 48;

// Pieces a payload is hashed and opened in: whole cipher blocks of 64 bytes, small enough
// that each is still in the cache when the next pass over it comes.
constexpr std::size_t kOpenPieceBytes = std::size_t{1} << 20;

// Used for messages and, one component at a time, for archive names. Names that are not UTF-8 are
// converted with loss, so the text need not lead back to the file; keep the path itself for
// opening it.
std::string path_text(const fs::path& path) {
#ifdef _WIN32
  return storage::utf8_lossy(core::as_bytes(platform::path_utf8(path)));
#else
  return storage::utf8_lossy(core::as_bytes(path.native()));
#endif
}

std::FILE* open_for_reading(const fs::path& path) {
#ifdef _WIN32
  return ::_wfopen(path.c_str(), L"rb");
#else
  // The "e" sets close-on-exec, so a process started meanwhile does not inherit the descriptor.
  return std::fopen(path.c_str(), "rbe");
#endif
}

std::string system_text(const std::error_code& ec) { return ec.message(); }

// Asks for large pages over a big buffer about to be filled: a fault per 4 KiB page costs
// more than the copy into it.
void advise_large_pages([[maybe_unused]] std::uint8_t* data, [[maybe_unused]] std::size_t size) {
#ifdef __linux__
  constexpr std::uintptr_t kPage = 4096;
  // Rounded up to a page, as madvise wants an aligned start: 0x1234 becomes 0x2000.
  const auto from = (reinterpret_cast<std::uintptr_t>(data) + kPage - 1) & ~(kPage - 1);
  const auto to = reinterpret_cast<std::uintptr_t>(data) + size;
  // Added on the left rather than subtracted, because rounding up can carry the start past the end
  // of a small buffer. The result is dropped: the advice affects speed, not contents.
  if (to > from + (std::uintptr_t{2} << 20))
    static_cast<void>(::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE));
#endif
}

// Lowest byte first whatever the machine's own order, so a capsule reads the same everywhere:
// 0x0102 becomes 02 01 and six zeros.
void put_u64(std::uint8_t* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u32(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Starts at the highest byte and shifts down to the lowest, undoing put_u64: 02 01 and six zeros
// give 0x0102.
std::uint64_t get_u64(const std::uint8_t* in) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | in[i];
  return v;
}
std::uint32_t get_u32(const std::uint8_t* in) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | in[i];
  return v;
}

// Both characters separate on every platform, because an archive packed on one system may be
// unpacked on another, where a backslash splits folders.
bool is_sep(char c) { return c == '/' || c == '\\'; }

}  // namespace

// Joins the texts in the order they are held, so a context and its cause read as "failed to read
// x: no such file".
std::string ErrorChain::display() const {
  std::string out;
  for (const auto& text : chain_) {
    if (!out.empty()) out += ": ";
    out += text;
  }
  return out;
}

const CapsuleKdf& default_capsule_kdf() {
  static const CapsuleKdf kdf = [](core::ByteView password, core::ByteView salt,
                                   std::span<std::uint8_t, 32> out) {
    // The trailer stores the salt but not these parameters. Changing them derives another key from
    // the same password, and capsules sealed before would no longer open.
    crypto::argon2id(password, salt, kCapsuleArgon2Params, out);
  };
  return kdf;
}

// ---- trailer --------------------------------------------------------------------------------

core::ByteArray<kCapsuleTrailerBytes> CapsuleTrailer::encode() const {
  // Salt at 0, checksum at 32, payload length at 64, version at 72, magic at 76. decode reads the
  // same offsets, so the two have to change together.
  core::ByteArray<kCapsuleTrailerBytes> out{};
  std::memcpy(out.data(), salt.data(), 32);
  std::memcpy(out.data() + 32, checksum.data(), 32);
  put_u64(out.data() + 64, payload_len);
  put_u32(out.data() + 72, version);
  std::memcpy(out.data() + 76, kCapsuleMagic.data(), kCapsuleMagic.size());
  return out;
}

std::optional<CapsuleTrailer> CapsuleTrailer::decode(core::ByteView bytes) {
  if (bytes.size() != kCapsuleTrailerBytes) return std::nullopt;
  // The magic is what tells a sealed executable from a plain one, so a mismatch means "no capsule"
  // and not an error. The version is passed on as read; the functions that open a capsule judge
  // it.
  if (std::memcmp(bytes.data() + 76, kCapsuleMagic.data(), kCapsuleMagic.size()) != 0) return std::nullopt;
  CapsuleTrailer t;
  std::memcpy(t.salt.data(), bytes.data(), 32);
  std::memcpy(t.checksum.data(), bytes.data() + 32, 32);
  t.payload_len = get_u64(bytes.data() + 64);
  t.version = get_u32(bytes.data() + 72);
  return t;
}

// ---- packing --------------------------------------------------------------------------------

namespace {

// The text is the name stored in the archive and the sort key; the path is what opens the file, as
// the text may have lost bytes in conversion.
struct ListedFile {
  std::string text;
  fs::path path;
};

// The regular files below `folder` with their archive path texts; links and special files
// are skipped.
CapsuleResult<void> list_profile_files(const fs::path& root, const fs::path& folder, std::vector<ListedFile>& out) {
  auto listing = platform::list_folder(folder);
  if (!listing) {
    return std::unexpected(ErrorChain("failed to read profile dir " + path_text(folder), listing.error()));
  }
  for (const auto& entry : *listing) {
    if (entry.kind == platform::EntryKind::Skipped) continue;
    if (entry.kind == platform::EntryKind::Folder) {
      // A failure at any depth ends the whole listing, and out may then hold some of the files
      // already.
      auto inner = list_profile_files(root, entry.path, out);
      if (!inner) return inner;
      continue;
    }
    // The path relative to the root, its components joined with "/".
    auto it = entry.path.begin();
    bool under_root = true;
    // Steps past the root's components. For root /p/prof and entry /p/prof/a/b.txt the iterator
    // stops at "a", and the text becomes "a/b.txt".
    for (const auto& part : root) {
      // A root written with a trailing separator ends in an empty component that has no
      // counterpart in the entry's path.
      if (part.empty()) continue;
      if (it == entry.path.end() || *it != part) {
        under_root = false;
        break;
      }
      ++it;
    }
    // An entry equal to the root would leave an empty name, so it is refused together with one
    // outside the root.
    if (!under_root || it == entry.path.end()) {
      return std::unexpected(ErrorChain("profile archive path escaped root"));
    }
    std::string text;
    for (; it != entry.path.end(); ++it) {
      if (it->empty()) continue;
      if (!text.empty()) text.push_back('/');
      text += path_text(*it);
    }
    out.push_back({std::move(text), entry.path});
  }
  return {};
}

// Compares bytes as unsigned. Where char is signed, a comparison of plain chars would put 0xC3,
// the first byte of "é", before "a", and the archive's order would depend on the platform.
bool byte_less(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

// Appends the whole file to `out` without an intermediate copy.
std::expected<void, std::string> append_file(const fs::path& path, core::Bytes& out) {
  std::FILE* file = open_for_reading(path);
  if (!file) return std::unexpected(std::string(std::strerror(errno)));
  struct Closer {
    std::FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{file};
  std::uint8_t chunk[65536];
  for (;;) {
    const std::size_t n = std::fread(chunk, 1, sizeof chunk, file);
    // The bytes are appended before the error check, so a failed read leaves part of the file in
    // out; pack_profile_after then drops the whole archive.
    out.insert(out.end(), chunk, chunk + n);
    // A short read is either the end or an error, and ferror tells which. A file of exactly 65536
    // bytes takes a second read, of 0 bytes, to get here.
    if (n < sizeof chunk) {
      if (std::ferror(file)) return std::unexpected(std::string(std::strerror(errno)));
      return {};
    }
  }
}

}  // namespace

// Unlike pack_profile this does not sort: entries come in listing order and are added to what out
// already holds. When a file cannot be read, the entries before it stay in out.
CapsuleResult<void> collect_profile_files(const fs::path& root, const fs::path& folder,
                                          std::vector<ProfileEntry>& out) {
  std::vector<ListedFile> files;
  if (auto listed = list_profile_files(root, folder, files); !listed) return listed;
  for (auto& file : files) {
    auto bytes = storage::read_whole_file(file.path);
    if (!bytes) {
      return std::unexpected(ErrorChain("failed to read profile file " + path_text(file.path), bytes.error()));
    }
    out.push_back({std::move(file.text), std::move(*bytes)});
  }
  return {};
}

core::Bytes encode_profile_archive(const std::vector<ProfileEntry>& entries) {
  std::size_t total = 16;
  // An upper bound: a 64-bit varint takes at most 10 bytes, so the two lengths of an entry need no
  // more than 20. The 16 above covers the version and the count.
  for (const auto& e : entries) total += e.path.size() + e.contents.size() + 20;
  core::Bytes out;
  // Room for the nonce and tag is reserved too, so that seal_profile_capsule can grow a moved-in
  // archive without a second allocation.
  out.reserve(total + crypto::kSealedBoxOverhead);
  // The version of the archive's own format, apart from kCapsuleVersion, which goes into the
  // trailer.
  core::encode_varint_u64(out, 1);
  core::encode_varint_u64(out, entries.size());
  for (const auto& e : entries) {
    core::encode_varint_u64(out, e.path.size());
    core::append(out, e.path);
    core::encode_varint_u64(out, e.contents.size());
    out.insert(out.end(), e.contents.begin(), e.contents.end());
  }
  return out;
}

namespace {

// The archive of pack_profile, after `headroom` zero bytes that the sealed box's nonce fills.
CapsuleResult<core::Bytes> pack_profile_after(const fs::path& profile_dir, std::size_t headroom) {
  std::vector<ListedFile> files;
  std::error_code ec;
  // A folder that does not exist packs to a valid archive with no entries.
  if (fs::exists(profile_dir, ec)) {
    if (auto listed = list_profile_files(profile_dir, profile_dir, files); !listed) {
      return std::unexpected(listed.error());
    }
  }
  // Sorted by name so that the same files give the same archive whatever order the file system
  // lists them in.
  std::sort(files.begin(), files.end(), [](const ListedFile& a, const ListedFile& b) { return byte_less(a.text, b.text); });
  // Each file is read straight into the archive: the profile is held once, with room for the
  // sealed box around it.
  std::uintmax_t total = 16 + crypto::kSealedBoxOverhead;
  std::vector<std::uintmax_t> sizes;
  sizes.reserve(files.size());
  for (const auto& file : files) {
    const auto size = fs::file_size(file.path, ec);
    // The size is a first guess for the reservation and the length field. One that cannot be read
    // counts as 0; the reading below then either fails with a proper message or corrects the
    // length.
    sizes.push_back(ec ? 0 : size);
    total += file.text.size() + sizes.back() + 20;
  }
  core::Bytes out(headroom);
  // The total includes the sealed box's overhead, so adding the tag later does not move the
  // buffer. If a file has grown since, the vector may reallocate, which costs time and nothing
  // else.
  out.reserve(static_cast<std::size_t>(total));
  core::encode_varint_u64(out, 1);
  core::encode_varint_u64(out, files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    core::encode_varint_u64(out, files[i].text.size());
    core::append(out, files[i].text);
    // The length goes in front of the contents, so a file that changed size since the
    // listing is read first and its length written after.
    const std::size_t length_at = out.size();
    core::Bytes length;
    core::encode_varint_u64(length, sizes[i]);
    out.insert(out.end(), length.begin(), length.end());
    const std::size_t contents_at = out.size();
    if (auto read = append_file(files[i].path, out); !read) {
      return std::unexpected(ErrorChain("failed to read profile file " + path_text(files[i].path), read.error()));
    }
    const std::uint64_t actual = out.size() - contents_at;
    // The length field itself can change size. A file listed at 100 bytes has a one-byte varint;
    // if 200 were read, two bytes are needed, so the old field is cut out, the new one inserted,
    // and the contents behind it shift by one.
    if (actual != sizes[i]) {
      core::Bytes fixed;
      core::encode_varint_u64(fixed, actual);
      out.erase(out.begin() + static_cast<std::ptrdiff_t>(length_at),
                out.begin() + static_cast<std::ptrdiff_t>(contents_at));
      out.insert(out.begin() + static_cast<std::ptrdiff_t>(length_at), fixed.begin(), fixed.end());
    }
  }
  return out;
}

}  // namespace

// Without headroom the archive starts at the first byte, which is where decode_profile_archive
// expects it.
CapsuleResult<core::Bytes> pack_profile(const fs::path& profile_dir) { return pack_profile_after(profile_dir, 0); }

namespace {

// An entry of an encoded archive: its path, and where its contents lie in the bytes.
struct EntryPlace {
  std::string path;
  // Counted from the start of the view given to read_archive_layout. When the archive lies further
  // into a buffer, that offset has to be added again, as decode_archive_in does.
  std::size_t at = 0;
  std::size_t size = 0;
};
struct ArchiveLayout {
  std::uint64_t version = 1;
  std::vector<EntryPlace> entries;
};

// Walks the encoding and records where each entry's contents lie; only the paths are copied. The
// caller decides how the contents are taken out, and must keep the bytes alive until then.
CapsuleResult<ArchiveLayout> read_archive_layout(core::ByteView bytes) {
  auto fail = [](const core::DecodeError& e) {
    return std::unexpected(ErrorChain("failed to decode profile capsule", std::string(e.text())));
  };
  core::Cursor in(bytes);
  ArchiveLayout layout;
  auto version = core::decode_u64(in);
  if (!version) return fail(version.error());
  layout.version = *version;
  auto count = core::decode_u64(in);
  if (!count) return fail(count.error());
  // The count is known before a single entry has been read, so it does not set the allocation by
  // itself: a huge count in a short input ends as Truncated in the loop, not as a huge
  // reservation.
  layout.entries.reserve(core::reservation_for(*count, kArchiveEntryReserveBytes, in.remaining()));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto path = core::decode_string(in);
    if (!path) return fail(path.error());
    auto length = core::decode_length(in);
    if (!length) return fail(length.error());
    // Has to come before the cast and the take below: a length that fits in the remaining bytes
    // also fits in size_t, and at + size stays inside the input.
    if (*length > in.remaining()) return fail(core::DecodeError{core::DecodeErrorKind::Truncated});
    const auto at = static_cast<std::size_t>(in.position() - bytes.data());
    const auto size = static_cast<std::size_t>(*length);
    static_cast<void>(in.take(size));
    layout.entries.push_back({std::move(*path), at, size});
  }
  return layout;
}

// The archive in `buffer` from `offset` on, decoded; the largest entry takes the buffer over
// (its contents moved to the front), so it is not copied into a new allocation.
CapsuleResult<ProfileArchive> decode_archive_in(core::Bytes&& buffer, std::size_t offset,
                                                std::size_t size) {
  // The layout holds offsets and its own copies of the paths, not pointers into the buffer, so it
  // stays usable when the contents are moved below.
  auto layout = read_archive_layout(core::ByteView(buffer.data() + offset, size));
  if (!layout) return std::unexpected(layout.error());
  ProfileArchive archive;
  archive.version = layout->version;
  archive.entries.reserve(layout->entries.size());
  std::size_t largest = 0;
  for (std::size_t i = 0; i < layout->entries.size(); ++i) {
    // Strictly greater, so the first of several equal entries is chosen. For sizes 5, 9, 9 the
    // index is 1.
    if (layout->entries[i].size > layout->entries[largest].size) largest = i;
  }
  for (std::size_t i = 0; i < layout->entries.size(); ++i) {
    auto& place = layout->entries[i];
    const std::uint8_t* from = buffer.data() + offset + place.at;
    // The other entries are copied out here, before the move below overwrites the front of the
    // buffer. The largest gets an empty vector for now, which keeps the entries in archive order.
    archive.entries.push_back({std::move(place.path), i == largest
                                                          ? core::Bytes()
                                                          : core::Bytes(from, from + place.size)});
  }
  // With no entries, largest is still 0 and points at nothing, so the buffer is simply let go.
  if (!layout->entries.empty()) {
    const auto& place = layout->entries[largest];
    // The ranges can overlap: contents of 10 MiB that start at byte 60 move down by 60 bytes. That
    // rules out memcpy.
    std::memmove(buffer.data(), buffer.data() + offset + place.at, place.size);
    // Shrinking keeps the allocation, so the entry goes on holding memory for the whole payload,
    // not just for its own size.
    buffer.resize(place.size);
    archive.entries[largest].contents = std::move(buffer);
  }
  return archive;
}

}  // namespace

// Copies the contents of each entry, so the result does not depend on the bytes passed in.
// decode_archive_in is the variant for a buffer that can be given up.
CapsuleResult<ProfileArchive> decode_profile_archive(core::ByteView bytes) {
  auto layout = read_archive_layout(bytes);
  if (!layout) return std::unexpected(layout.error());
  ProfileArchive archive;
  archive.version = layout->version;
  archive.entries.reserve(layout->entries.size());
  for (auto& place : layout->entries) {
    const std::uint8_t* from = bytes.data() + place.at;
    archive.entries.push_back({std::move(place.path), core::Bytes(from, from + place.size)});
  }
  return archive;
}

// ---- sealing --------------------------------------------------------------------------------

CapsuleResult<SealedCapsule> seal_profile_capsule(std::string_view password, core::Bytes archive,
                                                  const CapsuleKdf& kdf) {
  // The archive arrives by value and its buffer becomes the payload; a caller that moves it in
  // avoids a copy of the profile.
  SealedCapsule sealed;
  crypto::random_bytes(sealed.trailer.salt);
  crypto::SecretKey key;
  kdf(core::as_bytes(password), sealed.trailer.salt, key.span());
  if (archive.size() > crypto::kAeadMaxPlaintext) {
    return std::unexpected(ErrorChain("failed to encrypt profile archive",
                                      crypto::CryptoError::decryption_failed().display()));
  }
  // The sealed box is built in the archive's own buffer: nonce, ciphertext, tag.
  const std::size_t plain_len = archive.size();
  archive.resize(plain_len + crypto::kSealedBoxOverhead);
  // Shifts the plaintext up by the nonce's length to free the front. Source and destination
  // overlap, which memmove allows.
  std::memmove(archive.data() + crypto::kXChaChaNonceBytes, archive.data(), plain_len);
  const auto nonce = crypto::random_array<crypto::kXChaChaNonceBytes>();
  std::memcpy(archive.data(), nonce.data(), nonce.size());
  std::uint8_t* body = archive.data() + crypto::kXChaChaNonceBytes;
  // Encrypts over its own input. The label is authenticated along with the data, so
  // open_sealed_archive has to pass the same one or the tag is refused.
  if (!crypto::xchacha20poly1305_encrypt(key, nonce, core::ByteView(body, plain_len),
                                         core::as_bytes(kCapsuleLabel), body)) {
    return std::unexpected(ErrorChain("failed to encrypt profile archive",
                                      crypto::CryptoError::decryption_failed().display()));
  }
  // Taken over the sealed bytes, nonce and tag included, so damage can be detected without the
  // password.
  sealed.trailer.checksum = crypto::blake3(archive);
  sealed.trailer.payload_len = archive.size();
  sealed.trailer.version = kCapsuleVersion;
  sealed.payload = std::move(archive);
  return sealed;
}

namespace {

// The length of the executable's plain image: only the trailer is read.
CapsuleResult<std::uint64_t> plain_image_length(const fs::path& exe) {
  auto located = locate_capsule(exe);
  if (!located) return std::unexpected(located.error());
  // For an executable that already carries a capsule, the image ends where that payload begins.
  // Sealing again thus replaces the old capsule instead of stacking a second one behind it.
  if (*located) return (*located)->plain_len;
  std::error_code ec;
  const auto size = fs::file_size(exe, ec);
  if (ec) return std::unexpected(ErrorChain("failed to read executable " + path_text(exe), system_text(ec)));
  return static_cast<std::uint64_t>(size);
}

// Pieces sealed ahead of the writer: whole cipher blocks of 64 bytes.
constexpr std::size_t kSealPieceBytes = std::size_t{4} << 20;

}  // namespace

CapsuleResult<fs::path> write_sealed_exe(const fs::path& exe, core::ByteView payload,
                                         const CapsuleTrailer& trailer) {
  // The plain image is copied through from the file itself.
  auto plain_len = plain_image_length(exe);
  if (!plain_len) return std::unexpected(plain_len.error());
  // Goes to the ".next" sibling and leaves the executable itself alone until swap_in_sealed_exe is
  // called.
  const fs::path next = exe_next_path(exe);
  // Kept in a local because parts holds only views; it has to live until the copy is written.
  const auto tail_bytes = trailer.encode();
  const core::ByteView parts[] = {payload, core::ByteView(tail_bytes)};
  auto written = platform::write_executable_copy(exe, *plain_len, parts, next);
  if (!written) {
    return std::unexpected(ErrorChain("failed to write sealed capsule " + path_text(next), written.error()));
  }
  return next;
}

CapsuleResult<fs::path> seal_profile_to_exe(const fs::path& profile_dir, std::string_view password,
                                            const fs::path& exe, const CapsuleKdf& kdf) {
  // Does the work of pack_profile, seal_profile_capsule and write_sealed_exe in one overlapping
  // run: the key is derived while the files are packed, and the payload is written while it is
  // still being encrypted.
  CapsuleTrailer trailer;
  trailer.version = kCapsuleVersion;
  crypto::random_bytes(trailer.salt);
  crypto::SecretKey key;
  // The thread uses the salt, the key and the password by reference. Nothing else may touch the
  // salt or the key until the join.
  std::thread derive([&] { kdf(core::as_bytes(password), trailer.salt, key.span()); });
  auto archive = pack_profile_after(profile_dir, crypto::kXChaChaNonceBytes);
  // Joined before the archive's result is looked at: returning on a packing error with the thread
  // still joinable would end the process.
  derive.join();
  if (!archive) return std::unexpected(archive.error());
  auto plain_len = plain_image_length(exe);
  if (!plain_len) return std::unexpected(plain_len.error());
  core::Bytes& payload = *archive;
  // The archive alone. The headroom in front is not plaintext, so it does not count against the
  // cipher's limit.
  const std::size_t body_len = payload.size() - crypto::kXChaChaNonceBytes;
  if (body_len > crypto::kAeadMaxPlaintext) {
    return std::unexpected(ErrorChain("failed to encrypt profile archive",
                                      crypto::CryptoError::decryption_failed().display()));
  }
  // The sealed box in the archive's own buffer: nonce, ciphertext, tag.
  const auto nonce = crypto::random_array<crypto::kXChaChaNonceBytes>();
  std::memcpy(payload.data(), nonce.data(), nonce.size());
  // The last change of size, and it has to stay ahead of the sealing thread: from then on both
  // threads hold pointers into this buffer, and a reallocation would leave them dangling.
  payload.resize(payload.size() + crypto::kAeadTagBytes);
  trailer.payload_len = payload.size();

  // The sealing thread hands over how far the payload is final; the writer takes what is.
  std::mutex mutex;
  std::condition_variable progressed;
  // Guarded by the mutex. Payload bytes below this mark are final and may be written out while the
  // sealing thread works above it.
  std::size_t sealed_to = 0;
  // Lets the sealing thread give up after its current piece once the writer has returned, for
  // instance because the disk was full.
  bool stop = false;
  std::thread seal([&] {
    crypto::XChaCha20Poly1305Sealer sealer(key, nonce, core::as_bytes(kCapsuleLabel));
    crypto::Blake3 checksum;
    // The checksum has to equal one BLAKE3 pass over the whole payload, since that is what opening
    // compares. So the nonce goes in first, then the pieces in order, then the tag.
    checksum.update(core::ByteView(nonce));
    std::uint8_t* body = payload.data() + crypto::kXChaChaNonceBytes;
    // A body of 10 MiB goes in pieces of 4, 4 and 2 MiB. After the first, sealed_to is the nonce's
    // length plus 4 MiB, and the writer can take that much.
    for (std::size_t at = 0; at < body_len; at += kSealPieceBytes) {
      const std::span<std::uint8_t> piece(body + at, std::min(kSealPieceBytes, body_len - at));
      sealer.update(piece);
      // Has to follow the sealer's update, because the checksum is over ciphertext and the piece
      // is encrypted in place.
      checksum.update(core::ByteView(piece.data(), piece.size()));
      std::lock_guard lock(mutex);
      if (stop) return;
      sealed_to = crypto::kXChaChaNonceBytes + at + piece.size();
      progressed.notify_one();
    }
    const auto tag = sealer.finish();
    std::memcpy(body + body_len, tag.data(), tag.size());
    checksum.update(core::ByteView(tag));
    std::lock_guard lock(mutex);
    // Set under the same lock as the final mark and before it, so whoever sees the payload
    // complete also sees the checksum.
    trailer.checksum = checksum.finalize();
    sealed_to = payload.size();
    progressed.notify_one();
  });

  // This and the two variables below belong to the writer's side alone; the sealing thread does
  // not read them, so they need no lock of their own.
  std::size_t handed = 0;
  bool trailer_handed = false;
  core::ByteArray<kCapsuleTrailerBytes> tail_bytes{};
  // Each call gives the next stretch that has become final, then the trailer once, then an empty
  // view for the end. It blocks while nothing new is ready.
  const auto next_part = [&]() -> core::ByteView {
    std::unique_lock lock(mutex);
    // The whole payload is handed over only once the trailer's checksum is set.
    progressed.wait(lock, [&] { return sealed_to > handed || sealed_to == payload.size(); });
    // Takes everything sealed since the last call in one go, so a slow writer gets several pieces
    // at once.
    if (sealed_to > handed) {
      const core::ByteView part(payload.data() + handed, sealed_to - handed);
      handed = sealed_to;
      return part;
    }
    if (trailer_handed) return {};
    trailer_handed = true;
    // The buffer lives outside the lambda because the returned view points into it after the call
    // has ended.
    tail_bytes = trailer.encode();
    return core::ByteView(tail_bytes);
  };
  const fs::path next = exe_next_path(exe);
  auto written = platform::write_executable_copy(exe, *plain_len, next_part, next);
  {
    // No notification is needed: the sealing thread does not wait on the condition, it just looks
    // at the flag after each piece.
    std::lock_guard lock(mutex);
    stop = true;
  }
  // Comes before either return, as the thread refers to the payload, the key and the trailer on
  // this stack.
  seal.join();
  if (!written) {
    return std::unexpected(ErrorChain("failed to write sealed capsule " + path_text(next), written.error()));
  }
  return next;
}

CapsuleResult<void> swap_in_sealed_exe(const fs::path& next, const fs::path& exe) {
  // The ".old" name handed over here is one of the two that remove_exe_leftovers deletes.
  auto replaced = platform::replace_executable(next, exe, exe_old_path(exe));
  if (!replaced) {
    return std::unexpected(ErrorChain("failed to put the sealed EXE at " + path_text(exe), replaced.error()));
  }
  return {};
}

// ---- reading --------------------------------------------------------------------------------

CapsuleResult<std::optional<CapsuleLocation>> locate_capsule(const fs::path& path) {
  std::FILE* file = open_for_reading(path);
  if (!file) {
    // A missing file, one shorter than a trailer and one without the magic all mean "no capsule"
    // and give an empty optional. Other failures to open or read are errors, so a caller can tell
    // a plain executable from an unreadable one.
    if (errno == ENOENT) return std::optional<CapsuleLocation>{};
    return std::unexpected(ErrorChain("failed to read " + path_text(path), std::strerror(errno)));
  }
  struct Closer {
    std::FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{file};
  if (std::fseek(file, 0, SEEK_END) != 0) {
    return std::unexpected(ErrorChain("failed to read " + path_text(path), std::strerror(errno)));
  }
  const long end = std::ftell(file);
  if (end < 0) return std::unexpected(ErrorChain("failed to read " + path_text(path), std::strerror(errno)));
  const auto file_len = static_cast<std::uint64_t>(end);
  // Also keeps the seek below from going to a negative offset.
  if (file_len < kCapsuleTrailerBytes) return std::optional<CapsuleLocation>{};
  core::ByteArray<kCapsuleTrailerBytes> last{};
  if (std::fseek(file, end - static_cast<long>(kCapsuleTrailerBytes), SEEK_SET) != 0 ||
      std::fread(last.data(), 1, last.size(), file) != last.size()) {
    return std::unexpected(ErrorChain("failed to read " + path_text(path), std::strerror(errno)));
  }
  auto trailer = CapsuleTrailer::decode(last);
  if (!trailer) return std::optional<CapsuleLocation>{};
  // The stored length is compared with what the file can hold instead of being added to the
  // trailer's size, because a huge value could wrap the sum. The subtraction cannot wrap after the
  // length check above.
  if (trailer->payload_len > file_len - kCapsuleTrailerBytes) {
    return std::unexpected(ErrorChain("capsule payload length exceeds file size"));
  }
  return std::optional<CapsuleLocation>(
      CapsuleLocation{*trailer, file_len - kCapsuleTrailerBytes - trailer->payload_len, file_len});
}

namespace {

// The capsule at a known place in the file, its payload read.
CapsuleResult<ProfileCapsule> read_capsule_at(const fs::path& path, const CapsuleLocation& loc) {
  ProfileCapsule capsule;
  capsule.salt = loc.trailer.salt;
  capsule.checksum = loc.trailer.checksum;
  capsule.payload_len = loc.trailer.payload_len;
  capsule.version = loc.trailer.version;
  capsule.plain_len = loc.plain_len;
  std::ifstream in(path, std::ios::binary);
  // The length was held against the file's size by locate_capsule, so this cannot ask for more
  // than the file had then.
  capsule.payload.resize(static_cast<std::size_t>(loc.trailer.payload_len));
  in.seekg(static_cast<std::streamoff>(loc.plain_len));
  in.read(reinterpret_cast<char*>(capsule.payload.data()), static_cast<std::streamsize>(capsule.payload.size()));
  // Reading fewer bytes than asked sets the fail state, so a file cut short since it was located
  // gives an error and not a payload ending in zeros.
  if (!in) return std::unexpected(ErrorChain("failed to read " + path_text(path), "unexpected end of file"));
  return capsule;
}

// A payload read for opening, with its checksum.
struct HashedPayload {
  core::Bytes bytes;
  core::ByteArray<32> checksum{};
};

// The payload at a known place in the file, read in pieces and hashed as each arrives.
CapsuleResult<HashedPayload> read_hashed_payload(const fs::path& path, const CapsuleLocation& loc) {
  const auto unreadable = [&] {
    return std::unexpected(
        ErrorChain("failed to read " + path_text(path), "unexpected end of file"));
  };
  std::FILE* file = open_for_reading(path);
  if (!file) return unreadable();
  struct Closer {
    std::FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{file};
  // The reads below are already large, so a stdio buffer would add nothing.
  std::setvbuf(file, nullptr, _IONBF, 0);
#ifdef _WIN32
  const bool placed = ::_fseeki64(file, static_cast<__int64>(loc.plain_len), SEEK_SET) == 0;
#else
  // A 64-bit offset where off_t has one, as an image and its payload may lie beyond what a 32-bit
  // long can address.
  const bool placed = ::fseeko(file, static_cast<off_t>(loc.plain_len), SEEK_SET) == 0;
#endif
  if (!placed) return unreadable();
  HashedPayload payload;
  const auto size = static_cast<std::size_t>(loc.trailer.payload_len);
  // Zeroed first, as a vector is: the largest entry takes this buffer over when it is decoded.
  payload.bytes.reserve(size);
  // Has to stand between reserve and resize: the memory exists by now but has not been written,
  // and resize would fault it in with small pages before the advice was given.
  advise_large_pages(payload.bytes.data(), size);
  payload.bytes.resize(size);
  // The checksum follows the reading on a thread of its own, over what is read so far.
  const std::uint8_t* data = payload.bytes.data();
  crypto::Blake3 checksum;
  std::mutex mutex;
  std::condition_variable progressed;
  // Guarded by the mutex, like ended below. Bytes under this mark are complete and are not written
  // again, so the hashing thread can read them without holding the lock.
  std::size_t read_to = 0;
  bool ended = false;
  std::thread hash([&] {
    std::size_t hashed = 0;
    for (;;) {
      std::size_t upto = 0;
      {
        std::unique_lock lock(mutex);
        // Wakes for new bytes or for the end. If both come at once, the rest is hashed first, and
        // the next round finds nothing new and returns.
        progressed.wait(lock, [&] { return read_to > hashed || ended; });
        upto = read_to;
      }
      if (upto == hashed) return;
      // Runs outside the lock, so reading goes on meanwhile. If hashing falls behind, the next
      // round covers several pieces at once.
      checksum.update(core::ByteView(data + hashed, upto - hashed));
      hashed = upto;
    }
  });
  bool whole = true;
  for (std::size_t at = 0; at < size; at += kOpenPieceBytes) {
    const std::size_t want = std::min(kOpenPieceBytes, size - at);
    if (std::fread(payload.bytes.data() + at, 1, want, file) != want) {
      // A plain return here would leave the hashing thread waiting and unjoined, so the failure is
      // noted and reported after the join.
      whole = false;
      break;
    }
    std::lock_guard lock(mutex);
    read_to = at + want;
    progressed.notify_one();
  }
  {
    std::lock_guard lock(mutex);
    // Set after a failed read as well; without it the hashing thread would wait forever and the
    // join would not return.
    ended = true;
    progressed.notify_one();
  }
  hash.join();
  if (!whole) return unreadable();
  // Only after the join, since until then the hasher belongs to the other thread.
  payload.checksum = checksum.finalize();
  return payload;
}

}  // namespace

// Reads the payload too, not just the trailer. Neither the version nor the checksum is checked
// here; open_profile_capsule does both.
CapsuleResult<std::optional<ProfileCapsule>> read_capsule_trailer(const fs::path& path) {
  auto located = locate_capsule(path);
  if (!located) return std::unexpected(located.error());
  if (!*located) return std::optional<ProfileCapsule>{};
  auto capsule = read_capsule_at(path, **located);
  if (!capsule) return std::unexpected(capsule.error());
  return std::optional<ProfileCapsule>(std::move(*capsule));
}

// Applies the rules of locate_capsule to a file already in memory, so the two should change
// together. The payload is copied, and the view may go away afterwards.
CapsuleResult<std::optional<ProfileCapsule>> parse_capsule(core::ByteView file) {
  if (file.size() < kCapsuleTrailerBytes) return std::optional<ProfileCapsule>{};
  auto trailer = CapsuleTrailer::decode(file.last(kCapsuleTrailerBytes));
  if (!trailer) return std::optional<ProfileCapsule>{};
  if (trailer->payload_len > file.size() - kCapsuleTrailerBytes) {
    return std::unexpected(ErrorChain("capsule payload length exceeds file size"));
  }
  ProfileCapsule capsule;
  capsule.plain_len = file.size() - kCapsuleTrailerBytes - trailer->payload_len;
  auto payload = file.subspan(static_cast<std::size_t>(capsule.plain_len),
                              static_cast<std::size_t>(trailer->payload_len));
  capsule.payload.assign(payload.begin(), payload.end());
  capsule.salt = trailer->salt;
  capsule.checksum = trailer->checksum;
  capsule.payload_len = trailer->payload_len;
  capsule.version = trailer->version;
  return std::optional<ProfileCapsule>(std::move(capsule));
}

CapsuleResult<ProfileArchive> open_profile_capsule(std::string_view password,
                                                   const ProfileCapsule& capsule,
                                                   const CapsuleKdf& kdf) {
  // Opening decrypts in the payload's own buffer and uses it up. The copy leaves the caller's
  // capsule intact, for example for another try with a different password.
  ProfileCapsule copy = capsule;
  return open_profile_capsule(password, std::move(copy), kdf);
}

namespace {

CapsuleResult<void> check_capsule_version(const ProfileCapsule& capsule) {
  if (capsule.version != kCapsuleVersion) {
    return std::unexpected(ErrorChain(fmt::format("unsupported profile capsule version {}", capsule.version)));
  }
  return {};
}

CapsuleResult<void> check_capsule_checksum(const ProfileCapsule& capsule) {
  // Needs no key, so damage gets its own message instead of looking like a wrong password.
  if (crypto::blake3(capsule.payload) != capsule.checksum) {
    return std::unexpected(ErrorChain("profile capsule checksum mismatch"));
  }
  return {};
}

// The archive in a sealed box (nonce, ciphertext, tag), opened in its own buffer: each piece
// is authenticated and decrypted while it is in the cache. The plaintext is decoded only once
// the tag is accepted; a refused box is wiped.
CapsuleResult<ProfileArchive> open_sealed_archive(const crypto::SecretKey& key,
                                                  core::Bytes&& sealed) {
  std::uint8_t* payload = sealed.data();
  const std::size_t size = sealed.size();
  const auto refused = [] {
    return std::unexpected(ErrorChain("failed to decrypt profile capsule",
                                      crypto::CryptoError::decryption_failed().display()));
  };
  // Anything shorter cannot hold a nonce and a tag, and body_len below would wrap around.
  if (size < crypto::kSealedBoxOverhead) return refused();
  crypto::XChaChaNonce nonce;
  std::memcpy(nonce.data(), payload, nonce.size());
  std::uint8_t* body = payload + crypto::kXChaChaNonceBytes;
  const std::size_t body_len = size - crypto::kSealedBoxOverhead;
  crypto::XChaCha20Poly1305Opener opener(key, nonce, core::as_bytes(kCapsuleLabel));
  for (std::size_t at = 0; at < body_len; at += kOpenPieceBytes) {
    opener.update(std::span<std::uint8_t>(body + at, std::min(kOpenPieceBytes, body_len - at)));
  }
  // A wrong password ends here too: it derives another key, and the tag does not match.
  if (!opener.finish(core::ByteView(body + body_len, crypto::kAeadTagBytes))) {
    crypto::wipe(std::span<std::uint8_t>(body, body_len));
    return refused();
  }
  // Only the plaintext between nonce and tag is decoded; the offset skips the nonce still at the
  // front of the buffer.
  return decode_archive_in(std::move(sealed), crypto::kXChaChaNonceBytes, body_len);
}

// The AEAD in the payload's own buffer, once the version and the checksum passed.
CapsuleResult<ProfileArchive> open_checked_capsule(const crypto::SecretKey& key,
                                                   ProfileCapsule& capsule) {
  return open_sealed_archive(key, std::move(capsule.payload));
}

}  // namespace

CapsuleResult<ProfileArchive> open_profile_capsule(std::string_view password,
                                                   ProfileCapsule&& capsule,
                                                   const CapsuleKdf& kdf) {
  // Both cheap checks come before the key derivation, which is the slow step, and a failure in
  // either leaves the caller's payload untouched.
  if (auto version = check_capsule_version(capsule); !version) return std::unexpected(version.error());
  if (auto checksum = check_capsule_checksum(capsule); !checksum) return std::unexpected(checksum.error());
  crypto::SecretKey key;
  kdf(core::as_bytes(password), capsule.salt, key.span());
  return open_checked_capsule(key, capsule);
}

CapsuleResult<std::optional<ProfileArchive>> open_capsule_in(const fs::path& path, std::string_view password,
                                                             const CapsuleKdf& kdf) {
  auto located = locate_capsule(path);
  if (!located) return std::unexpected(located.error());
  if (!*located) return std::optional<ProfileArchive>{};
  // Looked at before the payload is read, as the trailer alone is enough to refuse another
  // version.
  if ((*located)->trailer.version != kCapsuleVersion) {
    return std::unexpected(
        ErrorChain(fmt::format("unsupported profile capsule version {}", (*located)->trailer.version)));
  }
  // A damaged capsule is refused before the key is derived: the derivation costs 64 MiB.
  auto payload = read_hashed_payload(path, **located);
  if (!payload) return std::unexpected(payload.error());
  if (payload->checksum != (*located)->trailer.checksum) {
    return std::unexpected(ErrorChain("profile capsule checksum mismatch"));
  }
  crypto::SecretKey key;
  kdf(core::as_bytes(password), (*located)->trailer.salt, key.span());
  auto archive = open_sealed_archive(key, std::move(payload->bytes));
  if (!archive) return std::unexpected(archive.error());
  return std::optional<ProfileArchive>(std::move(*archive));
}

// ---- unpacking ------------------------------------------------------------------------------

CapsuleResult<std::vector<std::string>> archive_path_components(std::string_view path) {
  const auto unsafe = [] { return std::unexpected(ErrorChain("profile archive contains unsafe path component")); };
  // A drive ("C:") or share ("\\server\share", "//server/share") prefix.
  std::string_view rest = path;
  bool prefix = false;
  // Covers "C:\a" as well as "C:a", which is relative to a drive's current folder; both are
  // refused below, with different messages.
  if (rest.size() >= 2 && rest[1] == ':' &&
      ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z'))) {
    prefix = true;
    rest.remove_prefix(2);
  } else if (rest.size() >= 2 && is_sep(rest[0]) && is_sep(rest[1])) {
    prefix = true;
    rest.remove_prefix(2);
    // Server and share names belong to the prefix.
    for (int part = 0; part < 2 && !rest.empty(); ++part) {
      std::size_t i = 0;
      while (i < rest.size() && !is_sep(rest[i])) ++i;
      rest.remove_prefix(i);
      // Drops the separator after the server name but not the one after the share.
      // "//server/share/a" leaves "/a", which counts as a root below and is reported as an
      // absolute path.
      if (part == 0 && !rest.empty()) rest.remove_prefix(1);
    }
  }
  const bool root = !rest.empty() && is_sep(rest.front());
  if (prefix && root) return std::unexpected(ErrorChain("profile archive contains absolute path"));
  // A prefix without a root, like "C:a", or a root without a prefix, like "/etc".
  if (prefix || root) return unsafe();
  std::vector<std::string> out;
  while (!rest.empty()) {
    std::size_t i = 0;
    while (i < rest.size() && !is_sep(rest[i])) ++i;
    std::string_view part = rest.substr(0, i);
    // Takes the separator along with the part; the last part may have none.
    rest.remove_prefix(i < rest.size() ? i + 1 : i);
    // Repeated separators and "." add nothing: "a//b/./c" gives a, b, c.
    if (part.empty() || part == ".") continue;
    // Refused wherever it stands and not resolved, so "a/../b" is rejected although it would stay
    // inside the folder.
    if (part == "..") return unsafe();
    out.emplace_back(part);
  }
  return out;
}

fs::path fresh_sibling(const fs::path& target, std::string_view tag) {
  // Six random bytes make 12 hex digits, as in "profile.unpack-0123456789ab".
  // remove_folder_leftovers recognizes the names by that length. Staying in the target's parent
  // lets a rename swap the folder in.
  const auto suffix = crypto::random_array<6>();
  fs::path name = target.filename();
  name += fmt::format(".{}-{}", tag, core::to_hex(suffix));
  return target.parent_path() / name;
}

// Must not run while an unpacking into the same target is under way, because its half-built folder
// matches the pattern and would be deleted.
void remove_folder_leftovers(const fs::path& target) {
  const std::string prefix = target.filename().string() + ".";
  std::error_code ec;
  // Collected first and deleted afterwards, as removing entries during the walk leaves it open
  // what the iterator still sees.
  std::vector<fs::path> leftovers;
  for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    for (std::string_view tag : {"unpack-", "import-", "replaced-"}) {
      // The digits are matched by their number, not their content. A new tag for fresh_sibling has
      // to be added to this list, or its folders stay behind.
      if (rest.starts_with(tag) && rest.size() == tag.size() + 12) leftovers.push_back(it->path());
    }
  }
  for (const auto& path : leftovers) fs::remove_all(path, ec);
}

CapsuleResult<void> swap_in_folder(const fs::path& fresh, const fs::path& target) {
  std::error_code ec;
  // Looks at the name itself without following a link, so a link to nowhere still counts as
  // present and is swapped out rather than ignored.
  const bool had_target = fs::exists(fs::symlink_status(target, ec));
  if (!had_target) {
    fs::rename(fresh, target, ec);
    if (ec) {
      fs::remove_all(fresh, ec);
      return std::unexpected(ErrorChain("failed to reset staging dir " + path_text(target), system_text(ec)));
    }
    platform::sync_folder(target.parent_path());
    return {};
  }
  // One exchange where the platform has it, so no moment leaves the target missing.
  if (platform::exchange_paths(fresh, target)) {
    platform::sync_folder(target.parent_path());
    // After the exchange the name fresh holds the old folder, so this deletes the previous
    // contents and not the new ones.
    fs::remove_all(fresh, ec);
    return {};
  }
  // Without an exchange it takes two renames, and between them the target is missing. The old
  // folder is therefore set aside under its own name instead of being deleted first.
  const fs::path aside = fresh_sibling(target, "replaced");
  fs::rename(target, aside, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove_all(fresh, ignored);
    return std::unexpected(ErrorChain("failed to reset staging dir " + path_text(target), system_text(ec)));
  }
  fs::rename(fresh, target, ec);
  if (ec) {
    std::error_code ignored;
    // Tries to put the old folder back, so that a failed swap leaves the target as it was.
    fs::rename(aside, target, ignored);
    fs::remove_all(fresh, ignored);
    return std::unexpected(ErrorChain("failed to reset staging dir " + path_text(target), system_text(ec)));
  }
  platform::sync_folder(target.parent_path());
  // The old contents go only after the new folder is in place. A failed removal is not reported,
  // since the swap itself is done; remove_folder_leftovers picks up the rest later.
  fs::remove_all(aside, ec);
  return {};
}

CapsuleResult<void> unpack_profile_archive(const std::vector<ProfileEntry>& entries,
                                           const fs::path& target) {
  // Every path is checked before anything is written.
  std::vector<std::vector<std::string>> destinations;
  destinations.reserve(entries.size());
  for (const auto& entry : entries) {
    auto parts = archive_path_components(entry.path);
    if (!parts) return std::unexpected(parts.error());
    destinations.push_back(std::move(*parts));
  }
  // A bare relative name has an empty parent, for which there is nothing to create.
  if (auto parent = target.parent_path(); !parent.empty()) {
    if (auto made = platform::create_private_dirs(parent); !made) {
      return std::unexpected(ErrorChain("failed to create staging dir " + path_text(target), made.error()));
    }
  }
  const fs::path fresh = fresh_sibling(target, "unpack");
  if (auto made = platform::create_private_dirs(fresh); !made) {
    return std::unexpected(ErrorChain("failed to create staging dir " + path_text(fresh), made.error()));
  }
  // The way out for failures while the files are written: the half-built folder goes, and the
  // target has not been touched yet.
  auto abandon = [&](ErrorChain error) -> CapsuleResult<void> {
    std::error_code ignored;
    fs::remove_all(fresh, ignored);
    return std::unexpected(std::move(error));
  };
  // The files are written unflushed and the file system flushed once at the end; where the
  // platform has no such flush, each file is written again, flushed.
  std::vector<fs::path> folders{fresh};
  std::vector<fs::path> files;
  files.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    fs::path dest = fresh;
    // Converted from UTF-8 explicitly, because a path built from a narrow string on Windows would
    // be read in the local code page.
    for (const auto& part : destinations[i]) dest /= platform::path_from_utf8(part);
    const fs::path parent = dest.parent_path();
    // Folders are created from the paths of the files in them. The archive lists files only, so a
    // folder that was empty when packed does not come back.
    if (auto made = platform::create_private_dirs(parent); !made) {
      return abandon(ErrorChain("failed to create " + path_text(parent), made.error()));
    }
    if (std::find(folders.begin(), folders.end(), parent) == folders.end()) folders.push_back(parent);
    if (auto written = platform::write_private_file(dest, entries[i].contents, false); !written) {
      return abandon(ErrorChain("failed to write profile file " + path_text(dest), written.error()));
    }
    // Pushed once per entry and in the same order, so files[i] belongs to entries[i] in the second
    // pass below.
    files.push_back(std::move(dest));
  }
  if (!platform::sync_file_system(fresh)) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (auto written = platform::write_private_file(files[i], entries[i].contents, true);
          !written) {
        return abandon(
            ErrorChain("failed to write profile file " + path_text(files[i]), written.error()));
      }
    }
  }
  // In reverse, so that the new folder itself, which was listed first, is flushed last.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) platform::sync_folder(*it);
  return swap_in_folder(fresh, target);
}

// ---- generation and siblings ----------------------------------------------------------------

namespace {

// The code points with Unicode's White_Space property, so a no-break space (0xa0) counts and a
// zero-width space (0x200b) does not.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

// Length of the UTF-8 sequence a byte starts (1 for anything that is not a lead byte).
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xf0) return 4;
  if (lead >= 0xe0) return 3;
  if (lead >= 0xc0) return 2;
  return 1;
}

// The caller makes sure that len bytes exist from i on. E2 80 83 gives 2 << 12 | 0 << 6 | 3, which
// is 0x2003, an em space.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (len) {
    case 2: return ((b(0) & 0x1f) << 6) | (b(1) & 0x3f);
    case 3: return ((b(0) & 0x0f) << 12) | ((b(1) & 0x3f) << 6) | (b(2) & 0x3f);
    case 4: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3f) << 12) | ((b(2) & 0x3f) << 6) | (b(3) & 0x3f);
    default: return b(0);
  }
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const std::size_t len = sequence_length(static_cast<unsigned char>(text.front()));
    // A sequence cut off by the end of the text stops the trimming before decode_at could read
    // past it.
    if (len > text.size() || !is_white_space(decode_at(text, 0, len))) break;
    text.remove_prefix(len);
  }
  while (!text.empty()) {
    // Steps back over at most three continuation bytes to find where the last character begins:
    // for E2 80 83 it passes 83 and 80 and stops at E2, giving a length of 3.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
    const std::size_t len = text.size() - start;
    // The first byte found must announce exactly this length. Stray continuation bytes do not, so
    // malformed text is left alone and not cut in the middle.
    if (sequence_length(static_cast<unsigned char>(text[start])) != len ||
        !is_white_space(decode_at(text, start, len))) {
      break;
    }
    text.remove_suffix(len);
  }
  return text;
}

std::optional<std::uint64_t> parse_generation(std::string_view text) {
  if (!core::is_valid_utf8(core::as_bytes(text))) return std::nullopt;
  text = trim_white_space(text);
  // One plus sign is allowed: " +42" followed by a newline reads as 42, while "+", "++1", "-1" and
  // "4 2" give nothing.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Catches what the digit check cannot: 18446744073709551616, one above the largest 64-bit value,
  // is refused and not wrapped to 0.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> capsule_generation(const ProfileArchive& archive) {
  for (const auto& entry : archive.entries) {
    // The first entry of this name decides. If its text is not a number the result is empty, the
    // same as when no such entry exists.
    if (entry.path == kGenerationFile) {
      return parse_generation(
          std::string_view(reinterpret_cast<const char*>(entry.contents.data()), entry.contents.size()));
    }
  }
  return std::nullopt;
}

// A missing, unreadable or malformed file counts as generation 0, so a caller cannot tell these
// from a stored 0.
std::uint64_t read_capsule_generation(const fs::path& profile_dir) {
  auto bytes = storage::read_whole_file(profile_dir / kGenerationFile);
  if (!bytes) return 0;
  return parse_generation(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()))
      .value_or(0);
}

namespace {

fs::path exe_sibling(const fs::path& exe, std::string_view extension) {
#ifdef _WIN32
  std::string name = platform::path_utf8(exe.filename());
#else
  std::string name = exe.filename().native();
#endif
  // A name that is empty or not valid UTF-8 is replaced by a fixed one, so the siblings still get
  // a usable name.
  if (name.empty() || !core::is_valid_utf8(core::as_bytes(name))) name = "vovere.exe";
  // Added behind the full name and not in place of its extension: "app.exe" gives "app.exe.next".
  name += extension;
  return exe.parent_path() / name;
}

}  // namespace

fs::path exe_old_path(const fs::path& exe) { return exe_sibling(exe, ".old"); }
fs::path exe_next_path(const fs::path& exe) { return exe_sibling(exe, ".next"); }

// Files that are not there are no error. Must not run between writing the ".next" file and
// swapping it in, or the freshly sealed executable is deleted.
void remove_exe_leftovers(const fs::path& exe) {
  std::error_code ec;
  fs::remove(exe_old_path(exe), ec);
  fs::remove(exe_next_path(exe), ec);
}

}  // namespace vovere::app
