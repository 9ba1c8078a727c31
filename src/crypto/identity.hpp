#pragma once
// The identity: every key the node holds for itself is derived from one 32-byte seed, which
// rests sealed under a password-stretched key in "identity.seed".

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "crypto/crypto_error.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/secret.hpp"

namespace vovere::crypto {

inline constexpr std::string_view kSeedFileName = "identity.seed";
inline constexpr std::string_view kSeedEncryptionLabel = "vovere-seed-encryption";

// In memory only; every secret is wiped when the keys go away.
struct IdentityKeys {
  SecretKey encryption_secret;  // X25519 static secret
  core::ByteArray<32> encryption_public;
  Ed25519KeyPair signing_key;  // public half is the local PeerId
  SecretKey storage_key;       // seals the node's own files

  const core::PeerId& peer_id() const { return signing_key.public_key(); }
};

IdentityKeys derive_identity_keys(std::span<const std::uint8_t, 32> seed);

// The stored record: Argon2id salt and the seed as a sealed box (72 bytes).
struct EncryptedSeed {
  core::ByteArray<32> salt{};
  core::Bytes ciphertext;

  bool operator==(const EncryptedSeed&) const = default;
};

// Pretty-printed JSON: "salt" then "ciphertext", arrays of integers, one element per line.
std::string encode_encrypted_seed(const EncryptedSeed& seed);
// Any JSON formatting of the same object; nothing when it is not one ("salt" must hold
// exactly 32 integers 0..255, "ciphertext" integers 0..255).
std::optional<EncryptedSeed> parse_encrypted_seed(std::string_view json);

// Reads and parses a seed file: "failed to read identity seed: ..." or
// "failed to parse encrypted seed".
std::expected<EncryptedSeed, std::string> load_encrypted_seed(const std::filesystem::path& path);

// Seals the seed under a fresh salt and writes the file: written to a temporary file beside
// it, flushed to disk, then renamed over the path, so a failure leaves any earlier file whole.
// Errors: "failed to save identity seed: ...".
std::expected<void, std::string> encrypt_identity_seed(const std::filesystem::path& path,
                                                       std::span<const std::uint8_t, 32> seed,
                                                       std::string_view password);

// DecryptionFailed for a wrong password or altered file; InvalidKey "decrypted seed has
// wrong length" when the plaintext is not 32 bytes.
CryptoResult<SecretKey> decrypt_identity_seed(const EncryptedSeed& encrypted,
                                              std::string_view password);

// The deterministic recovery seed: Argon2id of the password, salt "vovere-seed-v1:" + user.
SecretKey derive_recovery_seed(std::string_view user_name, std::string_view password);

// The Argon2id key of a password and salt with the seed parameters.
SecretKey seed_encryption_key(std::string_view password, core::ByteView salt);

// How start-up came by the seed.
enum class SeedOrigin : std::uint8_t {
  Loaded,                     // opened with the configured password
  MigratedFromEmptyPassword,  // opened with the empty password and saved under the configured
  RecoveryImport,             // derived from the recovery user name and password, then saved
  NewRandom,                  // 32 random bytes, then saved
};

struct RecoveryImport {
  std::string user_name;
  std::string password;
};

struct UnlockedSeed {
  SecretKey seed;
  SeedOrigin origin;
};

// The start-up step of the identity: opens the seed file at `path` with the password (once
// more with the empty password, then saving it under the configured one), or, when there is
// no file, derives the seed from the recovery import or draws a random one and saves it.
// Errors: "failed to read identity seed", "failed to parse encrypted seed", "failed to
// decrypt identity with configured password", or the save error.
std::expected<UnlockedSeed, std::string> unlock_identity_seed(
    const std::filesystem::path& path, std::string_view password,
    const std::optional<RecoveryImport>& recovery_import);

Ed25519Signature sign_with_identity(const Ed25519KeyPair& signing_key, core::ByteView message);

// X25519 agreement; an all-zero result is refused with HandshakeFailed.
CryptoResult<SecretKey> x25519_shared_secret(KeyView secret, KeyView peer_public);

}  // namespace vovere::crypto
