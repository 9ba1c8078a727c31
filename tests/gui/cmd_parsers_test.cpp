// The pure readers behind the typed commands: permission specs, retention texts, profile
// pairs, presence words, the legacy invite text, the join classifier and the punch targets.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gui/commands/invite_text.hpp"
#include "gui/commands/permission_spec.hpp"
#include "gui/commands/profile_text.hpp"
#include "gui/commands/retention_text.hpp"
#include "gui/commands/text_rules.hpp"
#include "net/discovery/invite_links.hpp"

namespace vovere::gui {
namespace {

using net::EndpointCandidate;
using net::TransportKind;

// Feeds tables of text to the parsers and compares the value read, or the refusal, with the one
// expected; no GUI state or node takes part. Most parsers refuse with an empty optional, the
// legacy invite reader with the text of its fault, and the join classifier with a route of its
// own. Invite and punch links are built by the real encoders, so those cases also check that
// writer and reader agree. The last tests cover the choice of punch addresses and the text
// helpers.
core::Id32 filled(std::uint8_t b) {
  core::Id32 out;
  out.fill(b);
  return out;
}

// A bad literal fails the test but still yields a default address, so the remaining cases run.
core::SocketAddr addr(std::string_view text) {
  auto parsed = core::SocketAddr::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(core::SocketAddr{});
}

TEST(PermissionSpec, PresetsHexAndListsFollowTheirOwnRules) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> mask;
  };
  // A preset counts only as the whole text, in any case: ADMIN gives all bits, but in a list admin
  // is the single bit 0x200, so admin,view is 0x201. The other presets cannot be list words. Lists
  // trim each word and refuse an empty one. Hex takes a lower-case 0x, an optional plus and
  // leading zeros; 0x200000 is one bit past the highest permission and is refused, not masked off.
  const Case cases[] = {
      {"ADMIN", 0x1fffff},
      {"Moderator", 0xd00e7},
      {"writer", 0x70003},
      {"VoIcE", 0xc01},
      {"viewer", 0x1},
      {"none", 0x0},
      {"none,view", std::nullopt},
      {" view , Send,PIN ", 0x80003},
      {"admin,view", 0x201},
      {" admin", 0x200},  // trimmed after the preset test: the alias in a one-word list
      {"moderator,pin", std::nullopt},
      {"0x1fffff", 0x1fffff},
      {"0x200000", std::nullopt},
      {"0x0", 0x0},
      {"0x+1f", 0x1f},
      {"0x-1", std::nullopt},
      {"0x", std::nullopt},
      {"0x+", std::nullopt},
      {"0X1", std::nullopt},
      {"0x 1", std::nullopt},
      {"  0x10  ", 0x10},
      {"0x00000000000000000000001", 0x1},
      {"0x1ffffffffffffffff", std::nullopt},
      {"0x1f,", std::nullopt},
      {"0x1g", std::nullopt},
      {"", std::nullopt},
      {",", std::nullopt},
      {"view,", std::nullopt},
      {",view", std::nullopt},
      {"view,,send", std::nullopt},
      {"view send", std::nullopt},
      {"view;send", std::nullopt},
      {"view|send", std::nullopt},
      {"vie", std::nullopt},
      {"view,view", 0x1},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_permission_spec(c.text), c.mask) << c.text;
}

TEST(PermissionSpec, EveryWordAndAliasNamesItsBit) {
  std::string all;
  for (const auto& [word, bit] : hub_rules::kPermissionKeywords) {
    EXPECT_EQ(parse_permission_spec(word), bit.bits()) << word;
    all += std::string(all.empty() ? "" : ",") + std::string(word);
  }
  // Joined, the keywords must cover all 21 bits, so a new permission changes this number.
  EXPECT_EQ(parse_permission_spec(all), 0x1fffffu);
  const std::pair<std::string_view, std::uint64_t> aliases[] = {
      {"view", 0x1},    {"send", 0x2},         {"kick", 0x20},     {"ban", 0x40},
      {"invite", 0x80}, {"connect", 0x400},    {"mute", 0x1000},   {"deafen", 0x2000},
      {"move", 0x4000}, {"attach", 0x10000},   {"embed", 0x20000}, {"react", 0x40000},
      {"pin", 0x80000}, {"scripts", 0x100000},
  };
  // The leading speak (0x800) forces the list path, where an alias means one bit; view then gives
  // 0x801.
  for (const auto& [alias, bit] : aliases)
    EXPECT_EQ(parse_permission_spec(std::string("speak,") + std::string(alias)), bit | 0x800)
        << alias;
}

