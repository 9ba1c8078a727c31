// The hub rules, kind by kind: the allowed change, each refusal in rule order with its exact
// text, and the state afterwards (a refusal leaves it as it was unless a case says otherwise).
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "hub_rules/bodies.hpp"
#include "hub_rules/hub_state.hpp"

namespace vovere::hub_rules {
namespace {

using core::Bytes;
using events::EventType;
using core::to_hex;
using testing::encoded;
using testing::filled;
using testing::hub_event;

// Each id is one byte repeated, so the hex in a refusal text shows who is meant. Rights come from
// base_state(): kOwner goes to the HubState constructor, the next four get member entries, kBanned
// a ban record, and kOutsider nothing at all.
const PeerId kOwner = filled(0x01);
const PeerId kAlice = filled(0x0a);    // everyone
const PeerId kMod = filled(0x0b);      // everyone + mods (moderator preset)
const PeerId kManager = filled(0x0c);  // managers: channels, roles, hub, invites
const PeerId kAdmin = filled(0x0d);    // admins: administrator
const PeerId kOutsider = filled(0x0e);
const PeerId kBanned = filled(0x0f);

// Roles begin with hex digit 2, channels with 3, invites with 4, messages with 5. Keep the ranges
// apart: target() and not_found() take a plain core::Id32, so passing a role where a channel is
// meant still compiles.
const RoleId kMods = filled(0x21);
const RoleId kManagers = filled(0x22);
const RoleId kAdmins = filled(0x23);
const RoleId kUnknownRole = filled(0x29);

const ChannelId kGeneral = filled(0x31);
const ChannelId kVoice = filled(0x32);
const ChannelId kNewChannel = filled(0x33);
const ChannelId kUnknownChannel = filled(0x39);

const InviteId kInvite = filled(0x41);  // by alice, 2 uses, expires at 1000
const InviteId kSpent = filled(0x42);   // by the owner, 1 use, used
const InviteId kNewInvite = filled(0x43);
const InviteId kUnknownInvite = filled(0x49);

const MessageId kPinned = filled(0x51);
const MessageId kOther = filled(0x52);

// Name, time and owner are the values base_state() also feeds to derive_hub_id(), so the base
// hub's id agrees with its metadata.
const HubMetadata kMetadata{"hub", std::nullopt, std::nullopt, 5};

// Starting point of every row in run(), which builds it twice and relies on both copies being
// equal. A row therefore describes only what its event changes, and editing an entry here affects
// all rows that use it.
HubState base_state() {
  HubState s(derive_hub_id(kOwner, "hub", 5), kOwner, kMetadata);
  s.roles[kMods] = HubRole{kMods, "mods", Permissions::moderator, 1, false};
  s.roles[kManagers] = HubRole{kManagers, "managers",
                               Permissions::manage_channels | Permissions::manage_roles |
                                   Permissions::manage_hub | Permissions::manage_invites,
                               2, false};
  // Carries the administrator bit alone, so the channel create by kAdmin shows that this bit
  // stands in for manage_channels.
  s.roles[kAdmins] = HubRole{kAdmins, "admins", Permissions::administrator, 3, false};
  auto member = [&](const PeerId& p, std::set<RoleId> roles) {
    s.members[p] = HubMember{p, std::nullopt, std::move(roles), 10};
  };
  member(kAlice, {kDefaultRoleId});
  member(kMod, {kDefaultRoleId, kMods});
  member(kManager, {kManagers});
  member(kAdmin, {kAdmins});
  s.bans[kBanned] = HubBan{kBanned, "spam", kOwner, 20};
  s.channels[kGeneral] = HubChannel{kGeneral, "general", std::nullopt, 0, ChannelType::Text, {}};
  // Mods may not pin here by the pin bit, but still by manage_messages.
  s.channels[kGeneral].overwrites[kMods] =
      ChannelOverwrite{kMods, Permissions::none, Permissions::pin_messages};
  s.channels[kVoice] = HubChannel{kVoice, "voice", "talk", 1, ChannelType::Voice, {}};
  // Everyone may pin in the voice channel.
  s.channels[kVoice].overwrites[kDefaultRoleId] =
      ChannelOverwrite{kDefaultRoleId, Permissions::pin_messages, Permissions::none};
  // Voice has no entry at all. The pin cases need both situations: unpinning the only message
  // drops the entry for general, and the first pin in voice has to create one.
  s.pins[kGeneral] = {kPinned};
  s.invites[kInvite] = HubInvite{kInvite, kAlice, 2, 0, 1000, 30};
  s.invites[kSpent] = HubInvite{kSpent, kOwner, 1, 1, std::nullopt, 31};
  // Both values are set, so a new policy that leaves the second one empty shows that the old
  // policy is replaced and not merged.
  s.retention = RetentionPolicy{90, 1000};
  return s;
}

// ---- bodies ----

Bytes metadata_body(std::string name, std::uint64_t created_at,
                    std::optional<std::string> description = std::nullopt) {
  return encoded(encode_hub_metadata,
                 HubMetadata{std::move(name), std::move(description), std::nullopt, created_at});
}
Bytes channel_body(const ChannelId& id, std::string name, std::uint32_t type = 0,
                   std::optional<std::string> topic = std::nullopt, std::uint32_t position = 0) {
  // The type comes in as a plain number and is cast, so that a case can send 3, which is refused
  // on decoding. 0, 1 and 2 come out as Text, Voice and Other.
  return encoded(encode_channel_body, ChannelBody{id,
                                                  {std::move(name), std::move(topic), position,
                                                   static_cast<ChannelType>(type)}});
}
// One id and nothing after it. That is a full body for deletes, kicks, unbans and invite revokes;
// for a kind with further fields, such as ChannelUpdate, it ends too early and gives kTruncated.
Bytes target(const core::Id32& id) {
  return encoded(encode_target_body, TargetBody{id});
}
Bytes invite_body(const InviteId& id, std::optional<std::uint32_t> max_uses,
                  std::optional<std::uint64_t> expires_at, std::uint64_t created_at) {
  return encoded(encode_invite_create, InviteCreateBody{id, max_uses, expires_at, created_at});
}
// The peer to let in need not be the event's author. The time is compared with the invite's expiry
// and also becomes the joining time, so the tests need no clock.
Bytes accept_body(const InviteId& id, const PeerId& member, std::uint64_t at,
                  std::optional<std::string> label = std::nullopt) {
  return encoded(encode_invite_accept, InviteAcceptBody{id, member, std::move(label), at});
}
Bytes join_body(const PeerId& member, std::uint64_t at) {
  return encoded(encode_member_join, MemberJoinBody{member, "bot", at});
}
Bytes leave_body(const PeerId& member) {
  return encoded(encode_member_leave, MemberLeaveBody{member, 99});
}
Bytes ban_body(const PeerId& member, std::optional<std::string> reason, std::uint64_t at) {
  return encoded(encode_member_ban, MemberBanBody{member, std::move(reason), at});
}
Bytes role_body(const RoleId& id, std::string name, Permissions permissions, std::uint32_t position,
                bool is_default) {
  return encoded(encode_role_body,
                 RoleBody{id, std::move(name), permissions, position, is_default});
}
Bytes assign_body(const PeerId& member, const RoleId& role) {
  return encoded(encode_role_assignment, RoleAssignmentBody{member, role});
}
Bytes overwrite_body(const ChannelId& channel, const RoleId& role, Permissions allow,
                     Permissions deny) {
  return encoded(encode_permission_overwrite, PermissionOverwriteBody{channel, role, allow, deny});
}
Bytes pin_body(const ChannelId& channel, const MessageId& message) {
  return encoded(encode_pin_body, PinBody{channel, message});
}
// An empty policy still writes something: nullopt turns retention off, while the body Bytes{} is
// refused as truncated.
Bytes retention_body(std::optional<RetentionPolicy> policy) {
  return encoded(encode_retention_body, RetentionBody{policy});
}

// A single byte, too short for the metadata and join bodies it is used for. Kinds without rules
// accept it all the same.
const Bytes kGarbage{0x01};
const std::string kTruncated = "deserialization error: Hit the end of buffer, expected more data";
const std::string kRefusedValue =
    "deserialization error: Decoding failed: the value is not acceptable";

std::string not_found(const char* what, const core::Id32& id) {
  return std::string(what) + " not found: " + to_hex(id);
}

// One table row: an event, its refusal text and its effect. The members from change on have
// defaults, so a plain refusal stops after the text and expects the base state. Rows are filled in
// order, so one that gives parents must write out change first, if only as an empty lambda.
struct RuleCase {
  const char* name;
  EventType type;
  PeerId author;
  Bytes body;
  // Display text of the refusal; empty when the event is accepted.
  std::string error;
  // What the event changes in the base state (also for a refusal that leaves a change).
  std::function<void(HubState&)> change = [](HubState&) {};
  std::vector<events::EventId> parents = {};
};

// Gives each row its own base state, so rows cannot affect one another. The state is compared
// after a refusal too, which catches a rule that changes something before it refuses.
void run(const std::vector<RuleCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HubState state = base_state();
    HubState expected = base_state();
    c.change(expected);
    auto result = state.apply_event(hub_event(c.type, c.author, c.body, c.parents));
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error().to_string();
    } else {
      // ASSERT returns from run(), because an accepted event has no error() to read. The rows
      // after this one are then not tried, whereas a failed EXPECT lets the loop go on.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().to_string(), c.error);
    }
    // Compares whole states, so side effects the row does not mention count as well. EXPECT_TRUE
    // prints no contents; the name from SCOPED_TRACE is what leads to the row.
    EXPECT_TRUE(state == expected);
  }
}

