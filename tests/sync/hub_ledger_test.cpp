/*
 * Checks which of several conflicting events decides a hub's state, and what a ledger keeps of
 * events it shadows or refuses. The first tests use small hand-made histories with known winners.
 * The random ones give each event to both HubLedger and ReferenceLedger, which compares it with
 * the whole graph, and require equal channels and retention after each step. The ranking is the
 * same throughout: a destructive event beats others, then the later time wins, then the smaller
 * id, and an ancestor never shadows its descendant.
 */
#include "sync/hub_ledger.hpp"

#include <array>
#include <random>

#include <gtest/gtest.h>

#include "ledger_fixture.hpp"

namespace vovere::sync {
namespace {

using events::EventType;
using testing::filled;
using testing::HubFixture;

// A missing channel gives a marker text, so one string comparison covers both a wrong name and an
// unexpected deletion.
std::string channel_name(const HubLedger& l, std::uint8_t channel) {
  const auto* c = l.state.channel(filled(channel));
  return c ? c->name : "<none>";
}

TEST(HubLedger, ConcurrentUpdatesEndWithTheWinnerWhateverTheOrder) {
  HubFixture f;
  const auto create = f.channel(EventType::ChannelCreate, 1, "general", 1);
  struct Case {
    std::uint64_t first_time, second_time;
    bool second_shadowed;
  };
  // Times 7 then 5: the 5 is shadowed. Times 5 then 7: both projected, 7 last.
  const Case cases[] = {{7, 5, true}, {5, 7, false}};
  // Both updates name only the create as parent, so neither is an ancestor of the other and the
  // ranking has to decide. Each case starts from a fresh ledger.
  for (const auto& c : cases) {
    auto ledger = f.ledger();
    ASSERT_TRUE(ledger.insert(create, true));
    const auto a = f.channel(EventType::ChannelUpdate, 1, "t" + std::to_string(c.first_time),
                             c.first_time, {create.id()});
    const auto b = f.channel(EventType::ChannelUpdate, 1, "t" + std::to_string(c.second_time),
                             c.second_time, {create.id()});
    ASSERT_TRUE(ledger.insert(a, true));
    ASSERT_TRUE(ledger.insert(b, true));  // shadowed events still succeed
    EXPECT_EQ(channel_name(ledger, 1), "t7");
    // The create and both updates count here: a shadowed event changes no state but is still
    // stored and still pending.
    EXPECT_EQ(ledger.pending_events.size(), 3u);
    EXPECT_EQ(ledger.dag.size(), 3u);
  }
}

TEST(HubLedger, EqualTimesGoToTheSmallerId) {
  HubFixture f;
  const auto create = f.channel(EventType::ChannelCreate, 1, "general", 1);
  const auto a = f.channel(EventType::ChannelUpdate, 1, "a", 5, {create.id()});
  const auto b = f.channel(EventType::ChannelUpdate, 1, "b", 5, {create.id()});
  // Ids depend on the event contents, so the test works out the winner instead of fixing it in
  // advance.
  const std::string expected = a.id() < b.id() ? "a" : "b";
  for (bool a_first : {true, false}) {
    auto ledger = f.ledger();
    // Inserted with false, an event goes into the graph and the state but not into pending_events,
    // which is checked at the end.
    ASSERT_TRUE(ledger.insert(create, false));
    ASSERT_TRUE(ledger.insert(a_first ? a : b, false));
    ASSERT_TRUE(ledger.insert(a_first ? b : a, false));
    EXPECT_EQ(channel_name(ledger, 1), expected);
    EXPECT_TRUE(ledger.pending_events.empty());
  }
}

TEST(HubLedger, DeleteWinsByKindAndRecreateAfterItProjects) {
  HubFixture f;
  auto ledger = f.ledger();
  const auto create = f.channel(EventType::ChannelCreate, 1, "general", 1);
  const auto del = f.channel_delete(1, 2, {create.id()});
  // Kind is compared before time: this update has time 9 against the delete's 2 and still loses.
  const auto update = f.channel(EventType::ChannelUpdate, 1, "late", 9, {create.id()});
  ASSERT_TRUE(ledger.insert(create, true));
  ASSERT_TRUE(ledger.insert(del, true));
  ASSERT_TRUE(ledger.insert(update, true));  // shadowed by the delete
  EXPECT_EQ(channel_name(ledger, 1), "<none>");

  // A re-create with the delete (and the shadowed update) among its ancestors is projected.
  const auto recreate = f.channel(EventType::ChannelCreate, 1, "again", 3, {del.id(), update.id()});
  // Its time 3 is below the update's 9, and a concurrent delete would win by kind. It is projected
  // only because both are its parents.
  ASSERT_TRUE(ledger.insert(recreate, true));
  EXPECT_EQ(channel_name(ledger, 1), "again");
}

TEST(HubLedger, DuplicateInsertFailsAndChangesNothing) {
  HubFixture f;
  auto ledger = f.ledger();
  const auto create = f.channel(EventType::ChannelCreate, 1, "general", 1);
  ASSERT_TRUE(ledger.insert(create, true));
  const auto state = ledger.state;
  // As it was, or with its signature changed (the id leaves the signature out).
  auto forged = create;
  (*forged.signature)[0] ^= 1;
  // The forged copy has the same id and a bad signature. The exact text shows that the duplicate
  // is reported, not the signature.
  for (const auto& copy : {create, forged}) {
    auto again = ledger.insert(copy, true);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(),
              "validation error: DAG insert: duplicate event: " + create.id().to_hex());
  }
  EXPECT_EQ(ledger.pending_events.size(), 1u);
  EXPECT_EQ(ledger.state, state);
  // The signature first stored is kept: a copy with the same id does not replace it.
  EXPECT_EQ(ledger.dag.find(create.id())->signature, create.signature);
}

TEST(HubLedger, RefusedEventStaysInGraphPendingAndTips) {
  HubFixture f;
  auto ledger = f.ledger();
  // Deleting a channel that does not exist is refused by the rules.
  const auto del = f.channel_delete(9, 1, {});
  // A State error comes after the event has been stored, so a failed insert does not mean that the
  // ledger is unchanged.
  auto result = ledger.insert(del, true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), SyncError::Kind::State);
  EXPECT_TRUE(result.error().to_string().starts_with("state error: "));
  EXPECT_TRUE(ledger.dag.contains(del.id()));
  EXPECT_EQ(ledger.pending_events.size(), 1u);
  EXPECT_TRUE(ledger.state.tips.contains(del.id()));
}

