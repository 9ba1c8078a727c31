/*
 * Checks how a node authors events, writes them to journals and rebuilds itself from disk.
 * Authored events enter an in-memory graph and then a journal file, one per hub plus one for
 * identities. A hub event whose write fails stays in the ledger's pending_events until a later
 * persist. An event can be refused by the hub state and still be kept in both graph and file, so
 * many tests compare the returned result with the ledger and the journal. After restart() the same
 * questions are asked again of what was loaded from the data directory.
 */
#include <algorithm>
#include <filesystem>
#include <thread>

#include "app/journal_replay.hpp"
#include "hub_rules/bodies.hpp"
#include "node_fixture.hpp"

namespace vovere::app::testing {
namespace {

using events::EventType;

// Tests compare the whole text, so the doubled prefix is part of what they expect.
const std::string kEmptyName =
    "invalid display name: invalid display name: display name cannot be empty";

// The path follows from the data directory and the hub id alone, so it can be asked for before a
// file exists.
std::filesystem::path journal_file(const Node& node, const events::HubId& hub) {
  return event_journal_path(node.data_dir() / "events", hub);
}

// Serves unpin events too: the sibling event built further down passes this body with
// MessageUnpin.
core::Bytes pin_body(const core::Id32& channel, const core::Id32& message) {
  core::Bytes out;
  hub_rules::encode_pin_body(out, {channel, message});
  return out;
}

TEST_F(NodeTest, FirstIdentityEventHasNoParentsAndTimeOne) {
  // The spaces around the name are dropped before it is stored, as the display name check below
  // shows.
  auto event = node->announce_identity("  Ada  ", std::nullopt);
  ASSERT_TRUE(event) << event.error();
  EXPECT_TRUE(event->parents.empty());
  EXPECT_EQ(event->logical_time, 1u);
  EXPECT_FALSE(event->hub_id);
  EXPECT_TRUE(node->has_identity_event(event->id()));
  EXPECT_EQ(node->peer_display_name(node->identity_id()), "Ada");
  // The update chains onto the announcement: it names that event as its only parent and takes the
  // next time, 1 + 1 = 2.
  auto second = node->update_identity(std::string("Ada L"), hub_rules::ProfileMetadata{{"k", "v"}});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->event_type, EventType::IdentityUpdate);
  EXPECT_EQ(second->parents, std::vector{event->id()});
  EXPECT_EQ(second->logical_time, 2u);
  // Both reached the identity journal.
  EXPECT_EQ(read_event_journal(node->event_journal(), std::nullopt).size(), 2u);
}

TEST_F(NodeTest, InvalidDisplayNamesCarryThePrefixTwice) {
  auto announce = node->announce_identity("   ", std::nullopt);
  ASSERT_FALSE(announce);
  EXPECT_EQ(announce.error(), kEmptyName);
  // 65 characters is one more than the limit of 64.
  auto too_long = node->announce_identity(std::string(65, 'x'), std::nullopt);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(),
            "invalid display name: invalid display name: display name exceeds 64 characters");
  // A refused name must leave no event behind, unlike a hub event refused by the state, which is
  // kept.
  EXPECT_TRUE(node->identity_events().empty());
}

TEST_F(NodeTest, UpdateWithoutRecordAnnouncesAndWithRecordRefusesBlankName) {
  // There is no identity record yet, so this update turns into an announcement.
  auto first = node->update_identity(std::string("   "), std::nullopt);
  ASSERT_FALSE(first);  // the announcement itself refuses the name
  EXPECT_EQ(first.error(), kEmptyName);

  // With no name given, the announcement falls back to the default display name instead of
  // failing.
  auto announced = node->update_identity(std::nullopt, std::nullopt);
  ASSERT_TRUE(announced) << announced.error();
  EXPECT_EQ(announced->event_type, EventType::IdentityAnnounce);
  EXPECT_EQ(node->peer_display_name(node->identity_id()), node->default_display_name());

  // A record exists now, so this takes the update path. It must refuse the blank name with the
  // same text and add no event.
  auto refused = node->update_identity(std::string("   "), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kEmptyName);
  EXPECT_EQ(node->identity_events().size(), 1u);
}