// A genesis may reach a hub that already has an owner. From that owner it replaces the metadata,
// even with \"renamed\" and 6, which the hub id was not derived from; from kAlice the original
// \"hub\" and 5 is refused. A metadata update goes by manage_hub and checks it before decoding:
// with the same broken body kAlice gets the permission text and kManager the truncation text.
TEST(HubRules, HubCreateAndMetadata) {
  run({
      {"owner's genesis replaces metadata", EventType::HubCreate, kOwner,
       metadata_body("hub", 5, "about"), "", [](HubState& s) { s.metadata.description = "about"; }},
      {"owner's genesis with another name still accepted", EventType::HubCreate, kOwner,
       metadata_body("renamed", 6), "",
       [](HubState& s) {
         s.metadata = HubMetadata{"renamed", std::nullopt, std::nullopt, 6};
       }},
      {"genesis with a parent",
       EventType::HubCreate,
       kOwner,
       metadata_body("hub", 5),
       "invalid event: hub genesis cannot have parents",
       [](HubState&) {},
       {events::EventId{filled(0xee)}}},
      {"genesis body truncated", EventType::HubCreate, kOwner, kGarbage, kTruncated},
      {"genesis of another hub", EventType::HubCreate, kAlice, metadata_body("hub", 5),
       "permission denied: hub genesis does not belong to this hub"},
      {"metadata update by a manager", EventType::HubMetadataUpdate, kManager,
       metadata_body("new", 77, "d"), "",
       [](HubState& s) {
         // The whole record comes from the body, so an update moves created_at as well, here from
         // 5 to 77.
         s.metadata = HubMetadata{"new", "d", std::nullopt, 77};
       }},
      {"metadata update without manage_hub", EventType::HubMetadataUpdate, kAlice,
       metadata_body("new", 77), "permission denied: MANAGE_HUB required to update hub metadata"},
      {"permission is checked before the body", EventType::HubMetadataUpdate, kAlice, kGarbage,
       "permission denied: MANAGE_HUB required to update hub metadata"},
      {"metadata update body truncated", EventType::HubMetadataUpdate, kManager, kGarbage,
       kTruncated},
  });
}

