/*
 * Feeds batches of events authored by one node into another and checks the reported outcome: how
 * many were applied, which hubs changed, which lack parents and which identities were updated. The
 * author owns a hub with two channels, which gives a chain of genesis, first and second, plus an
 * identity event that belongs to no hub. A receiver has to hold the hub as a placeholder before it
 * takes in the hub's events. Further tests cover storage across a restart, a forged signature and
 * poisoned areas.
 */
#include <algorithm>

#include "node_fixture.hpp"

namespace vovere::app::testing {
namespace {

// Events made by another node (the hub's owner) for this node to receive.
class NodeIngestTest : public NodeTest {
 protected:
  void SetUp() override {
    auto created = author->create_hub("Garden");
    ASSERT_TRUE(created) << created.error();
    hub = *created;
    auto c1 = author->create_channel(hub, "one", hub_rules::ChannelType::Text);
    auto c2 = author->create_channel(hub, "two", hub_rules::ChannelType::Text);
    ASSERT_TRUE(c1 && c2);
    auto ordered = author->with_hub_ledger(hub, [](sync::HubLedger& ledger) {
      std::vector<EventEnvelope> out;
      for (const auto& e : ledger.dag.topological_order()) out.push_back(e);
      return out;
    });
    ASSERT_TRUE(ordered);
    ASSERT_EQ(ordered->size(), 3u);
    // Topological order puts parents before children, so the genesis, which has none, comes first.
    genesis = (*ordered)[0];
    first = c1->second;
    second = c2->second;
    auto announced = author->announce_identity("alice", std::nullopt);
    ASSERT_TRUE(announced) << announced.error();
    identity = *announced;
    node->ensure_placeholder_hub(hub, author->identity_id());
  }

  TempDir author_dir;
  std::unique_ptr<Node> author =
      std::make_unique<Node>(author_dir.path, keys_from(9), [this] { return now.load(); });
  HubId hub{};
  EventEnvelope genesis, first, second, identity;
};

// An all-default PeerId stands for an owner not yet known and must not show up as a member. Once
// the genesis arrives, the real owner joins the list beside the local identity.
TEST_F(NodeIngestTest, APlaceholderForAnUnknownOwnerListsOnlyTheRealMembers) {
  const HubId other = filled(0x42);
  node->ensure_placeholder_hub(other, PeerId{});
  EXPECT_EQ(node->list_members(other), std::vector<PeerId>{node->identity_id()});
  TempDir fresh_dir;
  Node fresh(fresh_dir.path, keys_from(3), [this] { return now.load(); });
  fresh.ensure_placeholder_hub(hub, PeerId{});
  (void)fresh.ingest_events({genesis, first, second});
  auto members = fresh.list_members(hub);
  std::sort(members.begin(), members.end());
  std::vector<PeerId> expected{fresh.identity_id(), author->identity_id()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(members, expected);
}

// Gives the set a fixed order, so that the comparisons do not depend on how it iterates.
std::vector<core::Id32> sorted(const core::KeyedSet<core::Id32>& set) {
  std::vector<core::Id32> out(set.begin(), set.end());
  std::sort(out.begin(), out.end());
  return out;
}

// Events are applied in batch order with no second try inside the batch. For {0, 2, 1} the genesis
// applies, second is turned down because first is not there yet, then first applies: two applied,
// with the hub reported both as changed and as missing parents.
TEST_F(NodeIngestTest, BatchesAsATable) {
  struct Case {
    const char* name;
    std::vector<int>
        batch;  // 0 genesis, 1 first, 2 second (child of first), 3 identity, 4 other hub
    std::uint64_t applied;
    bool changed;
    bool missing;
    bool identity_updated;
  };
  const Case cases[] = {
      {"empty", {}, 0, false, false, false},
      {"parent then child", {0, 1, 2}, 3, true, false, false},
      {"child before parent", {0, 2, 1}, 2, true, true, false},
      {"only a child", {2}, 0, false, true, false},
      {"hub not held", {4}, 0, false, false, false},
      {"identity between hub events", {0, 3, 1}, 3, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder and node, so events from an earlier row cannot supply a
    // missing parent.
    TempDir dir;
    Node receiver(dir.path, keys_from(2), [this] { return now.load(); });
    receiver.ensure_placeholder_hub(hub, author->identity_id());
    std::vector<EventEnvelope> batch;
    for (int i : c.batch) {
      if (i == 4) {
        EventEnvelope other = first;
        other.hub_id = filled(0x77);
        batch.push_back(other);
      } else {
        batch.push_back(std::vector{genesis, first, second, identity}[i]);
      }
    }
    const auto out = receiver.ingest_events(batch);
    EXPECT_EQ(out.applied, c.applied);
    EXPECT_EQ(sorted(out.changed_hubs), c.changed ? std::vector{hub} : std::vector<core::Id32>{});
    EXPECT_EQ(sorted(out.hubs_missing_parents),
              c.missing ? std::vector{hub} : std::vector<core::Id32>{});
    EXPECT_EQ(sorted(out.updated_identities),
              c.identity_updated ? std::vector{author->identity_id()} : std::vector<core::Id32>{});
    EXPECT_FALSE(receiver.find_event(events::EventId{filled(0)}));
  }
}

// There is no explicit persist_pending_events call before the restart, so the events must reach
// the journals without the caller's help.
TEST_F(NodeIngestTest, AppliedEventsArePersisted) {
  const auto out = node->ingest_events({genesis, first, second, identity});
  EXPECT_EQ(out.applied, 4u);
  restart();
  EXPECT_EQ(node->find_event(second.id()), second);
  EXPECT_EQ(node->find_event(identity.id()), identity);
  EXPECT_TRUE(node->identity_record(author->identity_id()));
}

TEST_F(NodeIngestTest, RefusedIdentityEventIsNotReported) {
  // Flipping one bit of the signature leaves the body intact, so the refusal comes from the
  // signature check.
  EventEnvelope forged = identity;
  (*forged.signature)[0] ^= 1;
  const auto out = node->ingest_events({forged});
  EXPECT_EQ(out.applied, 0u);
  EXPECT_TRUE(out.updated_identities.empty());
  EXPECT_FALSE(node->identity_record(author->identity_id()));
}

// The two areas fail separately: without identities the genesis is still applied and counted,
// while the identity event is dropped. With the hubs poisoned too, the hub is not reported as
// missing parents, since nothing could be looked up.
TEST_F(NodeIngestTest, UnreadableAreas) {
  NodeTestAccess::poison_identities(*node);
  auto out = node->ingest_events({genesis, identity});
  EXPECT_EQ(out.applied, 1u);
  EXPECT_TRUE(out.updated_identities.empty());

  NodeTestAccess::poison_hubs(*node);
  out = node->ingest_events({first});
  EXPECT_EQ(out.applied, 0u);
  EXPECT_TRUE(out.changed_hubs.empty());
  EXPECT_TRUE(out.hubs_missing_parents.empty());
}

}  // namespace
}  // namespace vovere::app::testing
