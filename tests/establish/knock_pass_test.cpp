/*
 * Runs a knock pass on a real node and checks whom it knocks for. The node gets two hubs that
 * share a member, and the knock_at_pipe seam records ids in place of knocking. The same pass runs
 * under three rendezvous settings and knocks only when both a pipe URL and a directory service are
 * set.
 */
#include <gtest/gtest.h>

#include "supervisor/fixture.hpp"

namespace vovere::supervisor::test {
namespace {

using testing::TempDir;

core::PeerId peer(std::uint8_t first) {
  core::PeerId id{};
  id[0] = first;
  id[31] = 0x5a;
  return id;
}

TEST(KnockPass, KnocksForUnbannedMembersNotConnectedNorTargetsInByteOrder) {
  TempDir dir;
  NodeUnderTest node;
  // Shared with the seam because node, declared earlier, is destroyed after this local pointer.
  auto knocked = std::make_shared<std::vector<PeerId>>();
  SupervisorSeams seams;
  seams.knock_at_pipe = [knocked](Supervisor&, PeerId who,
                                  std::optional<PendingJoin> join) -> asio::awaitable<void> {
    EXPECT_FALSE(join.has_value());
    knocked->push_back(who);
    co_return;
  };
  ASSERT_TRUE(node.start(loopback_config(dir.path), std::move(seams)));
  auto& n = *node.supervisor->node();
  // Hub A: c0, 30, 90 (30 banned); hub B: 30, f0.
  auto a = n.create_hub("A");
  auto b = n.create_hub("B");
  ASSERT_TRUE(a && b);
  // A failed ASSERT_TRUE in here leaves the lambda only; the test itself goes on.
  auto add = [&](const HubId& hub, const PeerId& member, std::uint8_t invite_byte) {
    core::Id32 invite{};
    invite[0] = invite_byte;
    ASSERT_TRUE(n.create_invite(hub, invite, std::nullopt, std::nullopt));
    auto accepted = n.accept_invite(hub, invite, member);
    ASSERT_TRUE(accepted) << accepted.error();
  };
  add(*a, peer(0xc0), 1);
  add(*a, peer(0x30), 2);
  add(*a, peer(0x90), 3);
  add(*b, peer(0x30), 4);
  add(*b, peer(0xf0), 5);
  // The ban holds in hub A alone, so 30 is still knocked for through hub B, and only once.
  ASSERT_TRUE(n.ban_member(*a, peer(0x30), std::nullopt));
  ASSERT_TRUE(n.is_banned(*a, peer(0x30)));
  ASSERT_FALSE(n.is_banned(*b, peer(0x30)));

  const std::vector<PeerId> connected = {peer(0x90)};
  const std::vector<ReconnectTarget> targets = {{peer(0xf0), {}}};
  const struct {
    const char* name;
    RendezvousEndpoints endpoints;
    bool knocks;
  } cases[] = {
      {"no pipe URL", {{}, "https://notify.example"}, false},
      {"no directory service", {{"wss://pipe.example"}, std::nullopt}, false},
      {"both", {{"wss://pipe.example"}, "https://notify.example"}, true},
  };
  for (const auto& c : cases) {
    knocked->clear();
    node.supervisor->set_rendezvous(c.endpoints);
    run_void(node.io, node.supervisor->knock_pass(connected, targets));
    if (!c.knocks) {
      EXPECT_TRUE(knocked->empty()) << c.name;
      continue;
    }
    // 90 is connected and f0 is a target, so both are left out. The node's own id is in the list
    // and its value is not fixed here, hence the sort.
    std::vector<PeerId> expected = {peer(0x30), peer(0xc0), node.supervisor->local_id()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(*knocked, expected) << c.name;
  }
}

}  // namespace
}  // namespace vovere::supervisor::test
