// The Hub Settings window: its texts, the drafts, the requests' guards through the drawn
// window, the refill when the selection moves, and the actions on the owner's node and on a
// plain member's, whose hub rules refuse.
#include <functional>

#include <gtest/gtest.h>
#include <imgui.h>

#include "gui/screens/hub_settings/hub_settings.hpp"
#include "gui/screens/sidebar/sidebar.hpp"
#include "settings_support.hpp"

namespace vovere::gui::testing {
namespace {

using screens::HubSettingsSnapshot;

hub_rules::HubRole role_of(std::string name, std::uint8_t id, std::uint64_t mask,
                           bool is_default = false) {
  hub_rules::HubRole r;
  r.name = std::move(name);
  r.id = filled(id);
  r.permissions = hub_rules::Permissions(mask);
  r.is_default = is_default;
  return r;
}

TEST(HubSettingsTexts, CountsInvitesRolesMembersAndBans) {
  StateFixture f;
  HubSettingsSnapshot s;
  s.hub = filled(9);
  s.hub_name = "Team";
  s.roles = {role_of("everyone", 1, 0x70003, true), role_of("zero", 2, 0)};
  s.members = {filled(0x51), filled(0x52), filled(0x53)};
  s.bans = {{filled(0x61), std::nullopt}, {filled(0x62), std::string("spam\nnow")}};
  const auto m = screens::hub_settings_model(*f.state, s);
  EXPECT_EQ(m.title, "Hub: Team");
  EXPECT_EQ(m.counts, "Members: 3 | Roles: 2 | Invites: 0");  // bans are not counted
  ASSERT_EQ(m.roles.size(), 2u);
  EXPECT_EQ(m.roles[0].label, "everyone (default)");
  EXPECT_FALSE(m.roles[0].deletable);
  EXPECT_EQ(m.roles[1].label, "zero");
  EXPECT_TRUE(m.roles[1].deletable);
  EXPECT_EQ(m.roles[1].id, std::string(64, '0').replace(0, 64, hex(filled(2))));
  // Members and bans are named by their label and their short id.
  EXPECT_EQ(m.members[1].label, short_hex(filled(0x52)) + " [" + short_hex(filled(0x52)) + "]");
  EXPECT_EQ(m.bans[0].label, short_hex(filled(0x61)) + " [" + short_hex(filled(0x61)) + "]");
  EXPECT_EQ(m.bans[1].label, short_hex(filled(0x62)) + " [" + short_hex(filled(0x62)) + "] (spam now)");

  struct Invite {
    std::optional<std::uint32_t> max;
    std::uint32_t uses;
    std::optional<std::uint64_t> expires;
    std::string want;
  };
  const std::string id = short_hex(filled(0xab));
  for (const auto& c : {Invite{std::nullopt, 0, std::nullopt, id + "  uses=0/unlimited  expires=never"},
                        Invite{100, 3, 1'700'000'000'123ULL,
                               id + "  uses=3/100  expires=1700000000123"},
                        Invite{1, 1, std::nullopt, id + "  uses=1/1  expires=never"}}) {
    EXPECT_EQ(screens::invite_label({filled(0xab), c.max, c.uses, c.expires}), c.want);
  }
  struct Spec {
    std::uint64_t mask;
    const char* want;
  };
  for (const auto& c : {Spec{0, "0x0"}, Spec{0x70003, "0x70003"}, Spec{0x1fffff, "0x1fffff"}})
    EXPECT_EQ(screens::role_spec_text(hub_rules::Permissions(c.mask)), c.want);
  // A hub the list does not know is named by its 64 hex digits.
  EXPECT_EQ(screens::hub_title_name({}, filled(9)), hex(filled(9)));
  // A name of several lines stays on one.
  EXPECT_EQ(screens::role_label(role_of("a\r\nb\x7f", 3, 0)), "a  b\xEF\xBF\xBD");
}

TEST(HubSettingsDrafts, UntouchedRoleDraftsFollowTheRoleAndEditedOnesStay) {
  screens::SettingsScreensState fields;
  HubSettingsSnapshot s;
  s.roles = {role_of("a", 1, 0x1), role_of("b", 2, 0x2)};
  s.members = {filled(0x51)};
  screens::fill_hub_row_drafts(fields, s);
  EXPECT_EQ(fields.role_spec_drafts[filled(1)].text, "0x1");
  EXPECT_EQ(fields.member_role_drafts[filled(0x51)], "writer");
  EXPECT_EQ(fields.member_ban_reason_drafts[filled(0x51)], "");
  fields.role_spec_drafts[filled(2)].text = "admin";  // edited by the user
  fields.member_role_drafts[filled(0x51)] = "mods";
  // Another admin changes both roles.
  s.roles = {role_of("a", 1, 0x7), role_of("b", 2, 0x9)};
  screens::fill_hub_row_drafts(fields, s);
  EXPECT_EQ(fields.role_spec_drafts[filled(1)].text, "0x7");
  EXPECT_EQ(fields.role_spec_drafts[filled(2)].text, "admin");
  EXPECT_EQ(fields.member_role_drafts[filled(0x51)], "mods");
  // An edit back to the text it was filled with counts as untouched again.
  fields.role_spec_drafts[filled(2)].text = "0x2";
  screens::fill_hub_row_drafts(fields, s);
  EXPECT_EQ(fields.role_spec_drafts[filled(2)].text, "0x9");
}

// The owner's hub with two accepted members, Hub Settings open.
class HubWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    hub = s.make_hub("Team");
    const core::Id32 invite = filled(0x70);
    ASSERT_TRUE(s.node->create_invite(hub, invite, std::nullopt, std::nullopt));
    for (auto b : {0x51, 0x52})
      ASSERT_TRUE(s.node->accept_invite(hub, invite, filled(static_cast<std::uint8_t>(b))));
    ASSERT_TRUE(s.node->revoke_invite(hub, invite));
    s.state->refresh_hub_lists();
    screens::prefill_hub_settings(*s.state);
    s.frame();
    s.frame();
    s.clear_commands();
  }
  std::optional<hub_rules::HubRole> role(std::string_view name) {
    for (auto& r : s.node->list_roles(hub))
      if (r.name == name) return r;
    return std::nullopt;
  }
  std::set<core::Id32> roles_of(const PeerId& member) {
    auto out = s.node->with_hub_ledger(hub, [&](sync::HubLedger& l) {
      const auto it = l.state.members.find(member);
      return it == l.state.members.end() ? std::set<core::Id32>{} : it->second.role_ids;
    });
    return out ? *out : std::set<core::Id32>{};
  }

