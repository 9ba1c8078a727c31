#pragma once
// The profile capsule: the whole profile folder packed into one archive, sealed under a key
// derived from the identity password and appended, with a fixed 92-byte trailer, to a copy
// of the program's own executable, which then takes the executable's place.
//
//   plain image (E bytes) | sealed payload (P) | salt (32) | BLAKE3(payload) (32)
//   | P (u64 LE) | version (u32 LE, 1) | "VOVERECAPSULEv1!"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "crypto/primitives.hpp"

namespace vovere::app {

// An error with its chain of causes, outermost first.
class ErrorChain {
 public:
  ErrorChain() = default;
  explicit ErrorChain(std::string message) { chain_.push_back(std::move(message)); }
  ErrorChain(std::string message, std::string cause) {
    chain_.push_back(std::move(message));
    chain_.push_back(std::move(cause));
  }
  ErrorChain(std::string message, ErrorChain cause) : chain_(std::move(cause.chain_)) {
    chain_.insert(chain_.begin(), std::move(message));
  }

  // The outermost text.
  const std::string& message() const { return chain_.front(); }
  bool has_cause() const { return chain_.size() > 1; }
  const std::vector<std::string>& chain() const { return chain_; }
  // Every text, outermost first, joined by ": ".
  std::string display() const;
  // Wraps this error as the cause of a new outer context.
  ErrorChain wrap(std::string context) && { return ErrorChain(std::move(context), std::move(*this)); }

  bool operator==(const ErrorChain&) const = default;

 private:
  std::vector<std::string> chain_;
};

template <typename T>
using CapsuleResult = std::expected<T, ErrorChain>;

inline constexpr std::string_view kCapsuleMagic = "VOVERECAPSULEv1!";
inline constexpr std::string_view kCapsuleLabel = "vovere-profile-capsule-v1";
inline constexpr std::size_t kCapsuleTrailerBytes = 92;
inline constexpr std::uint32_t kCapsuleVersion = 1;
inline constexpr std::string_view kGenerationFile = ".capsule-generation";
// Argon2id, version 0x13: 65,536 KiB, 3 passes, 1 lane.
inline constexpr crypto::Argon2Params kCapsuleArgon2Params{65536, 3, 1};

// Derives the 32-byte capsule key from the password and the salt.
using CapsuleKdf = std::function<void(core::ByteView password, core::ByteView salt,
                                      std::span<std::uint8_t, 32> out)>;
// Argon2id with kCapsuleArgon2Params.
const CapsuleKdf& default_capsule_kdf();

struct CapsuleTrailer {
  core::ByteArray<32> salt{};
  core::ByteArray<32> checksum{};
  std::uint64_t payload_len = 0;
  std::uint32_t version = kCapsuleVersion;

