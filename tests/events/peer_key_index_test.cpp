/*
 * Checks an index that maps scopes to peers and peers to scopes. The tests change it by pair or by
 * whole peer, then read both maps back. expect_consistent turns each map into a set of pairs and
 * compares the two, so a change that reached one direction only is caught.
 */
#include "events/peer_key_index.hpp"

#include <random>
#include <set>

#include <gtest/gtest.h>

#include "event_fixtures.hpp"

namespace vovere::events {
namespace {

using testing::filled;

// Both directions hold the same pairs and no empty set.
void expect_consistent(const PeerKeyIndex& index) {
  // Pairs from both maps are stored as scope key, then peer, so the two sets compare directly.
  std::set<std::pair<core::ByteArray<33>, PeerId>> forward_pairs, reverse_pairs;
  for (const auto& [scope, peers] : index.forward()) {
    // An empty set adds no pair, so the final comparison would not notice it.
    EXPECT_FALSE(peers.empty());
    for (const PeerId& p : peers) forward_pairs.insert({scope.key(), p});
  }
  for (const auto& [peer, scopes] : index.reverse()) {
    EXPECT_FALSE(scopes.empty());
    for (const PeerScope& s : scopes) reverse_pairs.insert({s.key(), peer});
  }
  EXPECT_EQ(forward_pairs, reverse_pairs);
}

std::set<PeerId> as_set(const PeerIdSet& s) {
  return {s.begin(), s.end()};
}

class PeerKeyIndexTest : public ::testing::Test {
 protected:
  const PeerId p = filled(0x01);
  const PeerId q = filled(0x02);
  const PeerScope h = PeerScope::hub(filled(0xaa));
  const PeerScope other = PeerScope::hub(filled(0xbb));
  PeerKeyIndex index;
};

TEST_F(PeerKeyIndexTest, UnknownScopeIsEmptyAndCreatesNothing) {
  index.insert(p, PeerScope::all());
  EXPECT_TRUE(index.peers(h).empty());
  EXPECT_EQ(index.forward().size(), 1u);
  EXPECT_EQ(index.reverse().size(), 1u);
}

TEST_F(PeerKeyIndexTest, RemovePeerThenLastPair) {
  index.insert(p, h);
  index.insert(q, h);
  index.insert(p, other);
  index.insert(p, PeerScope::all());
  index.insert(p, h);  // already there
  expect_consistent(index);

  // p has three scopes. The other hub and all() lose their last peer and must vanish, while h
  // stays because of q.
  index.remove_peer(p);
  EXPECT_EQ(as_set(index.peers(h)), std::set{q});
  EXPECT_FALSE(index.forward().contains(other));
  EXPECT_FALSE(index.forward().contains(PeerScope::all()));
  EXPECT_FALSE(index.reverse().contains(p));
  expect_consistent(index);

  index.remove(q, h);
  EXPECT_TRUE(index.forward().empty());
  EXPECT_TRUE(index.reverse().empty());
}

TEST_F(PeerKeyIndexTest, RemovingAbsentPairsChangesNothing) {
  index.insert(q, h);
  // Covers an unknown peer with a known scope, a known peer with an unknown scope, and an unknown
  // peer alone.
  index.remove(p, h);
  index.remove(q, other);
  index.remove_peer(p);
  EXPECT_EQ(as_set(index.peers(h)), std::set{q});
  EXPECT_EQ(index.reverse().at(q).size(), 1u);
  expect_consistent(index);
}

TEST_F(PeerKeyIndexTest, PeersIsASnapshot) {
  index.insert(p, h);
  const PeerIdSet snapshot = index.peers(h);
  index.insert(q, h);
  index.remove_peer(p);
  EXPECT_EQ(as_set(snapshot), std::set{p});
  EXPECT_EQ(as_set(index.peers(h)), std::set{q});
}

TEST_F(PeerKeyIndexTest, ScopesCompareByFormAndId) {
  EXPECT_EQ(PeerScope::hub(filled(0xaa)), h);
  EXPECT_NE(h, other);
  // A hub scope with a default id must not be taken for all().
  EXPECT_NE(PeerScope::hub(HubId{}), PeerScope::all());
  EXPECT_EQ(PeerScope::all().kind(), PeerScope::Kind::All);
  EXPECT_EQ(h.hub_id(), filled(0xaa));
}

TEST_F(PeerKeyIndexTest, RandomOperationsKeepBothDirectionsInStep) {
  // The fixed seed repeats the same sequence on each run. Six peers and four scopes are few enough
  // that inserts often repeat and removals often hit.
  std::mt19937 rng(3);
  for (int i = 0; i < 2000; ++i) {
    const PeerId peer = filled(static_cast<std::uint8_t>(rng() % 6));
    const PeerScope scope =
        rng() % 4 == 0 ? PeerScope::all() : PeerScope::hub(filled(0x10 + rng() % 3));
    // Half of the draws insert, to offset remove_peer, which can drop up to four pairs at once.
    switch (rng() % 4) {
      case 0:
      case 1:
        index.insert(peer, scope);
        EXPECT_TRUE(index.peers(scope).contains(peer));
        break;
      case 2:
        index.remove(peer, scope);
        EXPECT_FALSE(index.peers(scope).contains(peer));
        break;
      default:
        index.remove_peer(peer);
        EXPECT_FALSE(index.reverse().contains(peer));
    }
  }
  expect_consistent(index);
}

}  // namespace
}  // namespace vovere::events