TEST_F(NodeTest, AuthoringForUnknownHubWritesNothing) {
  auto event =
      node->author_hub_event(filled(9), EventType::MessagePin, pin_body(filled(1), filled(2)));
  ASSERT_FALSE(event);
  EXPECT_EQ(event.error(), "hub not found");
  // The hub is looked up before anything is written, so a wrong id does not leave a stray journal
  // file.
  EXPECT_FALSE(std::filesystem::exists(journal_file(*node, filled(9))));
  auto pin = node->pin_message(filled(9), filled(1), filled(2));
  ASSERT_FALSE(pin);
  EXPECT_EQ(pin.error(), "hub not found");
}

TEST_F(NodeTest, NextEventNamesBothConcurrentTips) {
  auto hub = node->create_hub("Home");
  ASSERT_TRUE(hub) << hub.error();
  // Right after creation the graph holds just the genesis, so the first event in topological order
  // is the genesis.
  auto genesis = node->with_hub_ledger(
      *hub, [](sync::HubLedger& l) { return l.dag.topological_order().begin()->id(); });
  ASSERT_TRUE(genesis);
  auto a = node->pin_message(*hub, filled(1), filled(2));
  ASSERT_FALSE(a);  // no such channel: refused, yet in the graph
  // A sibling of `a` on the genesis, signed elsewhere with the same key.
  auto sibling = signed_event(keys_from(1), *hub, EventType::MessageUnpin,
                              pin_body(filled(1), filled(3)), {*genesis}, 2);
  // Inserting into the ledger directly avoids pin_message, which would choose the parents itself.
  // The sibling names only the genesis, so the graph now has two ends.
  auto inserted = node->with_hub_ledger(
      *hub, [&](sync::HubLedger& l) { return l.insert(sibling, true).has_value(); });
  ASSERT_TRUE(inserted);
  // The genesis is no longer a tip, since both later events name it as parent. That leaves `a` and
  // the sibling.
  auto tips = node->with_hub_ledger(
      *hub, [](sync::HubLedger& l) { return events::collect_event_ids(l.dag.tips()); });
  ASSERT_TRUE(tips);
  ASSERT_EQ(tips->size(), 2u);
  auto next = node->create_channel(*hub, "general", hub_rules::ChannelType::Text);
  ASSERT_TRUE(next) << next.error();
  const auto& event = next->second;
  EXPECT_EQ(event.logical_time, 4u);
  auto parents = event.parents;
  // Both lists are sorted because only the set of parents matters here, not their order.
  std::sort(parents.begin(), parents.end());
  std::sort(tips->begin(), tips->end());
  EXPECT_EQ(parents, *tips);
}

TEST_F(NodeTest, RefusedEventIsReturnedAsStateErrorAndJournaled) {
  auto hub = node->create_hub("Home");
  ASSERT_TRUE(hub) << hub.error();
  // The new hub has no such invite, so the state refuses the event after it has been authored.
  auto accept = node->accept_invite(*hub, filled(5), filled(6));
  ASSERT_FALSE(accept);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix
  // and leaves the rest of the message open.
  EXPECT_EQ(accept.error().rfind("state error: ", 0), 0u) << accept.error();
  // Genesis and the refused event.
  EXPECT_EQ(read_event_journal(node->event_journal(), *hub).size(), 2u);
  // Replay must treat the event as the live node did: refused by the state, but still counted in
  // the graph.
  restart();
  auto size = node->with_hub_ledger(*hub, [](sync::HubLedger& l) { return l.dag.size(); });
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, 2u);
}

TEST_F(NodeTest, PersistWithNothingPendingWritesNoFile) {
  // No event has been authored yet, so the call must not create even the directory.
  node->persist_pending_events();
  EXPECT_FALSE(std::filesystem::exists(node->data_dir() / "events"));
}

TEST_F(NodeTest, FailedAppendKeepsTheBatchAndOtherHubsStillWrite) {
  auto broken = node->create_hub("Broken");
  auto fine = node->create_hub("Fine");
  ASSERT_TRUE(broken && fine);
  const auto path = journal_file(*node, *broken);
  std::filesystem::remove(path);
  // A directory with the journal's name makes opening the file for append fail, without relying on
  // file permissions.
  std::filesystem::create_directories(path);  // appends to it now fail

  // The state would refuse this pin even with a working file, as the channel does not exist. The
  // sign of the failed write is the pending count checked below.
  auto pin = node->pin_message(*broken, filled(1), filled(2));
  EXPECT_FALSE(pin);
  auto other = node->create_channel(*fine, "general", hub_rules::ChannelType::Text);
  ASSERT_TRUE(other) << other.error();
  // Genesis and channel: the failure in one hub must not stop the writes of another.
  EXPECT_EQ(read_event_journal(node->event_journal(), *fine).size(), 2u);
  auto pending =
      node->with_hub_ledger(*broken, [](sync::HubLedger& l) { return l.pending_events.size(); });
  EXPECT_EQ(*pending, 1u);

  // With the directory gone the next persist can create a fresh file, and the kept batch is tried
  // again.
  std::filesystem::remove_all(path);
  node->persist_pending_events();
  // The genesis was written before the damage; the kept pin follows it now.
  auto journal = read_event_journal(node->event_journal(), *broken);
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].event_type, EventType::MessagePin);
}