// A state can be opened with a placeholder owner and name as long as its hub id is right. The
// genesis that fits the id then puts the real owner and metadata in place.
TEST(HubRules, GenesisOverPlaceholderSetsOwner) {
  const PeerId placeholder = filled(0x66);
  // The id is derived from kAlice, \"real\" and 9, the author, name and time of the event below.
  // Nothing else in this state ties the hub to kAlice, so change both places together.
  HubState state(derive_hub_id(kAlice, "real", 9), placeholder,
                 HubMetadata{"...syncing...", std::nullopt, std::nullopt, 1});
  ASSERT_TRUE(state.apply_event(hub_event(EventType::HubCreate, kAlice, metadata_body("real", 9))));
  EXPECT_EQ(state.owner, kAlice);
  EXPECT_EQ(state.metadata, (HubMetadata{"real", std::nullopt, std::nullopt, 9}));
  // The new owner also becomes a member, with the genesis time as joining time.
  EXPECT_EQ(state.members.at(kAlice), (HubMember{kAlice, std::nullopt, {kDefaultRoleId}, 9}));
  // Genesis moves the ownership but takes no membership away, so the former owner is still in.
  EXPECT_TRUE(state.is_member(placeholder));
}

// Create and update differ in what survives under an id already in use. Create puts a new channel
// there, so the overwrites go; update sets name, topic, position and type and keeps the
// overwrites. All three kinds check manage_channels.
TEST(HubRules, Channels) {
  run({
      {"create", EventType::ChannelCreate, kManager, channel_body(kNewChannel, "new", 1), "",
       [](HubState& s) {
         s.channels[kNewChannel] =
             HubChannel{kNewChannel, "new", std::nullopt, 0, ChannelType::Voice, {}};
       }},
      {"create by an administrator", EventType::ChannelCreate, kAdmin,
       channel_body(kNewChannel, "new", 2, "t", 4), "",
       [](HubState& s) {
         s.channels[kNewChannel] = HubChannel{kNewChannel, "new", "t", 4, ChannelType::Other, {}};
       }},
      {"create over an existing id drops overwrites, keeps pins", EventType::ChannelCreate,
       kManager, channel_body(kGeneral, "again"), "",
       [](HubState& s) {
         // The empty overwrites drop the pin deny for kMods. Pins are not touched, so kPinned is
         // still expected in the replaced channel.
         s.channels[kGeneral] =
             HubChannel{kGeneral, "again", std::nullopt, 0, ChannelType::Text, {}};
       }},
      {"create without manage_channels", EventType::ChannelCreate, kMod,
       channel_body(kNewChannel, "new"),
       "permission denied: MANAGE_CHANNELS required to create a channel"},
      {"create with channel type 3", EventType::ChannelCreate, kManager,
       channel_body(kNewChannel, "new", 3), kRefusedValue},
      {"delete removes channel and pins", EventType::ChannelDelete, kManager, target(kGeneral), "",
       [](HubState& s) {
         // Pins live in a map of their own, so a delete has two places to clear. Pins left behind
         // would show up again in a channel created later under the same id, since create keeps
         // them.
         s.channels.erase(kGeneral);
         s.pins.erase(kGeneral);
       }},
      {"delete without manage_channels", EventType::ChannelDelete, kAlice, target(kGeneral),
       "permission denied: MANAGE_CHANNELS required to delete a channel"},
      {"delete unknown", EventType::ChannelDelete, kManager, target(kUnknownChannel),
       not_found("channel", kUnknownChannel)},
      {"update keeps overwrites", EventType::ChannelUpdate, kManager,
       channel_body(kGeneral, "renamed", 1, "topic", 7), "",
       [](HubState& s) {
         auto& c = s.channels[kGeneral];
         c.name = "renamed";
         c.topic = "topic";
         c.position = 7;
         c.channel_type = ChannelType::Voice;
       }},
      {"update without manage_channels", EventType::ChannelUpdate, kAlice,
       channel_body(kGeneral, "x"),
       "permission denied: MANAGE_CHANNELS required to update a channel"},
      {"update unknown", EventType::ChannelUpdate, kManager, channel_body(kUnknownChannel, "x"),
       not_found("channel", kUnknownChannel)},
      {"update body truncated", EventType::ChannelUpdate, kManager, target(kGeneral), kTruncated},
  });
}

