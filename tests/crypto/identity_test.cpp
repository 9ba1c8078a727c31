/*
 * Follows the 32-byte identity seed from the keys derived from it to its encrypted file on disk.
 * The seed is sealed under a key made from a password and a salt, written as JSON, and read back
 * by parsing and then decrypting. Unlocking builds on these steps: it loads an existing file,
 * moves one with an empty password to the configured password, or creates a seed, at random or
 * from a recovery name and password. Tests that touch the disk share a fixture that gives each its
 * own directory.
 */
#include "crypto/identity.hpp"

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "crypto/random.hpp"
#include "crypto/sealed_box.hpp"

namespace vovere::crypto {
namespace {

namespace fs = std::filesystem;

// Starts each test with an empty directory, a path where no seed file exists yet, and a new random
// seed.
class SeedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time apart. The directory is
    // cleared first, in case an earlier run with the same id left files behind.
    dir = fs::path(::testing::TempDir()) /
          ("vovere_seed_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    path = dir / kSeedFileName;
  }
  void TearDown() override { fs::remove_all(dir); }

  // Gives an empty string if the file cannot be opened, so two equal results prove something only
  // when the file is known to exist.
  std::string read_file() const {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir;
  fs::path path;
  core::ByteArray<32> seed = random_array<32>();
};

TEST(IdentityKeysTest, SameSeedSameKeysAndTheOutputsDiffer) {
  auto seed = random_array<32>();
  auto a = derive_identity_keys(seed);
  auto b = derive_identity_keys(seed);
  EXPECT_EQ(a.peer_id(), b.peer_id());
  EXPECT_EQ(a.encryption_public, b.encryption_public);
  EXPECT_EQ(a.encryption_secret, b.encryption_secret);
  EXPECT_EQ(a.storage_key, b.storage_key);
  // A set drops duplicates, so a size of 4 means the seed and the three secrets made from it all
  // differ.
  std::set<core::ByteArray<32>> distinct = {seed, a.signing_key.seed(), a.encryption_secret.copy(),
                                            a.storage_key.copy()};
  EXPECT_EQ(distinct.size(), 4u);
  auto other = derive_identity_keys(random_array<32>());
  EXPECT_NE(other.peer_id(), a.peer_id());
}

TEST(IdentityKeysTest, KnownAnswerForTheZeroSeed) {
  // Pins the whole derivation. If any of these values changed, a seed already stored would lead to
  // another peer id or other keys.
  core::ByteArray<32> seed{};
  auto keys = derive_identity_keys(seed);
  EXPECT_EQ(core::to_hex(keys.signing_key.seed()),
            "d6ca0fe2014720dfc9a4d8a4c09c47a1740ebf1704eb29b86f42b271117e5b04");
  EXPECT_EQ(core::to_hex(keys.peer_id()),
            "4a70f82d1ec06d7b32979edec333ddf6676dd61cdcb0cc43fcfe1c72072f5f30");
  EXPECT_EQ(core::to_hex(keys.encryption_secret.copy()),
            "d0ea1143b66fc44a952cd7e8a67f191d44d02c0e1716cddafb4d385406494c37");
  EXPECT_EQ(core::to_hex(keys.encryption_public),
            "354f5d29ca2ff4dc4b5a13a383af23da1d9dc5b9214074e8d3965d214a8db82b");
  EXPECT_EQ(core::to_hex(keys.storage_key.copy()),
            "6aaaf066c0c5b90eb9e96eb5745748c5f2f7c99387889537cba13cacf741cae1");
  // Verifying against the peer id shows that it is the public half of the signing key.
  auto sig = sign_with_identity(keys.signing_key, core::as_bytes("message"));
  EXPECT_TRUE(ed25519_verify(keys.peer_id(), core::as_bytes("message"), sig));
}

TEST(IdentityKeysTest, X25519AgreementIsSymmetric) {
  auto a = derive_identity_keys(random_array<32>());
  auto b = derive_identity_keys(random_array<32>());
  auto ab = x25519_shared_secret(a.encryption_secret, b.encryption_public);
  auto ba = x25519_shared_secret(b.encryption_secret, a.encryption_public);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(*ab, *ba);
  // The zero public key must be refused with an error instead of giving a shared secret.
  core::ByteArray<32> zero{};
  auto refused = x25519_shared_secret(a.encryption_secret, zero);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CryptoErrorKind::HandshakeFailed);
}

TEST_F(SeedFileTest, RoundTripWrongAndEmptyPassword) {
  ASSERT_TRUE(encrypt_identity_seed(path, seed, "correct horse"));
  auto stored = load_encrypted_seed(path);
  ASSERT_TRUE(stored.has_value()) << stored.error();
  // The 32 seed bytes plus 40 that sealing adds.
  EXPECT_EQ(stored->ciphertext.size(), 72u);
  auto opened = decrypt_identity_seed(*stored, "correct horse");
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->copy(), seed);