TEST_F(NodeTest, PlaceholderHubKeepsAnExistingLedgerButWritesTheSecretsEntry) {
  const core::Id32 owner = filled(4);
  // No ledger exists for this id yet, so one is made with both the local identity and the given
  // owner as members.
  node->ensure_placeholder_hub(filled(8), owner);
  EXPECT_TRUE(node->is_member(filled(8), node->identity_id()));
  EXPECT_TRUE(node->is_member(filled(8), owner));
  auto hubs = node->list_hubs();
  ASSERT_EQ(hubs.size(), 1u);
  EXPECT_EQ(hubs[0].name, "...syncing...");

  auto hub = node->create_hub("Real");
  ASSERT_TRUE(hub);
  // The same call on a hub that already has a ledger must not touch its state. The ledger keeps
  // the name Real while the stored entry takes the placeholder name and the given owner.
  node->ensure_placeholder_hub(*hub, owner);
  auto state =
      node->with_hub_ledger(*hub, [](sync::HubLedger& l) { return l.state.metadata.name; });
  EXPECT_EQ(*state, "Real");
  auto secrets = node->local_secrets();
  ASSERT_TRUE(secrets);
  EXPECT_EQ(secrets->joined_hubs.at(*hub).name, "...syncing...");
  EXPECT_EQ(secrets->joined_hubs.at(*hub).owner_id, owner);
}

TEST_F(NodeTest, RestartRestoresHubsAndIdentitiesFromTheJournals) {
  ASSERT_TRUE(node->announce_identity("Ada", std::nullopt));
  auto hub = node->create_hub("Home");
  ASSERT_TRUE(hub);
  auto channel = node->create_channel(*hub, "general", hub_rules::ChannelType::Text);
  ASSERT_TRUE(channel);
  // This pin uses a channel that exists, so the state accepts it and pins has something to compare
  // after the restart.
  ASSERT_TRUE(node->pin_message(*hub, channel->first, filled(2)));
  ASSERT_TRUE(node->create_role(*hub, "mods", hub_rules::Permissions(0x8)));
  ASSERT_TRUE(node->set_retention_policy(*hub, hub_rules::RetentionPolicy{30, std::nullopt}));
  ASSERT_TRUE(node->ban_member(*hub, filled(7), std::string("spam")));
  // The lambda returns the state by value, so this copy stays as it was while the node is
  // restarted.
  auto before = node->with_hub_ledger(*hub, [](sync::HubLedger& l) { return l.state; });
  auto record = node->identity_record(node->identity_id());
  ASSERT_TRUE(before && record);

  restart();
  auto after = node->with_hub_ledger(*hub, [](sync::HubLedger& l) { return l.state; });
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->channels, before->channels);
  EXPECT_EQ(after->pins, before->pins);
  EXPECT_EQ(after->roles, before->roles);
  EXPECT_EQ(after->bans, before->bans);
  EXPECT_EQ(after->retention, before->retention);
  EXPECT_EQ(after->metadata, before->metadata);
  // Equal tips mean that the rebuilt graph ends in the same events, so the next event would get
  // the same parents.
  EXPECT_EQ(after->tips, before->tips);
  EXPECT_EQ(node->identity_record(node->identity_id()), record);
  auto pending =
      node->with_hub_ledger(*hub, [](sync::HubLedger& l) { return l.pending_events.size(); });
  // Replayed events are already in the file. If they counted as pending, the next persist would
  // append them a second time.
  EXPECT_EQ(*pending, 0u);
}

