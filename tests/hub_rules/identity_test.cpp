/*
 * Checks how identity events change a registry of peer records, and how their bodies are written
 * and read. Table rows start from one live and one revoked record, give a single unsigned event to
 * apply_rules() and compare the whole record map with an expected copy. The fixture tests go
 * through apply_event() instead, which also validates the signature, keeps the event in a graph
 * and can queue it, so an event the rules refuse may still be held. Those tests build each event
 * on the registry's current tips, so events have to be made and applied in turn.
 */
#include "hub_rules/identity.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "crypto/ed25519.hpp"
#include "crypto/sha256.hpp"
#include "fixtures.hpp"
#include "support/signed_event.hpp"

namespace vovere::hub_rules {
namespace {

using core::Bytes;
using core::to_hex;
using events::EventType;
using testing::encoded;
using testing::filled;
using testing::hex;

// kAlice has a live record, kRevoked a record with nothing but its revocation, and kNewcomer none.
// kSecondDevice is only a device id and never authors an event.
const PeerId kAlice = filled(0xa1);
const PeerId kRevoked = filled(0xa2);
const PeerId kNewcomer = filled(0xa3);
const PeerId kSecondDevice = filled(0xd2);

// The hash test spells this entry out as bytes, so change the two together.
const ProfileMetadata kAliceMeta{{"city", "Oslo"}};

std::map<PeerId, IdentityRecord> base_records() {
  std::map<PeerId, IdentityRecord> records;
  IdentityRecord alice;
  alice.identity_id = kAlice;
  alice.display_name = "Alice";
  alice.metadata = kAliceMeta;
  // Filler, not computed from kAliceMeta: the cases only follow whether the hash is kept, replaced
  // or cleared.
  alice.metadata_hash = filled(0x48);
  alice.devices[kAlice] = DeviceRecord{kAlice, filled(0xe1), 100};
  // Older than the record's updated_at of 100, which keeps the two age limits apart: an
  // announcement or update is stale at 99, an announcement of this device at 89.
  alice.devices[kSecondDevice] = DeviceRecord{kSecondDevice, filled(0xe2), 90};
  alice.updated_at = 100;
  records[kAlice] = alice;
  IdentityRecord revoked;
  revoked.identity_id = kRevoked;
  revoked.revoked_at = 50;
  revoked.updated_at = 50;
  records[kRevoked] = revoked;
  return records;
}

events::EventEnvelope identity_event(EventType type, const PeerId& author, Bytes body,
                                     bool with_hub = false) {
  events::EventEnvelope e = testing::hub_event(type, author, std::move(body));
  // hub_event() fills in a hub id, which identity events must not carry, so it is taken out again
  // unless a case wants that refusal.
  if (!with_hub) e.hub_id.reset();
  return e;
}

// The 0xe9 in the device entry differs from the 0xe1 in base_records(), and device() uses 0xe8, so
// an expected record shows which event wrote a device last.
Bytes announce(std::string name, const PeerId& device, std::uint64_t at,
               std::optional<ProfileMetadata> metadata = std::nullopt,
               std::optional<core::Id32> hash = std::nullopt) {
  return encoded(
      encode_identity_announce,
      IdentityAnnounceBody{std::move(name), std::move(metadata), hash, device, filled(0xe9), at});
}
Bytes update(std::optional<std::string> name, std::optional<ProfileMetadata> metadata,
             std::optional<core::Id32> hash, std::uint64_t at) {
  return encoded(encode_identity_update,
                 IdentityUpdateBody{std::move(name), std::move(metadata), hash, at});
}
Bytes revoke(std::uint64_t at) {
  return encoded(encode_identity_revoke, IdentityRevokeBody{at});
}
Bytes device(const PeerId& id, std::uint64_t at) {
  return encoded(encode_device_announce, DeviceAnnounceBody{id, filled(0xe8), at});
}

// The keys k0, k1 and so on are distinct, so the map really holds n entries: entries(32) is at the
// limit and entries(33) one over it.
ProfileMetadata entries(int n) {
  ProfileMetadata m;
  for (int i = 0; i < n; ++i) m["k" + std::to_string(i)] = "v";
  return m;
}

const std::string kTruncated = "deserialization error: Hit the end of buffer, expected more data";
const std::string kRevokedUpdate = "invalid event: revoked identity cannot be updated";
const std::string kStale = "invalid event: identity event is older than the record's last update";

struct IdentityCase {
  const char* name;
  EventType type;
  PeerId author;
  Bytes body;
  std::string error;
  std::function<void(std::map<PeerId, IdentityRecord>&)> change = [](auto&) {};
  bool with_hub = false;
};

// Calls apply_rules() directly, so the events need no signature and no graph. Each row gets a
// fresh registry, and the records are compared after a refusal as well.
void run(const std::vector<IdentityCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IdentityRegistry registry;
    registry.records = base_records();
    auto expected = base_records();
    c.change(expected);
    auto result = registry.apply_rules(identity_event(c.type, c.author, c.body, c.with_hub));
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error().to_string();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().to_string(), c.error);
    }
    EXPECT_TRUE(registry.records == expected);
  }
}

