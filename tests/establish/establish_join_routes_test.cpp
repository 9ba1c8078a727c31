/*
 * Checks the order of fallback routes for joining a hub, and the sending of a join request over a
 * peer's existing link. The first test answers the view's questions from local maps through
 * lambdas; the second takes one SupervisorShared through no link, a link with room and a full
 * link, so its steps depend on their order.
 */
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "establish/join_routes.hpp"

namespace vovere::establish {
namespace {

using Kind = HubJoinRoute::Kind;

core::SocketAddr at(std::string_view t) { return core::SocketAddr::parse(t).value(); }

PeerId id(std::uint8_t b) {
  PeerId out;
  out.fill(b);
  return out;
}

TEST(HubJoinRoutes, CandidateGroups) {
  // 1: connected, no record; 2: connected relay; 3: routing and peer-table addresses;
  // 4: peer table only; 5: nothing; 6: only the left-out address; 2 again (met once).
  std::map<PeerId, HubJoinView::PeerRecord> records{
      {id(2), {std::nullopt, true}},
      {id(3), {at("192.0.2.33:1"), false}},
      {id(4), {at("192.0.2.4:1"), true}},
      {id(6), {at("192.0.2.6:1"), false}},
  };
  std::map<PeerId, core::SocketAddr> routing{{id(3), at("192.0.2.3:1")}};
  HubJoinView view;
  view.members = {id(1), id(2), id(3), id(4), id(5), id(6), id(2)};
  view.is_connected = [](const PeerId& p) { return p == id(1) || p == id(2); };
  view.peer_record = [&](const PeerId& p) -> std::optional<HubJoinView::PeerRecord> {
    auto it = records.find(p);
    if (it == records.end()) return std::nullopt;
    return it->second;
  };
  view.routing_addr = [&](const PeerId& p) -> std::optional<core::SocketAddr> {
    auto it = routing.find(p);
    if (it == routing.end()) return std::nullopt;
    return it->second;
  };
  const std::vector<HubJoinRoute> expected{
      {Kind::ConnectedPeer, id(2), {}},
      {Kind::ConnectedPeer, id(1), {}},
      {Kind::RendezvousPeer, id(3), at("192.0.2.3:1")},
      {Kind::RendezvousPeer, id(4), at("192.0.2.4:1")},
  };
  EXPECT_EQ(hub_join_fallback_candidates(view, at("192.0.2.6:1")), expected);
  // With no address left out, peer 6 becomes a route as well, so four become five; peer 5 still
  // yields none.
  EXPECT_EQ(hub_join_fallback_candidates(view, std::nullopt).size(), 5u);
  EXPECT_TRUE(hub_join_fallback_candidates(HubJoinView{}, std::nullopt).empty());
}

TEST(HubJoinRoutes, ConnectedPeerRoute) {
  asio::io_context io;
  SupervisorShared shared(id(0xaa));
  const PendingJoin join{id(0xe0), {1, 2, 3}};
  EXPECT_EQ(join_via_connected_peer(shared, id(1), join).error(), "join route sender disappeared");

  auto [tx, rx] = make_channel<net::PeerMessage>(io.get_executor(), 1);
  shared.register_connection(id(1), 7, tx);
  ASSERT_TRUE(join_via_connected_peer(shared, id(1), join));
  EXPECT_EQ(shared.joins.pending_joins.at(id(1)), join);
  // The channel holds one message. Reading it frees the slot for the next join, which nobody
  // reads, so the join after that finds the channel full.
  auto queued = rx.try_receive();
  ASSERT_TRUE(queued);

  // A full link: the pending join is removed again.
  ASSERT_TRUE(join_via_connected_peer(shared, id(1), join));
  auto full = join_via_connected_peer(shared, id(1), join);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "failed to queue hub join request: channel full");
  EXPECT_FALSE(shared.joins.pending_joins.contains(id(1)));
}

}  // namespace
}  // namespace vovere::establish
