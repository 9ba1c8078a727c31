/*
 * Exercises the relay's circuit table, which maps circuit ids to pairs of peers and also indexes
 * circuits by peer. Each table test builds a fresh table, opens circuits through it and reads both
 * views back, since an open or a close has to keep them in step. An open that succeeds returns an
 * empty error, hence the false checks.
 */
#include <gtest/gtest.h>

#include "net/relay/circuit_table.hpp"

namespace vovere::net {
namespace {

core::Id32 peer(std::uint32_t n) {
  core::Id32 v{};
  v[0] = static_cast<std::uint8_t>(n);
  v[1] = static_cast<std::uint8_t>(n >> 8);
  return v;
}

TEST(CircuitTable, CapacityComesBeforeThePeerLimit) {
  CircuitTable table;
  // Every peer here is used once, up to 226 and 227 at i = 63, so no peer limit can cause the
  // refusal below.
  for (std::uint32_t i = 0; i < 64; ++i) ASSERT_FALSE(table.open(peer(100 + 2 * i), peer(101 + 2 * i), i + 1, 5));
  EXPECT_EQ(table.open(peer(1), peer(2), 1000, 5), kRelayAtCapacity);
}

TEST(CircuitTable, TenCircuitsPerPeerOnEitherEnd) {
  for (const bool as_a : {true, false}) {
    SCOPED_TRACE(as_a ? "as requester" : "as target");
    CircuitTable table;
    const auto busy = peer(1);
    for (std::uint32_t i = 0; i < 9; ++i) {
      ASSERT_FALSE(as_a ? table.open(busy, peer(10 + i), i + 1, 0) : table.open(peer(10 + i), busy, i + 1, 0));
    }
    // Busy is the requester in both passes, so the second pass counts nine target places plus this
    // one together.
    EXPECT_FALSE(table.open(busy, peer(50), 100, 0));  // the 10th
    EXPECT_EQ(as_a ? table.open(busy, peer(51), 101, 0) : table.open(peer(51), busy, 101, 0), kPeerCircuitLimit);
  }
}

TEST(CircuitTable, AnIdInUseIsRefusedAndTheFirstCircuitStays) {
  CircuitTable table;
  ASSERT_FALSE(table.open(peer(1), peer(2), 7, 10));
  EXPECT_EQ(table.open(peer(3), peer(4), 7, 11), kCircuitIdInUse);
  EXPECT_EQ(table.other_end(7, peer(1)), peer(2));
  EXPECT_EQ(table.other_end(7, peer(3)), std::nullopt);
  EXPECT_TRUE(table.circuits_of(peer(3)).empty());
  EXPECT_EQ(table.size(), 1u);
}

TEST(CircuitTable, CloseRemovesThePeersEntries) {
  CircuitTable table;
  ASSERT_FALSE(table.open(peer(1), peer(2), 7, 10));
  ASSERT_FALSE(table.open(peer(1), peer(3), 8, 10));
  table.find(7)->bytes += 100;
  auto closed = table.close(7);
  ASSERT_TRUE(closed.has_value());
  EXPECT_FALSE(closed->open);
  EXPECT_EQ(closed->bytes, 100u);
  EXPECT_EQ(table.circuits_of(peer(1)), (std::vector<std::uint64_t>{8}));
  EXPECT_TRUE(table.circuits_of(peer(2)).empty());
  EXPECT_EQ(table.close(7), std::nullopt);
  table.close(8);
  EXPECT_EQ(table.peer_entries(), 0u);
}

TEST(CircuitTable, FirstCircuitIdIsInRange) {
  std::uint64_t previous = 0;
  bool differ = false;
  for (int i = 0; i < 16; ++i) {
    const auto v = first_circuit_id();
    EXPECT_GE(v, 1u);
    EXPECT_LE(v, std::uint64_t{1} << 62);
    // The first draw has nothing to compare with; one difference among sixteen is enough.
    if (i > 0 && v != previous) differ = true;
    previous = v;
  }
  EXPECT_TRUE(differ);
}

}  // namespace
}  // namespace vovere::net
