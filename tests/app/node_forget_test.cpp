/*
 * Checks in which order a forgotten hub loses its ledger, its saved secrets and its journal. Each
 * test starts from a hub with two journaled events, and most of them make the secrets save fail,
 * either on disk or through a poisoned area. The ledger goes even when the disk save fails, but
 * the journal must stay until a secrets file without the hub has been written, because a restart
 * would otherwise find the hub named there with no history. A later successful save carries out
 * the removal, unless the hub has been joined again.
 */
#include <filesystem>

#include "node_fixture.hpp"
#include "support/log_capture.hpp"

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
  // A plain remove is enough because the blocking folder is empty.
  void allow_secrets_saves() { std::filesystem::remove(dir.path / "local_secrets.tmp"); }
  std::size_t journal_events() { return read_event_journal(node->event_journal(), hub).size(); }

  HubId hub{};
  events::EventId channel_event{};
};

TEST_F(NodeForgetTest, AFailedSecretsSaveKeepsTheJournalForARestart) {
  block_secrets_saves();
  vovere::testing::LogCapture log("vovere::node");
  auto forgotten = node->forget_hub(hub);
  ASSERT_FALSE(forgotten);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "warning failed to forget hub secrets error=" + forgotten.error());
  EXPECT_EQ(lines[1], "info hub forgotten hub=" + core::to_hex(hub));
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
  // This secret belongs to an unrelated hub; its failed save must not release the forgotten hub's
  // journal either.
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
  // If the hub still has a secret, the right side is skipped and no save happens here, so the save
  // for 0x63 below is the first one that could wrongly delete the journal.
  ASSERT_TRUE(node->hub_secret(hub) || node->set_hub_secret(hub, filled(3)));
  EXPECT_EQ(journal_events(), 2u);
  ASSERT_TRUE(node->set_hub_secret(filled(0x63), filled(4)));
  EXPECT_EQ(journal_events(), 2u);
}

TEST_F(NodeForgetTest, AMissingJournalStillForgetsTheHub) {
  // A journal file that is already gone counts as removed, so the log holds no warning.
  std::filesystem::remove(event_journal_path(node->event_journal().folder(), hub));
  vovere::testing::LogCapture log("vovere::node");
  ASSERT_TRUE(node->forget_hub(hub));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"info hub forgotten hub=" + core::to_hex(hub)});
  EXPECT_FALSE(node->hub_exists(hub));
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
