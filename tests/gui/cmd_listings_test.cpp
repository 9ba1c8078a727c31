// The listing commands over a fixture hub, and the lookups by id prefix or role name.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd_support.hpp"

namespace vovere::gui::testing {
namespace {

// Fixture hub for the listing and lookup tests. SetUp fills it through the node directly, and each
// test then runs commands and compares the notices they add. The values are chosen to reach
// different row forms, such as limited and unlimited invites, or connected and unconnected
// members.
class Listings : public ::testing::Test {
 protected:
  void SetUp() override {
    hub = f.make_hub("Team");
    auto& node = *f.node;
    ASSERT_TRUE(node.create_role(hub, "alpha", hub_rules::Permissions(0x70003)));
    ASSERT_TRUE(node.create_role(hub, "beta", hub_rules::Permissions(0)));
    // Moves alpha and beta to position 0, level with the default role, so that the listing has to
    // break ties by id. Admin is created after this loop and so keeps a position of its own, shown
    // as pos=1.
    for (const auto& r : node.list_roles(hub))
      if (!r.is_default) {
        ASSERT_TRUE(node.update_role(hub, r.id, r.name, r.permissions, 0, false));
      }
    ASSERT_TRUE(node.create_role(hub, "Admin", hub_rules::Permissions(0x200)));
    ASSERT_TRUE(node.create_invite(hub, filled(0x61), 5, std::nullopt));
    ASSERT_TRUE(node.create_invite(hub, filled(0x62), std::nullopt, 1'900'000'000'000ULL));
    // Three acceptances of an invite limited to five give the uses=3/5 row. The ban that follows
    // removes 0x53 from the members but does not lower that count.
    for (auto b : {0x51, 0x52, 0x53})
      ASSERT_TRUE(node.accept_invite(hub, filled(0x61), filled(static_cast<std::uint8_t>(b))));
    ASSERT_TRUE(node.ban_member(hub, filled(0x53), "spam"));
    // Only 0x51 is a connected peer, so 0x52 shows the plain member row.
    f.state->peer_list.push_back({"bob", filled(0x51)});
    f.state->refresh_hub_lists();
  }
  // Runs a command that must be accepted and returns only the notices it added, by counting those
  // already there first. It works on f, so a test with a second client has to count for itself.
  std::vector<std::string> listing(const std::string& line) {
    const std::size_t before = f.notice_count();
    EXPECT_EQ(f.run(line), ActionResult::Accepted) << line << ": " << f.status();
    return f.notices_since(before);
  }
  // Compares names exactly, unlike find_role, which ignores case. An unknown name gives a
  // value-initialised id rather than a failure, so pass only names that SetUp created.
  core::Id32 role_id(std::string_view name) {
    for (const auto& r : f.node->list_roles(hub))
      if (r.name == name) return r.id;
    return {};
  }

  Cmd f;
  core::HubId hub{};
};

TEST_F(Listings, RowsAndTheirOrder) {
  // Equal positions keep ascending id order; the default role says so.
  const auto a = role_id("alpha"), b = role_id("beta"), admin = role_id("Admin");
  std::vector<std::string> zero_rows = {
      "  * alpha [" + short_hex(a) + "] pos=0 perms=0x70003",
      "  * beta [" + short_hex(b) + "] pos=0 perms=0x0",
  };
  // The ids of alpha and beta are not fixed by the test, so the expected order is worked out from
  // them.
  if (b < a) std::swap(zero_rows[0], zero_rows[1]);
  // Both inserts go to the front, so they are made in reverse: the default role first, then the
  // header that ends up above it. The header's count of 4 includes the default role.
  zero_rows.insert(zero_rows.begin(), "  * everyone [00000000] pos=0 default perms=0x70c83");
  zero_rows.insert(zero_rows.begin(), "Roles in hub: 4");
  zero_rows.push_back("  * Admin [" + short_hex(admin) + "] pos=1 perms=0x200");
  EXPECT_EQ(listing("/roles"), zero_rows);

  auto invites = listing("/invites");
  ASSERT_EQ(invites.size(), 3u);
  EXPECT_EQ(invites[0], "Invites in hub: 2");
  // Sorting starts after the header and makes the check independent of the order in which the node
  // lists invites.
  std::sort(invites.begin() + 1, invites.end());
  EXPECT_EQ(invites[1], "  * 61616161 uses=3/5");
  EXPECT_EQ(invites[2], "  * 62626262 uses=0/unlimited expires@1900000000000");

  auto members = listing("/members");
  // One header and three rows: the local member, 0x51 and 0x52. The banned 0x53 is gone.
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members[0], "Members in hub: 3");
  std::sort(members.begin() + 1, members.end());
  std::vector<std::string> expected = {"  * " + f.state->own_short_id + " (you)",
                                       "  * 51515151 (connected)", "  * 52525252"};
  std::sort(expected.begin(), expected.end());
  // The parentheses matter: they copy the range of strings, whereas braces would deduce a vector
  // holding two iterators.
  EXPECT_EQ(std::vector(members.begin() + 1, members.end()), expected);
  // The local member keeps its own mark while listed as a connected peer too.
  f.state->peer_list.push_back({"me", f.local()});
  const auto again = listing("/members");
  EXPECT_NE(std::find(again.begin(), again.end(), "  * " + f.state->own_short_id + " (you)"),
            again.end());

  EXPECT_EQ(listing("/bans"), (std::vector<std::string>{"Bans in hub: 1", "  * 53535353 (spam)"}));

