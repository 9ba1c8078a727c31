/*
 * Fixes the byte form of the app preferences, then checks sealing and the save and restore path
 * over a database. Preferences are encoded to plaintext, sealed with associated data built from
 * the setting key, and stored as an app setting row under that key. Decoding reports decryption
 * and deserialization failures with different texts, whereas restoring falls back to the defaults
 * when the row is missing or does not open. Many tests build plaintexts by hand and seal them
 * correctly, to reach the decoder with bytes the encoder would not write.
 */
#include "storage/preferences.hpp"

#include <gtest/gtest.h>

#include "storage_fixture.hpp"

namespace vovere::storage {
namespace {

using testing::id_of;
using testing::key_of;

// The smallest value to encode. The endpoint list has to be cleared because a new AppPreferences
// starts with the built-in endpoints.
AppPreferences bare(bool switches) {
  AppPreferences p;
  p.relay_endpoints.clear();
  p.notifications = {switches, switches, switches, switches, switches};
  return p;
}

core::Bytes encoded(const AppPreferences& p) {
  core::Bytes out;
  encode_app_preferences(out, p);
  return out;
}

// Seals any bytes the way a stored value is sealed, so a test can damage the plaintext and still
// pass decryption. value() throws if sealing fails.
core::Bytes seal_plain(const StorageKey& key, const core::Bytes& plain,
                       std::string_view setting_key = kAppPreferencesKey) {
  return seal_record(key, plain, app_preferences_storage_aad(setting_key)).value();
}

TEST(AppPreferencesForm, EncodingsOfTheSmallestValues) {
  // Three absent device options, an empty list count, five switches and an absent choice take one
  // byte each: 3 + 1 + 5 + 1 = 10.
  EXPECT_EQ(encoded(bare(false)), core::Bytes(10, 0));
  EXPECT_EQ(encoded(bare(true)), (core::Bytes{0, 0, 0, 0, 1, 1, 1, 1, 1, 0}));
  // The 10-byte plaintext gains 40 bytes when sealed.
  EXPECT_EQ(seal_plain(key_of(1), encoded(bare(true))).size(), 50u);

  AppPreferences one = bare(false);
  // Priority is written seven bits at a time, low bits first. 300 is 2 * 128 + 44, so the first
  // byte is 44 with the continue bit set, 0xAC, and the second is 2.
  one.relay_endpoints = {{"u", RelayEndpointKind::RelayQuic, "l", true, 300}};
  EXPECT_EQ(encoded(one),
            (core::Bytes{0, 0, 0, 1, 1, 'u', 2, 1, 'l', 1, 0xAC, 0x02, 0, 0, 0, 0, 0, 0}));
}

TEST(AppPreferencesForm, DefaultsAndBuiltInEndpoints) {
  AppPreferences p;
  EXPECT_FALSE(p.microphone || p.speaker || p.camera || p.reserved_choice);
  EXPECT_EQ(p.notifications, (NotificationSettings{true, true, true, true, true}));
  const auto& e = p.relay_endpoints;
  ASSERT_EQ(e.size(), 3u);
  // The order of the built-in list matters here as well as its content, since the entries are
  // checked by position below.
  EXPECT_EQ(e, default_relay_endpoints());
  EXPECT_EQ(e[0].label, "Rerivizu rendezvous");
  EXPECT_EQ(e[0].kind, RelayEndpointKind::DirectoryHttps);
  EXPECT_EQ(e[0].priority, 200);
  EXPECT_TRUE(e[0].url.starts_with("https://") && e[0].url.ends_with("/ntfy"));
  EXPECT_EQ(e[1].label, "Public rendezvous (VOVERE 0.3)");
  EXPECT_EQ(e[1].priority, 100);
  EXPECT_TRUE(e[1].url.starts_with("https://"));
  EXPECT_EQ(e[2].label, "Rerivizu relay");
  EXPECT_EQ(e[2].kind, RelayEndpointKind::RelayTcp);
  EXPECT_TRUE(e[2].url.starts_with("wss://") && e[2].url.ends_with("/pipe"));
  for (const auto& endpoint : e) EXPECT_TRUE(endpoint.enabled);
  // The three addresses are taken in list order, so the second one replaces that of the second
  // endpoint.
  EXPECT_EQ(default_relay_endpoints({"https://a/ntfy", "https://b", "wss://c/pipe"})[1].url,
            "https://b");
  EXPECT_EQ(relay_endpoint_kind_text(RelayEndpointKind::RelayTcp), "relay/tcp");
}

TEST(AppPreferencesForm, UnreadablePlaintexts) {
  // Each part that a case damages must be present in the good value, hence a microphone name and
  // one endpoint. The switches are on so that a valid byte there is 1.
  AppPreferences full = bare(true);
  full.microphone = "Mic";
  full.relay_endpoints = {{"https://x", RelayEndpointKind::DirectoryHttps, "X", true, 5}};
  const core::Bytes good = encoded(full);
  // Offsets: 0 option tag, 1 len, 2..4 "Mic", 5, 6 options, 7 count, 8 url len, 9..17 url,
  // 18 kind, 19 label len, 20 label, 21 enabled, 22 priority, 23..27 switches, 28 choice.
  struct Case {
    const char* what;
    core::Bytes bytes;
  };
  // Returns a copy of the good bytes with one byte changed; the length stays the same, so the
  // offsets above keep holding.
  auto with = [&](std::size_t at, std::uint8_t value) {
    core::Bytes b = good;
    b[at] = value;
    return b;
  };
  core::Bytes cut = good;
  // Twenty bytes end just after the label length, so the label it announces is missing.
  cut.resize(20);
  core::Bytes big_priority = good;
  big_priority.erase(big_priority.begin() + 22);
  // These three bytes decode to 127 + 127 * 128 + 4 * 16384 = 81919, which is above the 16-bit
  // limit of 65535. The encoding itself is well formed, so only the range check can reject it.
  big_priority.insert(big_priority.begin() + 22, {0xff, 0xff, 0x04});
  core::Bytes bad_utf8 = with(3, 0xff);
  const Case cases[] = {
      {"option tag 2", with(0, 2)},
      {"kind 3", with(18, 3)},
      {"enabled 2", with(21, 2)},
      {"switch 2", with(25, 2)},
      {"choice tag 2", with(28, 2)},
      {"cut in the list", cut},
      {"priority over 16 bits", big_priority},
      {"not UTF-8", bad_utf8},
  };
  for (const auto& c : cases) {
    auto decoded =
        decode_app_preferences(key_of(1), kAppPreferencesKey, seal_plain(key_of(1), c.bytes));
    ASSERT_FALSE(decoded.has_value()) << c.what;
    EXPECT_EQ(decoded.error().text(), "failed to deserialize app preferences") << c.what;
  }
  core::Bytes extra = good;
  // Bytes after a complete value are ignored, so a longer plaintext still decodes to the same
  // preferences.
  extra.push_back(7);
  auto decoded =
      decode_app_preferences(key_of(1), kAppPreferencesKey, seal_plain(key_of(1), extra));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, full);
}

TEST(AppPreferencesForm, SealIsBoundToItsKeyText) {
  const auto sealed = seal_plain(key_of(1), encoded(bare(true)));
  struct Case {
    StorageKey key;
    std::string_view setting_key;
  };
  // One case changes the setting key and the other the storage key. The sealed bytes are the same
  // in both, and the error text does not tell them apart.
  const Case cases[] = {{key_of(1), "other-key"}, {key_of(2), kAppPreferencesKey}};
  for (const auto& c : cases) {
    auto decoded = decode_app_preferences(c.key, c.setting_key, sealed);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().text(), "failed to decrypt app preferences from storage");
  }
}

