/*
 * Turns one 32-byte seed into the node's long-term keys and keeps that seed on disk, sealed under
 * an Argon2id key made from a password. unlock_identity_seed drives the file side: it loads,
 * parses and decrypts an existing record, or makes a seed and saves it through
 * encrypt_identity_seed and replace_file. A seed obtained that way can go to derive_identity_keys,
 * which always gives the same keys for the same seed. The seed file is the only lasting state.
 */
#include "crypto/identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/expected.hpp"
#include "core/log.hpp"
#include "crypto/hkdf.hpp"
#include "crypto/primitives.hpp"
#include "crypto/random.hpp"
#include "crypto/sealed_box.hpp"

namespace vovere::crypto {

// Extracts once with an empty salt, then expands under a separate label for each purpose, so no
// key reveals another. The labels are part of the identity: a changed one gives the node another
// key from the same seed, and data sealed under the old key no longer opens.
IdentityKeys derive_identity_keys(std::span<const std::uint8_t, 32> seed) {
  SecretKey prk = hkdf_extract({}, seed);
  SecretKey signing_seed = hkdf_expand32(prk, "vovere-identity-v1");
  SecretKey encryption_secret = hkdf_expand32(prk, "vovere-encryption-v1");
  SecretKey storage_key = hkdf_expand32(prk, "vovere-storage-v1");
  // The key pair is built from a plain copy of the signing seed, which has to last until from_seed
  // has run and is wiped right after.
  core::ByteArray<32> signing_bytes = signing_seed.copy();
  IdentityKeys keys{
      .encryption_secret = encryption_secret,
      .encryption_public = x25519_public_key(encryption_secret),
      .signing_key = Ed25519KeyPair::from_seed(signing_bytes),
      .storage_key = storage_key,
  };
  wipe(signing_bytes);
  return keys;
}

std::string encode_encrypted_seed(const EncryptedSeed& seed) {
  // The ordered variant keeps insertion order; the default json type would sort the names and put
  // ciphertext first.
  nlohmann::ordered_json object;
  // Starting from an explicit array makes an empty field come out as [] and not as null.
  object["salt"] = nlohmann::ordered_json::array();
  for (auto b : seed.salt) object["salt"].push_back(b);
  object["ciphertext"] = nlohmann::ordered_json::array();
  for (auto b : seed.ciphertext) object["ciphertext"].push_back(b);
  return object.dump(2);
}

namespace {

// Converts a JSON array to bytes, or gives nothing as soon as one element is not an integer in
// 0..255; 1.0 is refused as well. An empty array gives empty bytes, so length checks are up to the
// caller.
std::optional<core::Bytes> byte_array(const nlohmann::json& value) {
  if (!value.is_array()) return std::nullopt;
  core::Bytes out;
  out.reserve(value.size());
  for (const auto& element : value) {
    if (!element.is_number_integer()) return std::nullopt;
    // Each integer is range-checked in its own 64-bit type before it is narrowed, so 256 is
    // refused instead of becoming 0, and -1 instead of becoming 255.
    if (element.is_number_unsigned()) {
      auto v = element.get<std::uint64_t>();
      if (v > 255) return std::nullopt;
      out.push_back(static_cast<std::uint8_t>(v));
    } else {
      auto v = element.get<std::int64_t>();
      if (v < 0 || v > 255) return std::nullopt;
      out.push_back(static_cast<std::uint8_t>(v));
    }
  }
  return out;
}

}  // namespace

std::optional<EncryptedSeed> parse_encrypted_seed(std::string_view json) {
  // With exceptions turned off, malformed text gives a discarded value, which the next line tests.
  auto value = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  auto salt = value.find("salt");
  auto ciphertext = value.find("ciphertext");
  if (salt == value.end() || ciphertext == value.end()) return std::nullopt;
  auto salt_bytes = byte_array(*salt);
  auto sealed = byte_array(*ciphertext);
  // The salt has to fill a fixed array, so its length is settled before the copy. The ciphertext
  // may have any length here and is left for decryption to judge.
  if (!salt_bytes || !sealed || salt_bytes->size() != 32) return std::nullopt;
  EncryptedSeed out;
  std::copy(salt_bytes->begin(), salt_bytes->end(), out.salt.begin());
  out.ciphertext = std::move(*sealed);
  return out;
}

std::expected<EncryptedSeed, std::string> load_encrypted_seed(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::unexpected(std::string("failed to read identity seed: ") + std::strerror(errno));
  }
  std::ostringstream text;
  // An empty file leaves the text empty, so it is reported as a parse error and not as a read
  // error.
  text << in.rdbuf();
  if (in.bad()) return std::unexpected(std::string("failed to read identity seed"));
  auto parsed = parse_encrypted_seed(text.str());
  if (!parsed) return std::unexpected(std::string("failed to parse encrypted seed"));
  return *parsed;
}

