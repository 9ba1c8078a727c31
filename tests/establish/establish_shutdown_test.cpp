// A supervisor stopped and destroyed while its dial to a silent address still runs: the dial
// ends later on its own, touching nothing the supervisor owned (ASan watches). The same for a
// hub join, whose ladder and routes run as a task of their own, and for the share of a file.

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "establish/seams.hpp"
#include "supervisor/fixture.hpp"
#include "supervisor/supervisor.hpp"
#include "support/temp_dir.hpp"

namespace vovere::establish {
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
  // A QUIC attempt has reached it.
  bool dialled() const { return udp.available() > 0; }
};

PeerId id(std::uint8_t b) {
  PeerId out;
  out.fill(b);
  return out;
}

// A loopback port nothing listens on: a TCP dial to it is refused at once.
core::SocketAddr refusing_addr(asio::io_context& io) {
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = probe.local_endpoint().port();
  probe.close();
  return core::SocketAddr::v4({127, 0, 0, 1}, port);
}

// A node with the program's establishment seams.
bool start_establishing(test::NodeUnderTest& node, const std::filesystem::path& dir) {
  SupervisorSeams seams;
  (void)install_establish_seams(seams);
  return node.start(test::loopback_config(dir), std::move(seams)).has_value();
}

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
    vovere::testing::TempDir dir;
    ASSERT_TRUE(start_establishing(node, dir.path));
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

TEST(EstablishShutdown, TheEndWaitsForALeaseHeldElsewhereAndRefusesLaterOnes) {
  test::NodeUnderTest node;
  vovere::testing::TempDir dir;
  ASSERT_TRUE(node.start(test::loopback_config(dir.path)));
  SupervisorLife life(*node.supervisor);
  std::promise<void> leased;
  std::atomic<bool> released{false};
  std::thread holder([&] {
    auto lease = life.lease();
    EXPECT_TRUE(lease && &*lease == node.supervisor.get());
    leased.set_value();
    std::this_thread::sleep_for(100ms);
    released = true;
  });
  leased.get_future().wait();
  life.end();
  EXPECT_TRUE(released) << "the end came while the other thread still used the supervisor";
  holder.join();
  EXPECT_TRUE(life.ended());
  EXPECT_FALSE(life.lease());
}

// Where the silent address sits in a JoinHub: its own race, or (the inviter's address refusing)
// the route to a hub member whose peer record names it.
struct JoinCase {
  const char* name;
  bool through_member;
};

TEST(EstablishShutdown, ASupervisorDestroyedWhileAJoinRacesASilentAddressLeavesTheJoinHarmless) {
  const JoinCase cases[] = {{"the join's own race", false}, {"the route to a member", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::NodeUnderTest node;
    SilentPeer silent(node.io);
    vovere::testing::TempDir dir;
    ASSERT_TRUE(start_establishing(node, dir.path));
    const HubId hub = id(0xe0);
    core::SocketAddr inviter = silent.addr();
    if (c.through_member) {
      inviter = refusing_addr(node.io);
      node.supervisor->shared()->with([&](SupervisorShared& sh) {
        sh.hub_peer_sets.insert(hub, id(3));
        PeerRecord record;
        record.peer_id = id(3);
        record.address = silent.addr();
        EXPECT_TRUE(sh.peer_records.insert(record));
      });
    }
    node.spawn_run();
    EXPECT_EQ(node.supervisor->command_sender().try_post(
                  command::JoinHub{{}, Bytes(96, 1), inviter, hub, std::nullopt}),
              PostResult::Posted);
    ASSERT_TRUE(test::run_until(
        node.io, [&] { return silent.dialled(); }, 8s));
    ASSERT_TRUE(node.stop());
    std::weak_ptr<ArmContext> arms = node.supervisor->arms();
    node.supervisor.reset();
    // The race runs out after the supervisor is gone; the join then ends without it.
    EXPECT_TRUE(test::run_until(
        node.io, [&] { return arms.expired(); }, 12s));
    (void)test::run_until(
        node.io, [] { return false; }, 300ms);
  }
}

// The share of a file runs beside the loop: a supervisor gone while the file is being chunked
// leaves the share to end on its own, offering and recording nothing.
TEST(EstablishShutdown, ASupervisorDestroyedWhileItSharesAFileLeavesTheShareHarmless) {
  test::NodeUnderTest node;
  vovere::testing::TempDir dir;
  vovere::testing::TempDir files;
  const auto path = files.path / "big.bin";
  {
    std::ofstream out(path, std::ios::binary);
    const std::string block(1 << 20, 'x');
    for (int i = 0; i < 48; ++i) out << block;
  }
  ASSERT_TRUE(start_establishing(node, dir.path));
  node.spawn_run();
  EXPECT_EQ(node.supervisor->command_sender().try_post(
                command::SendAttachment{path.string(), id(0xe1), id(0xe2)}),
            PostResult::Posted);
  const auto blobs = dir.path / "blobs";
  auto chunking = [&] {
    std::error_code ec;
    return std::filesystem::exists(blobs, ec) && !std::filesystem::is_empty(blobs, ec);
  };
  ASSERT_TRUE(test::run_until(node.io, chunking, 10s));
  ASSERT_TRUE(node.stop());
  std::weak_ptr<ArmContext> arms = node.supervisor->arms();
  node.supervisor.reset();
  EXPECT_TRUE(test::run_until(
      node.io, [&] { return arms.expired(); }, 30s));
  std::error_code ec;
  EXPECT_FALSE(std::filesystem::exists(dir.path / "downloads" / "big.bin", ec));
}

}  // namespace
}  // namespace vovere::establish
