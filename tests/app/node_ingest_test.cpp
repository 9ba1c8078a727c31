/*
 * Checks that events too large for the journal are refused on arrival, both as a single identity
 * event and inside a sync response, and that events accepted after or beside them are still there
 * once the node restarts. It also checks when the identity listener is called. Other nodes with
 * their own seeds and folders author the identity events, and the test's node receives them.
 */
#include <gtest/gtest.h>

#include "hub_rules/bodies.hpp"
#include "node_fixture.hpp"

namespace vovere::app::testing {
namespace {

// A signed identity event from `keys` whose signed encoding is just over the largest one
// the journal can hold.
events::EventEnvelope oversized_identity_event(const crypto::IdentityKeys& keys) {
  // The body alone already fills the whole limit, so the type, parents, time and other signed
  // fields push the encoding over it.
  core::Bytes body(events::kMaxSignedEventBytes, 0x5a);
  return signed_event(keys, std::nullopt, events::EventType::IdentityAnnounce, std::move(body), {},
                      1);
}

// The refused event must leave no trace: the identity journal, read with no hub id, holds Bob's
// and Carol's events and nothing else, and both names can be read back after the restart.
TEST_F(NodeTest, OversizedIdentityEventIsRefusedAndLaterEventsSurvive) {
  TempDir bob_dir, carol_dir;
  Node bob(bob_dir.path, keys_from(2), [this] { return now.load(); });
  Node carol(carol_dir.path, keys_from(3), [this] { return now.load(); });
  auto from_bob = bob.announce_identity("Bob", std::nullopt);
  auto from_carol = carol.announce_identity("Carol", std::nullopt);
  ASSERT_TRUE(from_bob && from_carol);

  const auto stranger = keys_from(9);
  auto refused = node->receive_identity_event(oversized_identity_event(stranger));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("exceeds the limit of 4194264 bytes"), std::string::npos)
      << refused.error();
  EXPECT_FALSE(node->identity_record(stranger.peer_id()));

  ASSERT_TRUE(node->receive_identity_event(*from_bob));
  node->persist_pending_events();
  ASSERT_TRUE(node->receive_identity_event(*from_carol));
  node->persist_pending_events();
  EXPECT_EQ(read_event_journal(node->event_journal(), std::nullopt).size(), 2u);

  restart();
  EXPECT_EQ(node->peer_display_name(bob.identity_id()), "Bob");
  EXPECT_EQ(node->peer_display_name(carol.identity_id()), "Carol");
  EXPECT_FALSE(node->identity_record(stranger.peer_id()));
}

// Relayed payloads wait for their sender's key: the node says when identity events are
// applied, by a Hello's or registry's single event or by a sync's batch, with the key in place.
TEST_F(NodeTest, TheIdentityListenerHearsEachAppliedIdentityEventWithItsKeyInPlace) {
  TempDir bob_dir, carol_dir;
  Node bob(bob_dir.path, keys_from(2), [this] { return now.load(); });
  Node carol(carol_dir.path, keys_from(3), [this] { return now.load(); });
  auto from_bob = bob.announce_identity("Bob", std::nullopt);
  auto from_carol = carol.announce_identity("Carol", std::nullopt);
  ASSERT_TRUE(from_bob && from_carol);
  std::vector<std::pair<bool, bool>> heard;  // bob's key known, carol's key known
  // The listener calls back into the node, so it must run after the key is stored and at a point
  // where the node can serve lookups. It has run by the time the receiving call returns, which is
  // why the test can check right after each call.
  node->set_identity_listener([&] {
    heard.emplace_back(node->peer_encryption_public_key(bob.identity_id()).has_value(),
                       node->peer_encryption_public_key(carol.identity_id()).has_value());
  });
  ASSERT_FALSE(node->receive_identity_event(oversized_identity_event(keys_from(9))));
  EXPECT_TRUE(heard.empty()) << "a refused event says nothing";
  ASSERT_TRUE(node->receive_identity_event(*from_bob));
  // Bob's key is known at the first call and Carol's is not; the batch below adds {true, true}.
  EXPECT_EQ(heard, (std::vector<std::pair<bool, bool>>{{true, false}}));
  (void)node->ingest_events({*from_carol});
  EXPECT_EQ(heard, (std::vector<std::pair<bool, bool>>{{true, false}, {true, true}}));
}

TEST_F(NodeTest, OversizedHubEventInASyncResponseIsRefusedAndTheRestIsStored) {
  auto hub = node->create_hub("Big");
  ASSERT_TRUE(hub);
  // This is the seed the fixture's node uses by default, so both pins are signed by the hub's
  // owner.
  const auto keys = keys_from(1);
  auto tips = node->with_hub_ledger(*hub, [](sync::HubLedger& l) {
    return std::vector<events::EventId>(l.dag.tips().begin(), l.dag.tips().end());
  });
  ASSERT_TRUE(tips);
  const auto size_before =
      node->with_hub_ledger(*hub, [](sync::HubLedger& l) { return l.dag.size(); }).value();
  hub_rules::PinBody pin{filled(4), filled(5)};
  core::Bytes pin_body;
  hub_rules::encode_pin_body(pin_body, pin);
  core::Bytes huge = pin_body;
  // Zero bytes pad the valid pin body up to the limit, and the remaining signed fields take the
  // event past it.
  huge.resize(events::kMaxSignedEventBytes, 0);
  const auto big = signed_event(keys, *hub, events::EventType::MessagePin, huge, *tips, 2);
  // Both pins name the same tips as parents, so refusing the big one leaves the small one with no
  // missing parent.
  const auto small = signed_event(keys, *hub, events::EventType::MessagePin, pin_body, *tips, 2);
  sync::SyncResponse response{*hub, {big, small}, false, std::nullopt};
  auto applied = node->with_hub_ledger(
      *hub, [&](sync::HubLedger& l) { return l.apply_sync_response(response); });
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->completed()->events_applied, 1u);
  node->persist_pending_events();

  restart();
  auto stored = node->with_hub_ledger(*hub, [&](sync::HubLedger& l) {
    return std::pair(l.dag.size(), l.dag.contains(small.id()));
  });
  ASSERT_TRUE(stored);
  // Growth by exactly one event shows that the small pin was stored and the big one was not.
  EXPECT_EQ(*stored, std::pair(size_before + 1, true));
}

}  // namespace
}  // namespace vovere::app::testing