TEST(RetentionText, ReadsOffDaysAndMessagesAndRefusesEveryFault) {
  using Policy = hub_rules::RetentionPolicy;
  struct Case {
    std::string text;
    // An empty optional means the text could not be read; a setting that is present but empty
    // means off.
    std::optional<RetentionSetting> setting;
    std::string shown;
  };
  const std::optional<RetentionSetting> bad;
  // Repeated limits keep the last one, and the text written back puts days before messages. Zero
  // stays a limit, days:0, and does not turn into off. 4294967295 is the largest 32-bit value; one
  // more is refused, not wrapped to 0.
  const Case cases[] = {
      {"off", RetentionSetting{}, "off"},
      {"  NoNe ", RetentionSetting{}, "off"},
      {"OFF", RetentionSetting{}, "off"},
      {"days:7", RetentionSetting{Policy{7, std::nullopt}}, "days:7"},
      {"messages:500", RetentionSetting{Policy{std::nullopt, 500}}, "messages:500"},
      {"messages:5,days:3", RetentionSetting{Policy{3, 5}}, "days:3,messages:5"},
      {"days:1, days:2", RetentionSetting{Policy{2, std::nullopt}}, "days:2"},
      {" DAYS : +9 ", RetentionSetting{Policy{9, std::nullopt}}, "days:9"},
      {"days:0", RetentionSetting{Policy{0, std::nullopt}}, "days:0"},
      {"days:4294967295", RetentionSetting{Policy{4294967295u, std::nullopt}}, "days:4294967295"},
      {"days:4294967296", bad, ""},
      {"days:7,", bad, ""},
      {",days:7", bad, ""},
      {"days:7,,messages:1", bad, ""},
      {"days", bad, ""},
      {"days:", bad, ""},
      {"days:-1", bad, ""},
      {"days:1x", bad, ""},
      {"weeks:1", bad, ""},
      {"", bad, ""},
      {"offf", bad, ""},
  };
  for (const auto& c : cases) {
    const auto read = parse_retention_text(c.text);
    EXPECT_EQ(read, c.setting) << c.text;
    if (read) {
      EXPECT_EQ(retention_setting_text(*read), c.shown) << c.text;
    }
  }
  // A policy with neither limit set reads the same as no policy.
  EXPECT_EQ(format_retention_policy(Policy{}), "off");
}

TEST(ProfileText, PairsReplaceTrimAndStopAtThirtyThreeKeys) {
  using Map = hub_rules::ProfileMetadata;
  struct Case {
    std::string text;
    std::optional<Map> map;
  };
  std::string thirty_two;
  for (int i = 0; i < 32; ++i) thirty_two += (i ? "," : "") + ("k" + std::to_string(i)) + "=v";
  Map thirty_two_map;
  for (int i = 0; i < 32; ++i) thirty_two_map["k" + std::to_string(i)] = "v";
  Map repeated = thirty_two_map;
  // The limit counts different keys, not pairs: 33 pairs that repeat k3 still make 32 keys and
  // pass, while a new k32 is refused.
  repeated["k3"] = "w";
  // A lone = is a pair with an empty key and value, but an empty text has no = and is refused.
  const Case cases[] = {
      {"city=Oslo, lang = en", Map{{"city", "Oslo"}, {"lang", "en"}}},
      {"a=1,a=2", Map{{"a", "2"}}},
      {"a=b=c", Map{{"a", "b=c"}}},
      {"=", Map{{"", ""}}},
      {"a=1,", std::nullopt},
      {"hello", std::nullopt},
      {"", std::nullopt},
      {thirty_two, thirty_two_map},
      {thirty_two + ",k32=v", std::nullopt},
      {thirty_two + ",k3=w", repeated},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_profile_metadata(c.text), c.map) << c.text;
}