  auto wrong = decrypt_identity_seed(*stored, "wrong horse");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(), CryptoError::decryption_failed());
  // The empty password is treated like any other: it fails here, but opens a file that was saved
  // with it, as below.
  EXPECT_FALSE(decrypt_identity_seed(*stored, "").has_value());

  ASSERT_TRUE(encrypt_identity_seed(path, seed, ""));
  auto legacy = load_encrypted_seed(path);
  ASSERT_TRUE(legacy.has_value());
  auto empty = decrypt_identity_seed(*legacy, "");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->copy(), seed);
}

TEST_F(SeedFileTest, SavingTwiceGivesDifferentFilesAndLeavesNoTemporary) {
  // The same seed and password are saved twice. A new salt each time gives another key, so the
  // files differ although both hold the same seed.
  ASSERT_TRUE(encrypt_identity_seed(path, seed, "pw"));
  std::string first = read_file();
  ASSERT_TRUE(encrypt_identity_seed(path, seed, "pw"));
  std::string second = read_file();
  EXPECT_NE(first, second);
  auto a = parse_encrypted_seed(first);
  auto b = parse_encrypted_seed(second);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->salt, b->salt);
  EXPECT_EQ(decrypt_identity_seed(*b, "pw")->copy(), seed);
  // Counting the entries shows that the temporary file used while saving is gone, as well as that
  // only one seed file exists.
  std::size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    EXPECT_EQ(entry.path().filename(), kSeedFileName);
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST_F(SeedFileTest, FailedSaveLeavesTheEarlierFile) {
  ASSERT_TRUE(encrypt_identity_seed(path, seed, "pw"));
  std::string before = read_file();
  // A directory in the way of the temporary file makes the save fail.
  fs::create_directory(dir / "identity.seed.tmp");
  // A different seed is used, so a partial overwrite would show up in the comparison with the
  // earlier content.
  auto saved = encrypt_identity_seed(path, random_array<32>(), "pw");
  ASSERT_FALSE(saved.has_value());
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
  // detail after it free.
  EXPECT_EQ(saved.error().rfind("failed to save identity seed", 0), 0u) << saved.error();
  EXPECT_EQ(read_file(), before);
}

// The seed file is readable by its owner only, also when a world-readable temporary from an
// interrupted save is in the way.
TEST_F(SeedFileTest, SeedFileIsPrivateToItsOwner) {
  // Keeps only the group and other bits; the result is none when no one but the owner has access.
  auto others = [](const fs::path& p) {
    return fs::status(p).permissions() & (fs::perms::group_all | fs::perms::others_all);
  };
  ASSERT_TRUE(encrypt_identity_seed(path, seed, ""));
  EXPECT_EQ(others(path), fs::perms::none);

  const fs::path temp = dir / "identity.seed.tmp";
  // The unnamed stream closes at the end of this statement, so the file exists before its
  // permissions are set.
  std::ofstream(temp) << "left over";
  fs::permissions(temp, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
  // The save must not take over the wide permissions of the leftover file when it puts the new one
  // in place.
  ASSERT_TRUE(encrypt_identity_seed(path, seed, ""));
  EXPECT_EQ(others(path), fs::perms::none);
  EXPECT_FALSE(fs::exists(temp));
}

TEST(EncryptedSeedJson, PrettyFormSaltFirstOneElementPerLine) {
  EncryptedSeed record;
  for (int i = 0; i < 32; ++i) record.salt[i] = static_cast<std::uint8_t>(i);
  record.ciphertext = {255, 0};
  std::string text = encode_encrypted_seed(record);
  // The exact text matters here, including the two-space indent and salt before ciphertext; the
  // reader itself accepts either order.
  EXPECT_EQ(text.rfind("{\n  \"salt\": [\n    0,\n    1,\n    2,", 0), 0u) << text;
  EXPECT_NE(text.find("    31\n  ],\n  \"ciphertext\": [\n    255,\n    0\n  ]\n}"),
            std::string::npos)
      << text;
  EXPECT_EQ(parse_encrypted_seed(text), record);
}

TEST(EncryptedSeedJson, ReaderRefusesMalformedRecords) {
  // Builds a JSON array of n sevens: salt_of(2) gives [7,7].
  auto salt_of = [](int n) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) s += (i ? ",7" : "7");
    return s + "]";
  };
  struct Case {
    std::string json;
    bool accepted;
  };
  // The salt must have exactly 32 elements, and each ciphertext element must be a whole number
  // from 0 to 255. Key order does not matter. A missing field, a top-level array and cut-off text
  // are refused.
  const Case cases[] = {
      {"{\"salt\":" + salt_of(32) + ",\"ciphertext\":[1,2,3]}", true},
      {"{\"ciphertext\":[1,2,3],\"salt\":" + salt_of(32) + "}", true},
      {"{\"salt\":" + salt_of(31) + ",\"ciphertext\":[1,2,3]}", false},
      {"{\"salt\":" + salt_of(33) + ",\"ciphertext\":[1,2,3]}", false},
      {"{\"salt\":" + salt_of(32) + ",\"ciphertext\":[256]}", false},
      {"{\"salt\":" + salt_of(32) + ",\"ciphertext\":[-1]}", false},
      {"{\"salt\":" + salt_of(32) + ",\"ciphertext\":[1.5]}", false},
      {"{\"salt\":" + salt_of(32) + ",\"ciphertext\":\"abc\"}", false},
      {"{\"salt\":" + salt_of(32) + "}", false},
      {"[1,2,3]", false},
      {"{\"salt\":", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_encrypted_seed(c.json).has_value(), c.accepted) << c.json;
  }
}

