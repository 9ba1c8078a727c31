/*
 * Checks two lookups on a node, the deadline of a stored invite key and the search for an event by
 * id. Both answer with nothing, not an error, when the area they need is poisoned.
 */
#include "node_fixture.hpp"

namespace vovere::app::testing {
namespace {

TEST_F(NodeTest, ActiveInviteDeadlineOnlyWhileTheKeyIsLive) {
  ASSERT_TRUE(node->store_invite_key(filled(1), {filled(0xAA), filled(0xBB), kStart, kStart + 10}));
  struct Case {
    std::uint64_t now;
    std::optional<std::uint64_t> deadline;
  };
  // The deadline itself is already too late: the key is live at kStart + 9 and gone at kStart +
  // 10.
  const Case cases[] = {{kStart, kStart + 10}, {kStart + 9, kStart + 10}, {kStart + 10, std::nullopt}};
  for (const auto& c : cases) {
    now = c.now;
    EXPECT_EQ(node->active_invite_deadline(filled(1)), c.deadline) << c.now;
  }
  now = kStart;
  EXPECT_EQ(node->active_invite_deadline(filled(2)), std::nullopt);
  NodeTestAccess::poison_secrets(*node);
  EXPECT_EQ(node->active_invite_deadline(filled(1)), std::nullopt);
}

TEST_F(NodeTest, FindEventLooksInHubsAndIdentities) {
  auto hub = node->create_hub("Garden");
  ASSERT_TRUE(hub);
  auto channel = node->create_channel(*hub, "general", hub_rules::ChannelType::Text);
  ASSERT_TRUE(channel);
  auto identity = node->announce_identity("alice", std::nullopt);
  ASSERT_TRUE(identity);
  EXPECT_EQ(node->find_event(channel->second.id()), channel->second);
  EXPECT_EQ(node->find_event(identity->id()), *identity);
  EXPECT_EQ(node->find_event(events::EventId{filled(3)}), std::nullopt);
  // Hub events are kept in another area, so the channel event can still be found.
  NodeTestAccess::poison_identities(*node);
  EXPECT_EQ(node->find_event(identity->id()), std::nullopt);
  EXPECT_EQ(node->find_event(channel->second.id()), channel->second);
}

}  // namespace
}  // namespace vovere::app::testing