TEST(PresenceWord, ReadsTheFourStatesByTheirWords) {
  using S = net::PresenceStatus;
  // Case and outer blanks do not matter, but a blank inside a word does. Several words share a
  // state: away and idle both mean Idle, and invisible is shown as Offline.
  const std::pair<std::string_view, std::optional<S>> cases[] = {
      {"online", S::Online},     {" AWAY ", S::Idle},       {"idle", S::Idle},
      {"DND", S::DoNotDisturb},  {"busy", S::DoNotDisturb}, {"offline", S::Offline},
      {"Invisible", S::Offline}, {"afk", std::nullopt},     {"", std::nullopt},
      {"on line", std::nullopt},
  };
  for (const auto& [word, status] : cases) EXPECT_EQ(parse_presence_word(word), status) << word;
}

TEST(LegacyInvite, ReadsTheFieldsAndReportsOnlyTheFirstFault) {
  const std::string hub = core::to_hex(filled(0xab));
  const std::string peer = core::to_hex(filled(0xcd));
  const std::string token = core::to_hex(filled(0x01)) + core::to_hex(filled(0x02));
  struct Case {
    std::string text;
    std::string_view fault;  // empty: read
  };
  // The fields are address, hub, token and an optional peer. Their number is checked first, then
  // each from left to right, so bad|bad|bad|bad reports the address. White space is dropped even
  // inside a field. Hub and peer must be full 32-byte ids, while the token may have another
  // length, such as the single byte 00, but needs whole bytes: abc has an odd digit.
  const Case cases[] = {
      {"192.0.2.1:4000|" + hub + "|" + token + "|" + peer, ""},
      {"192.0.2.1:4000|" + hub + "|" + token, ""},
      {"[2001:db8::1]:4000|" + hub + "|00", ""},
      {" 192.0.2.1:4000 |\n" + hub.substr(0, 10) + "\t" + hub.substr(10) + "|" + token, ""},
      {"192.0.2.1:4000|" + hub, kLegacyShapeError},
      {"a|b|c|d|e", kLegacyShapeError},
      {"", kLegacyShapeError},
      {"nohost|zz|zz", kLegacyAddressError},
      {"192.0.2.1|" + hub + "|" + token, kLegacyAddressError},
      {"192.0.2.1:4000|" + hub.substr(2) + "|" + token, kLegacyHubError},
      {"192.0.2.1:4000|" + hub + "|abc", kLegacyTokenError},
      {"192.0.2.1:4000|" + hub + "|xy", kLegacyTokenError},
      {"192.0.2.1:4000|" + hub + "|" + token + "|" + peer.substr(2), kLegacyPeerError},
      {"bad|bad|bad|bad", kLegacyAddressError},
  };
  for (const auto& c : cases) {
    auto read = read_legacy_invite(c.text);
    if (c.fault.empty()) {
      ASSERT_TRUE(std::holds_alternative<LegacyInvite>(read)) << c.text;
      EXPECT_EQ(std::get<LegacyInvite>(read).hub, filled(0xab));
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string_view>(read)) << c.text;
      EXPECT_EQ(std::get<std::string_view>(read), c.fault) << c.text;
    }
  }
  // What the writer makes must read back with the same address, token and inviter.
  auto whole = std::get<LegacyInvite>(read_legacy_invite(
      legacy_invite_text(addr("192.0.2.1:4000"), filled(0xab), filled(0x07), filled(0xcd))));
  EXPECT_EQ(whole.addr, addr("192.0.2.1:4000"));
  EXPECT_EQ(whole.token, core::Bytes(32, 0x07));
  EXPECT_EQ(whole.inviter, filled(0xcd));
}

