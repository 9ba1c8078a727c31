/*
 * Checks the limit of 128 peers in PeerTable and what insert, get, remove and set_timestamp leave
 * behind. The helpers derive a peer id from a small number, so a test finds a record again by
 * calling peer() with the same number. The tests share no state: each one builds its own table.
 */
#include "supervisor/peer_table.hpp"

#include <gtest/gtest.h>

namespace vovere::supervisor {
namespace {

// Only the low 16 bits of n reach the id: 500 (0x01F4) gives bytes F4 01. Numbers 65536 apart
// would therefore name the same peer.
PeerId peer(std::uint32_t n) {
  PeerId id{};
  id[0] = static_cast<std::uint8_t>(n);
  id[1] = static_cast<std::uint8_t>(n >> 8);
  id[31] = 0xEE;
  return id;
}

PeerRecord record(std::uint32_t n, std::uint16_t port, std::uint64_t secs) {
  PeerRecord r;
  r.address = core::SocketAddr::v4({127, 0, 0, 1}, port);
  r.peer_id = peer(n);
  r.first_seen = r.last_seen = secs;
  return r;
}

// Uses EXPECT because ASSERT needs a function returning void. Peers get the ids 0 to count - 1, so
// 500 is a new peer in these tests and 7 a held one.
PeerTable filled_with(std::uint32_t count) {
  PeerTable table;
  for (std::uint32_t i = 0; i < count; ++i) EXPECT_TRUE(table.insert(record(i, 1000, 10)));
  return table;
}

TEST(PeerTable, FullTableRefusesNewPeersButReplacesHeldOnes) {
  struct Case {
    const char* name;
    std::uint32_t held;
    std::uint32_t offered;  // < held: a peer already present
    bool accepted;
    std::size_t size_after;
  };
  const Case cases[] = {
      {"full, new peer", 128, 500, false, 128},
      {"full, held peer", 128, 7, true, 128},
      {"127, held peer", 127, 7, true, 127},
      {"127, new peer", 127, 500, true, 128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerTable table = filled_with(c.held);
    // Port 2000 and time 99 differ from the 1000 and 10 of filled_with, which shows whether the
    // new record really took the old one's place.
    auto inserted = table.insert(record(c.offered, 2000, 99));
    EXPECT_EQ(inserted.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(inserted.error().kind(), net::NetErrorKind::MaxPeersReached);
      EXPECT_EQ(inserted.error().display(), "maximum peers reached (limit: 128)");
      EXPECT_EQ(table.get(peer(c.offered)), nullptr);
    } else {
      const auto* held = table.get(peer(c.offered));
      ASSERT_NE(held, nullptr);
      EXPECT_EQ(held->address.port, 2000);
      // first_seen is 99 and not 10: insert does not carry the earlier time over from the replaced
      // record.
      EXPECT_EQ(held->first_seen, 99u);
      EXPECT_EQ(held->last_seen, 99u);
    }
    EXPECT_EQ(table.size(), c.size_after);
  }
}

TEST(PeerTable, ReplacingDropsTheOldRecordWhole) {
  PeerTable table;
  auto first = record(1, 1000, 10);
  first.hubs.insert(peer(9));
  first.flags = 1;
  ASSERT_TRUE(table.insert(first));
  // The second record has no hubs and no flags, so a merge of the two would show up in the checks
  // below.
  ASSERT_TRUE(table.insert(record(1, 1001, 20)));
  const auto* held = table.get(peer(1));
  ASSERT_NE(held, nullptr);
  EXPECT_TRUE(held->hubs.empty());
  EXPECT_EQ(held->flags, 0);
  EXPECT_EQ(held->address.port, 1001);
}

TEST(PeerTable, RemovalMakesRoomAndReturnsTheRecordOnce) {
  PeerTable table = filled_with(128);
  // Proves the table is full first; otherwise the later insert of 500 would say nothing about the
  // slot freed by remove.
  ASSERT_FALSE(table.insert(record(500, 1, 1)));
  auto removed = table.remove(peer(3));
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->peer_id, peer(3));
  EXPECT_FALSE(table.remove(peer(3)));
  EXPECT_TRUE(table.insert(record(500, 1, 1)));
  EXPECT_EQ(table.size(), 128u);
}

TEST(PeerTable, SetTimestampChangesLastSeenOnly) {
  PeerTable table;
  ASSERT_TRUE(table.insert(record(1, 1000, 10)));
  // Peer 2 was never inserted. The call must neither fail nor create an entry.
  table.set_timestamp(peer(2), 50);
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(table.get(peer(2)), nullptr);

  table.set_timestamp(peer(1), 50);
  const auto* held = table.get(peer(1));
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->last_seen, 50u);
  EXPECT_EQ(held->first_seen, 10u);
  EXPECT_EQ(held->address.port, 1000);
}

}  // namespace
}  // namespace vovere::supervisor