// How far an accept gets decides whether it costs a use. A non-member author, an unknown invite, a
// passed expiry or a full count is refused with the state untouched. After that the use is
// counted, and only then is the peer looked at: for kBanned or the member kAlice, uses goes from 0
// to 1 although the event is refused. Revoke looks up the invite before the rights, so even
// kOutsider gets the not-found text.
TEST(HubRules, Invites) {
  run({
      {"create by a plain member", EventType::InviteCreate, kAlice,
       invite_body(kNewInvite, 100, std::nullopt, 40), "",
       [](HubState& s) {
         s.invites[kNewInvite] = HubInvite{kNewInvite, kAlice, 100, 0, std::nullopt, 40};
       }},
      {"create over an existing id resets it", EventType::InviteCreate, kMod,
       invite_body(kSpent, std::nullopt, 5000, 41), "",
       [](HubState& s) { s.invites[kSpent] = HubInvite{kSpent, kMod, std::nullopt, 0, 5000, 41}; }},
      {"create by a non-member", EventType::InviteCreate, kOutsider,
       invite_body(kNewInvite, 1, std::nullopt, 1),
       "permission denied: CREATE_INVITE required to create an invite"},
      {"create body truncated", EventType::InviteCreate, kAlice, target(kNewInvite), kTruncated},

      {"accept admits with default roles", EventType::InviteAccept, kMod,
       accept_body(kInvite, kOutsider, 999, "guest"), "",
       [](HubState& s) {
         // 999 is the last time inside the expiry of 1000; the row with 1000 is refused. The label
         // becomes the member's name, and the author kMod is neither the invite's creator nor the
         // peer let in.
         s.invites[kInvite].uses = 1;
         s.members[kOutsider] = HubMember{kOutsider, "guest", {kDefaultRoleId}, 999};
       }},
      {"accept by a non-member author", EventType::InviteAccept, kOutsider,
       accept_body(kInvite, kOutsider, 1),
       "permission denied: only a hub member may accept an invite"},
      {"accept by a banned author", EventType::InviteAccept, kBanned,
       accept_body(kInvite, kOutsider, 1),
       "permission denied: only a hub member may accept an invite"},
      {"accept body truncated", EventType::InviteAccept, kMod, target(kInvite), kTruncated},
      {"accept unknown invite", EventType::InviteAccept, kMod,
       accept_body(kUnknownInvite, kOutsider, 1), not_found("invite", kUnknownInvite)},
      {"accept at the expiry", EventType::InviteAccept, kMod, accept_body(kInvite, kOutsider, 1000),
       "invite expired"},
      {"accept of a used-up invite", EventType::InviteAccept, kOwner,
       accept_body(kSpent, kOutsider, 1), "invite exhausted (no remaining uses)"},
      {"accept for a banned peer counts a use", EventType::InviteAccept, kMod,
       accept_body(kInvite, kBanned, 1), "permission denied: cannot accept invite: peer is banned",
       [](HubState& s) { s.invites[kInvite].uses = 1; }},
      {"accept for a member counts a use", EventType::InviteAccept, kMod,
       accept_body(kInvite, kAlice, 1), "already a member",
       [](HubState& s) { s.invites[kInvite].uses = 1; }},

      {"revoke own invite", EventType::InviteRevoke, kAlice, target(kInvite), "",
       [](HubState& s) { s.invites.erase(kInvite); }},
      {"revoke another's invite with manage_invites", EventType::InviteRevoke, kManager,
       target(kInvite), "", [](HubState& s) { s.invites.erase(kInvite); }},
      {"revoke another's invite without manage_invites", EventType::InviteRevoke, kMod,
       target(kInvite),
       "permission denied: MANAGE_INVITES required to revoke another member's invite"},
      {"revoke unknown", EventType::InviteRevoke, kOutsider, target(kUnknownInvite),
       not_found("invite", kUnknownInvite)},
  });
}

