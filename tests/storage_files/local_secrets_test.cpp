/*
 * Drives the local secrets store through its file on disk and through its in-memory expiry rules.
 * Most tests save or plant a file in a fresh temporary folder, load it with a key and a given
 * time, then check both the returned store and what is left in the folder. Time is passed in as a
 * number, so expiry is tested at exact milliseconds without waiting. Ids are a single repeated
 * byte, which keeps hubs, peers and secrets easy to tell apart.
 */
#include "storage/local_secrets.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "core/compact.hpp"
#include "crypto/random.hpp"
#include "storage/file_io.hpp"
#include "support/temp_dir.hpp"

namespace vovere::storage {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr std::uint64_t kNow = 1'800'000'000'000;

core::Id32 id(std::uint8_t b) {
  core::Id32 out;
  out.fill(b);
  return out;
}

// Builds a one-entry list in which both ids are arrays of 32 decimal numbers. The additional
// "extra" field is there because an import has to accept fields it does not use.
std::string legacy_json(const core::Id32& hub, const core::Id32& secret) {
  auto arr = [](const core::Id32& v) {
    std::string s = "[";
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
    return s + "]";
  };
  return "[{\"hub_id\":" + arr(hub) + ",\"secret\":" + arr(secret) + ",\"extra\":1}]";
}

// Fills each map, with a named and an unnamed hub and both IPv4 and IPv6 addresses, so a round
// trip covers optional and variable-size fields. The legacy import test relies on hub 1 having
// secret 9.
LocalSecretsStore sample() {
  LocalSecretsStore s;
  s.joined_hubs[id(1)] = {id(1), id(2), "General", kNow};
  s.joined_hubs[id(3)] = {id(3), id(2), std::nullopt, kNow};
  s.hub_secrets[id(1)] = id(9);
  s.add_contact(id(1), id(4), {*core::SocketAddr::parse("192.0.2.1:7000"), *core::SocketAddr::parse("[::1]:7001")},
                PeerPathKind::Relay, TransportKind::Tcp, kNow);
  s.invite_keys[id(5)] = {id(6), id(7), kNow, kNow + kInviteKeyLifetimeMs};
  return s;
}

TEST(LocalSecrets, SaveLoadRoundTrip) {
  TempDir dir;
  const auto key = crypto::random_array<32>();
  const auto store = sample();
  ASSERT_TRUE(save_local_secrets(dir.path, key, store));
  // One millisecond later is still inside the contact and invite lifetimes, so an entry dropped
  // while loading would break the equality below.
  auto loaded = load_local_secrets(dir.path, key, kNow + 1);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, store);
}

TEST(LocalSecrets, MissingFileLoadsEmptyAndWritesNothing) {
  TempDir dir;
  auto loaded = load_local_secrets(dir.path, crypto::random_array<32>(), kNow);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, LocalSecretsStore{});
  EXPECT_FALSE(fs::exists(dir.path / "local_secrets.bin"));
}

TEST(LocalSecrets, UnreadableFilesFailWithTheirTextAndAreKeptAside) {
  struct Case {
    core::Bytes file;
    std::string error_prefix;
  };
  // A whole envelope: the version byte, then a length-prefixed payload of three zeros. The version
  // is judged after the envelope decodes, so the lone byte 2 in the second row gives a decode
  // error and not the version message.
  core::Bytes version2 = {2};
  core::encode_bytes(version2, core::ByteView(core::Bytes(3, 0)));
  const Case cases[] = {
      {{}, "decode local secrets envelope: Hit the end of buffer, expected more data"},
      {{2}, "decode local secrets envelope: "},
      {version2, "unsupported local secrets store version 2"},
      {{1, 3, 1, 2, 3}, "decrypt local secrets store: "},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto path = dir.path / "local_secrets.bin";
    ASSERT_TRUE(write_file_atomically(path, c.file));
    auto loaded = load_local_secrets(dir.path, crypto::random_array<32>(), kNow);
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().starts_with(c.error_prefix)) << loaded.error();
    // The unreadable file is not where a later save would replace it, but still exists.
    EXPECT_FALSE(fs::exists(path));
    int kept = 0;
    for (const auto& entry : fs::directory_iterator(dir.path)) {
      kept += entry.path().filename().string().starts_with("local_secrets.bin.unreadable-");
    }
    EXPECT_EQ(kept, 1);
  }
}

// The first load imports the clear JSON and deletes it. The second load therefore finds the secret
// in the sealed store alone, which proves that the import was saved and not just returned.
TEST(LocalSecrets, LegacyImport) {
  TempDir dir;
  const auto key = crypto::random_array<32>();
  // The temporary stream is destroyed at the end of this statement, so the file is flushed and
  // closed before the load reads it.
  std::ofstream(dir.path / "hub_secrets.json") << legacy_json(id(1), id(8));
  auto loaded = load_local_secrets(dir.path, key, kNow);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->hub_secrets.at(id(1)), id(8));
  EXPECT_FALSE(fs::exists(dir.path / "hub_secrets.json"));
  EXPECT_EQ(load_local_secrets(dir.path, key, kNow)->hub_secrets.at(id(1)), id(8));
}

