// Hub creation and administration on real nodes: the owner's actions with their texts and
// published bodies, and a plain member refused by the hub rules.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd_support.hpp"
#include "hub_rules/bodies.hpp"

namespace vovere::gui::testing {
namespace {

using events::EventType;

// The owner's hub with three extra members accepted by the owner.
class OwnerHub : public ::testing::Test {
 protected:
  // One invite admits all three members. They are added straight on the node, past the GUI
  // actions, so the hub lists have to be refreshed before commands can look members up.
  void SetUp() override {
    hub = f.make_hub("Team");
    const core::Id32 invite = filled(0x70);
    ASSERT_TRUE(f.node->create_invite(hub, invite, std::nullopt, std::nullopt));
    // The loop variable hides the fixture member of the same name, which holds text and not a
    // number.
    for (auto b : {0x51, 0x52, 0x53})
      ASSERT_TRUE(f.node->accept_invite(hub, invite, filled(static_cast<std::uint8_t>(b))));
    f.state->refresh_hub_lists();
    f.clear_commands();
  }
  // Runs the line; returns the one event it published (or an empty one).
  events::EventEnvelope published(const std::string& line) {
    // Clearing first makes the count of one event below belong to this line alone.
    f.clear_commands();
    const auto result = f.run(line);
    EXPECT_EQ(result, ActionResult::Accepted) << line << ": " << f.status();
    const auto posts = f.commands_of<SupervisorCommand::PublishEvent>();
    EXPECT_EQ(posts.size(), 1u) << line;
    // EXPECT_EQ does not stop the test, so the empty case must return before posts[0] is read. The
    // caller's check of the event type or body then reports the failure.
    if (posts.empty()) return {};
    EXPECT_EQ(posts[0].hub, hub);
    return posts[0].event;
  }
  // Reads the node's own role list, not the GUI copy, and compares names exactly. The result is a
  // copy, so it keeps the old values while later commands change the role.
  std::optional<hub_rules::HubRole> role(std::string_view name) {
    for (auto& r : f.node->list_roles(hub))
      if (r.name == name) return r;
    return std::nullopt;
  }

  Cmd f;
  core::HubId hub{};
  // The short ids double as typed prefixes. The three differ in their second hex digit, so two
  // characters such as "51" already pick one member.
  const std::string b = short_hex(filled(0x51));
  const std::string c = short_hex(filled(0x52));
  const std::string d = short_hex(filled(0x53));
};

// The steps build on each other and cannot be reordered freely: mod has to exist before it is
// updated, granted or overwritten, and is deleted after its last use. Each member removed by a
// kick or ban is not needed as a member afterwards.
TEST_F(OwnerHub, TheTenActionsPublishTheirEventsWithTheirTexts) {
  auto created = published("/rolecreate mod ADMIN");
  ASSERT_EQ(created.event_type, EventType::RoleCreate);
  auto body = hub_rules::decode_role_body(created.body);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->permissions.bits(), 0x1fffffu);  // the preset, not the administrator flag
  EXPECT_EQ(f.status(), "Created role 'mod'");
  EXPECT_EQ(f.last_notice(), "Role 'mod' created as ADMIN (" + short_hex(body->role_id) + ")");

  // Only the permissions change: name, position and default flag as listed.
  const auto before = role("mod");
  ASSERT_TRUE(before);
  // The role is found although it is typed in capitals, and the event and the status carry the
  // stored spelling "mod". The notice repeats the preset as typed, "writer".
  auto updated = published("/roleupdate MOD writer");
  ASSERT_EQ(updated.event_type, EventType::RoleUpdate);
  auto update = hub_rules::decode_role_body(updated.body);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->role_id, before->id);
  EXPECT_EQ(update->name, "mod");
  EXPECT_EQ(update->position, before->position);
  EXPECT_EQ(update->is_default, before->is_default);
  EXPECT_EQ(update->permissions.bits(), 0x70003u);
  EXPECT_EQ(f.status(), "Updated 'mod'");
  EXPECT_EQ(f.last_notice(), "Updated role 'mod' permissions to writer");

  // The default role may get new permissions, but it must keep its default flag and its name in
  // the published body.
  auto defaults = published("/roleupdate everyone viewer");
  auto default_body = hub_rules::decode_role_body(defaults.body);
  ASSERT_TRUE(default_body);
  EXPECT_TRUE(default_body->is_default);
  EXPECT_EQ(default_body->name, "everyone");

  EXPECT_EQ(published("/grantrole " + b + " mod").event_type, EventType::RoleGrant);
  EXPECT_EQ(f.status(), "Granted 'mod'");
  EXPECT_EQ(f.last_notice(), "Granted role 'mod' to " + b);
  // Two characters are enough to find the member, and the notice still shows the full short id.
  EXPECT_EQ(published("/revokerole " + b.substr(0, 2) + " mod").event_type, EventType::RoleRevoke);
  EXPECT_EQ(f.status(), "Revoked 'mod'");
  EXPECT_EQ(f.last_notice(), "Revoked role 'mod' from " + b);