// An announcement states the whole profile. Names are trimmed before they are checked, so three
// spaces count as empty and \"  New  \" is stored as \"New\"; 65 characters is one over the limit.
// The hub id is refused before decoding, as the same broken body gives a different text with and
// without it.
TEST(IdentityRules, Announce) {
  run({
      {"first announcement creates the record", EventType::IdentityAnnounce, kNewcomer,
       announce("  New  ", kNewcomer, 7, kAliceMeta, filled(0x47)), "",
       [](auto& r) {
         IdentityRecord rec;
         rec.identity_id = kNewcomer;
         rec.display_name = "New";
         rec.metadata = kAliceMeta;
         rec.metadata_hash = filled(0x47);
         rec.devices[kNewcomer] = DeviceRecord{kNewcomer, filled(0xe9), 7};
         rec.updated_at = 7;
         r[kNewcomer] = rec;
       }},
      {"hub id is refused before the body is read", EventType::IdentityAnnounce, kNewcomer,
       Bytes{0x05}, "invalid event: identity events must not target a hub", [](auto&) {}, true},
      {"body truncated", EventType::IdentityAnnounce, kNewcomer, Bytes{0x05}, kTruncated},
      {"blank name", EventType::IdentityAnnounce, kNewcomer, announce("   ", kNewcomer, 7),
       "invalid event: invalid display name: display name cannot be empty"},
      {"name of 65 characters", EventType::IdentityAnnounce, kNewcomer,
       announce(std::string(65, 'x'), kNewcomer, 7),
       "invalid event: invalid display name: display name exceeds 64 characters"},
      {"metadata of 33 entries", EventType::IdentityAnnounce, kNewcomer,
       announce("n", kNewcomer, 7, entries(33)),
       "invalid event: invalid metadata: profile metadata cannot exceed 32 entries"},
      {"metadata of 32 entries", EventType::IdentityAnnounce, kNewcomer,
       announce("n", kNewcomer, 7, entries(32)), "",
       [](auto& r) {
         IdentityRecord rec;
         rec.identity_id = kNewcomer;
         rec.display_name = "n";
         rec.metadata = entries(32);
         rec.devices[kNewcomer] = DeviceRecord{kNewcomer, filled(0xe9), 7};
         rec.updated_at = 7;
         r[kNewcomer] = rec;
       }},
      {"device other than the author", EventType::IdentityAnnounce, kNewcomer,
       announce("n", kAlice, 7), "invalid event: identity announce device must match event author"},
      {"revoked identity", EventType::IdentityAnnounce, kRevoked, announce("n", kRevoked, 70),
       kRevokedUpdate},
      {"second announcement replaces name and metadata, keeps other devices",
       EventType::IdentityAnnounce, kAlice, announce("Alicia", kAlice, 200), "",
       [](auto& r) {
         // The body brings no metadata and no hash, so both are cleared. The second device is not
         // mentioned and stays.
         auto& a = r[kAlice];
         a.display_name = "Alicia";
         a.metadata.reset();
         a.metadata_hash.reset();
         a.devices[kAlice] = DeviceRecord{kAlice, filled(0xe9), 200};
         a.updated_at = 200;
       }},
      {"stale announcement", EventType::IdentityAnnounce, kAlice, announce("Old", kAlice, 99),
       kStale},
  });
}