// Runs several accepts on one state, which a table row cannot do. kInvite allows 2 uses before
// time 1000, so two peers get in and the third does not.
TEST(HubRules, InviteExpiryAndUseLimit) {
  HubState state = base_state();
  auto accept = [&](const PeerId& who, std::uint64_t at) {
    return state.apply_event(
        hub_event(EventType::InviteAccept, kOwner, accept_body(kInvite, who, at)));
  };
  EXPECT_TRUE(accept(filled(0x61), 999));
  // Time 0 after 999 is accepted: an accept is measured against the expiry, not against the accept
  // before it.
  EXPECT_TRUE(accept(filled(0x62), 0));
  auto third = accept(filled(0x63), 1);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().kind(), HubRuleError::Kind::InviteExhausted);
  // The limit is checked before the count goes up, so this refusal costs no use, unlike one for a
  // banned peer or a member.
  EXPECT_EQ(state.invites.at(kInvite).uses, 2u);
  EXPECT_FALSE(state.is_member(filled(0x63)));
}

// Adding a member directly takes the owner or an administrator, even when the joiner is the
// author. Leave, kick and ban all erase the member, but only a ban adds a record that bars return,
// and unban erases that record without restoring membership. The kick and ban aimed at the owner
// come from kAdmin, whose rights pass the permission check, so the refusal seen is the one about
// the owner.
TEST(HubRules, Members) {
  run({
      {"join by the owner", EventType::MemberJoin, kOwner, join_body(kOutsider, 50), "",
       [](HubState& s) {
         s.members[kOutsider] = HubMember{kOutsider, "bot", {kDefaultRoleId}, 50};
       }},
      {"join by an administrator", EventType::MemberJoin, kAdmin, join_body(kOutsider, 51), "",
       [](HubState& s) {
         s.members[kOutsider] = HubMember{kOutsider, "bot", {kDefaultRoleId}, 51};
       }},
      {"join by a manager", EventType::MemberJoin, kManager, join_body(kOutsider, 50),
       "permission denied: ADMINISTRATOR required to add a member"},
      {"join by the joiner itself", EventType::MemberJoin, kOutsider, join_body(kOutsider, 50),
       "permission denied: ADMINISTRATOR required to add a member"},
      {"join body truncated", EventType::MemberJoin, kOwner, kGarbage, kTruncated},
      {"join of a banned peer", EventType::MemberJoin, kOwner, join_body(kBanned, 50),
       "permission denied: cannot join: peer is banned"},
      {"join of a member", EventType::MemberJoin, kOwner, join_body(kAlice, 50),
       "already a member"},

      {"leave by the member", EventType::MemberLeave, kAlice, leave_body(kAlice), "",
       [](HubState& s) { s.members.erase(kAlice); }},
      {"removal by a moderator", EventType::MemberLeave, kMod, leave_body(kAlice), "",
       [](HubState& s) { s.members.erase(kAlice); }},
      {"leave body truncated", EventType::MemberLeave, kAlice, target(kAlice), kTruncated},
      {"owner cannot leave", EventType::MemberLeave, kOwner, leave_body(kOwner),
       "permission denied: hub owner cannot leave without ownership transfer"},
      {"removal without kick_members", EventType::MemberLeave, kManager, leave_body(kAlice),
       "permission denied: only the member or a moderator may remove a member from the hub"},
      {"leave of a non-member", EventType::MemberLeave, kOutsider, leave_body(kOutsider),
       not_found("member", kOutsider)},

      {"ban removes the member", EventType::MemberBan, kMod, ban_body(kAlice, "rude", 60), "",
       [](HubState& s) {
         // Two maps change together: the member entry goes and the ban record names the author as
         // the one who banned. Doing only one would leave the peer both member and banned, or
         // removed but free to return.
         s.members.erase(kAlice);
         s.bans[kAlice] = HubBan{kAlice, "rude", kMod, 60};
       }},
      {"ban of a non-member", EventType::MemberBan, kMod, ban_body(kOutsider, std::nullopt, 61), "",
       [](HubState& s) {
         s.bans[kOutsider] = HubBan{kOutsider, std::nullopt, kMod, 61};
       }},
      {"ban without ban_members", EventType::MemberBan, kAlice, ban_body(kMod, std::nullopt, 1),
       "permission denied: BAN_MEMBERS required to ban a member"},
      {"ban body truncated", EventType::MemberBan, kMod, target(kAlice), kTruncated},
      {"ban of the owner", EventType::MemberBan, kAdmin, ban_body(kOwner, std::nullopt, 1),
       "permission denied: cannot ban the hub owner"},
      {"ban of a banned peer", EventType::MemberBan, kMod, ban_body(kBanned, std::nullopt, 1),
       "already banned"},

      {"kick", EventType::MemberKick, kMod, target(kAlice), "",
       [](HubState& s) { s.members.erase(kAlice); }},
      {"kick without kick_members", EventType::MemberKick, kManager, target(kAlice),
       "permission denied: KICK_MEMBERS required to kick a member"},
      {"kick of the owner", EventType::MemberKick, kAdmin, target(kOwner),
       "permission denied: cannot kick the hub owner"},
      {"kick of a non-member", EventType::MemberKick, kMod, target(kOutsider),
       not_found("member", kOutsider)},

      {"unban", EventType::MemberUnban, kMod, target(kBanned), "",
       [](HubState& s) { s.bans.erase(kBanned); }},
      {"unban without ban_members", EventType::MemberUnban, kManager, target(kBanned),
       "permission denied: BAN_MEMBERS required to unban a member"},
      {"unban of a peer not banned", EventType::MemberUnban, kMod, target(kOutsider),
       "member not found: peer " + to_hex(kOutsider) + " is not banned"},
  });
}

