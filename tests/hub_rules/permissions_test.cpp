/*
 * Checks permission resolution and the initial state of a hub. The first test ties keywords and
 * presets to fixed bit values. The fixture then builds one hub whose peers differ in ownership,
 * membership, roles and bans, and asks resolve_permissions about them with and without a channel.
 * Each fixture test starts from a fresh hub, so the overwrites one test sets never reach the next.
 * The last two tests leave the fixture and check the hub id derivation and what the HubState
 * constructor fills in.
 */
#include "hub_rules/permissions.hpp"

#include <gtest/gtest.h>

#include "crypto/sha256.hpp"
#include "fixtures.hpp"
#include "hub_rules/hub_state.hpp"

namespace vovere::hub_rules {
namespace {

using testing::filled;

TEST(Permissions, BitsKeywordsAndPresets) {
  Permissions all;
  // The position in the table is the bit number, so entry 19 must hold 1 << 19 = 0x80000, the
  // value expected for pin_messages below. Inserting a keyword anywhere but at the end shifts the
  // later bits and fails here.
  for (std::size_t i = 0; i < kPermissionKeywords.size(); ++i) {
    EXPECT_EQ(kPermissionKeywords[i].value.bits(), 1ull << i) << kPermissionKeywords[i].name;
    all |= kPermissionKeywords[i].value;
  }
  EXPECT_EQ(all, kAllPermissions);
  // The admin constant has every bit set, unlike the single administrator bit 0x200 looked up
  // below.
  EXPECT_EQ(Permissions::admin, kAllPermissions);
  EXPECT_EQ(permission_by_keyword("pin_messages"), Permissions(0x80000));
  EXPECT_EQ(permission_by_keyword("administrator"), Permissions(0x200));
  // Lookup is case-sensitive, and an unknown keyword gives nullopt rather than an empty set. The
  // presets keep the same distinction: "none" is a known preset with value 0, while "everyone" is
  // not a preset.
  EXPECT_EQ(permission_by_keyword("Administrator"), std::nullopt);
  EXPECT_EQ(permission_preset("writer"), Permissions(0x70003));
  EXPECT_EQ(permission_preset("moderator"), Permissions(0xd00e7));
  EXPECT_EQ(permission_preset("voice"), Permissions(0xc01));
  EXPECT_EQ(permission_preset("none"), Permissions(0));
  EXPECT_EQ(permission_preset("everyone"), std::nullopt);
  // These eight bits add up to 0x70c83, the value the new-hub test expects on the default role.
  // That is the writer preset 0x70003 plus bits 7, 10 and 11 (0xc80).
  EXPECT_EQ(kDefaultRolePermissions, Permissions::view_channel | Permissions::send_messages |
                                         Permissions::create_invite | Permissions::connect_voice |
                                         Permissions::speak | Permissions::attach_files |
                                         Permissions::embed_links | Permissions::use_reactions);
}

// A hub with an owner and members of several roles, and one channel whose overwrites the
// cases below set.
class ResolvePermissions : public ::testing::Test {
 protected:
  const PeerId owner = filled(0x01);
  const PeerId plain = filled(0x0a);      // everyone only
  const PeerId two_roles = filled(0x0b);  // everyone + first + second
  const PeerId admin = filled(0x0c);      // administrator role
  const PeerId no_roles = filled(0x0d);
  const PeerId banned = filled(0x0e);  // banned, still holds a role
  const PeerId outsider = filled(0x0f);
  const PeerId dangling = filled(0x10);  // role id without a role record
  const RoleId first = filled(0x21);
  const RoleId second = filled(0x22);
  const RoleId admins = filled(0x23);
  const ChannelId chan = filled(0x31);

  // Members are initialized in declaration order and this initializer reads owner, so owner has to
  // stay declared above state.
  HubState state{filled(0x77), owner, HubMetadata{"hub", std::nullopt, std::nullopt, 5}};