  // A permission spec may be a list of names or a hex number: "view,send" comes out as 0x3 and
  // "0x0" stays 0x0. The overwrite goes to the currently selected channel.
  EXPECT_EQ(published("/overwrite mod view,send 0x0").event_type, EventType::PermissionOverwrite);
  EXPECT_EQ(f.status(), "Overwrite updated for 'mod'");
  EXPECT_EQ(f.last_notice(), "Overwrite set for 'mod' on current channel (allow=0x3, deny=0x0)");

  // The policy is written back in a fixed order without spaces, so "messages:5, days:3" is
  // reported as "days:3,messages:5".
  auto retention = published("/retention messages:5, days:3");
  ASSERT_EQ(retention.event_type, EventType::RetentionPolicySet);
  EXPECT_EQ(f.status(), "Retention set to days:3,messages:5");
  EXPECT_EQ(f.last_notice(), "Retention policy updated: days:3,messages:5");
  // Surrounding spaces and letter case do not count, so this means no policy at all: the body
  // carries an empty optional, not a policy of zero, and the status calls it "off".
  auto off = published("/retention  None ");
  auto off_body = hub_rules::decode_retention_body(off.body);
  ASSERT_TRUE(off_body);
  EXPECT_FALSE(off_body->policy);
  EXPECT_EQ(f.status(), "Retention set to off");

  EXPECT_EQ(published("/roledelete mod").event_type, EventType::RoleDelete);
  EXPECT_EQ(f.status(), "Deleted 'mod'");
  EXPECT_EQ(f.last_notice(), "Deleted role 'mod'");

  // The third member is used here because the first two must still be members when they are banned
  // below.
  EXPECT_EQ(published("/kick " + d).event_type, EventType::MemberKick);
  EXPECT_EQ(f.status(), "Kicked " + d);
  EXPECT_EQ(f.last_notice(), "Kicked " + d);

  // The reason is trimmed at both ends but keeps its inner double space: "  bad  manners " becomes
  // "bad  manners".
  auto banned = published("/ban " + b + "   bad  manners ");
  auto ban_body = hub_rules::decode_member_ban(banned.body);
  ASSERT_TRUE(ban_body);
  EXPECT_EQ(ban_body->member_id, filled(0x51));
  EXPECT_EQ(ban_body->reason, "bad  manners");
  EXPECT_EQ(f.status(), "Banned " + b);
  EXPECT_EQ(f.last_notice(), "Banned " + b + " (bad  manners)");
  // A reason made of spaces counts as none, so the body holds no reason and the notice drops its
  // parentheses.
  auto bare = published("/ban " + c + "    ");
  auto bare_body = hub_rules::decode_member_ban(bare.body);
  ASSERT_TRUE(bare_body);
  EXPECT_FALSE(bare_body->reason);
  EXPECT_EQ(f.last_notice(), "Banned " + c);

  // The lookup has to search the ban list, since the banned peer is no longer a member. Two peers
  // are banned at this point, and "515" matches just the first.
  EXPECT_EQ(published("/unban " + b.substr(0, 3)).event_type, EventType::MemberUnban);
  EXPECT_EQ(f.status(), "Unbanned " + b);
  EXPECT_EQ(f.last_notice(), "Unbanned " + b);
}

// A refusal must leave no trace except the status text: no command posted and no notice added.
// These rows also fix what is checked first when a line could fail in more than one way.
TEST_F(OwnerHub, LookupsAndParsersRefuseBeforeTheNodeIsAsked) {
  struct Case {
    std::string line;
    std::string status;
  };
  // An overwrite resolves the role first, then the allow spec, then the deny spec. Hex needs a
  // small x: "0X1" is refused although "0x0" passes in the test above. A trailing comma spoils a
  // retention policy. The last row does pass its lookup; the hub rules refuse it, hence the "Kick
  // failed: state error" text.
  const Case cases[] = {
      {"/rolecreate mod root", std::string(kUnknownPermissionSpec)},
      {"/roleupdate nosuch writer", "Role not found in current hub"},
      {"/roleupdate everyone nonsense", std::string(kUnknownPermissionSpec)},
      {"/grantrole ff everyone", "Member not found in current hub"},
      {"/grantrole " + b + " nosuch", "Role not found in current hub"},
      {"/overwrite nosuch view none", "Role not found in current hub"},
      {"/overwrite everyone nonsense none", "Invalid allow permission spec"},
      {"/overwrite everyone view 0X1", "Invalid deny permission spec"},
      {"/retention days:7,", std::string(kRetentionUsage)},
      {"/retention weeks:1", std::string(kRetentionUsage)},
      {"/unban " + b, "Banned peer not found in current hub"},
      {"/kick " + f.state->own_short_id,
       "Kick failed: state error: permission denied: cannot kick the hub owner"},
  };
  for (const auto& c : cases) {
    f.clear_commands();
    const std::size_t notices = f.notice_count();
    EXPECT_EQ(f.run(c.line), ActionResult::Refused) << c.line;
    EXPECT_EQ(f.status(), c.status) << c.line;
    EXPECT_TRUE(f.commands().empty()) << c.line;
    EXPECT_EQ(f.notice_count(), notices) << c.line;
  }
  // The channel is cleared while the hub is still selected, which shows the channel message by
  // itself. Clearing the hub afterwards brings up the hub message, ahead of any complaint about
  // the arguments.
  f.state->selected_channel.reset();
  EXPECT_EQ(f.run("/overwrite everyone view none"), ActionResult::Refused);
  EXPECT_EQ(f.status(), "Select a channel first");
  f.state->selected_hub.reset();
  for (const std::string line : {"/rolecreate a b", "/kick 00", "/retention off", "/members"}) {
    EXPECT_EQ(f.run(line), ActionResult::Refused) << line;
    EXPECT_EQ(f.status(), "Select a hub first") << line;
  }
}