  Screen s;
  core::HubId hub{};
};

TEST_F(HubWindow, BlankFieldsDoNothingAndReportNothing) {
  const PeerId b = filled(0x51);
  const auto everyone = role("everyone");
  ASSERT_TRUE(everyone);
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> fields;  // (field id, text)
    std::string button;
  };
  const std::string r = hex(everyone->id);
  const std::string m = hex(b);
  const Case cases[] = {
      {"empty retention", {{"retention", ""}}, "retention-save"},
      {"spaces-only retention", {{"retention", "   "}}, "retention-save"},
      {"empty role name", {{"role-name", ""}, {"role-spec", "writer"}}, "Create Role"},
      {"spaces-only role spec", {{"role-name", "mods"}, {"role-spec", "  "}}, "Create Role"},
      {"blank update spec", {{"spec:" + r, " "}}, "update:" + r},
      {"blank grant role", {{"role:" + m, ""}}, "grant:" + m},
      {"blank revoke role", {{"role:" + m, "  "}}, "revoke-role:" + m},
  };
  for (const auto& c : cases) {
    for (const auto& [id, text] : c.fields) s.type_into(id, text);
    s.state->status_text = "before";
    const auto notices = s.notice_count();
    ASSERT_TRUE(s.click(c.button)) << c.what;
    s.frame();
    EXPECT_EQ(s.status(), "before") << c.what;
    EXPECT_TRUE(s.new_command_names().empty()) << c.what;
    EXPECT_EQ(s.notice_count(), notices) << c.what;
    // The fields keep what was typed.
    for (const auto& [id, text] : c.fields) EXPECT_EQ(s.field_text(id), text) << c.what;
  }
  EXPECT_EQ(s.node->list_roles(hub).size(), 1u);
  EXPECT_TRUE(roles_of(b).size() <= 1u);
}

