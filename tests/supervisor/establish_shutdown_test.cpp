// A supervisor stopped and destroyed while its dial to a silent address still runs: the dial
// ends later on its own, touching nothing the supervisor owned (ASan watches).

#include <gtest/gtest.h>

#include "supervisor/establish_seams.hpp"
#include "supervisor/fixture.hpp"
#include "supervisor/supervisor.hpp"
#include "support/temp_dir.hpp"

namespace vovere::supervisor {
namespace {

using namespace std::chrono_literals;

// A TCP listener that never accepts (the TLS handshake never starts) and a UDP socket on the
// same port that never reads (a QUIC handshake is never answered).
struct SilentPeer {
  asio::ip::tcp::acceptor tcp;
  asio::ip::udp::socket udp;
  explicit SilentPeer(asio::io_context& io)
      : tcp(io, {asio::ip::make_address("127.0.0.1"), 0}), udp(io) {
    udp.open(asio::ip::udp::v4());
    udp.bind({asio::ip::make_address("127.0.0.1"), tcp.local_endpoint().port()});
  }
  core::SocketAddr addr() const {
    return core::SocketAddr::v4({127, 0, 0, 1}, tcp.local_endpoint().port());
  }
};

struct Case {
  const char* name;
  bool member;  // a member reconnect, or a ConnectToAddress
};

TEST(EstablishShutdown, ASupervisorDestroyedWhileItsDialToASilentAddressRunsLeavesTheDialHarmless) {
  const Case cases[] = {{"connect to address", false}, {"member reconnect", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::NodeUnderTest node;
    SilentPeer silent(node.io);
    SupervisorSeams seams;
    (void)install_establish_seams(seams);
    vovere::testing::TempDir dir;
    ASSERT_TRUE(node.start(test::loopback_config(dir.path), std::move(seams)));
    node.spawn_run();
    const PeerId peer{7};
    if (c.member) {
      EXPECT_EQ(node.supervisor->command_sender().try_post(
                    command::ReconnectHubMember{{silent.addr()}, peer, 0, 1}),
                PostResult::Posted);
    } else {
      EXPECT_EQ(node.supervisor->command_sender().try_post(
                    command::ConnectToAddress{silent.addr(), peer, 0}),
                PostResult::Posted);
    }
    // The dial is under way: the QUIC attempt (1.5 s) and the TCP attempt (4 s) are waiting.
    ASSERT_TRUE(test::run_until(
        node.io, [&] { return node.supervisor->arms()->dial_tasks > 0; }, 5s));
    (void)test::run_until(
        node.io, [] { return false; }, 300ms);
    ASSERT_TRUE(node.stop());
    std::weak_ptr<ArmContext> arms = node.supervisor->arms();
    node.supervisor.reset();
    // The dial runs out after the supervisor is gone, and its result is dropped.
    EXPECT_TRUE(test::run_until(
        node.io, [&] { return arms.expired() || arms.lock()->dial_tasks == 0; }, 10s));
    (void)test::run_until(
        node.io, [] { return false; }, 500ms);
  }
}

}  // namespace
}  // namespace vovere::supervisor