  core::ByteArray<kCapsuleTrailerBytes> encode() const;
  // nullopt when the bytes do not end in the magic.
  static std::optional<CapsuleTrailer> decode(core::ByteView last_92);
};

struct ProfileCapsule {
  core::Bytes payload;
  core::ByteArray<32> salt{};
  core::ByteArray<32> checksum{};
  std::uint64_t payload_len = 0;
  std::uint32_t version = 0;
  std::uint64_t plain_len = 0;  // E
};

struct ProfileEntry {
  std::string path;
  core::Bytes contents;
  bool operator==(const ProfileEntry&) const = default;
};

struct ProfileArchive {
  std::uint64_t version = 1;
  std::vector<ProfileEntry> entries;
};

struct SealedCapsule {
  core::Bytes payload;
  CapsuleTrailer trailer;
};

// Appends one (path text, bytes) pair per regular file below `folder`, paths relative to
// `root` joined with "/". Links, junctions, FIFOs, sockets and devices are skipped.
[[nodiscard]] CapsuleResult<void> collect_profile_files(const std::filesystem::path& root,
                                                        const std::filesystem::path& folder,
                                                        std::vector<ProfileEntry>& out);
// The encoded archive of the profile folder (empty when it does not exist).
[[nodiscard]] CapsuleResult<core::Bytes> pack_profile(const std::filesystem::path& profile_dir);

// Archive codec: version 1, count, then path and contents of each entry.
core::Bytes encode_profile_archive(const std::vector<ProfileEntry>& entries);
[[nodiscard]] CapsuleResult<ProfileArchive> decode_profile_archive(core::ByteView bytes);

// Seals the archive (in its own buffer) under a fresh salt.
[[nodiscard]] CapsuleResult<SealedCapsule> seal_profile_capsule(
    std::string_view password, core::Bytes archive, const CapsuleKdf& kdf = default_capsule_kdf());

// Writes the executable's plain image, the payload and the trailer to the ".next" sibling,
// with the executable's permission bits; returns that path.
[[nodiscard]] CapsuleResult<std::filesystem::path> write_sealed_exe(const std::filesystem::path& exe,
                                                                    core::ByteView payload,
                                                                    const CapsuleTrailer& trailer);
// Packs the profile and writes it sealed behind the executable's plain image to the ".next"
// sibling, as pack_profile, seal_profile_capsule and write_sealed_exe would, in one pass: the key
// is derived while the files are read, and the payload is written while later pieces are still
// being encrypted. Returns that path.
[[nodiscard]] CapsuleResult<std::filesystem::path> seal_profile_to_exe(
    const std::filesystem::path& profile_dir, std::string_view password,
    const std::filesystem::path& exe, const CapsuleKdf& kdf = default_capsule_kdf());
// Puts the ".next" sibling in place of the executable.
[[nodiscard]] CapsuleResult<void> swap_in_sealed_exe(const std::filesystem::path& next,
                                                     const std::filesystem::path& exe);

// Where a capsule sits in a file, from its last 92 bytes alone.
struct CapsuleLocation {
  CapsuleTrailer trailer;
  std::uint64_t plain_len = 0;
  std::uint64_t file_len = 0;
};
// nullopt for a missing file or one without the magic.
[[nodiscard]] CapsuleResult<std::optional<CapsuleLocation>> locate_capsule(
    const std::filesystem::path& path);
// The capsule with its payload read, nullopt when there is none.
[[nodiscard]] CapsuleResult<std::optional<ProfileCapsule>> read_capsule_trailer(
    const std::filesystem::path& path);
// The same over bytes in memory.
[[nodiscard]] CapsuleResult<std::optional<ProfileCapsule>> parse_capsule(core::ByteView file);

[[nodiscard]] CapsuleResult<ProfileArchive> open_profile_capsule(
    std::string_view password, const ProfileCapsule& capsule,
    const CapsuleKdf& kdf = default_capsule_kdf());
// The same, decrypting in the capsule's own payload buffer.
[[nodiscard]] CapsuleResult<ProfileArchive> open_profile_capsule(
    std::string_view password, ProfileCapsule&& capsule,
    const CapsuleKdf& kdf = default_capsule_kdf());
// read_capsule_trailer and open_profile_capsule in one, deriving the key while the payload is
// read and checked; nullopt when the file holds no capsule.
[[nodiscard]] CapsuleResult<std::optional<ProfileArchive>> open_capsule_in(
    const std::filesystem::path& path, std::string_view password,
    const CapsuleKdf& kdf = default_capsule_kdf());

// The components an archive path is written to, or the refusal. Pure over the text and the
// same on every platform: splits at "/" and "\", skips ".", refuses "..", roots, drive and
// share prefixes.
[[nodiscard]] CapsuleResult<std::vector<std::string>> archive_path_components(std::string_view path);

// Makes the target hold exactly the archive's files. They are written into a new sibling
// folder that is swapped in only when complete; on failure the target stays as it was.
[[nodiscard]] CapsuleResult<void> unpack_profile_archive(const std::vector<ProfileEntry>& entries,
                                                         const std::filesystem::path& target);

// The text without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);

// The generation text rule: trimmed, decimal, optional leading "+", 64 bits.
std::optional<std::uint64_t> parse_generation(std::string_view text);
// The capsule's own generation: its ".capsule-generation" entry, if it parses.
std::optional<std::uint64_t> capsule_generation(const ProfileArchive& archive);
// The folder's generation; 0 when missing or unreadable.
std::uint64_t read_capsule_generation(const std::filesystem::path& profile_dir);

std::filesystem::path exe_old_path(const std::filesystem::path& exe);
std::filesystem::path exe_next_path(const std::filesystem::path& exe);
// Deletes the ".old" and ".next" siblings; failures are ignored.
void remove_exe_leftovers(const std::filesystem::path& exe);

// Replaces folder `target` with the complete folder `fresh` (a sibling). On success the old
// contents are gone; on failure `target` is unchanged and `fresh` removed.
[[nodiscard]] CapsuleResult<void> swap_in_folder(const std::filesystem::path& fresh,
                                                 const std::filesystem::path& target);
// A new sibling name beside `target` for a folder being built: "<name>.<tag>-<12 hex>".
std::filesystem::path fresh_sibling(const std::filesystem::path& target, std::string_view tag);
// Removes the siblings that an unpack, import or swap interrupted by a crash left beside
// `target`; failures are ignored.
void remove_folder_leftovers(const std::filesystem::path& target);

}  // namespace vovere::app
