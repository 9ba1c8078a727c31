// What a LAN beacon that names a peer changes in the shared state.
#include <gtest/gtest.h>

#include "establish/pass.hpp"

namespace vovere::establish {
namespace {

PeerId numbered(std::uint8_t n) {
  PeerId id{};
  id[0] = n;
  return id;
}

TEST(LanSighting, ABeaconSetsThePeerTableRelayValueButNeverTheRelayCapableSet) {
  struct Case {
    const char* name;
    bool relay_capable;    // from the peer's own handshake
    std::uint8_t flags;    // its peer table record's
    std::uint64_t beacon;  // the beacon's relay value
    std::uint8_t flags_after;
  };
  const std::vector<Case> cases{
      {"a spoofed 0 does not switch a relaying peer off", true, 1, 0, 0},
      {"a spoofed 1 does not make a peer relay for this node", false, 0, 1, 1},
      {"an agreeing beacon", true, 1, 1, 1},
  };
  for (const auto& c : cases) {
    SupervisorShared shared(numbered(1));
    const PeerId peer = numbered(2);
    PeerRecord record;
    record.peer_id = peer;
    record.flags = c.flags;
    ASSERT_TRUE(shared.peer_records.insert(record));
    if (c.relay_capable) shared.relay.capable_peers.insert(peer);
    const auto dial = core::SocketAddr::v4({192, 168, 1, 7}, 4000);
    const auto seen = lan_sighting_step(shared, peer, dial, c.beacon);
    EXPECT_TRUE(seen.connected) << c.name;
    EXPECT_EQ(shared.relay.capable_peers.contains(peer), c.relay_capable) << c.name;
    EXPECT_EQ(shared.peer_records.get(peer)->flags, c.flags_after) << c.name;
  }
  // A stranger's beacon enters the routing table and records nothing else.
  SupervisorShared shared(numbered(1));
  const auto seen =
      lan_sighting_step(shared, numbered(3), core::SocketAddr::v4({192, 168, 1, 8}, 4000), 1);
  EXPECT_FALSE(seen.connected);
  EXPECT_FALSE(seen.in_routing_table);
  EXPECT_NE(shared.discovery.routing.find(numbered(3)), nullptr);
  EXPECT_FALSE(shared.relay.capable_peers.contains(numbered(3)));
  EXPECT_FALSE(shared.peer_records.contains(numbered(3)));
}

}  // namespace
}  // namespace vovere::establish