namespace {

// Reads errno, so it has to be called before the clean-up calls to close and unlink, which may
// overwrite it.
std::string save_error(const char* step) {
  return std::string("failed to save identity seed: ") + step + ": " + std::strerror(errno);
}

// Writes the bytes to `path` through a flushed temporary file and a rename.
std::expected<void, std::string> replace_file(const std::filesystem::path& path,
                                              std::string_view bytes) {
  // The temporary file sits in the same directory, for example identity.seed.tmp, because rename
  // cannot move a file to another filesystem.
  std::filesystem::path temp = path;
  temp += ".tmp";
  // Owner only: under the empty password the sealed seed opens for anyone who can read it.
  // A temporary left by an earlier crash keeps its mode through O_CREAT, hence the fchmod.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(save_error("open"));
  if (::fchmod(fd, 0600) != 0) {
    auto error = save_error("chmod");
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(error);
  }
  std::size_t done = 0;
  // write may take fewer bytes than offered, so each pass resumes after those already written. A
  // call interrupted by a signal is repeated.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto error = save_error("write");
      ::close(fd);
      ::unlink(temp.c_str());
      return std::unexpected(error);
    }
    done += static_cast<std::size_t>(n);
  }
  // The contents must reach the disk before the rename; otherwise a crash could leave the final
  // name on a file whose data was never written.
  if (::fsync(fd) != 0) {
    auto error = save_error("flush");
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(error);
  }
  // close can still report a write error. The descriptor is not closed again on failure, since its
  // number may already belong to another file.
  if (::close(fd) != 0) {
    auto error = save_error("close");
    ::unlink(temp.c_str());
    return std::unexpected(error);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    auto error = save_error("rename");
    ::unlink(temp.c_str());
    return std::unexpected(error);
  }
  // Make the rename itself durable; a failure here leaves a complete file either way.
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    (void)::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

}  // namespace

// Both the file key and the recovery seed come from here. Changing the Argon2 parameters would
// therefore lock existing seed files and make a recovery yield a different seed.
SecretKey seed_encryption_key(std::string_view password, core::ByteView salt) {
  SecretKey key;
  argon2id(core::as_bytes(password), salt, kSeedArgon2Params, key.span());
  return key;
}

std::expected<void, std::string> encrypt_identity_seed(const std::filesystem::path& path,
                                                       std::span<const std::uint8_t, 32> seed,
                                                       std::string_view password) {
  EncryptedSeed record;
  record.salt = random_array<32>();
  SecretKey key = seed_encryption_key(password, record.salt);
  auto sealed = seal_with_label(key, core::ByteView(seed), kSeedEncryptionLabel);
  if (!sealed) {
    std::fprintf(stderr, "AEAD encryption with valid key should not fail\n");
    std::abort();
  }
  record.ciphertext = std::move(*sealed);
  return replace_file(path, encode_encrypted_seed(record));
}

CryptoResult<SecretKey> decrypt_identity_seed(const EncryptedSeed& encrypted,
                                              std::string_view password) {
  SecretKey key = seed_encryption_key(password, encrypted.salt);
  auto plain = open_with_label(key, encrypted.ciphertext, kSeedEncryptionLabel);
  if (!plain) return crypto_fail(CryptoError::decryption_failed());
  // The opened bytes are secret whatever their length, so they are wiped on this path as well as
  // after the copy below.
  if (plain->size() != 32) {
    wipe(*plain);
    return crypto_fail(CryptoError::invalid_key("decrypted seed has wrong length"));
  }
  SecretKey seed(std::span<const std::uint8_t, 32>(plain->data(), 32));
  wipe(*plain);
  return seed;
}

// The salt comes from the user name and not from random bytes, so the same name and password give
// the same seed without any stored file. For the name alice it is "vovere-seed-v1:alice". The name
// is used byte for byte, so Alice gives another seed.
SecretKey derive_recovery_seed(std::string_view user_name, std::string_view password) {
  core::Bytes salt;
  core::append(salt, std::string_view("vovere-seed-v1:"));
  core::append(salt, user_name);
  return seed_encryption_key(password, salt);
}

std::expected<UnlockedSeed, std::string> unlock_identity_seed(
    const std::filesystem::path& path, std::string_view password,
    const std::optional<RecoveryImport>& recovery_import) {
  auto logger = log::get("vovere::supervisor");
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    // A file that cannot be read or parsed ends the call with its error, so a damaged record is
    // not replaced by a new identity.
    VOVERE_TRY(EncryptedSeed stored, load_encrypted_seed(path));
    if (auto seed = decrypt_identity_seed(stored, password)) {
      return UnlockedSeed{std::move(*seed), SeedOrigin::Loaded};
    }
    // With an empty configured password this attempt would only repeat the one above, including
    // its costly key derivation.
    if (!password.empty()) {
      if (auto seed = decrypt_identity_seed(stored, "")) {
        logger->warn("migrating legacy identity seed from empty password protection");
        // The seed is handed out only after it has been saved under the configured password. If
        // saving fails, the earlier file still opens with the empty password and the next start
        // can try again.
        VOVERE_TRY_VOID(encrypt_identity_seed(path, *seed, password));
        return UnlockedSeed{std::move(*seed), SeedOrigin::MigratedFromEmptyPassword};
      }
    }
    // No password tried opens the file. It stays as it is and the recovery import is not
    // consulted, so a mistyped password cannot cost the node its identity.
    return std::unexpected(std::string("failed to decrypt identity with configured password"));
  }
  UnlockedSeed unlocked{SecretKey(), SeedOrigin::NewRandom};
  if (recovery_import) {
    logger->info("deriving identity from explicit recovery import");
    unlocked.seed = derive_recovery_seed(recovery_import->user_name, recovery_import->password);
    unlocked.origin = SeedOrigin::RecoveryImport;
  } else {
    logger->info("generating new random identity seed");
    random_bytes(unlocked.seed.span());
  }
  // Saving comes before returning, so the node does not start under an identity that would be gone
  // at the next start.
  VOVERE_TRY_VOID(encrypt_identity_seed(path, unlocked.seed, password));
  return unlocked;
}

Ed25519Signature sign_with_identity(const Ed25519KeyPair& signing_key, core::ByteView message) {
  return signing_key.sign(message);
}

// The secret is copied from the view into a SecretKey, the form in which it is passed to x25519. A
// refusal there is returned to the caller unchanged.
CryptoResult<SecretKey> x25519_shared_secret(KeyView secret, KeyView peer_public) {
  SecretKey own_secret(secret);
  return x25519(own_secret, peer_public);
}

}  // namespace vovere::crypto