TEST_F(NodeTest, ReplayKeepsAnEventWhoseParentComesLaterInTheFile) {
  auto hub = node->create_hub("Home");
  ASSERT_TRUE(hub);
  auto channel = node->create_channel(*hub, "general", hub_rules::ChannelType::Text);
  auto pin = node->pin_message(*hub, channel->first, filled(2));
  ASSERT_TRUE(channel && pin);
  auto journal = read_event_journal(node->event_journal(), *hub);
  ASSERT_EQ(journal.size(), 3u);
  // Rewrite the journal child first.
  std::reverse(journal.begin(), journal.end());
  // Appending only extends a file, so the old one has to go first. The new file then holds pin,
  // channel, genesis, with each child ahead of its parent.
  std::filesystem::remove(journal_file(*node, *hub));
  ASSERT_TRUE(append_event_journal(node->event_journal(), *hub, journal));
  restart();
  // A pin in an unknown channel is refused, so finding it here shows that the channel was applied
  // before it.
  EXPECT_EQ(node->pinned_messages(*hub, channel->first), std::vector{filled(2)});
  auto size = node->with_hub_ledger(*hub, [](sync::HubLedger& l) { return l.dag.size(); });
  EXPECT_EQ(*size, 3u);
}

TEST(JournalReplay, WaitingEventsFollowTheirLastParent) {
  const auto keys = keys_from(3);
  // b waits for a, and c waits for both. The orphan names a parent id that none of these events
  // has.
  auto a = signed_event(keys, std::nullopt, EventType::IdentityRevoke, {1}, {}, 1);
  auto b = signed_event(keys, std::nullopt, EventType::IdentityRevoke, {2}, {a.id()}, 2);
  auto c = signed_event(keys, std::nullopt, EventType::IdentityRevoke, {3}, {a.id(), b.id()}, 3);
  auto orphan = signed_event(keys, std::nullopt, EventType::IdentityRevoke, {4},
                             {events::EventId{filled(9)}}, 2);
  // `file` is the order read from disk, `order` the expected order of delivery, and `orphaned` the
  // number of events whose parents never turn up.
  struct Case {
    std::vector<events::EventEnvelope> file;
    std::vector<events::EventId> order;
    std::size_t orphaned;
  };
  // In the second case c and b wait until a arrives; a releases b, and b then releases c. In the
  // third the orphan is counted but not delivered. In the last the repeated a is delivered twice,
  // and c still waits for b, because a second copy of a does not stand in for the missing parent.
  const Case cases[] = {
      {{a, b, c}, {a.id(), b.id(), c.id()}, 0},
      {{c, b, a}, {a.id(), b.id(), c.id()}, 0},
      {{b, orphan, c, a}, {a.id(), b.id(), c.id()}, 1},
      {{a, c, a, b}, {a.id(), a.id(), b.id(), c.id()}, 0},
  };
  for (const auto& test : cases) {
    core::KeyedSet<events::EventId> present;
    std::vector<events::EventId> order;
    // The two callbacks share `present`: each delivered event is added to it, so that its children
    // can be found ready, just as a graph would answer.
    auto outcome = replay_in_graph_order(
        test.file, [&](const events::EventId& id) { return present.contains(id); },
        [&](events::EventEnvelope e) {
          order.push_back(e.id());
          present.insert(e.id());
        });
    EXPECT_EQ(order, test.order);
    EXPECT_EQ(outcome.orphaned, test.orphaned);
  }
}