  // Adds just three roles, because the HubState constructor has already created the default one
  // that plain and two_roles refer to. It also entered the owner as a member, which is why that
  // entry can be erased here.
  void SetUp() override {
    state.roles[first] = HubRole{first, "first", Permissions::send_messages, 1, false};
    state.roles[second] = HubRole{second, "second", Permissions::speak, 2, false};
    state.roles[admins] = HubRole{admins, "admins", Permissions::administrator, 3, false};
    add(plain, {kDefaultRoleId});
    add(two_roles, {kDefaultRoleId, first, second});
    add(admin, {admins});
    add(no_roles, {});
    add(banned, {admins});
    add(dangling, {filled(0x99)});
    state.bans[banned] = HubBan{banned, std::nullopt, owner, 1};
    state.members.erase(owner);  // the owner passes even without a member entry
    state.channels[chan] = HubChannel{chan, "c", std::nullopt, 0, ChannelType::Text, {}};
  }

  void add(const PeerId& peer, std::set<RoleId> roles) {
    state.members[peer] = HubMember{peer, std::nullopt, std::move(roles), 1};
  }
  // Replaces any earlier overwrite of the same role. The channel must already exist, since
  // operator[] would otherwise quietly create an empty one; SetUp takes care of that.
  void overwrite(const RoleId& role, std::uint64_t allow, std::uint64_t deny) {
    state.channels[chan].overwrites[role] =
        ChannelOverwrite{role, Permissions(allow), Permissions(deny)};
  }
  bool in_channel(const PeerId& peer, Permissions wanted) {
    return resolve_permissions(peer, wanted, &state.channels.at(chan), state);
  }
  // A null channel asks for the hub-wide answer, in which no overwrites take part.
  bool hub_wide(const PeerId& peer, Permissions wanted) {
    return resolve_permissions(peer, wanted, nullptr, state);
  }
};

TEST_F(ResolvePermissions, HubWide) {
  struct Case {
    const char* name;
    PeerId peer;
    Permissions wanted;
    bool expected;
  };
  // The admin peer's one role carries just 0x200, so its kAllPermissions case passes only if that
  // bit stands for every permission; plain bit containment would fail. The banned peer holds the
  // same role and still fails, so the ban has to be decided before the administrator bit. The
  // member without roles shows that an empty request succeeds where view_channel does not.
  const Case cases[] = {
      {"owner, every bit", owner, kAllPermissions, true},
      {"everyone has create_invite", plain, Permissions::create_invite, true},
      {"everyone lacks manage_channels", plain, Permissions::manage_channels, false},
      {"roles are unioned", two_roles, Permissions::send_messages | Permissions::speak, true},
      {"union still lacks ban", two_roles, Permissions::ban_members, false},
      {"administrator grants all", admin, kAllPermissions, true},
      {"banned fails despite admin role", banned, Permissions::view_channel, false},
      {"non-member fails", outsider, Permissions::view_channel, false},
      {"member without roles fails", no_roles, Permissions::view_channel, false},
      {"member without roles, nothing wanted", no_roles, Permissions::none, true},
      {"role without record adds nothing", dangling, Permissions::view_channel, false},
  };
  for (const auto& c : cases) EXPECT_EQ(hub_wide(c.peer, c.wanted), c.expected) << c.name;
}

// For two_roles, the default role's deny-all removes everything the roles gave, and first denies
// pin_messages (0x80000) and send_messages (0x2) again. The allow on second then adds 0x80000
// back, so pinning passes and sending fails. This holds only if the denies of all the member's
// roles are applied before any allow.
TEST_F(ResolvePermissions, ChannelOverwrites) {
  overwrite(kDefaultRoleId, 0, kAllPermissions.bits());
  overwrite(admins, 0, kAllPermissions.bits());
  overwrite(first, 0, 0x80000 | 0x2);
  overwrite(second, 0x80000, 0);
  struct Case {
    const char* name;
    PeerId peer;
    Permissions wanted;
    bool expected;
  };
  const Case cases[] = {
      {"owner passes in any channel", owner, kAllPermissions, true},
      {"deny strips the role's own bits", plain, Permissions::create_invite, false},
      {"hub-wide check ignores overwrites", plain, Permissions::create_invite, true},
      {"administrator beats a deny-all", admin, kAllPermissions, true},
      {"allow on one role beats deny on another", two_roles, Permissions::pin_messages, true},
      {"send denied on first, not granted elsewhere", two_roles, Permissions::send_messages, false},
      {"banned fails in channel", banned, Permissions::none | Permissions::view_channel, false},
  };
  for (const auto& c : cases) {
    // The start of the case name chooses which function is called, so rewording a "hub-wide" case
    // would turn it into a channel check.
    bool hub = std::string(c.name).starts_with("hub-wide");
    EXPECT_EQ(hub ? hub_wide(c.peer, c.wanted) : in_channel(c.peer, c.wanted), c.expected)
        << c.name;
  }
}

TEST_F(ResolvePermissions, AllowGrantsOnlyInsideItsChannel) {
  overwrite(kDefaultRoleId, Permissions::manage_messages.bits(), 0);
  EXPECT_TRUE(in_channel(plain, Permissions::manage_messages));
  EXPECT_FALSE(hub_wide(plain, Permissions::manage_messages));
  // This channel has no overwrites and is passed directly without being added to state, so the
  // answer comes from the roles alone.
  HubChannel other{filled(0x32), "other", std::nullopt, 0, ChannelType::Text, {}};
  EXPECT_FALSE(resolve_permissions(plain, Permissions::manage_messages, &other, state));
}

// The administrator shortcut looks at role permissions, not at the result after overwrites. Were
// it tested afterwards, an allow of 0x200 in one channel would hand out every permission there.
TEST_F(ResolvePermissions, OverwriteCannotGrantAdministrator) {
  overwrite(kDefaultRoleId, Permissions::administrator.bits(), 0);
  EXPECT_FALSE(in_channel(plain, Permissions::ban_members));
  // It does set the bit itself, which no rule asks for.
  EXPECT_TRUE(in_channel(plain, Permissions::administrator));
}

TEST(HubState, DeriveHubId) {
  // A fixed digest catches changes that the comparisons below would miss, such as another field
  // order or integer width, which would give a different id for the same inputs.
  EXPECT_EQ(core::to_hex(derive_hub_id(PeerId{}, "hub", 1)),
            "19e96e6e37872077c707a54f47919acdf75f8602d6927720b8759fd6dde5763f");
  const HubId base = derive_hub_id(filled(5), "hub", 1);
  EXPECT_EQ(derive_hub_id(filled(5), "hub", 1), base);
  EXPECT_NE(derive_hub_id(filled(5), "hua", 1), base);
  EXPECT_NE(derive_hub_id(filled(5), "hub", 2), base);
  EXPECT_NE(derive_hub_id(filled(6), "hub", 1), base);
  // Key and time only: 40 bytes.
  const core::Id32 key = filled(5);
  core::Bytes forty(key.begin(), key.end());
  // The time goes in as eight bytes, lowest first, so 9 becomes one byte 9 followed by seven
  // zeros.
  for (int i = 0; i < 8; ++i) forty.push_back(i == 0 ? 9 : 0);
  EXPECT_EQ(derive_hub_id(filled(5), "", 9), crypto::sha256(forty));
}

// The creation time 1234 from the metadata must reappear as the last field of the owner's member
// entry, and the owner gets the default role like other members. Without that role entry the owner
// would still pass checks, so only this test notices its absence.
TEST(HubState, NewHubHasDefaultRoleAndOwner) {
  const HubMetadata metadata{"hub", "d", filled(8), 1234};
  HubState state(filled(0x77), filled(1), metadata);
  EXPECT_EQ(state.hub_id, filled(0x77));
  EXPECT_EQ(state.owner, filled(1));
  EXPECT_EQ(state.metadata, metadata);
  ASSERT_EQ(state.roles.size(), 1u);
  EXPECT_EQ(state.roles.begin()->second,
            (HubRole{RoleId{}, "everyone", Permissions(0x70c83), 0, true}));
  ASSERT_EQ(state.members.size(), 1u);
  EXPECT_EQ(state.members.at(filled(1)), (HubMember{filled(1), std::nullopt, {RoleId{}}, 1234}));
  EXPECT_TRUE(state.channels.empty());
  EXPECT_TRUE(state.invites.empty());
  EXPECT_TRUE(state.bans.empty());
  EXPECT_TRUE(state.pins.empty());
  EXPECT_TRUE(state.tips.empty());
  EXPECT_FALSE(state.retention.has_value());
}

}  // namespace
}  // namespace vovere::hub_rules