TEST(HubLedger, InvalidSignatureIsAValidationError) {
  HubFixture f;
  auto ledger = f.ledger();
  auto e = f.channel(EventType::ChannelCreate, 1, "general", 1);
  (*e.signature)[0] ^= 1;
  auto result = ledger.insert(e, true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), SyncError::Kind::Validation);
  // The signature is checked before anything is stored, so unlike an event refused by the rules,
  // this one leaves no trace in the graph.
  EXPECT_TRUE(ledger.dag.empty());
  EXPECT_TRUE(ledger.pending_events.empty());
}

// The scan as first defined: walk the whole topological order for every insert.
struct ReferenceLedger {
  hub_rules::HubState state;
  events::EventDag dag;

  // Walks breadth first from n through the parents and tells whether e is reached. An event counts
  // as its own ancestor, and parents that are not in the graph are passed over.
  static bool ancestor(const events::EventDag& dag, const events::EventId& e,
                       const events::EventId& n) {
    std::vector<events::EventId> queue{n};
    std::set<events::EventId> seen;
    // The queue grows while it is read, so it is walked by index: push_back can invalidate
    // iterators.
    for (std::size_t i = 0; i < queue.size(); ++i) {
      if (queue[i] == e) return true;
      // Merged branches reach the same event by many paths. Without this check each path would be
      // walked again.
      if (!seen.insert(queue[i]).second) continue;
      if (auto* ev = dag.find(queue[i])) {
        for (auto& p : ev->parents) {
          if (dag.contains(p)) queue.push_back(p);
        }
      }
    }
    return false;
  }