// Unlike an announcement, an update leaves a field it does not carry as it was, and it needs an
// existing record. Time 100 equals the record's updated_at and is accepted, 99 is stale. An update
// with nothing but a time still moves updated_at.
TEST(IdentityRules, Update) {
  run({
      {"identity without record", EventType::IdentityUpdate, kNewcomer,
       update("n", std::nullopt, std::nullopt, 1),
       "member not found: identity " + to_hex(kNewcomer)},
      {"hub id", EventType::IdentityUpdate, kAlice, update("n", std::nullopt, std::nullopt, 101),
       "invalid event: identity events must not target a hub", [](auto&) {}, true},
      {"body truncated", EventType::IdentityUpdate, kAlice, Bytes{0x00, 0x00}, kTruncated},
      {"revoked identity", EventType::IdentityUpdate, kRevoked,
       update("n", std::nullopt, std::nullopt, 60), kRevokedUpdate},
      {"nothing but the time", EventType::IdentityUpdate, kAlice,
       update(std::nullopt, std::nullopt, std::nullopt, 150), "",
       [](auto& r) { r[kAlice].updated_at = 150; }},
      {"name only", EventType::IdentityUpdate, kAlice,
       update(" Ally ", std::nullopt, std::nullopt, 100), "",
       [](auto& r) { r[kAlice].display_name = "Ally"; }},
      {"metadata without hash clears the hash", EventType::IdentityUpdate, kAlice,
       update(std::nullopt, ProfileMetadata{}, std::nullopt, 150), "",
       [](auto& r) {
         // An empty map is not the same as no map: it replaces the old metadata, and since no hash
         // came with it the old hash goes too.
         r[kAlice].metadata = ProfileMetadata{};
         r[kAlice].metadata_hash.reset();
         r[kAlice].updated_at = 150;
       }},
      {"hash without metadata replaces only the hash", EventType::IdentityUpdate, kAlice,
       update(std::nullopt, std::nullopt, filled(0x49), 150), "",
       [](auto& r) {
         r[kAlice].metadata_hash = filled(0x49);
         r[kAlice].updated_at = 150;
       }},
      {"invalid name", EventType::IdentityUpdate, kAlice,
       update("", std::nullopt, std::nullopt, 150),
       "invalid event: invalid display name: display name cannot be empty"},
      {"too much metadata", EventType::IdentityUpdate, kAlice,
       update(std::nullopt, entries(40), std::nullopt, 150),
       "invalid event: invalid metadata: profile metadata cannot exceed 32 entries"},
      {"stale update", EventType::IdentityUpdate, kAlice,
       update("Old", std::nullopt, std::nullopt, 99), kStale},
  });
}

// Revocation is not held to the age check: 40 is accepted on a record last changed at 50, and both
// times go back to 40. It also works without a record, leaving one that refuses later
// announcements. A device announcement may name a device other than its author and can create a
// record without a name.
TEST(IdentityRules, RevokeAndDevices) {
  run({
      {"revoke without record creates a revoked record", EventType::IdentityRevoke, kNewcomer,
       revoke(5), "",
       [](auto& r) {
         IdentityRecord rec;
         rec.identity_id = kNewcomer;
         rec.revoked_at = 5;
         rec.updated_at = 5;
         r[kNewcomer] = rec;
       }},
      {"revoke again takes the new time", EventType::IdentityRevoke, kRevoked, revoke(40), "",
       [](auto& r) {
         r[kRevoked].revoked_at = 40;
         r[kRevoked].updated_at = 40;
       }},
      {"revoke keeps the rest of the record", EventType::IdentityRevoke, kAlice, revoke(300), "",
       [](auto& r) {
         r[kAlice].revoked_at = 300;
         r[kAlice].updated_at = 300;
       }},
      {"revoke body empty", EventType::IdentityRevoke, kAlice, Bytes{}, kTruncated},
      {"revoke with hub id", EventType::IdentityRevoke, kAlice, revoke(300),
       "invalid event: identity events must not target a hub", [](auto&) {}, true},

      {"device without record creates a nameless record", EventType::DeviceAnnounce, kNewcomer,
       device(kSecondDevice, 8), "",
       [](auto& r) {
         IdentityRecord rec;
         rec.identity_id = kNewcomer;
         rec.devices[kSecondDevice] = DeviceRecord{kSecondDevice, filled(0xe8), 8};
         rec.updated_at = 8;
         r[kNewcomer] = rec;
       }},
      {"device of a revoked identity", EventType::DeviceAnnounce, kRevoked,
       device(kSecondDevice, 80), "invalid event: revoked identity cannot announce devices"},
      {"newer device announcement", EventType::DeviceAnnounce, kAlice, device(kSecondDevice, 300),
       "",
       [](auto& r) {
         r[kAlice].devices[kSecondDevice] = DeviceRecord{kSecondDevice, filled(0xe8), 300};
         r[kAlice].updated_at = 300;
       }},
      {"older new device keeps the record time", EventType::DeviceAnnounce, kAlice,
       device(filled(0xd3), 20), "",
       [](auto& r) {
         // This device has no earlier entry to be older than, so 20 is accepted although the
         // record is at 100. updated_at does not go back; it moves only when the device's time is
         // later, as with 300 above.
         r[kAlice].devices[filled(0xd3)] = DeviceRecord{filled(0xd3), filled(0xe8), 20};
       }},
      {"stale announcement of a known device", EventType::DeviceAnnounce, kAlice,
       device(kSecondDevice, 89),
       "invalid event: device announcement is older than the device's record"},
      {"hub kinds change nothing", EventType::HubCreate, kAlice, Bytes{0x01}, ""},
  });
}

