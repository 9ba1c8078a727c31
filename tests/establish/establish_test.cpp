// Connection establishment as the running program wires it: two real supervisors with the
// connection handler on loopback, in one io_context, dialling, reconnecting and meeting at a
// rendezvous pipe after a knock carried by an in-memory rendezvous service.

#include <gtest/gtest.h>

#include "support/real_nodes.hpp"

namespace vovere::peer {
namespace {

using namespace std::chrono_literals;
using supervisor::NodeEvent;
using supervisor::Supervisor;
using supervisor::SupervisorCommand;
using supervisor::SupervisorShared;
using supervisor::test::LogCapture;
using supervisor::test::run_task;
using supervisor::test::run_until;
using testing::TempDir;

using namespace testing;

TEST(Establish, AConnectToAddressWithTheExpectedPeerLinksBothNodes) {
  Pair pair;
  pair.start();
  pair.a.post(supervisor::command::ConnectToAddress{pair.b.supervisor->bind_addr(), pair.b.id(), 0});
  EXPECT_TRUE(pair.linked(10s));
}

// What found the peer travels with the link to the window: the dialling end reports the
// dial's path, the accepting end a direct link.
TEST(Establish, EachWayOfDiallingReachesTheWindowAsTheLinksPath) {
  using storage::PeerPathKind;
  namespace command = supervisor::command;
  struct Case {
    const char* name;
    std::function<SupervisorCommand(Pair&)> dial;
    PeerPathKind path;
  };
  const std::vector<Case> cases = {
      {"a plain connect",
       [](Pair& p) {
         return command::ConnectToAddress{p.b.supervisor->bind_addr(), p.b.id(), 0};
       },
       PeerPathKind::Direct},
      {"a member reconnect",
       [](Pair& p) {
         return command::ReconnectHubMember{{p.b.supervisor->bind_addr()}, p.b.id(), 0, 1};
       },
       PeerPathKind::Direct},
      {"a LAN beacon's dial",
       [](Pair& p) {
         return command::ConnectToAddress{p.b.supervisor->bind_addr(), p.b.id(), 1,
                                          PeerPathKind::Lan};
       },
       PeerPathKind::Lan},
      {"a NAT punch",
       [](Pair& p) {
         return command::StartNatPunch{
             p.b.supervisor->bind_addr(), {}, p.b.id(), core::Id32{0x5a}, std::nullopt};
       },
       PeerPathKind::HolePunch},
      {"a launch's bootstrap connect",
       [](Pair& p) {
         return command::ConnectToAddress{p.b.supervisor->bind_addr(), std::nullopt,
                                          command::kUserConnectFlag, PeerPathKind::Bootstrap};
       },
       PeerPathKind::Bootstrap},
      {"a join at an invite's address",
       [](Pair& p) {
         const auto addr = p.b.supervisor->bind_addr();
         return command::JoinHub{{addr}, core::Bytes(96, 1), addr, core::Id32{0x5b}, p.b.id()};
       },
       PeerPathKind::Bootstrap},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    pair.start();
    pair.a.post(c.dial(pair));
    ASSERT_TRUE(run_until(
        pair.io,
        [&] {
          return !pair.a.seen_of<NodeEvent::PeerConnected>().empty() &&
                 !pair.b.seen_of<NodeEvent::PeerConnected>().empty();
        },
        10s));
    const auto dialled = pair.a.seen_of<NodeEvent::PeerConnected>();
    const auto accepted = pair.b.seen_of<NodeEvent::PeerConnected>();
    EXPECT_EQ(dialled[0].peer, pair.b.id());
    EXPECT_EQ(dialled[0].path, c.path);
    EXPECT_FALSE(dialled[0].first_flag);
    EXPECT_EQ(accepted[0].peer, pair.a.id());
    EXPECT_EQ(accepted[0].path, PeerPathKind::Direct);
  }
}

TEST(Establish, AMemberReconnectLinksAndIsLogged) {
  auto& logs = LogCapture::get();
  logs.clear();
  Pair pair;
  pair.start();
  pair.a.post(supervisor::command::ReconnectHubMember{{pair.b.supervisor->bind_addr()}, pair.b.id(), 0, 1});
  EXPECT_TRUE(pair.linked(10s));
  EXPECT_GE(logs.count("reconnected to hub member"), 1u);
  // The member is no longer in flight: a later reconnect is only stopped by the link.
  EXPECT_FALSE(pair.a.supervisor->reconnect_in_flight().contains(pair.b.id()));
}

TEST(Establish, AFailedDialWithoutAPeerTellsTheUserWithTheFirewallHint) {
  Pair pair;
  pair.start();
  // A port nobody listens on.
  asio::ip::tcp::acceptor probe(pair.io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = probe.local_endpoint().port();
  probe.close();
  const auto addr = core::SocketAddr::v4({127, 0, 0, 1}, port);
  pair.a.post(supervisor::command::ConnectToAddress{addr, std::nullopt, 0});
  std::optional<std::string> text;
  run_until(pair.io, [&] { return (text = pair.a.status_text()).has_value(); }, 10s);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            fmt::format("Connection to {} failed: all direct connection attempts failed for 1 "
                        "address(es).{}",
                        addr.to_string(), establish::kFirewallHint));
}

TEST(Establish, WithDirectPathsBlockedAMemberReconnectKnocksAndBothMeetAtThePipe) {
  auto& logs = LogCapture::get();
  logs.clear();
  Pair pair;
  net::test::PipeServer pipe(pair.io, {});
  meet_only_at_pipe(pair, pipe);
  pair.start();
  pair.a.post(supervisor::command::ReconnectHubMember{{pair.b.supervisor->bind_addr()}, pair.b.id(), 0, 1});
  EXPECT_TRUE(pair.linked(30s));
  EXPECT_GE(logs.count("no direct path: knocking, to meet at the pipe"), 1u);
  EXPECT_GE(logs.count("answering a knock at the pipe"), 1u);
  EXPECT_GE(logs.count("connected through a pipe"), 2u);
  // Both ends report the pipe as a relayed link.
  for (auto* node : {&pair.a, &pair.b}) {
    const auto connected = node->seen_of<NodeEvent::PeerConnected>();
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_EQ(connected[0].path, storage::PeerPathKind::Relay);
    EXPECT_TRUE(connected[0].first_flag);
  }
  // The knocked node learnt of the knock from its own day topic only.
  EXPECT_FALSE(pair.bus->topics.empty());
  stop_before_pipe(pair, pipe);
}

}  // namespace
}  // namespace vovere::peer