TEST(HubRules, KickedMemberMayJoinAgain) {
  HubState state = base_state();
  // Has to succeed for the rest to mean anything: with kAlice still a member, the accept below
  // would be refused as \"already a member\".
  ASSERT_TRUE(state.apply_event(hub_event(EventType::MemberKick, kMod, target(kAlice))));
  EXPECT_FALSE(state.is_banned(kAlice));
  ASSERT_TRUE(state.apply_event(
      hub_event(EventType::InviteAccept, kMod, accept_body(kInvite, kAlice, 500))));
  // 500 and not the 10 from base_state(), so the entry was made anew rather than brought back.
  EXPECT_EQ(state.members.at(kAlice).joined_at, 500u);
}

// Grant and revoke check their targets in opposite order: with kOutsider and kUnknownRole both
// wrong, grant reports the role and revoke the member. Granting a role already held is accepted
// without change, while revoking one not held is refused. The default role cannot be deleted, yet
// it can be taken from a single member, which leaves kAlice with an empty role set.
TEST(HubRules, Roles) {
  run({
      {"create", EventType::RoleCreate, kManager,
       role_body(filled(0x24), "new", Permissions::speak, 4, false), "",
       [](HubState& s) {
         s.roles[filled(0x24)] = HubRole{filled(0x24), "new", Permissions::speak, 4, false};
       }},
      {"create over an existing id replaces it whole", EventType::RoleCreate, kManager,
       role_body(kMods, "again", Permissions::none, 9, true), "",
       [](HubState& s) {
         // Create takes the default flag from the body, even over an existing role. Update refuses
         // to change that flag.
         s.roles[kMods] = HubRole{kMods, "again", Permissions::none, 9, true};
       }},
      {"create without manage_roles", EventType::RoleCreate, kMod,
       role_body(filled(0x24), "new", Permissions::speak, 4, false),
       "permission denied: MANAGE_ROLES required to create a role"},
      {"create with a mask too large", EventType::RoleCreate, kManager,
       role_body(filled(0x24), "new", Permissions(0x200000), 4, false), kRefusedValue},

      {"update", EventType::RoleUpdate, kManager,
       role_body(kMods, "moderators", Permissions::admin, 8, false), "",
       [](HubState& s) {
         s.roles[kMods] = HubRole{kMods, "moderators", Permissions::admin, 8, false};
       }},
      {"update without manage_roles", EventType::RoleUpdate, kAlice,
       role_body(kMods, "x", Permissions::none, 1, false),
       "permission denied: MANAGE_ROLES required to update a role"},
      {"update unknown", EventType::RoleUpdate, kManager,
       role_body(kUnknownRole, "x", Permissions::none, 1, false), not_found("role", kUnknownRole)},
      {"update flipping the default flag", EventType::RoleUpdate, kManager,
       role_body(kDefaultRoleId, "everyone", Permissions::none, 0, false),
       "invalid event: default-role status cannot be changed"},

      {"delete cleans members and overwrites", EventType::RoleDelete, kManager, target(kMods), "",
       [](HubState& s) {
         // A role id sits in the role map, in the role sets of members and in the overwrites of
         // channels. base_state() puts kMods in all three, so this row fails if a delete skips
         // one.
         s.roles.erase(kMods);
         s.members[kMod].role_ids.erase(kMods);
         s.channels[kGeneral].overwrites.erase(kMods);
       }},
      {"delete without manage_roles", EventType::RoleDelete, kMod, target(kMods),
       "permission denied: MANAGE_ROLES required to delete a role"},
      {"delete unknown", EventType::RoleDelete, kManager, target(kUnknownRole),
       not_found("role", kUnknownRole)},
      {"delete the default role", EventType::RoleDelete, kAdmin, target(kDefaultRoleId),
       "permission denied: cannot delete the default role"},

      {"grant", EventType::RoleGrant, kManager, assign_body(kAlice, kMods), "",
       [](HubState& s) { s.members[kAlice].role_ids.insert(kMods); }},
      {"grant of a role already held", EventType::RoleGrant, kManager, assign_body(kMod, kMods),
       ""},
      {"grant without manage_roles", EventType::RoleGrant, kMod, assign_body(kAlice, kMods),
       "permission denied: MANAGE_ROLES required to grant a role"},
      {"grant of an unknown role to a non-member", EventType::RoleGrant, kManager,
       assign_body(kOutsider, kUnknownRole), not_found("role", kUnknownRole)},
      {"grant to a non-member", EventType::RoleGrant, kManager, assign_body(kOutsider, kMods),
       not_found("member", kOutsider)},

      {"revoke", EventType::RoleRevoke, kManager, assign_body(kMod, kMods), "",
       [](HubState& s) { s.members[kMod].role_ids.erase(kMods); }},
      {"revoke of the default role from one member", EventType::RoleRevoke, kManager,
       assign_body(kAlice, kDefaultRoleId), "",
       [](HubState& s) { s.members[kAlice].role_ids.clear(); }},
      {"revoke without manage_roles", EventType::RoleRevoke, kAlice, assign_body(kMod, kMods),
       "permission denied: MANAGE_ROLES required to revoke a role"},
      {"revoke from a non-member", EventType::RoleRevoke, kManager,
       assign_body(kOutsider, kUnknownRole), not_found("member", kOutsider)},
      {"revoke of a role not held", EventType::RoleRevoke, kManager, assign_body(kAlice, kMods),
       not_found("role", kMods)},
  });
}