class JoinClassifier : public ::testing::Test {
 protected:
  std::string link(std::uint64_t expires = 2'000'000'000'000ULL) {
    core::Bytes token(96, 0x11);
    return net::discovery::encode_invite_link(
               filled(0xcd), addr("192.0.2.1:4000"), filled(0xab), token,
               net::discovery::default_candidates(addr("192.0.2.1:4000")), expires, std::nullopt)
        .value();
  }
  // The first two candidates share the top priority, which sets up the tie tested below.
  std::string punch() {
    return net::discovery::encode_punch_link(filled(0xcd), addr("192.0.2.1:4000"), filled(0xab),
                                             {{addr("192.0.2.5:1"), TransportKind::Quic, 200},
                                              {addr("192.0.2.6:2"), TransportKind::Tcp, 200},
                                              {addr("192.0.2.7:3"), TransportKind::Tcp, 100}})
        .value();
  }
};

TEST_F(JoinClassifier, SortsEachTextToItsRoute) {
  // The order must match the alternatives of JoinRoute, because the test compares the enumerator
  // with the variant's index.
  enum Kind { Code, Punch, BadPunch, Link, BadLink, Legacy };
  const std::string payload = link().substr(net::discovery::kInviteLinkPrefix.size());
  std::string broken = link();
  // The later position goes first, so that the second insert still lands at 10 in the original
  // link.
  broken.insert(30, "\r\n  ");
  broken.insert(10, " ");
  struct Case {
    std::string text;
    Kind kind;
    std::string code = {};
  };
  // A short code is eight allowed characters once blanks and hyphens are gone, shown in upper case
  // as two groups of four. Seven or nine characters, or the letter I, do not make one. A known
  // link prefix with an unreadable payload keeps its own error route, a bare payload still counts
  // as a link, and whatever fits nothing else falls to Legacy.
  const Case cases[] = {
      {"abcd-efgh", Code, "ABCD-EFGH"},
      {"ABCDEFGH", Code, "ABCD-EFGH"},
      {"AB-CD-EF-GH", Code, "ABCD-EFGH"},
      {" a b\tc d\ne f g h ", Code, "ABCD-EFGH"},
      {"ABCD-EFGI", Legacy},
      {"ABCDEFG", Legacy},
      {"ABCDEFGHJ", Legacy},
      {punch(), Punch},
      {"vovere://punch/AAAA", BadPunch},
      {link(), Link},
      {broken, Link},
      {"vovere://join/" + payload, Link},
      {payload, Link},
      {"vovere://invite/!!", BadLink},
      {"", Legacy},
      {"  ", Legacy},
      {"a|b|c", Legacy},
      {"http://example", Legacy},
      {"hello!", Legacy},
  };
  for (const auto& c : cases) {
    const JoinRoute route = classify_join_text(c.text);
    EXPECT_EQ(static_cast<int>(route.index()), static_cast<int>(c.kind)) << c.text;
    if (c.kind == Code) {
      EXPECT_EQ(std::get<join_route::ShortCode>(route).code, c.code);
    }
    if (c.kind == Link) {
      EXPECT_EQ(std::get<join_route::Link>(route).link.hub_id, filled(0xab));
    }
  }
}

TEST_F(JoinClassifier, PunchLinkTakesTheLaterOfEqualBestPriorities) {
  auto route = classify_join_text(punch());
  const auto& link = std::get<join_route::Punch>(route).link;
  // Of two candidates at 200 the later one wins here, while punch_target_addresses keeps equal
  // priorities in their given order. Changing one rule to match the other breaks a test.
  EXPECT_EQ(best_candidate(link.candidates)->addr, addr("192.0.2.6:2"));
}

