/*
 * Checks how a node's peer index and hub data follow a change of membership. The owner node makes
 * each change in its own ledger, its events are then ingested by the local node, and the local
 * membership, index and status text are compared last. A change on the owner stays invisible to
 * the local node until that sync has run. The helpers share the hub id, the owner and the index,
 * which are built anew for each test.
 */
#include "supervisor/forget_hub.hpp"

#include <gtest/gtest.h>

#include "app/node_fixture.hpp"

namespace vovere::supervisor {
namespace {

using app::testing::filled;
using app::testing::keys_from;
using vovere::testing::TempDir;

// An owner's hub that this node (the fixture's) and a third member joined, as the owner's
// events reach this node.
class ForgetHubTest : public app::testing::NodeTest {
 protected:
  void SetUp() override {
    auto created = owner->create_hub("Garden");
    ASSERT_TRUE(created);
    hub = *created;
    // The same invite serves both joins here and the rejoins in the tests below.
    ASSERT_TRUE(owner->create_invite(hub, filled(0x11), std::nullopt, std::nullopt));
    ASSERT_TRUE(owner->accept_invite(hub, filled(0x11), node->identity_id()));
    ASSERT_TRUE(owner->accept_invite(hub, filled(0x11), third));
    node->ensure_placeholder_hub(hub, owner->identity_id());
    // The placeholder already lists this node as a member.
    ASSERT_EQ(node->ingest_events(owner_events()).applied, 3u);
    ASSERT_EQ(local_membership(*node, hub), LocalMembership::Member);
    for (const auto& peer : {owner->identity_id(), third, node->identity_id()})
      index.insert(peer, events::PeerScope::hub(hub));
  }

  // Hands over the owner's whole history each time, parents before children, so a later sync
  // repeats events this node already holds.
  std::vector<events::EventEnvelope> owner_events() {
    return owner
        ->with_hub_ledger(hub,
                          [](sync::HubLedger& ledger) {
                            std::vector<events::EventEnvelope> out;
                            for (const auto& e : ledger.dag.topological_order()) out.push_back(e);
                            return out;
                          })
        .value();
  }
  // Brings this node up to date with the owner.
  void sync_from_owner() { (void)node->ingest_events(owner_events()); }
  // Sorted, so comparisons do not depend on the order in which the index yields its peers.
  std::vector<PeerId> attached() {
    auto peers = index.peers(events::PeerScope::hub(hub));
    std::vector<PeerId> out(peers.begin(), peers.end());
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir owner_dir;
  // Declared after owner_dir, so the node is destroyed before its folder object.
  std::unique_ptr<app::Node> owner =
      std::make_unique<app::Node>(owner_dir.path, keys_from(9), [this] { return now.load(); });
  PeerId third = keys_from(7).peer_id();
  HubId hub{};
  events::PeerKeyIndex index;
};

TEST_F(ForgetHubTest, ActiveMembersStayAttached) {
  const auto before = attached();
  detach_inactive_peers(*node, index, hub);
  EXPECT_EQ(attached(), before);
}

TEST_F(ForgetHubTest, KickedOrBannedMembersAreDetached) {
  for (bool ban : {false, true}) {
    SCOPED_TRACE(ban ? "banned" : "kicked");
    // The kick of the first pass detached this peer; the second pass attaches and joins it again
    // before the ban.
    index.insert(third, events::PeerScope::hub(hub));
    if (ban) {
      ASSERT_TRUE(owner->accept_invite(hub, filled(0x11), third));
      ASSERT_TRUE(owner->ban_member(hub, third, std::nullopt));
    } else {
      ASSERT_TRUE(owner->kick_member(hub, third));
    }
    sync_from_owner();
    // This node stays a member, so only the third peer may disappear from the index.
    ASSERT_EQ(local_membership(*node, hub), LocalMembership::Member);
    detach_inactive_peers(*node, index, hub);
    std::vector<PeerId> expected{owner->identity_id(), node->identity_id()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(attached(), expected);
  }
}

TEST_F(ForgetHubTest, RemovedLocalIdentityForgetsTheHub) {
  for (bool ban : {false, true}) {
    SCOPED_TRACE(ban ? "banned" : "kicked");
    if (ban) {
      // Joined again, then banned.
      node->ensure_placeholder_hub(hub, owner->identity_id());
      ASSERT_TRUE(owner->accept_invite(hub, filled(0x11), node->identity_id()));
      ASSERT_TRUE(owner->ban_member(hub, node->identity_id(), std::string("spam")));
    } else {
      ASSERT_TRUE(owner->kick_member(hub, node->identity_id()));
    }
    sync_from_owner();
    ASSERT_EQ(local_membership(*node, hub), LocalMembership::Removed);
    // The hub is no longer held after this call, so the name and ban flag for the status text come
    // from its result.
    const auto forgotten = forget_removed_hub(*node, hub);
    EXPECT_EQ(forgotten.name, "Garden");
    EXPECT_EQ(forgotten.banned, ban);
    EXPECT_EQ(forgotten_hub_status_text(forgotten),
              ban ? "You were banned from Garden." : "You were removed from Garden.");
    EXPECT_EQ(local_membership(*node, hub), LocalMembership::NotHeld);
    EXPECT_FALSE(node->hub_secret(hub));
    // The forget call above is not given the index, so this node's own entry needs a separate
    // step.
    detach_local_node(index, node->identity_id(), hub);
    const auto left = attached();
    EXPECT_EQ(std::count(left.begin(), left.end(), node->identity_id()), 0);
  }
}

TEST_F(ForgetHubTest, AHubNotHeldAndAnUnreadableName) {
  EXPECT_EQ(local_membership(*node, filled(0x42)), LocalMembership::NotHeld);
  app::NodeTestAccess::poison_hubs(*node);
  // With the hubs poisoned the name falls back to "a hub", and the status text uses that like any
  // other name.
  const auto forgotten = forget_removed_hub(*node, hub);
  EXPECT_EQ(forgotten.name, "a hub");
  EXPECT_EQ(forgotten_hub_status_text(forgotten), "You were removed from a hub.");
}

}  // namespace
}  // namespace vovere::supervisor
