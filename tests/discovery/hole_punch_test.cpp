/*
 * Checks the bookkeeping of hole punching without a network: the order in which an entry offers
 * remote addresses, its state changes, its limits on tries and time, and how the table replaces
 * and drops entries. Time is passed in as plain milliseconds, so a deadline can be hit exactly. An
 * entry moves from New through LocalSorted to RemoteKnown, which needs sort_local before
 * set_remote. Asking the table for a pair of ids it already holds restarts that entry.
 */
#include "net/relay/hole_punch.hpp"

#include <gtest/gtest.h>

#include "discovery/discovery_support.hpp"

namespace vovere::net::relay {
namespace {

using discovery::test_support::addr;

Id32 id(std::uint8_t fill) {
  Id32 out;
  out.fill(fill);
  return out;
}

AddressCandidate cand(std::string_view text, std::uint32_t priority) {
  return {addr(text), priority, true};
}

// Brings an entry to RemoteKnown with start time 1000. The order matters: set_remote on an entry
// whose local list was not sorted stores the candidates but leaves the state at New, and
// next_remote then returns nothing.
HolePunchEntry& remote_known(HolePunchTable& table, std::vector<AddressCandidate> remote) {
  auto& e = table.entry(id(1), id(2), 7, 1000);
  e.push_local(cand("192.168.1.2:1", 100));
  e.sort_local();
  e.set_remote(std::move(remote));
  return e;
}

TEST(HolePunchEntry, NextRemoteWalksBySortedPriority) {
  HolePunchTable table;
  auto& e = remote_known(table, {cand("1.0.0.1:1", 100), cand("1.0.0.2:1", 200),
                                 cand("1.0.0.3:1", 180), cand("1.0.0.4:1", 180)});
  ASSERT_EQ(e.state, HolePunchState::RemoteKnown);
  // Sorted by falling priority this is 200, 180, 180, 100. The two 180s keep their arrival order,
  // and attempt 4 wraps round to the first address (4 mod 4 = 0).
  const std::string_view want[] = {"1.0.0.2:1", "1.0.0.3:1", "1.0.0.4:1", "1.0.0.1:1", "1.0.0.2:1"};
  for (std::uint32_t attempt = 0; attempt < 5; ++attempt) {
    e.attempts = attempt;
    EXPECT_EQ(e.next_remote(), addr(want[attempt])) << attempt;
  }
  // The stored list keeps its arrival order.
  EXPECT_EQ(e.remote_candidates[0].priority, 100u);
}

TEST(HolePunchEntry, StateTransitions) {
  HolePunchTable table;
  const struct {
    const char* name;
    bool sort;
    std::vector<AddressCandidate> remote;
    HolePunchState want;
    bool has_next;
  } cases[] = {
      {"new stays new", false, {cand("1.0.0.1:1", 1)}, HolePunchState::New, false},
      {"empty list keeps LocalSorted", true, {}, HolePunchState::LocalSorted, false},
      {"sorted and remote known", true, {cand("1.0.0.1:1", 1)}, HolePunchState::RemoteKnown, true},
  };
  for (const auto& c : cases) {
    // The cases share one key, so this call must reset what the case before left behind; otherwise
    // a RemoteKnown state would leak into the next one.
    auto& e = table.entry(id(1), id(2), 1, 0);
    if (c.sort) e.sort_local();
    e.set_remote(c.remote);
    EXPECT_EQ(e.state, c.want) << c.name;
    EXPECT_EQ(e.remote_candidates, c.remote) << c.name;
    EXPECT_EQ(e.next_remote().has_value(), c.has_next) << c.name;
  }
  // A finished entry must not be pulled back into the running states by a late sort_local.
  auto& e = table.entry(id(1), id(2), 1, 0);
  e.state = HolePunchState::Succeeded;
  e.sort_local();
  EXPECT_EQ(e.state, HolePunchState::Succeeded);
}

TEST(HolePunchEntry, PushLocalStopsAtEightAndSortIsStable) {
  HolePunchTable table;
  auto& e = table.entry(id(1), id(2), 1, 0);
  for (std::uint32_t i = 0; i < 9; ++i)
    e.push_local(cand("10.0.0." + std::to_string(i + 1) + ":1", i % 3 * 100));
  ASSERT_EQ(e.local_candidates.size(), 8u);
  e.sort_local();
  std::vector<std::string> order;
  for (const auto& c : e.local_candidates) order.push_back(c.addr.to_string());
  EXPECT_EQ(order,
            (std::vector<std::string>{"10.0.0.3:1", "10.0.0.6:1", "10.0.0.2:1", "10.0.0.5:1",
                                      "10.0.0.8:1", "10.0.0.1:1", "10.0.0.4:1", "10.0.0.7:1"}));
}

TEST(HolePunchEntry, ExhaustionAndTimeout) {
  HolePunchTable table;
  // Three candidates at five tries per candidate give a limit of 15. An entry without remote
  // candidates still gets five tries, as if it had one.
  auto& e = remote_known(table, {cand("1.0.0.1:1", 1), cand("1.0.0.2:1", 2), cand("1.0.0.3:1", 3)});
  e.attempts = 14;
  EXPECT_FALSE(e.out_of_attempts());
  e.attempts = 15;
  EXPECT_TRUE(e.out_of_attempts());
  HolePunchEntry none;
  none.attempts = 4;
  EXPECT_FALSE(none.out_of_attempts());
  none.attempts = 5;
  EXPECT_TRUE(none.out_of_attempts());

  // The entry started at 1000 with a timeout of 10000, so 11000 is still in time and 11001 is not.
  // A clock reading before the start counts as timed out.
  const struct {
    std::uint64_t now;
    bool timed_out;
  } times[] = {{1000, false}, {11000, false}, {11001, true}, {999, true}};
  for (const auto& t : times) EXPECT_EQ(e.timed_out(t.now), t.timed_out) << t.now;
}

// A finished entry goes however young it is, while an unfinished one goes by its age alone.
TEST(HolePunchTable, ExpireRemovesFinishedAndOldEntries) {
  HolePunchTable table;
  const std::uint64_t start = 1'000'000;
  table.entry(id(1), id(2), 1, start);  // running
  table.entry(id(1), id(3), 1, start).state = HolePunchState::Succeeded;
  table.entry(id(1), id(4), 1, start - 10'001);  // too old
  table.entry(id(1), id(5), 1, start + 50);      // starts in the future
  table.entry(id(1), id(6), 1, start - 10'000);  // exactly at the limit
  table.expire(start);
  EXPECT_NE(table.get(id(1), id(2)), nullptr);
  EXPECT_EQ(table.get(id(1), id(3)), nullptr);
  EXPECT_EQ(table.get(id(1), id(4)), nullptr);
  EXPECT_EQ(table.get(id(1), id(5)), nullptr);
  EXPECT_NE(table.get(id(1), id(6)), nullptr);
  EXPECT_EQ(table.size(), 2u);
}

TEST(HolePunchTable, EntryStartsAfreshWithTheSettings) {
  HolePunchTable table;
  auto& e = remote_known(table, {cand("1.0.0.1:1", 1)});
  e.attempts = 3;
  // The same pair of ids with a new circuit and start time replaces the old entry instead of
  // adding one, so the size stays 1 and the three attempts are forgotten.
  auto& again = table.entry(id(1), id(2), 9, 5);
  EXPECT_EQ(again.attempts, 0u);
  EXPECT_EQ(again.state, HolePunchState::New);
  EXPECT_TRUE(again.remote_candidates.empty());
  EXPECT_EQ(again.circuit_id, 9u);
  EXPECT_EQ(again.started_ms, 5u);
  EXPECT_EQ(again.timeout_ms, 10'000u);
  EXPECT_EQ(again.unread_setting, 200u);
  EXPECT_EQ(again.max_local, 8u);
  EXPECT_EQ(again.tries_per_candidate, 5u);
  EXPECT_EQ(table.size(), 1u);
  table.entry(id(1), id(3), 1, 0);
  // The entry for ids 1 and 3 survives, since removal goes by the given peer and not by the shared
  // first id.
  table.remove_peer(id(2));
  EXPECT_EQ(table.get(id(1), id(2)), nullptr);
  EXPECT_EQ(table.size(), 1u);
}

TEST(IdSet, InsertAndRemoveAreIdempotent) {
  IdSet set;
  set.insert(id(1));
  set.insert(id(1));
  set.remove(id(2));
  EXPECT_EQ(set.size(), 1u);
  EXPECT_TRUE(set.contains(id(1)));
  set.remove(id(1));
  EXPECT_TRUE(set.empty());
}

}  // namespace
}  // namespace vovere::net::relay