  void insert(const events::EventEnvelope& n) {
    // The event joins the graph first, so that the ancestor walk can start from its id. The result
    // is dereferenced unchecked, so callers must leave out duplicates.
    const auto id = *dag.insert(n);
    // The first 32 bytes of a body name its target. A shorter body cannot be compared and counts
    // as matching.
    auto same_target = [](const events::EventEnvelope& a, const events::EventEnvelope& b) {
      return a.body.size() < 32 || b.body.size() < 32 ||
             std::equal(a.body.begin(), a.body.begin() + 32, b.body.begin());
    };
    const auto order = dag.topological_order();
    for (auto it = order.begin(); it != order.end(); ++it) {
      const events::EventEnvelope& e = *it;
      const auto e_id = it.id();
      if (e_id == id || e.hub_id != n.hub_id) continue;
      const auto ce = conflict_category(e.event_type), cn = conflict_category(n.event_type);
      // An overwrite and a channel delete can conflict although neither their types nor their
      // categories need match, so the pair is named in both orders.
      const bool po_del = (e.event_type == EventType::PermissionOverwrite &&
                           n.event_type == EventType::ChannelDelete) ||
                          (n.event_type == EventType::PermissionOverwrite &&
                           e.event_type == EventType::ChannelDelete);
      // Sharing the category Other or Overwrite is not enough to conflict; there the types must be
      // equal, or be the pair above.
      const bool candidates =
          e.event_type == n.event_type ||
          (ce == cn && ce != ConflictCategory::Other && ce != ConflictCategory::Overwrite) ||
          po_del;
      if (!candidates) continue;
      // Two events of the Hub category conflict whatever their bodies hold, so the target is
      // compared only for the rest.
      if (!(ce == ConflictCategory::Hub && cn == ConflictCategory::Hub) && !same_target(e, n))
        continue;
      // For a new update at time 5 against a stored one at 7, neither is destructive and 7 > 5, so
      // the stored one wins. At equal times it wins only with the smaller id.
      const bool nd = is_destructive(n.event_type), ed = is_destructive(e.event_type);
      bool e_wins = nd && !ed                          ? false
                    : ed && !nd                        ? true
                    : e.logical_time != n.logical_time ? e.logical_time > n.logical_time
                                                       : e_id < id;
      if (!e_wins) continue;
      // A winner that the new event descends from does not shadow it, since the new event was
      // built on top of it. This walk is the costly check, so it comes last.
      if (ancestor(dag, e_id, id)) continue;
      return;  // shadowed
    }
    (void)state.apply_event(n);
  }
};

// A random channel event (create, update, delete), or retention change when `retention`, on
// one of `channels` channels, at a random time.
events::EventEnvelope random_event(const HubFixture& f, std::mt19937& rng, int i, int channels,
                                   bool retention, std::vector<events::EventId> parents) {
  // Callers draw parents at random and may name one twice. Sorting puts repeats side by side,
  // where unique can drop them.
  std::sort(parents.begin(), parents.end());
  parents.erase(std::unique(parents.begin(), parents.end()), parents.end());
  // Times run from 1 to 6 only, so equal times and late events with low times are common.
  const std::uint64_t time = 1 + rng() % 6;
  const auto channel = static_cast<std::uint8_t>(1 + rng() % channels);
  // Without retention the draw is 0 to 2 and the default case is not reached. Deletes and
  // retention changes do not carry i, so two draws can give the same event and the same id.
  switch (rng() % (retention ? 4 : 3)) {
    case 0:
      return f.channel(EventType::ChannelCreate, channel, "c" + std::to_string(i), time, parents);
    case 1:
      return f.channel(EventType::ChannelUpdate, channel, "u" + std::to_string(i), time, parents);
    case 2:
      return f.channel_delete(channel, time, parents);
    default: {
      core::Bytes out;
      hub_rules::encode_retention_body(out, hub_rules::RetentionBody{});
      return f.event(EventType::RetentionPolicySet, std::move(out), time, parents);
    }
  }
}

TEST(HubLedger, IndexedScanMatchesTheFullWalkOnRandomHistories) {
  HubFixture f;
  // The seed is fixed, so a failure comes back with the same round and step on the next run.
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    auto ledger = f.ledger();
    ReferenceLedger reference{f.initial_state(), {}};
    std::vector<events::EventEnvelope> events;
    for (int i = 0; i < 40; ++i) {
      std::vector<events::EventId> parents;
      // In odd rounds the events at i = 7, 15, 23, 31 and 39 merge, while even rounds let the tips
      // pile up. Both shapes of graph are covered.
      if (round % 2 == 1 && i % 8 == 7) {
        // A merge of every tip: the graph gets a single tip.
        parents.assign(ledger.state.tips.begin(), ledger.state.tips.end());
      }
      for (int k = 0; k < 2 && !events.empty() && parents.empty(); ++k) {
        parents.push_back(events[rng() % events.size()].id());
      }
      auto e = random_event(f, rng, i, 3, true, std::move(parents));
      // A repeated event would be refused by the ledger and would break the unchecked dereference
      // in the reference, so neither gets it.
      if (ledger.dag.contains(e.id())) continue;
      events.push_back(e);
      (void)ledger.insert(e, true);
      reference.insert(e);
      // Comparing after each event makes the failure message point at the first step where the two
      // differ.
      ASSERT_EQ(ledger.state.channels, reference.state.channels) << round << " " << i;
      ASSERT_EQ(ledger.state.retention, reference.state.retention) << round << " " << i;
    }
  }
}