TEST(PunchTargets, KeepUsableAddressesOnceByPriorityElseTheFallback) {
  const auto fallback = addr("198.51.100.9:9");
  struct Case {
    std::string what;
    std::vector<EndpointCandidate> candidates;
    std::vector<std::string> targets;
  };
  const Case cases[] = {
      {"by priority, stable",
       {{addr("192.0.2.1:1"), TransportKind::Tcp, 100},
        {addr("192.0.2.2:2"), TransportKind::Quic, 200},
        {addr("192.0.2.3:3"), TransportKind::Quic, 200}},
       {"192.0.2.2:2", "192.0.2.3:3", "192.0.2.1:1"}},
      {"same address once",
       {{addr("192.0.2.1:1"), TransportKind::Quic, 220},
        {addr("192.0.2.1:1"), TransportKind::Tcp, 160},
        {addr("192.0.2.1:2"), TransportKind::Tcp, 150}},
       {"192.0.2.1:1", "192.0.2.1:2"}},
      {"unusable dropped",
       {{addr("0.0.0.0:5"), TransportKind::Quic, 250},
        {addr("127.0.0.1:5"), TransportKind::Quic, 250},
        {addr("127.9.9.9:5"), TransportKind::Quic, 250},
        {addr("192.0.2.1:0"), TransportKind::Quic, 250},
        {addr("[::]:5"), TransportKind::Quic, 250},
        {addr("[::1]:5"), TransportKind::Quic, 250},
        {addr("[2001:db8::1]:5"), TransportKind::Quic, 10}},
       {"[2001:db8::1]:5"}},
      {"all loopback or port 0",
       {{addr("127.0.0.1:5"), TransportKind::Quic, 250},
        {addr("192.0.2.1:0"), TransportKind::Tcp, 1}},
       {"198.51.100.9:9"}},
      {"none", {}, {"198.51.100.9:9"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& a : punch_target_addresses(c.candidates, fallback))
      got.push_back(a.to_string());
    EXPECT_EQ(got, c.targets) << c.what;
  }
}

TEST(TextRules, HexPrefixesCompareWithoutMakingHex) {
  core::Id32 id{};
  // Gives 0a, 11, 18 and so on up to e3 without wrapping, so no two bytes are equal and a
  // comparison at the wrong offset shows.
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0x0a + i * 7);
  const std::string hex = core::to_hex(id);
  // Odd lengths end in the middle of a byte, and length 0 matches any id.
  for (std::size_t n = 0; n <= 64; ++n) EXPECT_TRUE(hex_starts_with(id, hex.substr(0, n))) << n;
  EXPECT_FALSE(hex_starts_with(id, hex + "0"));
  EXPECT_FALSE(hex_starts_with(id, "0A"));  // callers lower-case first
  EXPECT_FALSE(hex_starts_with(id, "0b"));
  for (std::size_t n = 0; n <= 64; ++n) {
    const auto prefix = HexPrefix::read(hex.substr(0, n));
    ASSERT_TRUE(prefix) << n;
    EXPECT_TRUE(prefix->matches(id)) << n;
  }
  EXPECT_FALSE(HexPrefix::read("0b")->matches(id));
  EXPECT_FALSE(HexPrefix::read("0a0")->matches(id));  // the next byte is 0x11
  // Too many digits, upper case and non-hex text already fail in read, so matches only sees
  // prefixes that could fit an id.
  EXPECT_FALSE(HexPrefix::read(hex + "0"));
  EXPECT_FALSE(HexPrefix::read("0A"));
  EXPECT_FALSE(HexPrefix::read("0x"));
  // Vertical tab, form feed, the no-break space (U+00A0) and the ideographic space (U+3000) go as
  // well, but the control character 0x1c stays. The literal is split because a hex escape would
  // swallow the e or f that follows it.
  EXPECT_EQ(remove_white_space(" a\tb\r\nc\x0b\x0c d\xc2\xa0" "e\xe3\x80\x80" "f\x1cg"), "abcdef\x1cg");
  // Letters outside ASCII are lowered too, which a byte-wise tolower would not do for UTF-8 text.
  EXPECT_EQ(unicode_lower("ÄBC Ω"), "äbc ω");
  EXPECT_EQ(unicode_lower("HELP"), "help");
}

}  // namespace
}  // namespace vovere::gui
