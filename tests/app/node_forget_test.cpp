#include <filesystem>

#include "node_fixture.hpp"

namespace vovere::app::testing {
namespace {

// A hub with one channel, so that its journal holds history beyond the genesis.
class NodeForgetTest : public NodeTest {
 protected:
  void SetUp() override {
    auto created = node->create_hub("Garden");
    ASSERT_TRUE(created);
    hub = *created;
    auto channel = node->create_channel(hub, "general", hub_rules::ChannelType::Text);
    ASSERT_TRUE(channel);
    channel_event = channel->second.id();
  }
  // The secrets store's temporary file is a folder, so no save can write it.
  void block_secrets_saves() { std::filesystem::create_directory(dir.path / "local_secrets.tmp"); }
  void allow_secrets_saves() { std::filesystem::remove(dir.path / "local_secrets.tmp"); }
  std::size_t journal_events() { return read_event_journal(node->event_journal(), hub).size(); }

  HubId hub{};
  events::EventId channel_event{};
};

TEST_F(NodeForgetTest, AFailedSecretsSaveKeepsTheJournalForARestart) {
  block_secrets_saves();
  auto forgotten = node->forget_hub(hub);
  ASSERT_FALSE(forgotten);
  EXPECT_FALSE(node->hub_exists(hub));
  EXPECT_EQ(journal_events(), 2u);

  allow_secrets_saves();
  restart();
  ASSERT_TRUE(node->hub_exists(hub));
  EXPECT_TRUE(node->find_event(channel_event));
}

TEST_F(NodeForgetTest, TheJournalGoesWithTheNextSuccessfulSave) {
  block_secrets_saves();
  ASSERT_FALSE(node->forget_hub(hub));
  EXPECT_FALSE(node->set_hub_secret(filled(0x61), filled(1)));
  EXPECT_EQ(journal_events(), 2u);

  allow_secrets_saves();
  ASSERT_TRUE(node->set_hub_secret(filled(0x62), filled(2)));
  EXPECT_EQ(journal_events(), 0u);
  restart();
  EXPECT_FALSE(node->hub_exists(hub));
}

TEST_F(NodeForgetTest, AHubJoinedAgainKeepsItsNewJournal) {
  block_secrets_saves();
  ASSERT_FALSE(node->forget_hub(hub));
  allow_secrets_saves();
  // Joined again before any save went through: the save that succeeds holds the hub.
  node->ensure_placeholder_hub(hub, node->identity_id());
  ASSERT_TRUE(node->hub_secret(hub) || node->set_hub_secret(hub, filled(3)));
  EXPECT_EQ(journal_events(), 2u);
  ASSERT_TRUE(node->set_hub_secret(filled(0x63), filled(4)));
  EXPECT_EQ(journal_events(), 2u);
}

TEST_F(NodeForgetTest, AnUnreadableSecretsStoreKeepsTheJournal) {
  NodeTestAccess::poison_secrets(*node);
  auto forgotten = node->forget_hub(hub);
  ASSERT_FALSE(forgotten);
  EXPECT_EQ(forgotten.error(), "lock poisoned");
  EXPECT_EQ(journal_events(), 2u);
}

}  // namespace
}  // namespace vovere::app::testing
