/*
 * Checks the bounded memory of seen ids: insert reports whether an id is new, and at 4096 ids the
 * one inserted longest ago makes room. SeenSets keeps messages and updates apart.
 */
#include "supervisor/seen_sets.hpp"

#include <gtest/gtest.h>

namespace vovere::supervisor {
namespace {

// Spreads all four bytes of n over the id. With one byte, ids would repeat after 256 and the set
// could not be filled.
core::Id32 id(std::uint32_t n) {
  core::Id32 out{};
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(n >> (8 * i));
  out[31] = 0x5A;
  return out;
}

TEST(SeenIdSet, OldestFirstInsertionLeavesFirst) {
  SeenIdSet set;
  for (std::uint32_t i = 0; i < SeenIdSet::kCapacity; ++i) ASSERT_TRUE(set.insert(id(i)));
  EXPECT_EQ(set.size(), 4096u);
  // Seeing id 0 again does not move it to the back.
  EXPECT_FALSE(set.insert(id(0)));
  // The 4097th distinct id. It evicts id 0 despite the recent repeat, because age counts from
  // insertion.
  EXPECT_TRUE(set.insert(id(4096)));
  EXPECT_EQ(set.size(), 4096u);
  EXPECT_FALSE(set.contains(id(0)));
  EXPECT_TRUE(set.contains(id(1)));
  EXPECT_TRUE(set.insert(id(0)));  // new again; this evicts id 1
  EXPECT_FALSE(set.contains(id(1)));
  EXPECT_TRUE(set.contains(id(2)));
  EXPECT_EQ(set.size(), 4096u);
}

TEST(SeenIdSet, RepeatIsRefusedUntilEvicted) {
  SeenIdSet set;
  EXPECT_TRUE(set.insert(id(1)));
  EXPECT_FALSE(set.insert(id(1)));
  EXPECT_EQ(set.size(), 1u);
}

TEST(SeenSets, MessagesAndUpdatesAreIndependent) {
  SeenSets seen;
  EXPECT_TRUE(seen.mark_message_seen(id(7)));
  // The same id is new here again, since marking a message leaves the update set untouched.
  EXPECT_TRUE(seen.mark_update_seen(id(7)));
  EXPECT_FALSE(seen.mark_message_seen(id(7)));
  EXPECT_FALSE(seen.mark_update_seen(id(7)));
}

}  // namespace
}  // namespace vovere::supervisor