TEST_F(HubWindow, EachActionOnTheOwnersNodeChangesTheHubAndSaysSo) {
  const PeerId b = filled(0x51);
  const PeerId c = filled(0x52);
  // Create Invite, then Revoke it from its row.
  ASSERT_TRUE(s.click("Create Invite"));
  ASSERT_EQ(s.node->list_invites(hub).size(), 1u);
  const std::string invite = hex(s.node->list_invites(hub)[0].id);
  s.frame();
  ASSERT_TRUE(s.click("revoke:" + invite));
  EXPECT_TRUE(s.node->list_invites(hub).empty());
  EXPECT_EQ(s.status(), "Invite " + invite.substr(0, 8) + " revoked");

  // A role, with its spec typed with blanks around it.
  s.type_into("role-name", "  mods ");
  s.type_into("role-spec", " moderator ");
  ASSERT_TRUE(s.click("Create Role"));
  const auto mods = role("mods");
  ASSERT_TRUE(mods) << s.status();
  EXPECT_EQ(s.status(), "Created role 'mods'");
  EXPECT_EQ(s.field_text("role-name"), "  mods ");
  s.frame();
  const std::string r = hex(mods->id);
  EXPECT_EQ(s.field_text("spec:" + r), screens::role_spec_text(mods->permissions));
  s.type_into("spec:" + r, "writer");
  ASSERT_TRUE(s.click("update:" + r));
  EXPECT_EQ(role("mods")->permissions.bits(), 0x70003u);
  EXPECT_EQ(s.status(), "Updated 'mods'");

  // Grant and revoke by the member row's role text.
  s.type_into("role:" + hex(b), "mods");
  ASSERT_TRUE(s.click("grant:" + hex(b)));
  EXPECT_TRUE(roles_of(b).contains(mods->id));
  EXPECT_EQ(s.status(), "Granted 'mods'");
  ASSERT_TRUE(s.click("revoke-role:" + hex(b)));
  EXPECT_FALSE(roles_of(b).contains(mods->id));
  ASSERT_TRUE(s.click("delete:" + r));
  EXPECT_FALSE(role("mods"));

  // Retention through the shared field.
  s.type_into("retention", " days:30 ");
  ASSERT_TRUE(s.click("retention-save"));
  EXPECT_EQ(s.status(), "Retention set to days:30");

  // Ban with a reason of only spaces: no reason; the ban row shows the short id.
  s.type_into("reason:" + hex(b), "   ");
  ASSERT_TRUE(s.click("ban:" + hex(b)));
  EXPECT_EQ(s.status(), "Banned " + short_hex(b));
  const auto& banned = s.frame();
  ASSERT_NE(banned.find(short_hex(b) + " [" + short_hex(b) + "]", "label"), nullptr);
  ASSERT_TRUE(s.click("unban:" + hex(b)));
  EXPECT_TRUE(s.node->list_bans(hub).empty());
  ASSERT_TRUE(s.click("kick:" + hex(c)));
  EXPECT_EQ(s.status(), "Kicked " + short_hex(c));
  EXPECT_FALSE(s.node->is_member(hub, c));
}

TEST_F(HubWindow, TwoMembersWithTheSameNameAreKickedByTheirOwnRow) {
  s.state->peer_list = {peer_entry("Sam", 0x51), peer_entry("Sam", 0x52)};
  const auto& frame = s.frame();
  const auto* first = frame.find("Sam [" + short_hex(filled(0x51)) + "]", "label");
  const auto* second = frame.find("Sam [" + short_hex(filled(0x52)) + "]", "label");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(s.click("kick:" + hex(filled(0x52))));
  EXPECT_TRUE(s.node->is_member(hub, filled(0x51)));
  EXPECT_FALSE(s.node->is_member(hub, filled(0x52)));
}

TEST_F(HubWindow, ARoleNameIsDrawnAsTypedAndItsRowKeepsItsOwnField) {
  ASSERT_TRUE(s.node->create_role(hub, "a##b%s", hub_rules::Permissions(0)));
  s.state->refresh_hub_lists();
  const auto& frame = s.frame();
  ASSERT_NE(frame.find("a##b%s", "label"), nullptr);
  const auto odd = role("a##b%s");
  ASSERT_TRUE(odd);
  EXPECT_EQ(s.field_text("spec:" + hex(odd->id)), "0x0");
  const auto everyone = role("everyone");
  EXPECT_EQ(s.field_text("spec:" + hex(everyone->id)), screens::role_spec_text(everyone->permissions));
}