TEST(IdentityBodies, RoundTripsAndMetadataHash) {
  // Writes a body, adds a byte and reads it back, so the decoders must ignore what follows the
  // last field. The ASSERT leaves only this lambda, and the remaining bodies are still tried.
  auto round = [](auto body, auto write, auto read) {
    Bytes bytes = encoded(write, body);
    bytes.push_back(0x42);  // ignored tail
    auto back = read(bytes);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, body);
  };
  round(IdentityAnnounceBody{"Alice", kAliceMeta, filled(1), kAlice, filled(2), 3},
        encode_identity_announce, decode_identity_announce);
  // The empty name survives the round trip: refusing blank names is left to the rules, not to the
  // decoder.
  round(IdentityAnnounceBody{"", std::nullopt, std::nullopt, kAlice, filled(2), 0},
        encode_identity_announce, decode_identity_announce);
  round(IdentityUpdateBody{std::nullopt, ProfileMetadata{}, std::nullopt, ~0ull},
        encode_identity_update, decode_identity_update);
  round(IdentityUpdateBody{"n", entries(3), filled(5), 9}, encode_identity_update,
        decode_identity_update);
  round(IdentityRevokeBody{128}, encode_identity_revoke, decode_identity_revoke);
  round(DeviceAnnounceBody{kAlice, filled(2), 4}, encode_device_announce, decode_device_announce);

  // Map: count 1, "city", "Oslo"; the hash leaves the option byte out.
  EXPECT_EQ(hash_identity_metadata(kAliceMeta), crypto::sha256(hex("010463697479044f736c6f")));
  // An empty map still has a hash, that of its count byte 00, while absent metadata has none.
  EXPECT_EQ(hash_identity_metadata(ProfileMetadata{}), crypto::sha256(hex("00")));
  EXPECT_EQ(hash_identity_metadata(std::nullopt), std::nullopt);

  // A later entry of the same key replaces the earlier one.
  const Bytes duplicated =
      hex("01"
          "02"
          "0161"
          "0131"
          "0161"
          "0132");
  // The reader starts at the option byte: 01 for present, 02 for two entries, then a=1 and a=2.
  // Two entries are counted, but the map ends up with one.
  core::Cursor in(duplicated);
  auto map = decode_metadata_map(in);
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(*map, (ProfileMetadata{{"a", "2"}}));

  struct Bad {
    const char* name;
    std::string body;
    core::DecodeErrorKind kind;
  };
  // The fields come in the order name, metadata, hash, time, with 00 for an absent one. In the
  // second body the name is absent and the metadata claims 5 entries but brings one, so the input
  // runs out. In the last, three absent fields lead to a time whose final byte holds more bits
  // than 64 leave room for.
  const Bad bad[] = {
      {"update name option 2", "02", core::DecodeErrorKind::BadOption},
      {"update metadata count beyond entries",
       "00"
       "0105"
       "0161"
       "0161",
       core::DecodeErrorKind::Truncated},
      {"update metadata value not utf-8",
       "00"
       "0101"
       "0161"
       "01ff",
       core::DecodeErrorKind::BadUtf8},
      {"update time too long",
       "000000"
       "ffffffffffffffffff7f",
       core::DecodeErrorKind::BadVarint},
  };
  for (const auto& b : bad) {
    auto r = decode_identity_update(hex(b.body));
    ASSERT_FALSE(r.has_value()) << b.name;
    EXPECT_EQ(r.error().kind, b.kind) << b.name;
  }
}