using PreferencesTest = testing::TempDatabase;

TEST_F(PreferencesTest, SaveAndRestore) {
  // Nothing has been saved yet, so restoring gives the defaults.
  EXPECT_EQ(restore_app_preferences(db(), key_), AppPreferences{});
  AppPreferences p;
  p.speaker = "Headphones";
  // An empty camera name is set but empty, while the microphone stays unset; the round trip must
  // keep the two apart.
  p.camera = "";
  p.notifications.notify_incoming_calls = false;
  p.relay_endpoints.push_back({"wss://mine/pipe", RelayEndpointKind::RelayTcp, "Mine", false, 7});
  // Ids with a marked first and last byte would show a cut or shifted id after the round trip.
  p.reserved_choice = ReservedChoice{0, id_of(1, 2), id_of(3, 4)};
  ASSERT_TRUE(persist_app_preferences(db(), key_, p).has_value());
  EXPECT_EQ(restore_app_preferences(db(), key_), p);
  auto row = load_app_setting(db(), kAppPreferencesKey).value().value();
  EXPECT_GT(row.updated_at, 0);
  // A restore under another key gives the defaults and leaves the row alone.
  EXPECT_EQ(restore_app_preferences(db(), key_of(42)), AppPreferences{});
  // The restored defaults must not be written back, or one attempt with a wrong key would destroy
  // preferences that the right key can still open.
  EXPECT_EQ(load_app_setting(db(), kAppPreferencesKey).value().value(), row);

  for (std::uint8_t form : {1, 2}) {
    // Form 1 carries only the first id and form 2 carries none, so the unused ids are left at zero
    // for the comparison to hold. Form 0, with both ids, was covered above.
    p.reserved_choice = ReservedChoice{form, form == 1 ? id_of(9) : core::Id32{}, {}};
    ASSERT_TRUE(persist_app_preferences(db(), key_, p).has_value());
    EXPECT_EQ(restore_app_preferences(db(), key_), p) << int(form);
  }
}

TEST_F(PreferencesTest, ValueCopiedUnderAnotherKeyDoesNotOpen) {
  ASSERT_TRUE(persist_app_preferences(db(), key_, bare(false)).has_value());
  auto row = load_app_setting(db(), kAppPreferencesKey).value().value();
  // The storage key is right and only the setting key differs, so this shows that one setting's
  // value cannot stand in for another's.
  auto decoded = decode_app_preferences(key_, kEndpointsAddedKey, row.value);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().text(), "failed to decrypt app preferences from storage");
}

}  // namespace
}  // namespace vovere::storage