TEST_F(HubWindow, TheFieldsFollowTheSelectionOfEitherWindow) {
  const auto other = s.node->create_hub("Other");
  ASSERT_TRUE(other);
  ASSERT_TRUE(s.node->set_retention_policy(*other, hub_rules::RetentionPolicy{7, std::nullopt}));
  s.state->refresh_hub_lists();
  ASSERT_TRUE(create_channel(*s.state, "random", false) == ActionResult::Accepted ||
              s.state->selected_hub_entry() != nullptr);
  // Channel Settings is open on this hub's channel too.
  s.select_hub(hub);
  screens::prefill_hub_settings(*s.state);
  screens::prefill_channel_settings(*s.state);
  s.frame();
  EXPECT_EQ(s.field_text("retention"), "off");
  const std::string first_channel = s.field_text("channel-name");
  s.type_into("retention", "days:99");
  s.type_into("channel-name", "renamed");

  // Selecting the other hub refills both windows before they draw.
  s.select_hub(*other);
  ASSERT_EQ(s.state->selected_hub_entry()->hub_id, *other);
  const auto& frame = s.frame();
  EXPECT_EQ(s.field_text("retention"), "days:7");
  (void)frame;
  // The other hub has no channel: Channel Settings closed, Hub Settings shows the other hub.
  EXPECT_NE(s.last().find("Hub: Other", "label"), nullptr);
  s.clear_commands();
  ASSERT_TRUE(s.click("retention-save"));
  EXPECT_EQ(s.status(), "Retention set to days:7");
  EXPECT_EQ(s.node->retention_policy(hub), std::nullopt);  // the first hub kept no policy

  // Back to the first hub: its own texts again, not the ones typed before.
  s.select_hub(hub);
  screens::prefill_channel_settings(*s.state);
  s.frame();
  EXPECT_EQ(s.field_text("retention"), "off");
  EXPECT_EQ(s.field_text("channel-name"), first_channel);
}

// The lists draw only the rows in view and keep the room of the others: the last of many
// members is reached by scrolling, and its row's button acts on that member.
TEST_F(HubWindow, RowsOutOfViewAreLeftOutAndScrollingReachesTheLast) {
  const core::Id32 invite = filled(0x71);
  ASSERT_TRUE(s.node->create_invite(hub, invite, std::nullopt, std::nullopt));
  for (std::uint8_t i = 0; i < 60; ++i) {
    PeerId peer = filled(0x60);
    peer[1] = i;
    ASSERT_TRUE(s.node->accept_invite(hub, invite, peer));
  }
  ASSERT_TRUE(s.node->revoke_invite(hub, invite));
  const auto members = s.node->list_members(hub);
  ASSERT_GT(members.size(), 60u);
  const PeerId first = members.front();
  const PeerId last = members.back();
  const PeerId before_last = members[members.size() - 2];
  const auto& top = s.frame();
  EXPECT_NE(top.find_id("kick:" + hex(first)), nullptr);
  EXPECT_EQ(top.find_id("kick:" + hex(last)), nullptr);
  const auto* title = top.find("Hub: Team", "label");
  ASSERT_NE(title, nullptr);

  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = ImVec2(title->rect.cx(), title->rect.cy());
  s.frame();  // hover first
  io.MouseWheel = -1000;
  s.frame();
  const auto& bottom = s.frame();
  EXPECT_EQ(bottom.find_id("kick:" + hex(first)), nullptr);
  ASSERT_NE(bottom.find_id("kick:" + hex(last)), nullptr);
  EXPECT_NE(bottom.find("Bans", "label"), nullptr);
  ASSERT_TRUE(s.click("kick:" + hex(last)));
  EXPECT_FALSE(s.node->is_member(hub, last));
  EXPECT_TRUE(s.node->is_member(hub, before_last));
}