// The whole path: validation, graph, queue, rules, tips.
class IdentityRegistryPath : public ::testing::Test {
 protected:
  const crypto::Ed25519KeyPair keys = crypto::Ed25519KeyPair::from_seed(filled(0x31));
  IdentityRegistry registry;

  // Makes the current tips the parents, so with each event applied before the next is made they
  // form a chain, and size() + 1 is the next logical time. Two events made without applying the
  // first would share parents.
  events::EventEnvelope signed_event(EventType type, Bytes body,
                                     std::optional<events::HubId> hub = std::nullopt) {
    auto parents = events::collect_event_ids(registry.dag.tips());
    std::sort(parents.begin(), parents.end());
    // Needs the full name: from here a plain testing:: finds vovere::hub_rules::testing, not the
    // namespace of the signing helper.
    return vovere::testing::signed_event(keys, hub, type, std::move(body), std::move(parents),
                                         registry.dag.size() + 1);
  }
  std::set<events::EventId> dag_tips() const {
    auto ids = events::collect_event_ids(registry.dag.tips());
    return {ids.begin(), ids.end()};
  }
};

// An event refused by the rules has already entered the graph, so later events can build on it.
// The graph grows from 1 to 4 here, while the records change only with the accepted revocation.
// Queueing depends on the second argument: the refused update is queued, the announcement passed
// with false is not.
TEST_F(IdentityRegistryPath, RefusedEventsStayInTheGraphAndQueue) {
  const PeerId me = keys.public_key();
  auto refused = registry.apply_event(
      signed_event(EventType::IdentityUpdate, update("n", std::nullopt, std::nullopt, 1)), true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "member not found: identity " + to_hex(me));
  EXPECT_EQ(registry.dag.size(), 1u);
  EXPECT_EQ(registry.pending_events.size(), 1u);
  EXPECT_TRUE(registry.records.empty());
  EXPECT_EQ(registry.tips, dag_tips());

  auto revoked = registry.apply_event(signed_event(EventType::IdentityRevoke, revoke(5)), true);
  ASSERT_TRUE(revoked.has_value());
  // The revocation has the refused update as its parent and so replaces it as the only tip.
  EXPECT_EQ(registry.tips, std::set<events::EventId>{*revoked});

  auto later =
      registry.apply_event(signed_event(EventType::IdentityAnnounce, announce("me", me, 9)), false);
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error(), "invalid event: revoked identity cannot be updated");
  EXPECT_EQ(registry.dag.size(), 3u);
  EXPECT_EQ(registry.pending_events.size(), 2u);  // not queued
  EXPECT_FALSE(registry.record(me)->display_name.has_value());
  EXPECT_EQ(registry.record(me)->revoked_at, 5u);

  auto hub =
      registry.apply_event(signed_event(EventType::DeviceAnnounce, Bytes{}, filled(0x77)), true);
  ASSERT_FALSE(hub.has_value());
  EXPECT_EQ(hub.error(), "invalid event: identity events must not target a hub");
  EXPECT_EQ(registry.dag.size(), 4u);
}

// An event that fails validation, unlike one refused by the rules, reaches neither the graph nor
// the queue.
TEST_F(IdentityRegistryPath, ValidationAndDuplicatesChangeNothing) {
  auto event = signed_event(EventType::IdentityAnnounce, announce("me", keys.public_key(), 9));
  auto unsigned_event = event;
  unsigned_event.signature.reset();
  auto invalid = registry.apply_event(unsigned_event, true);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error(), "invalid signature: invalid signature: no signature present");
  EXPECT_TRUE(registry.dag.empty());
  EXPECT_TRUE(registry.pending_events.empty());

  auto first = registry.apply_event(event, true);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, event.id());
  EXPECT_EQ(registry.record(keys.public_key())->display_name, "me");

  // A held event offered again, as it was or with its signature changed (the id leaves the
  // signature out), is the same event: the held copy stays as it was.
  auto forged = event;
  (*forged.signature)[0] ^= 1;
  // Both copies are reported as duplicates, even the one with a flipped signature bit, so a known
  // id is recognised before the signature is checked.
  for (const auto& copy : {event, forged}) {
    auto again = registry.apply_event(copy, true);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "duplicate event: " + event.id().to_hex());
  }
  EXPECT_EQ(registry.pending_events.size(), 1u);
  // Shows that the changed copy did not overwrite the signature already held.
  EXPECT_EQ(registry.dag.find(event.id())->signature, event.signature);
}

}  // namespace
}  // namespace vovere::hub_rules