TEST(PlainMember, TheHubRulesRefuseWhatTheMemberMayNotDo) {
  Cmd owner;
  Cmd member(256, 256, 2);
  const auto hub = owner.make_hub("Team");
  join_as_member(owner, member, hub);
  // Without a selected hub each row below would end in "Select a hub first" and the hub rules
  // would not be reached.
  ASSERT_TRUE(member.state->selected_hub_entry());
  const std::string a = owner.state->own_short_id;
  struct Case {
    std::string line;
    std::string failure;
  };
  // Each row names a role, member or preset that exists, so the lookups succeed and the refusal
  // comes from the rules. The prefix tells which action failed.
  const Case cases[] = {
      {"/rolecreate mod writer", "Role create failed: "},
      {"/roleupdate everyone admin", "Role update failed: "},
      {"/roledelete everyone", "Role delete failed: "},
      {"/grantrole " + a + " everyone", "Grant failed: "},
      {"/kick " + a, "Kick failed: "},
      {"/ban " + a + " no", "Ban failed: "},
      {"/retention off", "Retention update failed: "},
      {"/overwrite everyone view none", "Overwrite failed: "},
  };
  for (const auto& c : cases) {
    member.clear_commands();
    const std::size_t notices = member.notice_count();
    EXPECT_EQ(member.run(c.line), ActionResult::Refused) << c.line;
    // Just the start is compared: the action's own prefix and the shared "state error: permission
    // denied: ". The reason after it differs by rule.
    EXPECT_TRUE(member.status().starts_with(c.failure + "state error: permission denied: "))
        << member.status();
    EXPECT_TRUE(member.commands().empty()) << c.line;
    EXPECT_EQ(member.notice_count(), notices) << c.line;
  }
}

TEST(HubCreation, TrimsTheStoredNameKeepsTheTypedOneAndPostsNoEvent) {
  Cmd f;
  // The typed name has two leading spaces, so the status shows three after "Created", while the
  // list and the first event of the hub hold "Blank Name".
  EXPECT_EQ(create_hub(*f.state, "  Blank Name "), ActionResult::Accepted);
  EXPECT_EQ(f.status(), "Created   Blank Name ");
  const auto* hub = f.state->selected_hub_entry();
  ASSERT_TRUE(hub);
  EXPECT_EQ(hub->name, "Blank Name");
  // The first event in the hub carries its metadata. Checking it shows that the trimmed name went
  // into the hub's history and not just into the GUI list.
  const auto genesis = hub_events(*f.node, hub->hub_id).front();
  auto metadata = hub_rules::decode_hub_metadata(genesis.body);
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->name, "Blank Name");
  ASSERT_TRUE(f.state->selected_channel_entry());
  EXPECT_EQ(f.state->selected_channel_entry()->name, "general");
  EXPECT_TRUE(f.state->focus_composer);
  // Only the history of the opened channel is asked for; nothing is announced.
  EXPECT_EQ(f.new_command_names(), std::vector<std::string>{"LoadChannelHistoryPage"});

  const std::size_t hubs = f.state->hub_list.size();
  // One character over the limit of 64. The refusal must leave the hub list as long as before.
  EXPECT_EQ(create_hub(*f.state, std::string(65, 'x')), ActionResult::Refused);
  EXPECT_EQ(f.status(),
            "Failed: invalid hub name: invalid display name: display name exceeds 64 characters");
  EXPECT_EQ(f.state->hub_list.size(), hubs);
  // There is no clear since the previous call of new_command_names, so this relies on that call
  // having used up the names it returned.
  EXPECT_TRUE(f.new_command_names().empty());
}

}  // namespace
}  // namespace vovere::gui::testing