// Long histories that never narrow to one tip: each event builds on two of the last few,
// so old winners are recognised as ancestors through the tips' recomputed coverage.
TEST(HubLedger, IndexedScanMatchesTheFullWalkOnLongWideHistories) {
  HubFixture f;
  std::mt19937 rng(11);
  auto ledger = f.ledger();
  ReferenceLedger reference{f.initial_state(), {}};
  std::vector<events::EventEnvelope> events;
  for (int i = 0; i < 600; ++i) {
    std::vector<events::EventId> parents;
    for (int k = 0; k < 2 && !events.empty(); ++k) {
      // With 8 events the window is 5 and the index falls between 3 and 7. With a single event the
      // window is 1 and the index 0.
      const std::size_t window = std::min<std::size_t>(events.size(), 5);
      parents.push_back(events[events.size() - 1 - rng() % window].id());
    }
    // Twelve channels spread the conflicts thin, so the last winner on a channel can lie far back
    // in the history.
    auto e = random_event(f, rng, i, 12, false, std::move(parents));
    if (ledger.dag.contains(e.id())) continue;
    events.push_back(e);
    (void)ledger.insert(e, true);
    reference.insert(e);
    ASSERT_EQ(ledger.state.channels, reference.state.channels) << i;
    ASSERT_EQ(ledger.state.retention, reference.state.retention) << i;
  }
}

// Two branches from one root that go apart for long stretches: now and then one names the
// other's head too, and at the end one event merges them. Old winners on the other branch
// are told apart from ancestors through the links between the branches.
TEST(HubLedger, IndexedScanMatchesTheFullWalkOnTwoLongBranches) {
  HubFixture f;
  std::mt19937 rng(5);
  auto ledger = f.ledger();
  ReferenceLedger reference{f.initial_state(), {}};
  // Gives the event to both ledgers and returns its id, or nothing for a repeat. Shadowed and
  // refused events return an id too, since both stay in the graph.
  const auto add = [&](events::EventEnvelope e) -> std::optional<events::EventId> {
    if (ledger.dag.contains(e.id())) return std::nullopt;
    const auto id = e.id();
    (void)ledger.insert(e, true);
    reference.insert(e);
    return id;
  };
  const auto root = add(f.channel(EventType::ChannelCreate, 1, "root", 1));
  ASSERT_TRUE(root);
  std::array<events::EventId, 2> heads{*root, *root};
  for (int i = 0; i < 400; ++i) {
    const std::size_t branch = rng() % 2;
    std::vector<events::EventId> parents{heads[branch]};
    // About one event in twelve also names the other branch's head, which makes everything behind
    // that head an ancestor.
    if (rng() % 12 == 0) parents.push_back(heads[1 - branch]);
    if (i == 399) parents = {heads[0], heads[1]};
    // Only the drawn branch moves on, and a repeated event leaves its head where it was.
    if (auto id = add(random_event(f, rng, i, 3, true, std::move(parents)))) heads[branch] = *id;
    ASSERT_EQ(ledger.state.channels, reference.state.channels) << i;
    ASSERT_EQ(ledger.state.retention, reference.state.retention) << i;
  }
}

// Any graph: each event names up to three events anywhere in the history, so that chains
// start and end everywhere.
TEST(HubLedger, IndexedScanMatchesTheFullWalkOnScatteredParents) {
  HubFixture f;
  std::mt19937 rng(13);
  auto ledger = f.ledger();
  ReferenceLedger reference{f.initial_state(), {}};
  std::vector<events::EventId> ids;
  for (int i = 0; i < 400; ++i) {
    std::vector<events::EventId> parents;
    // The first event has nothing to name and is a root; later ones draw one to three parents,
    // fewer after repeats are dropped.
    const int count = ids.empty() ? 0 : static_cast<int>(1 + rng() % 3);
    for (int k = 0; k < count; ++k) parents.push_back(ids[rng() % ids.size()]);
    auto e = random_event(f, rng, i, 4, true, std::move(parents));
    if (ledger.dag.contains(e.id())) continue;
    ids.push_back(e.id());
    (void)ledger.insert(e, true);
    reference.insert(e);
    ASSERT_EQ(ledger.state.channels, reference.state.channels) << i;
    ASSERT_EQ(ledger.state.retention, reference.state.retention) << i;
  }
}

}  // namespace
}  // namespace vovere::sync