  // Headers go to the open channel too; rows only to the activity list.
  const auto* cached = &f.state->message_cache.at(*f.state->selected_channel_key());
  // The ban's row is posted after its header, so finding the header last in the channel shows that
  // the row was kept out of it.
  EXPECT_EQ(cached->messages().back().text, "Bans in hub: 1");
}

TEST_F(Listings, EmptyListsAndRetention) {
  // The fixture's hub already has bans and invites, so the empty-list messages need a second
  // client with a bare hub.
  Cmd g;
  g.make_hub("Empty");
  EXPECT_EQ(listing("/retention"), std::vector<std::string>{"Retention policy: off"});
  // Only the message limit is set here, and the listing names just that part. A policy with
  // neither limit reads as off, the same as before one was set.
  ASSERT_TRUE(f.node->set_retention_policy(hub, hub_rules::RetentionPolicy{std::nullopt, 500}));
  EXPECT_EQ(listing("/retention"), std::vector<std::string>{"Retention policy: messages:500"});
  ASSERT_TRUE(f.node->set_retention_policy(hub, hub_rules::RetentionPolicy{}));
  EXPECT_EQ(listing("/retention"), std::vector<std::string>{"Retention policy: off"});

  const std::size_t before = g.notice_count();
  g.run("/bans");
  g.run("/invites");
  g.run("/pins");
  EXPECT_EQ(
      g.notices_since(before),
      (std::vector<std::string>{"Current hub has no bans", "Current hub has no active invites",
                                "Channel #general has no pinned messages"}));
  g.state->selected_hub.reset();
  // Each of these commands needs a selected hub and asks for one, while /pins, checked after the
  // loop, asks for a channel instead.
  for (const std::string line : {"/bans", "/roles", "/invites", "/members", "/retention"}) {
    EXPECT_EQ(g.run(line), ActionResult::Refused);
    EXPECT_EQ(g.status(), "Select a hub first");
  }
  EXPECT_EQ(g.run("/pins"), ActionResult::Refused);
  EXPECT_EQ(g.status(), "Select a channel first");
}

TEST_F(Listings, LookupsTakeTheFirstMatchInTheNodesOrder) {
  EXPECT_EQ(find_role(*f.state, "ADMIN")->name, "Admin");
  // The default role's id starts with zeros and sorts first, so it wins this prefix even if
  // another role's id also began with 00.
  EXPECT_EQ(find_role(*f.state, "00")->name, "everyone");
  EXPECT_EQ(find_role(*f.state, "")->name, "everyone");  // ascending ids: the default first
  // Six hex digits are the first three bytes of the id. They are upper-cased because prefix
  // matching must ignore case, as name matching does.
  std::string upper = core::to_hex(role_id("beta")).substr(0, 6);
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_EQ(find_role(*f.state, upper)->name, "beta");
  EXPECT_FALSE(find_role(*f.state, "gamma"));
  const auto members = f.node->list_members(hub);
  EXPECT_EQ(find_member_by_prefix(*f.state, ""), members.front());
  EXPECT_EQ(find_member_by_prefix(*f.state, "5252"), filled(0x52));
  EXPECT_FALSE(find_member_by_prefix(*f.state, "53"));  // banned: no longer a member
  // The empty prefix matched the first entry above, so finding nothing now can only come from the
  // missing hub.
  f.state->selected_hub.reset();
  EXPECT_FALSE(find_role(*f.state, "admin"));
  EXPECT_FALSE(find_member_by_prefix(*f.state, ""));
  EXPECT_FALSE(find_message_by_prefix(*f.state, ""));
}

// Three clients announce identities, two at the same time and one 100 ms earlier, and the first
// client lists them from the earliest event to the latest.
TEST(Identities, SortedByLatestEventTimeStableOverIds) {
  Cmd f;
  Cmd b(256, 256, 2), c(256, 256, 3);
  EXPECT_EQ(f.run("/identities"), ActionResult::Accepted);
  EXPECT_EQ(f.last_notice(), "No known identities");
  const std::uint64_t t = f.node_ms;
  // Set before bee is announced, since the announcement takes its time from this clock.
  b.node_ms = t - 100;
  auto older = b.node->announce_identity("bee", std::nullopt);
  auto same = c.node->announce_identity("sea", std::nullopt);
  ASSERT_TRUE(older && same);
  f.run("/setname Ann");
  // The older event is received last, so a listing in order of arrival would put bee at the end
  // and fail.
  ASSERT_TRUE(f.node->receive_identity_event(*same));
  ASSERT_TRUE(f.node->receive_identity_event(*older));
  const std::size_t before = f.notice_count();
  f.run("/identities");
  std::vector<std::string> equal = {
      "  * " + short_hex(f.local()) + " display=Ann devices=1 status=active",
      "  * " + short_hex(c.local()) + " display=sea devices=1 status=active",
  };
  // Ann and sea share one event time, so their rows follow ascending id, which the test reads from
  // the nodes instead of assuming.
  if (c.local() < f.local()) std::swap(equal[0], equal[1]);
  std::vector<std::string> expected = {
      "Known identities: 3",
      "  * " + short_hex(b.local()) + " display=bee devices=1 status=active"};
  expected.insert(expected.end(), equal.begin(), equal.end());
  EXPECT_EQ(f.notices_since(before), expected);
  // Works without a hub.
  EXPECT_FALSE(f.state->selected_hub_entry());
}

}  // namespace
}  // namespace vovere::gui::testing