TEST(LocalSecrets, LegacyImportNeverReplacesAndRemovesTheClearCopy) {
  TempDir dir;
  const auto key = crypto::random_array<32>();
  ASSERT_TRUE(save_local_secrets(dir.path, key, sample()));
  // The same hub with a different secret: the sealed value 9 has to win over 0x77.
  std::ofstream(dir.path / "hub_secrets.json") << legacy_json(id(1), id(0x77));
  auto loaded = load_local_secrets(dir.path, key, kNow);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->hub_secrets.at(id(1)), id(9));
  // Every legacy secret is in the sealed store already: the clear copy goes.
  EXPECT_FALSE(fs::exists(dir.path / "hub_secrets.json"));
}

TEST(LocalSecrets, BadLegacyJsonFails) {
  TempDir dir;
  // The id has two numbers and the secret is absent. A failed import leaves the clear file in
  // place, so its contents are not lost.
  std::ofstream(dir.path / "hub_secrets.json") << "[{\"hub_id\": [1,2]}]";
  auto loaded = load_local_secrets(dir.path, crypto::random_array<32>(), kNow);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().starts_with("parse legacy hub secrets: "));
  EXPECT_TRUE(fs::exists(dir.path / "hub_secrets.json"));
}

TEST(LocalSecrets, ContactsAndInviteKeysExpire) {
  LocalSecretsStore s;
  // A contact without addresses is refused and does not leave an empty list behind for the hub.
  EXPECT_FALSE(s.add_contact(id(1), id(4), {}, PeerPathKind::Direct, TransportKind::Quic, kNow));
  EXPECT_TRUE(s.hub_contacts.empty());

  const auto addr = *core::SocketAddr::parse("192.0.2.1:1");
  s.add_contact(id(1), id(4), {addr}, PeerPathKind::Direct, TransportKind::Quic, kNow);
  s.add_contact(id(1), id(5), {addr}, PeerPathKind::Direct, TransportKind::Quic, kNow + 5);
  // Adding peer 4 again replaces its earlier contact, moves it behind peer 5 and restarts its
  // lifetime from kNow + 10. The list therefore stays at two.
  s.add_contact(id(1), id(4), {addr}, PeerPathKind::Lan, TransportKind::Tcp, kNow + 10);
  ASSERT_EQ(s.hub_contacts.at(id(1)).size(), 2u);
  EXPECT_EQ(s.hub_contacts.at(id(1)).back().peer_id, id(4));
  EXPECT_EQ(s.hub_contacts.at(id(1)).back().expires_at, kNow + 10 + kContactLifetimeMs);

  s.invite_keys[id(6)] = {id(1), id(2), kNow, kNow + 100};
  // The expiry time itself is already too late: a key expiring at kNow + 100 works at + 99 and not
  // at + 100.
  EXPECT_TRUE(s.invite_key_valid(id(6), kNow + 99));
  EXPECT_FALSE(s.invite_key_valid(id(6), kNow + 100));
  EXPECT_EQ(s.invite_secret(id(6), kNow + 99), id(2));
  EXPECT_EQ(s.invite_secret(id(6), kNow + 100), std::nullopt);

  // The result tells whether something was removed. The first call drops the invite key, the
  // repeat finds nothing, and the last one comes when peer 5 (kNow + 5) and peer 4 (kNow + 10)
  // have both outlived their lifetime.
  EXPECT_TRUE(prune_expired_secrets(s, kNow + 100));
  EXPECT_TRUE(s.invite_keys.empty());
  EXPECT_FALSE(prune_expired_secrets(s, kNow + 100));
  EXPECT_TRUE(prune_expired_secrets(s, kNow + 10 + kContactLifetimeMs));
  EXPECT_TRUE(s.hub_contacts.empty());
}

// Saving a store with a lower generation than the file reports success but leaves the file as it
// is, so a save that arrives late cannot undo a newer one.
TEST(LocalSecrets, OlderGenerationNeverOverwritesNewer) {
  TempDir dir;
  const auto key = crypto::random_array<32>();
  auto older = sample();
  auto newer = sample();
  newer.hub_secrets[id(0x42)] = id(0x43);
  newer.generation = older.generation + 1;
  ASSERT_TRUE(save_local_secrets(dir.path, key, newer));
  ASSERT_TRUE(save_local_secrets(dir.path, key, older));
  EXPECT_EQ(load_local_secrets(dir.path, key, kNow)->hub_secrets.count(id(0x42)), 1u);
}

TEST(LocalSecrets, PathLabels) {
  EXPECT_EQ(path_label(PeerPathKind::HolePunch, TransportKind::Quic), "hole-punch/quic");
  EXPECT_EQ(path_label(PeerPathKind::Bootstrap, TransportKind::Tcp), "bootstrap/tcp");
}

}  // namespace
}  // namespace vovere::storage
