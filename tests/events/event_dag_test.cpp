/*
 * Checks the event graph's order, tips, children and time index under many insertion orders. Small
 * graphs pin single rules, such as duplicates, missing parents and parents that arrive late;
 * random graphs are compared with a separate plain implementation of the same ordering. A shared
 * helper cross-checks the graph's own indexes, and has a looser mode for graphs whose events did
 * not all come after their parents. Event ids are digests, so tests that need a certain id order
 * must sort, swap or search for it.
 */
#include "events/event_dag.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "event_fixtures.hpp"

namespace vovere::events {
namespace {

using testing::event_id;
using testing::make_event;

// An unsigned event whose id is made distinct by `salt`.
EventEnvelope ev(std::vector<EventId> parents, std::uint64_t salt, std::uint64_t time = 1) {
  // The salt fills the eight-byte body, lowest byte first, so events with the same parents and
  // time still get different ids.
  core::Bytes body(8);
  for (int i = 0; i < 8; ++i) body[i] = static_cast<std::uint8_t>(salt >> (8 * i));
  return make_event(EventType::ChannelCreate, time, std::move(parents), body);
}

std::vector<EventId> order_ids(const EventDag& dag) {
  std::vector<EventId> out;
  for (const EventEnvelope& e : dag.topological_order()) out.push_back(e.id());
  return out;
}

// Copies into an ordered set, so that comparisons do not depend on how EventIdSet iterates.
std::set<EventId> as_set(const EventIdSet& s) {
  return {s.begin(), s.end()};
}

// Kahn's algorithm with a FIFO queue, roots and each batch of children sorted by bytes,
// in-degrees counting distinct parents present in the graph.
std::vector<EventId> reference_order(const std::vector<EventEnvelope>& events) {
  std::map<EventId, std::set<EventId>> parents_in_graph;
  std::map<EventId, std::set<EventId>> children;
  // Enters all ids before any parent is looked up; otherwise a parent later in the list would be
  // taken for one outside the graph.
  for (const auto& e : events) parents_in_graph[e.id()];
  for (const auto& e : events) {
    for (const EventId& p : e.parents) {
      // Parents outside the graph get children here as well, but they never enter the queue, so
      // these entries are not used.
      children[p].insert(e.id());
      if (parents_in_graph.contains(p)) parents_in_graph[e.id()].insert(p);
    }
  }
  std::map<EventId, std::size_t> degree;
  std::deque<EventId> queue;
  for (const auto& [id, ps] : parents_in_graph) {
    degree[id] = ps.size();
    if (ps.empty()) queue.push_back(id);  // std::map iterates sorted
  }
  std::vector<EventId> out;
  while (!queue.empty()) {
    const EventId id = queue.front();
    queue.pop_front();
    out.push_back(id);
    // The children come sorted by id, and those freed by this event join the back of the queue as
    // one batch. Earlier batches keep their place even if their ids are larger.
    for (const EventId& child : children[id]) {
      // An event is queued when its last distinct parent has been taken. Both maps hold sets, so a
      // parent named twice is counted once and subtracted once.
      if (--degree[child] == 0) queue.push_back(child);
    }
  }
  return out;
}

// Checks the graph's fields against each other. The tips agree with the children only when
// every event came after its parents: insert makes the new event a tip regardless.
void expect_invariants(const EventDag& dag, bool parents_first = true) {
  std::size_t listed = 0;
  std::set<EventId> timed;
  for (const auto& [time, ids] : dag.by_time()) {
    listed += ids.size();
    for (const EventId& id : ids) {
      ASSERT_TRUE(dag.contains(id));
      EXPECT_EQ(dag.find(id)->logical_time, time);
      timed.insert(id);
    }
  }
  // The first count rules out missing or extra entries in the time index; the second, over
  // distinct ids, rules out an event listed twice in place of another.
  EXPECT_EQ(listed, dag.size());
  EXPECT_EQ(timed.size(), dag.size());
  for (const auto& [id, event] : dag.events()) {
    if (parents_first) {
      EXPECT_EQ(dag.tips().contains(id), !dag.children().contains(id));
    }
    // This direction holds for any insertion order: an event without children is a tip.
    if (!dag.children().contains(id)) {
      EXPECT_TRUE(dag.tips().contains(id));
    }
  }
  for (const EventId& tip : dag.tips()) EXPECT_TRUE(dag.contains(tip));
  // A shorter order would mean that some event was never freed, for example by a miscounted
  // parent.
  EXPECT_EQ(dag.topological_order().size(), dag.size());
}

TEST(EventDag, EmptyGraph) {
  EventDag dag;
  EXPECT_TRUE(dag.empty());
  EXPECT_TRUE(dag.tips().empty());
  EXPECT_TRUE(dag.children().empty());
  EXPECT_TRUE(dag.by_time().empty());
  EXPECT_TRUE(dag.topological_order().empty());
  EXPECT_EQ(dag.topological_order().begin(), dag.topological_order().end());
}

TEST(EventDag, SingleRootAndDuplicateInsert) {
  EventDag dag;
  const EventEnvelope root = ev({}, 1, 0);
  auto id = dag.insert(root);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, root.id());
  EXPECT_EQ(as_set(dag.tips()), std::set<EventId>{*id});
  EXPECT_EQ(order_ids(dag), std::vector<EventId>{*id});

