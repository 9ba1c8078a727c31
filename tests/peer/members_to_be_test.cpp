// A new member's traffic can reach a node before its join event does: the refusals it earns
// then cost it nothing, while a stranger's still do.
#include <gtest/gtest.h>

#include "support/scripted_peer.hpp"

namespace vovere::peer {
namespace {

using namespace std::chrono_literals;
using supervisor::SupervisorShared;

TEST(MembersToBe, RefusalsFromAPeerThatSharesAHubCostNothingWhileAStrangersBanIt) {
  struct Case {
    const char* name;
    bool names_hub_in_hello;  // its handshake names the hub, which it joined elsewhere
    bool member_of_another;   // this node knows it as a member of another hub
    bool banned;
  };
  const Case cases[] = {
      {"a joiner whose join has not reached this node", true, false, false},
      {"a member of another hub held here", false, true, false},
      {"a stranger", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    supervisor::test::LogCapture::get().clear();
    // One millisecond for the whole run: no limiter refills.
    HandlerNode node({}, [] { return std::uint64_t{1'700'000'000'000}; });
    auto n = node.node.supervisor->node();
    const auto hub = n->create_hub("Garden").value();
    const auto channel = n->create_channel(hub, "general", hub_rules::ChannelType::Text)->first;
    ScriptedPeer peer;
    if (c.member_of_another) {
      const auto other = n->create_hub("Kitchen").value();
      const core::Id32 invite{0x2c};
      ASSERT_TRUE(n->create_invite(other, invite, std::nullopt, std::nullopt));
      ASSERT_TRUE(n->accept_invite(other, invite, peer.id()));
    }
    ASSERT_TRUE(peer.dial(node.node));
    auto hello = peer.hello();
    if (c.names_hub_in_hello) hello.shared_hubs = {hub};
    ASSERT_TRUE(peer.send(node.node, net::PeerMessage::Hello{hello}));
    ASSERT_TRUE(node.wait_event<NodeEvent::PeerConnected>());
    // All in one write: the node reads them in order, and a ban ends the link under them.
    std::vector<net::PeerMessage> burst;
    for (std::uint8_t i = 0; i < 8; ++i) {
      net::PeerMessage::TypingUpdate typing;
      typing.update_id = core::Id32{i, 0x71};
      typing.hub_id = hub;
      typing.channel_id = channel;
      typing.typing = 1;
      burst.emplace_back(typing);
      net::PeerMessage::ReadReceipt receipt;
      receipt.update_id = core::Id32{i, 0x72};
      receipt.hub_id = hub;
      receipt.channel_id = channel;
      burst.emplace_back(receipt);
    }
    burst.emplace_back(net::PeerMessage::Ping{3});
    std::vector<std::size_t> oversized;
    const auto taken = run_task(node.node.io, net::tcp_send_messages_split(*peer.write, burst, oversized));
    ASSERT_TRUE(taken);
    ASSERT_EQ(*taken, burst.size());
    const std::size_t pong = net::PeerMessage(net::PeerMessage::Pong{3}).tag();
    peer.read_until(node.node, [&] { return peer.count(pong) > 0; });
    EXPECT_EQ(peer.closed, c.banned);
    node.shared([&](SupervisorShared& s) {
      EXPECT_EQ(s.admission.scores.is_banned(peer.id()), c.banned);
      const auto* entry = s.admission.scores.entry(peer.id());
      EXPECT_EQ(entry != nullptr && entry->violation_count > 0, c.banned);
      EXPECT_EQ(s.connections.contains(peer.id()), !c.banned);
    });
    // Refused either way, the warnings throttled.
    EXPECT_EQ(supervisor::test::LogCapture::get().count("dropping typing update from unauthorized peer"), 1u);
    peer.hang_up(node.node);
  }
}

}  // namespace
}  // namespace vovere::peer
