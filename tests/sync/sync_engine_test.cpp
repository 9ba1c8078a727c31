/*
 * Tests how two hub ledgers exchange events: one works out what a peer lacks from the peer's tips,
 * and the other applies the response. Small event graphs are built from the fixture, then the
 * tests compare the applied count, the order of insertion and the resulting state. The last tests
 * cover the frontier derived from a snapshot and the error texts.
 */
#include <gtest/gtest.h>

#include "crypto/sha256.hpp"
#include "ledger_fixture.hpp"
#include "sync/hub_ledger.hpp"

namespace vovere::sync {
namespace {

using events::EventType;
using testing::filled;
using testing::HubFixture;

// A straight line of three events, root to mid to top. Members initialise in declaration order, so
// the fixture must stay first and each event must follow the one whose id it takes as parent.
struct Chain {
  HubFixture f;
  events::EventEnvelope root = f.channel(EventType::ChannelCreate, 1, "general", 1);
  events::EventEnvelope mid = f.channel(EventType::ChannelUpdate, 1, "mid", 2, {root.id()});
  events::EventEnvelope top = f.channel(EventType::ChannelCreate, 2, "random", 3, {mid.id()});
};

// Call this only on a state whose completed() holds a result, because it is dereferenced directly.
std::uint64_t applied(const SyncState& s) { return s.completed()->events_applied; }

TEST(Sync, DivergedLedgersEachGetWhatTheyLack) {
  Chain c;
  auto a = c.f.ledger();
  auto b = c.f.ledger();
  for (auto* l : {&a, &b}) ASSERT_TRUE(l->insert(c.root, false));
  const auto only_a = c.f.channel(EventType::ChannelCreate, 3, "a", 2, {c.root.id()});
  const auto only_b = c.f.channel(EventType::ChannelCreate, 4, "b", 2, {c.root.id()});
  ASSERT_TRUE(a.insert(only_a, false));
  ASSERT_TRUE(b.insert(only_b, false));

  auto tips = [](const HubLedger& l) {
    return std::vector<events::EventId>(l.state.tips.begin(), l.state.tips.end());
  };
  // Both responses are taken before either is applied. If b had already applied only_a, it would
  // recognise a's tip and leave root out of for_a.
  auto for_b = a.events_missing_at_peer(tips(b));
  auto for_a = b.events_missing_at_peer(tips(a));
  // A tip the ledger does not hold marks only itself, so the shared root comes along and is
  // dropped by the receiver as already known.
  ASSERT_EQ(for_b.events, (std::vector<events::EventEnvelope>{c.root, only_a}));
  ASSERT_EQ(for_a.events, (std::vector<events::EventEnvelope>{c.root, only_b}));
  // Two events arrive but one counts, since root is already held.
  EXPECT_EQ(applied(b.apply_sync_response(for_b)), 1u);
  EXPECT_EQ(applied(a.apply_sync_response(for_a)), 1u);
  EXPECT_EQ(a.state.channels, b.state.channels);
  EXPECT_EQ(a.state.tips, b.state.tips);
  EXPECT_TRUE(a.events_missing_at_peer(tips(b)).events.empty());
  // Of b's three events only the one from the response is pending; the two inserted directly with
  // false are not.
  EXPECT_EQ(b.pending_events.size(), 1u);
}

TEST(Sync, NoTipsGetsTheWholeGraphInOrder) {
  Chain c;
  auto a = c.f.ledger();
  for (const auto& e : {c.root, c.mid, c.top}) ASSERT_TRUE(a.insert(e, false));
  auto all = a.events_missing_at_peer({});
  EXPECT_EQ(all.events, (std::vector<events::EventEnvelope>{c.root, c.mid, c.top}));
  EXPECT_EQ(all.hub_id, c.f.hub);
  EXPECT_FALSE(all.flag);
  // An unknown tip marks only itself.
  EXPECT_EQ(a.events_missing_at_peer({events::EventId{filled(0xee)}}).events.size(), 3u);
  // A tip the ledger does hold covers its ancestors too: mid rules out root and mid, leaving top.
  EXPECT_EQ(a.events_missing_at_peer({c.mid.id()}).events, std::vector<events::EventEnvelope>{c.top});
}

TEST(Sync, ApplyCases) {
  Chain c;
  // The parent id belongs to no event here, so the orphan can never become ready.
  const auto orphan = c.f.channel(EventType::ChannelCreate, 5, "orphan", 4, {events::EventId{filled(0xab)}});
  auto bad = c.f.channel(EventType::ChannelCreate, 6, "bad", 4, {c.root.id()});
  (*bad.signature)[1] ^= 1;
  // Validly signed and with a known parent, so only the hub rules can object to it. The table
  // below expects it to count, unlike the event with the damaged signature.
  const auto refused = c.f.channel_delete(9, 4, {c.root.id()});  // no such channel
  struct Case {
    const char* name;
    std::vector<events::EventEnvelope> events;
    std::uint64_t applied;
  };
  // The count covers distinct new events that got in. For root, root, mid, mid that is 2, and an
  // orphan between root and mid does not stop mid from applying.
  const Case cases[] = {
      {"child first", {c.top, c.mid, c.root}, 3},
      {"repeats and known", {c.root, c.root, c.mid, c.mid}, 2},
      {"missing parent", {c.root, orphan, c.mid}, 2},
      {"bad signature not counted", {c.root, bad}, 1},
      {"refused by rules counted", {c.root, refused}, 2},
  };
  for (const auto& tc : cases) {
    // A new ledger for each case keeps events from an earlier row from being already known.
    auto l = c.f.ledger();
    SyncResponse r{c.f.hub, tc.events, false, std::nullopt};
    EXPECT_EQ(applied(l.apply_sync_response(r)), tc.applied) << tc.name;
  }
}

// Events go in in the order of the passes over the held list: everything whose parents are
// present when a pass reaches it, then the next pass for the rest.
TEST(Sync, ApplyInsertsInTheOrderOfThePasses) {
  HubFixture f;
  const auto a = f.channel(EventType::ChannelCreate, 1, "a", 1);
  const auto b = f.channel(EventType::ChannelUpdate, 1, "b", 2, {a.id()});
  const auto c = f.channel(EventType::ChannelUpdate, 1, "c", 3, {b.id()});
  const auto d = f.channel(EventType::ChannelCreate, 2, "d", 2, {a.id()});
  const auto e = f.channel(EventType::ChannelCreate, 3, "e", 4, {c.id(), d.id()});
  auto bad = f.channel(EventType::ChannelCreate, 4, "bad", 2, {a.id()});
  // Copied before the signature is altered, so the two differ only there. The id does not depend
  // on the signature, so under_bad, which names bad.id() as parent, can attach to good.
  auto good = bad;
  (*bad.signature)[0] ^= 1;
  const auto under_bad = f.channel(EventType::ChannelCreate, 5, "under", 3, {bad.id()});
  struct Case {
    const char* name;
    std::vector<events::EventEnvelope> response;
    std::vector<events::EventEnvelope> inserted;
    std::uint64_t applied;
  };
  // Take {e, c, a, d, b}: the first pass skips e and c, then inserts a, d and b. The second skips
  // e, as c is still absent, and inserts c; the third inserts e. The result is a, d, b, c, e.
  const Case cases[] = {
      {"in order", {a, b, c, d, e}, {a, b, c, d, e}, 5},
      {"a child ahead of its line waits a pass", {c, a, b, d}, {a, b, d, c}, 4},
      {"two parents from different passes", {e, c, a, d, b}, {a, d, b, c, e}, 5},
      {"reversed", {e, d, c, b, a}, {a, d, b, c, e}, 5},
      {"a bad copy then a good one", {a, under_bad, bad, good}, {a, good, under_bad}, 3},
      {"below an invalid event stays out", {a, bad, under_bad, b}, {a, b}, 2},
  };
  for (const auto& tc : cases) {
    auto l = f.ledger();
    const auto result =
        l.apply_sync_response(SyncResponse{f.hub, tc.response, false, std::nullopt});
    EXPECT_EQ(applied(result), tc.applied) << tc.name;
    // Comparing the whole pending list checks order as well as membership, which the count alone
    // would miss.
    EXPECT_EQ(l.pending_events, tc.inserted) << tc.name;
  }
}

TEST(Sync, ReversedLongChainAppliesWhole) {
  HubFixture f;
  std::vector<events::EventEnvelope> chain{f.channel(EventType::ChannelCreate, 1, "c", 1)};
  for (std::uint64_t t = 2; t <= 5000; ++t) {
    chain.push_back(
        f.channel(EventType::ChannelUpdate, 1, "c" + std::to_string(t), t, {chain.back().id()}));
  }
  // This is the worst order for the passes: only the last held event has its parent present, so
  // each pass can place just one, and 5000 events need 5000 passes.
  const std::vector<events::EventEnvelope> reversed(chain.rbegin(), chain.rend());
  auto l = f.ledger();
  EXPECT_EQ(applied(l.apply_sync_response(SyncResponse{f.hub, reversed, false, std::nullopt})),
            5000u);
  EXPECT_EQ(l.pending_events, chain);
  // The final name comes from the last update, so the updates took effect in chain order.
  EXPECT_EQ(l.state.channels.at(filled(1)).name, "c5000");
}

TEST(Sync, SnapshotIsIgnoredAndEventsApply) {
  Chain c;
  auto l = c.f.ledger();
  // The response carries both a snapshot and root; the expected count of 1 is root alone.
  SyncResponse r{c.f.hub, {c.root}, false, HubSnapshot{filled(1), {}, {1, 2}, c.f.hub}};
  EXPECT_EQ(applied(l.apply_sync_response(r)), 1u);
}

TEST(Sync, FrontierSortsAndHashes) {
  HubSnapshot empty{{}, {}, {}, filled(3)};
  auto f0 = snapshot_frontier(empty);
  EXPECT_TRUE(f0.tips.empty());
  // With no tips, the hash is SHA-256 of empty input.
  EXPECT_EQ(f0.hash, crypto::sha256({}));
  EXPECT_EQ(f0.hub_id, filled(3));

  events::EventId a{filled(1)}, b{filled(2)};
  // The same tips in opposite orders must give equal frontiers, so peers can compare them however
  // their snapshots list the tips.
  auto f1 = snapshot_frontier(HubSnapshot{{}, {b, a}, {}, filled(3)});
  auto f2 = snapshot_frontier(HubSnapshot{{}, {a, b}, {}, filled(3)});
  EXPECT_EQ(f1, f2);
  EXPECT_EQ(f1.tips, (std::vector<events::EventId>{a, b}));
  crypto::Sha256 h;
  // The hash runs over the raw id bytes in sorted order, with no separator or count between them.
  h.update(a.bytes).update(b.bytes);
  EXPECT_EQ(f1.hash, h.finish());
}

TEST(SyncError, Texts) {
  EXPECT_EQ(SyncError::missing_events({events::EventId{filled(0xab)}}).to_string(),
            "missing events: [EventId(" + core::to_hex(filled(0xab)) + ")]");
  EXPECT_EQ(SyncError::frontier_mismatch().to_string(), "frontier mismatch");
  EXPECT_EQ(SyncError::peer_has_no_events().to_string(), "peer has no events for hub");
  EXPECT_EQ(SyncError::invalid_snapshot("x").to_string(), "invalid snapshot: x");
}

}  // namespace
}  // namespace vovere::sync