TEST(EncryptedSeedPlaintext, WrongLengthIsInvalidKey) {
  // One byte short and one byte long. Both are sealed with the right key and label, so decryption
  // succeeds and only the length check can refuse them, with an error distinct from that of a
  // wrong password.
  for (std::size_t len : {31u, 33u}) {
    EncryptedSeed record;
    record.salt = random_array<32>();
    auto key = seed_encryption_key("pw", record.salt);
    record.ciphertext = seal_with_label(key, core::Bytes(len, 9), kSeedEncryptionLabel).value();
    auto opened = decrypt_identity_seed(record, "pw");
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().display(), "invalid key: decrypted seed has wrong length");
  }
}

// Nothing random goes in, so the same name and password give the seed back on a new machine
// without any stored file.
TEST(RecoverySeed, DeterministicAndBoundToNameAndPassword) {
  auto a = derive_recovery_seed("alice", "secret");
  EXPECT_EQ(a, derive_recovery_seed("alice", "secret"));
  EXPECT_NE(a, derive_recovery_seed("alicf", "secret"));
  // The empty user name still gives a 15-byte salt.
  auto empty = derive_recovery_seed("", "secret");
  EXPECT_NE(empty, a);
  // The salt is the text prefix followed directly by the name.
  EXPECT_EQ(a, seed_encryption_key("secret", core::as_bytes("vovere-seed-v1:alice")));
}

}  // namespace
}  // namespace vovere::crypto

namespace vovere::crypto {
namespace {

using UnlockSeedTest = SeedFileTest;

// The calls build on each other: the first finds no file and creates one, the second loads it and
// ignores the recovery data, and the third fails. The failure must leave the file as it was, since
// replacing it would lose the identity.
TEST_F(UnlockSeedTest, NewThenLoadedThenWrongPassword) {
  auto created = unlock_identity_seed(path, "pw", std::nullopt);
  ASSERT_TRUE(created.has_value()) << created.error();
  EXPECT_EQ(created->origin, SeedOrigin::NewRandom);
  auto loaded = unlock_identity_seed(path, "pw", RecoveryImport{"ignored", "ignored"});
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->origin, SeedOrigin::Loaded);
  EXPECT_EQ(loaded->seed, created->seed);
  std::string before = read_file();
  auto wrong = unlock_identity_seed(path, "other", std::nullopt);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(), "failed to decrypt identity with configured password");
  EXPECT_EQ(read_file(), before);
}

// A file that opens only with the empty password is saved again under the configured one. The seed
// stays the same, so the peer id does too.
TEST_F(UnlockSeedTest, EmptyPasswordSeedIsMigrated) {
  ASSERT_TRUE(encrypt_identity_seed(path, seed, ""));
  auto migrated = unlock_identity_seed(path, "configured", std::nullopt);
  ASSERT_TRUE(migrated.has_value()) << migrated.error();
  EXPECT_EQ(migrated->origin, SeedOrigin::MigratedFromEmptyPassword);
  EXPECT_EQ(migrated->seed.copy(), seed);
  // Read from disk again, to show that the new password took effect in the file and not only in
  // the returned result.
  auto stored = load_encrypted_seed(path).value();
  EXPECT_EQ(decrypt_identity_seed(stored, "configured")->copy(), seed);
}

TEST_F(UnlockSeedTest, RecoveryImportAndUnreadableFiles) {
  auto imported = unlock_identity_seed(path, "pw", RecoveryImport{"alice", "secret"});
  ASSERT_TRUE(imported.has_value());
  EXPECT_EQ(imported->origin, SeedOrigin::RecoveryImport);
  // The import uses the derived seed as it is, so the same recovery data leads to the same
  // identity.
  EXPECT_EQ(imported->seed, derive_recovery_seed("alice", "secret"));
  std::ofstream(path) << "not json";
  // A file that exists but cannot be parsed is an error, not a reason to start over with a new
  // seed.
  EXPECT_EQ(unlock_identity_seed(path, "pw", std::nullopt).error(),
            "failed to parse encrypted seed");
}

}  // namespace
}  // namespace vovere::crypto
