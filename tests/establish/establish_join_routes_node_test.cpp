// The hub-join roads of a real supervisor over its shared tables: the connected-peer road hands
// the token only to links, and a full link gives way to the next route.

#include <gtest/gtest.h>

#include "establish/seams.hpp"
#include "supervisor/fixture.hpp"
#include "supervisor/supervisor.hpp"
#include "support/temp_dir.hpp"

namespace vovere::establish {
namespace {

using namespace std::chrono_literals;

PeerId id(std::uint8_t b) {
  PeerId out;
  out.fill(b);
  return out;
}

struct JoinRoadsNode {
  test::NodeUnderTest node;
  vovere::testing::TempDir dir;
  SupervisorSeams seams;
  // A listener named by a member's peer record, so that any dial to it is seen.
  asio::ip::tcp::acceptor listener{node.io, {asio::ip::make_address("127.0.0.1"), 0}};
  bool dialled = false;
  const HubId hub = id(0xe0);

  JoinRoadsNode() {
    (void)install_establish_seams(seams);
    SupervisorSeams copy = seams;
    EXPECT_TRUE(node.start(test::loopback_config(dir.path), std::move(copy)));
    listener.async_accept([this](std::error_code ec, asio::ip::tcp::socket) { dialled = !ec; });
  }

  // Members 1 and 2 are linked (1 through a full link), member 3 only has an address.
  std::pair<ChannelReceiver<net::PeerMessage>, ChannelReceiver<net::PeerMessage>> link_members() {
    auto [full_tx, full_rx] = make_channel<net::PeerMessage>(node.io.get_executor(), 1);
    auto [free_tx, free_rx] = make_channel<net::PeerMessage>(node.io.get_executor(), 1);
    EXPECT_EQ(full_tx.try_send(net::PeerMessage(net::PeerMessage::Ping{1})), PostResult::Posted);
    const core::SocketAddr addr =
        core::SocketAddr::v4({127, 0, 0, 1}, listener.local_endpoint().port());
    node.supervisor->shared()->with([&](SupervisorShared& sh) {
      for (std::uint8_t m : {1, 2, 3}) sh.hub_peer_sets.insert(hub, id(m));
      sh.register_connection(id(1), 11, full_tx);
      sh.register_connection(id(2), 12, free_tx);
      PeerRecord record;
      record.peer_id = id(3);
      record.address = addr;
      EXPECT_TRUE(sh.peer_records.insert(record));
    });
    return {std::move(full_rx), std::move(free_rx)};
  }

  bool pending_at(std::uint8_t m) {
    return node.supervisor->shared()->with(
        [&](SupervisorShared& sh) { return sh.joins.pending_joins.contains(id(m)); });
  }
};

TEST(HubJoinRoads, AFullLinkGivesWayToTheNextConnectedMemberAndNothingIsDialled) {
  JoinRoadsNode t;
  auto [full_rx, free_rx] = t.link_members();
  const Bytes token{1, 2, 3, 4};
  const bool joined = test::run_task(
      t.node.io, t.seams.arms.join_via_connected_peer(t.node.supervisor->life(), t.hub, token));
  EXPECT_TRUE(joined);
  EXPECT_FALSE(t.pending_at(1)) << "the full link keeps no pending join";
  EXPECT_TRUE(t.pending_at(2));
  auto queued = free_rx.try_receive();
  ASSERT_TRUE(queued);
  EXPECT_TRUE(std::holds_alternative<net::PeerMessage::HubJoinRequest>(queued->value));
  (void)test::run_until(t.node.io, [&] { return t.dialled; }, 300ms);
  EXPECT_FALSE(t.dialled);
}

TEST(HubJoinRoads, TheConnectedRoadNeverDialsAMemberWithOnlyAnAddress) {
  JoinRoadsNode t;
  auto [full_rx, free_rx] = t.link_members();
  // Fill the second link too: no connected member can take the request.
  auto [tx, rx] = make_channel<net::PeerMessage>(t.node.io.get_executor(), 1);
  EXPECT_EQ(tx.try_send(net::PeerMessage(net::PeerMessage::Ping{2})), PostResult::Posted);
  t.node.supervisor->shared()->with([&](SupervisorShared& sh) { sh.register_connection(id(2), 13, tx); });
  const bool joined = test::run_task(t.node.io, t.seams.arms.join_via_connected_peer(
                                                    t.node.supervisor->life(), t.hub, Bytes{9, 9}));
  EXPECT_FALSE(joined);
  EXPECT_FALSE(t.pending_at(1));
  EXPECT_FALSE(t.pending_at(2));
  (void)test::run_until(t.node.io, [&] { return t.dialled; }, 300ms);
  EXPECT_FALSE(t.dialled) << "the member known only by address was dialled";
}

}  // namespace
}  // namespace vovere::establish