// The rows are made again only when the hub or a name changed, and then on the next frame,
// whoever made the change.
TEST_F(HubWindow, ChangesMadeOutsideTheWindowShowOnTheNextFrame) {
  Cmd named(256, 256, 9);
  const core::Id32 invite = filled(0x72);
  ASSERT_TRUE(s.node->create_invite(hub, invite, std::nullopt, std::nullopt));
  ASSERT_TRUE(s.node->accept_invite(hub, invite, named.local()));
  s.frame();
  const std::string bare = short_hex(named.local()) + " [" + short_hex(named.local()) + "]";
  ASSERT_NE(s.last().find(bare, "label"), nullptr);
  struct Case {
    const char* what;
    std::function<void()> change;
    std::string shown;
  };
  const Case cases[] = {
      {"a role made on the node",
       [&] { ASSERT_TRUE(s.node->create_role(hub, "outside", hub_rules::Permissions(1))); },
       "outside"},
      {"an invite made on the node",
       [&] { ASSERT_TRUE(s.node->create_invite(hub, filled(0x73), 5, std::nullopt)); },
       screens::invite_label(app::InviteListing{filled(0x73), 5, 0, std::nullopt})},
      {"a member's announced name",
       [&] {
         auto announced = named.node->announce_identity("Vera", std::nullopt);
         ASSERT_TRUE(announced);
         ASSERT_TRUE(s.node->receive_identity_event(*announced));
       },
       "Vera [" + short_hex(named.local()) + "]"},
      {"a name from the peer list", [&] { s.state->peer_list = {peer_entry("Listed", 0x52)}; },
       "Listed [" + short_hex(filled(0x52)) + "]"},
      {"a ban made on the node",
       [&] { ASSERT_TRUE(s.node->ban_member(hub, filled(0x51), std::string("spam"))); },
       short_hex(filled(0x51)) + " [" + short_hex(filled(0x51)) + "] (spam)"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(s.last().find(c.shown, "label"), nullptr) << c.what;
    c.change();
    EXPECT_NE(s.frame().find(c.shown, "label"), nullptr) << c.what;
  }
  // The new role's row has its own spec field, filled from the role.
  const auto outside = role("outside");
  ASSERT_TRUE(outside);
  EXPECT_EQ(s.field_text("spec:" + hex(outside->id)), "0x1");
}

bool overlap(const ui::ProbeRect& a, const ui::ProbeRect& b) {
  return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;
}

// Members with long announced names (the registry keeps them whole, so a row's name would take
// two lines) and bans below them, at the window's first size: no two controls overlap, a cut
// name shows whole on hover, and each row's buttons act on that row's member.
TEST_F(HubWindow, LongNamesLeaveEveryButtonOnItsOwnRow) {
  const core::Id32 invite = filled(0x74);
  ASSERT_TRUE(s.node->create_invite(hub, invite, std::nullopt, std::nullopt));
  // The first member by id has no name; the later ones have long ones.
  ASSERT_TRUE(s.node->accept_invite(hub, invite, filled(0x00)));
  std::vector<std::unique_ptr<Cmd>> named;
  for (std::uint8_t seed : {21, 22, 23, 24}) {
    auto& c = named.emplace_back(std::make_unique<Cmd>(16, 16, seed));
    ASSERT_TRUE(s.node->accept_invite(hub, invite, c->local()));
    auto announced =
        c->node->announce_identity(std::string(60, 'W') + std::to_string(seed), std::nullopt);
    ASSERT_TRUE(announced);
    ASSERT_TRUE(s.node->receive_identity_event(*announced));
  }
  ASSERT_TRUE(s.node->revoke_invite(hub, invite));
  ASSERT_TRUE(s.node->ban_member(hub, filled(0x51), std::string("spam")));
  ASSERT_TRUE(s.node->ban_member(hub, filled(0x52), std::string(300, 'r')));
  s.frame();
  const auto& frame = s.frame();
  std::vector<const ui::ProbeWidget*> controls;
  for (const auto& w : frame.widgets)
    if (w.id.find(':') != std::string::npos && (w.kind == "button" || w.kind == "field"))
      controls.push_back(&w);
  ASSERT_NE(frame.find_id("unban:" + hex(filled(0x52))), nullptr);
  ASSERT_GE(controls.size(), 6u * 6u + 4u);  // six member rows, a role row and two bans
  for (std::size_t i = 0; i < controls.size(); ++i)
    for (std::size_t j = i + 1; j < controls.size(); ++j)
      EXPECT_FALSE(overlap(controls[i]->rect, controls[j]->rect))
          << controls[i]->id << " over " << controls[j]->id;

  // A name cut to its column ends in "..." before the id, and shows whole on hover.
  const PeerId first_named = named.front()->local();
  const std::string whole = std::string(60, 'W') + "21 [" + short_hex(first_named) + "]";
  const ui::ProbeWidget* cut = nullptr;
  for (const auto& w : frame.widgets)
    if (w.kind == "label" && w.text.ends_with("... [" + short_hex(first_named) + "]")) cut = &w;
  ASSERT_NE(cut, nullptr);
  EXPECT_EQ(frame.find(whole, "label"), nullptr);
  ImGui::GetIO().MousePos = ImVec2(cut->rect.cx(), cut->rect.cy());
  s.frame();
  EXPECT_NE(s.frame().find(whole, "label"), nullptr);

  // Each row's buttons act on that row.
  ASSERT_TRUE(s.click("unban:" + hex(filled(0x51))));
  EXPECT_EQ(s.status(), "Unbanned " + short_hex(filled(0x51)));
  const auto bans = s.node->list_bans(hub);
  ASSERT_EQ(bans.size(), 1u);
  EXPECT_EQ(bans[0].identity_id, filled(0x52));
  for (const auto& c : named) EXPECT_TRUE(s.node->is_member(hub, c->local()));
  const std::size_t members = s.node->list_members(hub).size();
  const PeerId last = s.node->list_members(hub).back();
  ASSERT_TRUE(s.click("kick:" + hex(last)));
  EXPECT_EQ(s.status(), "Kicked " + short_hex(last));
  EXPECT_FALSE(s.node->is_member(hub, last));
  EXPECT_EQ(s.node->list_members(hub).size(), members - 1);
}

TEST(HubWindowMember, EveryButtonIsShownAndTheHubRulesRefuse) {
  Screen owner;
  Screen member(2);
  const auto hub = owner.make_hub("Team");
  add_member(owner, member, hub);
  screens::prefill_hub_settings(*member.state);
  member.frame();
  const auto& frame = member.frame();
  const std::string a = hex(owner.local());
  for (const char* button : {"Create Invite", "Create Role"})
    EXPECT_NE(frame.find(button, "button"), nullptr) << button;
  for (const std::string& id : {"kick:" + a, "ban:" + a, "grant:" + a})
    EXPECT_NE(frame.find_id(id), nullptr) << id;
  const auto everyone = member.node->list_roles(hub).at(0);
  const std::string r = hex(everyone.id);
  struct Case {
    std::string button;
    std::string failure;
  };
  member.type_into("role-name", "mods");
  member.type_into("role-spec", "writer");
  member.type_into("role:" + a, "everyone");
  const Case cases[] = {
      {"Create Role", "Role create failed: "},
      {"update:" + r, "Role update failed: "},
      {"grant:" + a, "Grant failed: "},
      {"kick:" + a, "Kick failed: "},
      {"ban:" + a, "Ban failed: "},
  };
  const auto roles_before = member.node->list_roles(hub);
  const auto members_before = member.node->list_members(hub);
  for (const auto& c : cases) {
    member.clear_commands();
    ASSERT_TRUE(member.click(c.button)) << c.button;
    EXPECT_TRUE(member.status().starts_with(c.failure)) << c.button << ": " << member.status();
    EXPECT_TRUE(member.commands().empty()) << c.button;
  }
  EXPECT_EQ(member.node->list_roles(hub), roles_before);
  EXPECT_EQ(member.node->list_members(hub), members_before);
  EXPECT_TRUE(member.node->list_bans(hub).empty());
  // The fields keep what was typed.
  EXPECT_EQ(member.field_text("role-name"), "mods");
}

TEST_F(HubWindow, TheWindowClosesWhenNoHubIsSelected) {
  ASSERT_NE(s.last().find("Hub: Team", "label"), nullptr);
  s.state->selected_hub.reset();
  s.frame();
  EXPECT_FALSE(s.state->show_hub_settings);
  EXPECT_EQ(s.frame().find("Hub: Team", "label"), nullptr);
}

}  // namespace
}  // namespace vovere::gui::testing