  const EventEnvelope child = ev({*id}, 2);
  ASSERT_TRUE(dag.insert(child));
  // Snapshots from before the refused insert, to show that a duplicate leaves tips, time index and
  // order as they were.
  const auto tips = as_set(dag.tips());
  const auto by_time = dag.by_time();
  const auto order = order_ids(dag);

  auto again = dag.insert(child);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "duplicate event: " + child.id().to_hex());
  EXPECT_EQ(dag.size(), 2u);
  EXPECT_EQ(as_set(dag.tips()), tips);
  EXPECT_EQ(dag.by_time(), by_time);
  EXPECT_EQ(order_ids(dag), order);
  EXPECT_EQ(dag.children().at(*id).size(), 1u);
}

TEST(EventDag, BatchesAreSortedNotTheWholeQueue) {
  // Roots A < B; A's child C and B's child D with D < C: A, B, C, D.
  EventEnvelope a = ev({}, 10, 0);
  EventEnvelope b = ev({}, 11, 0);
  // Ids cannot be chosen, so the two roots are swapped until the names match the order A < B.
  if (b.id() < a.id()) std::swap(a, b);
  EventEnvelope c, d;
  // Tries salts until D's id is below C's. The step of 2 keeps the salts of C and D apart across
  // tries.
  for (std::uint64_t salt = 100;; salt += 2) {
    c = ev({a.id()}, salt);
    d = ev({b.id()}, salt + 1);
    if (d.id() < c.id()) break;
  }
  for (const auto& insertion : {std::vector{a, b, c, d}, std::vector{b, d, a, c}}) {
    EventDag dag;
    for (const auto& e : insertion) ASSERT_TRUE(dag.insert(e));
    // Taking A queues C behind B, and taking B queues D behind C. Sorting the whole queue would
    // put D before C once both wait there.
    EXPECT_EQ(order_ids(dag), (std::vector{a.id(), b.id(), c.id(), d.id()}));
    expect_invariants(dag);
  }
}

TEST(EventDag, DiamondAndForks) {
  EventDag dag;
  const EventId root = *dag.insert(ev({}, 1, 0));
  const EventId left = *dag.insert(ev({root}, 2));
  const EventId right = *dag.insert(ev({root}, 3));
  EXPECT_EQ(as_set(dag.tips()), (std::set{left, right}));
  EXPECT_EQ(as_set(dag.children().at(root)), (std::set{left, right}));

  // Naming both forks as parents takes both out of the tips and leaves one.
  const EventId merge = *dag.insert(ev({left, right}, 4, 2));
  EXPECT_EQ(as_set(dag.tips()), std::set{merge});
  const auto order = order_ids(dag);
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order.front(), root);
  EXPECT_EQ(order.back(), merge);
  // The two forks are freed together by the root, so the smaller id comes first.
  EXPECT_EQ(std::min(order[1], order[2]), order[1]);
  expect_invariants(dag);
}

TEST(EventDag, SameTimeKeepsInsertionOrder) {
  EventDag dag;
  const EventId root = *dag.insert(ev({}, 1, 0));
  const EventId x = *dag.insert(ev({root}, 2, 7));
  const EventId y = *dag.insert(ev({root}, 3, 7));
  // Ids at one logical time are listed as they were inserted, not sorted by id.
  EXPECT_EQ(dag.by_time().at(7), (std::vector{x, y}));
  EXPECT_EQ(dag.by_time().at(0), (std::vector{root}));
}