// Pin rules look up the channel before the rights, so kOutsider gets the not-found text for an
// unknown one. The right is worked out per channel: in general, kMod may pin through
// manage_messages despite the deny on its role; in voice, kAlice may pin because the overwrite for
// everyone allows it, though she is refused in general. An overwrite checks the channel first,
// then the role.
TEST(HubRules, OverwritesPinsRetention) {
  // Pinning a pinned message or unpinning one that is not pinned is accepted and changes nothing.
  // Unpinning the last one removes the channel's entry instead of leaving an empty set, and the
  // state comparison tells the two apart.
  run({
      {"overwrite added", EventType::PermissionOverwrite, kManager,
       overwrite_body(kGeneral, kDefaultRoleId, Permissions::speak, Permissions::send_messages), "",
       [](HubState& s) {
         s.channels[kGeneral].overwrites[kDefaultRoleId] =
             ChannelOverwrite{kDefaultRoleId, Permissions::speak, Permissions::send_messages};
       }},
      {"overwrite replaced", EventType::PermissionOverwrite, kManager,
       overwrite_body(kGeneral, kMods, Permissions::none, Permissions::none), "",
       [](HubState& s) {
         // Two empty masks are stored as an entry like any other; they do not remove it.
         s.channels[kGeneral].overwrites[kMods] = ChannelOverwrite{kMods, {}, {}};
       }},
      {"overwrite without manage_roles", EventType::PermissionOverwrite, kMod,
       overwrite_body(kGeneral, kMods, {}, {}),
       "permission denied: MANAGE_ROLES required to set permission overwrites"},
      {"overwrite on an unknown channel", EventType::PermissionOverwrite, kManager,
       overwrite_body(kUnknownChannel, kUnknownRole, {}, {}),
       not_found("channel", kUnknownChannel)},
      {"overwrite for an unknown role", EventType::PermissionOverwrite, kManager,
       overwrite_body(kGeneral, kUnknownRole, {}, {}), not_found("role", kUnknownRole)},

      {"pin by manage_messages despite a pin deny", EventType::MessagePin, kMod,
       pin_body(kGeneral, kOther), "", [](HubState& s) { s.pins[kGeneral].insert(kOther); }},
      {"pin of a pinned message", EventType::MessagePin, kMod, pin_body(kGeneral, kPinned), ""},
      {"pin by a channel allow creates the set", EventType::MessagePin, kAlice,
       pin_body(kVoice, kOther), "", [](HubState& s) { s.pins[kVoice] = {kOther}; }},
      {"pin body truncated", EventType::MessagePin, kMod, target(kGeneral), kTruncated},
      {"pin in an unknown channel", EventType::MessagePin, kOutsider,
       pin_body(kUnknownChannel, kOther), not_found("channel", kUnknownChannel)},
      {"pin without the right in that channel", EventType::MessagePin, kAlice,
       pin_body(kGeneral, kOther), "permission denied: PIN_MESSAGES required to pin a message"},

      {"unpin of the last pin drops the entry", EventType::MessageUnpin, kMod,
       pin_body(kGeneral, kPinned), "", [](HubState& s) { s.pins.erase(kGeneral); }},
      {"unpin of a message not pinned", EventType::MessageUnpin, kAlice, pin_body(kVoice, kOther),
       ""},
      {"unpin in an unknown channel", EventType::MessageUnpin, kMod,
       pin_body(kUnknownChannel, kPinned), not_found("channel", kUnknownChannel)},
      {"unpin without the right", EventType::MessageUnpin, kAlice, pin_body(kGeneral, kPinned),
       "permission denied: PIN_MESSAGES required to unpin a message"},

      {"retention set", EventType::RetentionPolicySet, kManager,
       retention_body(RetentionPolicy{30, std::nullopt}), "",
       [](HubState& s) {
         s.retention = RetentionPolicy{30, std::nullopt};
       }},
      {"retention turned off", EventType::RetentionPolicySet, kManager,
       retention_body(std::nullopt), "", [](HubState& s) { s.retention.reset(); }},
      {"retention without manage_hub", EventType::RetentionPolicySet, kMod,
       retention_body(std::nullopt),
       "permission denied: MANAGE_HUB required to update retention policy"},
      {"retention empty body", EventType::RetentionPolicySet, kManager, Bytes{}, kTruncated},
  });
}

// These kinds pass without a look at membership, bans or the body, as kOutsider, kBanned and
// kGarbage show. An accepted result here means only that the hub state was left alone, not that
// the event was well formed.
TEST(HubRules, KindsWithoutRulesChangeNothing) {
  run({
      {"edit", EventType::MessageEdit, kOutsider, kGarbage, ""},
      {"delete", EventType::MessageDelete, kBanned, {}, ""},
      {"reaction add", EventType::ReactionAdd, kOutsider, kGarbage, ""},
      {"reaction remove", EventType::ReactionRemove, kOutsider, kGarbage, ""},
      {"identity announce", EventType::IdentityAnnounce, kOutsider, kGarbage, ""},
      {"device announce", EventType::DeviceAnnounce, kAlice, {}, ""},
  });
  HubState state = base_state();
  EXPECT_TRUE(state.apply_event(hub_event(static_cast<EventType>(0x0999), kOutsider, kGarbage)));
  EXPECT_TRUE(state == base_state());
}

}  // namespace
}  // namespace vovere::hub_rules