TEST_F(NodeTest, StoredHubNamesThatFailTheCheckGiveWayToThePlaceholder) {
  auto good = node->create_hub("Good");
  ASSERT_TRUE(good);
  auto channel = node->create_channel(*good, "general", hub_rules::ChannelType::Text);
  ASSERT_TRUE(channel) << channel.error();
  const ChannelId channel_id = channel->first;
  ASSERT_TRUE(node->pin_message(*good, channel_id, filled(8)));
  node->persist_pending_events();
  // The graph size is taken before the stored entry is spoiled, so that the restart can be
  // measured against it.
  const auto history =
      node->with_hub_ledger(*good, [](sync::HubLedger& l) { return l.dag.size(); }).value();
  // Its stored entry now carries a name of 65 characters.
  ASSERT_TRUE(node->remember_joined_hub(*good, node->identity_id(), std::string(65, 'g')));
  ASSERT_TRUE(node->remember_joined_hub(filled(1), filled(2), std::string(65, 'n')));
  // Three spaces are a bad name too, as nothing is left once they are trimmed.
  ASSERT_TRUE(node->remember_joined_hub(filled(6), filled(2), "   "));
  // Saved without a name.
  auto copy = node->local_secrets();
  ASSERT_TRUE(copy);
  // This entry is put in by hand: a copy of the secrets is changed and saved straight to the data
  // directory, where the restart will read it.
  copy->joined_hubs[filled(3)] = storage::JoinedHub{filled(3), filled(4), std::nullopt, 5};
  ++copy->generation;
  ASSERT_TRUE(storage::save_local_secrets(node->data_dir(),
                                          node->identity_keys().storage_key.copy(), *copy));
  restart();
  // The fallback text tells a hub that was not restored at all from one restored under the
  // placeholder name.
  const auto name_of = [&](const HubId& hub) {
    return node->with_hub_ledger(hub, [](sync::HubLedger& l) { return l.state.metadata.name; })
        .value_or("(no hub)");
  };
  EXPECT_EQ(name_of(filled(1)), "...syncing...");
  EXPECT_EQ(name_of(filled(3)), "...syncing...");
  EXPECT_EQ(name_of(filled(6)), "...syncing...");
  // The journal brought the hub's own name back, and its whole history.
  EXPECT_EQ(name_of(*good), "Good");
  EXPECT_EQ(node->with_hub_ledger(*good, [](sync::HubLedger& l) { return l.dag.size(); }).value(),
            history);
  // The bad stored name must not cost the hub its content: the pin made before the restart is
  // still there.
  EXPECT_EQ(node->pinned_messages(*good, channel_id), std::vector<MessageId>{filled(8)});
}

TEST_F(NodeTest, RacingAuthorsAllReachTheJournal) {
  auto hub = node->create_hub("Busy");
  ASSERT_TRUE(hub);
  constexpr int kThreads = 4;
  constexpr int kEach = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads are running. The other
    // captures are references, which is sound because all threads are joined before the function
    // ends.
    threads.emplace_back([&, t] {
      // The channels do not exist, so the pins are refused, but each still enters the graph and
      // the journal. That is why the result is ignored.
      for (int i = 0; i < kEach; ++i) {
        (void)node->pin_message(*hub, filled(static_cast<std::uint8_t>(t)),
                                filled(static_cast<std::uint8_t>(i)));
        // Every thread persists as well, so several of them compete to write the same pending
        // events.
        node->persist_pending_events();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  auto journal = read_event_journal(node->event_journal(), *hub);
  // One genesis plus 4 * 15 pins makes 61. A batch written twice would give more, a lost one
  // fewer.
  EXPECT_EQ(journal.size(), 1u + kThreads * kEach);
  // In graph order: every parent is written before its child.
  core::KeyedSet<events::EventId> seen;
  for (const auto& event : journal) {
    for (const auto& parent : event.parents) EXPECT_TRUE(seen.contains(parent));
    seen.insert(event.id());
  }
  // Counting again from the graph after a restart shows that the file alone is enough to bring
  // back all 61 events.
  restart();
  auto size = node->with_hub_ledger(*hub, [](sync::HubLedger& l) { return l.dag.size(); });
  EXPECT_EQ(*size, 1u + kThreads * kEach);
}

}  // namespace
}  // namespace vovere::app::testing

namespace vovere::app::testing {
namespace {

TEST_F(NodeTest, FailedIdentityAppendKeepsTheEventsForTheNextPersist) {
  const auto path = event_journal_path(node->data_dir() / "events", std::nullopt);
  // The directory takes the place of the identity journal before the first identity event, so the
  // first append already fails.
  std::filesystem::create_directories(path);
  auto announced = node->announce_identity("Ada", std::nullopt);
  ASSERT_TRUE(announced);  // stored in memory; the journal write failed
  std::filesystem::remove_all(path);
  // Authoring the next event also writes the one that was kept, with no separate call to persist.
  ASSERT_TRUE(node->update_identity(std::string("Ada L"), std::nullopt));
  auto journal = read_event_journal(node->event_journal(), std::nullopt);
  ASSERT_EQ(journal.size(), 2u);
  // The kept announcement must come first in the file, since the update names it as its parent.
  EXPECT_EQ(journal[0].id(), announced->id());
  restart();
  // The name comes from the update, so both events were replayed, and in the right order.
  EXPECT_EQ(node->peer_display_name(node->identity_id()), "Ada L");
}

}  // namespace
}  // namespace vovere::app::testing