TEST(EventDag, ParentsOutsideTheGraphMakeARoot) {
  EventDag dag;
  const EventEnvelope orphan = ev({event_id(0xee)}, 1);
  const EventEnvelope root = ev({}, 2, 0);
  ASSERT_TRUE(dag.insert(orphan));
  ASSERT_TRUE(dag.insert(root));
  // Both are roots of the order; the missing parent still has a children entry.
  auto expected = std::vector{orphan.id(), root.id()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(order_ids(dag), expected);
  EXPECT_TRUE(dag.children().contains(event_id(0xee)));
  EXPECT_FALSE(dag.tips().contains(event_id(0xee)));
}

TEST(EventDag, ParentArrivingAfterItsChild) {
  const EventEnvelope root = ev({}, 1, 0);
  const EventEnvelope mid = ev({root.id()}, 2);
  const EventEnvelope leaf = ev({mid.id()}, 3);
  EventDag dag;
  // The leaf goes in while its parent is missing, and for now counts as a root of the order.
  ASSERT_TRUE(dag.insert(leaf));
  ASSERT_TRUE(dag.insert(root));
  EXPECT_EQ(order_ids(dag).size(), 2u);
  ASSERT_TRUE(dag.insert(mid));
  // The arrival of the middle event must move the leaf, already placed in the order, behind it.
  EXPECT_EQ(order_ids(dag), (std::vector{root.id(), mid.id(), leaf.id()}));
  // The late parent becomes a tip as every new event does.
  EXPECT_EQ(as_set(dag.tips()), (std::set{leaf.id(), mid.id()}));
  // The middle event is a tip that has a child, so the strict check of tips against children would
  // fail here.
  expect_invariants(dag, false);
}

// A parent named twice counts once: the child and its descendants stay in the order.
TEST(EventDag, RepeatedParentDoesNotDropDescendants) {
  EventDag dag;
  const EventId root = *dag.insert(ev({}, 1, 0));
  // Counting the root twice would leave this event waiting for a second parent that never comes,
  // and the event after it would be lost too.
  const EventId twice = *dag.insert(ev({root, root}, 2));
  const EventId after = *dag.insert(ev({twice}, 3));
  EXPECT_EQ(order_ids(dag), (std::vector{root, twice, after}));
  EXPECT_EQ(dag.children().at(root).size(), 1u);

  // Also when the order is recomputed whole (a parent arriving late).
  const EventEnvelope late_root = ev({}, 4, 0);
  const EventEnvelope twice_late = ev({late_root.id(), late_root.id()}, 5);
  ASSERT_TRUE(dag.insert(twice_late));
  ASSERT_TRUE(dag.insert(late_root));
  EXPECT_EQ(order_ids(dag).size(), 5u);
  expect_invariants(dag, false);
}

// Random graphs: several parents, branches, merges, repeated parents, shuffled insertion in
// parent-first order and in any order; the order always equals the reference.
TEST(EventDag, MatchesReferenceOrderOnRandomGraphs) {
  // The fixed seed repeats the same graphs on each run with the same library, and the round number
  // in a failure then names one of them.
  std::mt19937_64 rng(7);
  for (int round = 0; round < 20; ++round) {
    std::vector<EventEnvelope> events;
    const int n = 20 + static_cast<int>(rng() % 120);
    for (int i = 0; i < n; ++i) {
      std::vector<EventId> parents;
      // The first event is a root, and about one in eight of the later ones is too.
      if (i > 0 && rng() % 8 != 0) {
        const int count = 1 + static_cast<int>(rng() % 3);
        // Picks may repeat a parent. The reach is 6, 26 or 46 events back depending on the round,
        // and the minimum with i keeps the index from falling below zero.
        for (int k = 0; k < count; ++k) {
          // Mostly recent events, as tips would be.
          const int back = 1 + static_cast<int>(rng() % std::min(i, 6 + (round % 3) * 20));
          parents.push_back(events[i - back].id());
        }
      }
      // The round fills the salt's upper 32 bits and the index the lower ones, so no two events
      // share a salt.
      events.push_back(ev(parents, static_cast<std::uint64_t>(round) << 32 | i, i));
    }
    const auto expected = reference_order(events);

    EventDag in_order;
    for (const auto& e : events) ASSERT_TRUE(in_order.insert(e));
    EXPECT_EQ(order_ids(in_order), expected) << "round " << round;
    expect_invariants(in_order);

    auto shuffled = events;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    EventDag any_order;
    for (const auto& e : shuffled) ASSERT_TRUE(any_order.insert(e));
    EXPECT_EQ(order_ids(any_order), expected) << "round " << round;

    // Prefixes agree too, checked along the way.
    EventDag growing;
    std::vector<EventEnvelope> prefix;
    // Checks about five prefixes per graph: with 100 events the step is 21, giving i = 0, 21, 42,
    // 63 and 84. Asking for the order between inserts tests that it stays right as the graph
    // grows.
    for (std::size_t i = 0; i < events.size(); i += 1 + events.size() / 5) {
      for (std::size_t k = prefix.size(); k <= i; ++k) {
        prefix.push_back(events[k]);
        ASSERT_TRUE(growing.insert(events[k]));
      }
      EXPECT_EQ(order_ids(growing), reference_order(prefix));
    }

    // Copying and moving must carry the order along with the events.
    const EventDag copy = in_order;
    EXPECT_EQ(order_ids(copy), expected);
    EventDag moved = std::move(any_order);
    EXPECT_EQ(order_ids(moved), expected);
  }
}

TEST(EventIdSet, InsertReportsPresence) {
  EventIdSet set;
  // The result tells whether the id was already there, the reverse of what std::set reports.
  EXPECT_FALSE(set.insert(event_id(1)));
  EXPECT_TRUE(set.insert(event_id(1)));
  EXPECT_EQ(set.size(), 1u);
  set.insert(event_id(2));
  auto ids = collect_event_ids(set);
  // Sorted first, because the set promises no order of its own here.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector{event_id(1), event_id(2)}));
}

}  // namespace
}  // namespace vovere::events
