// The advertised address, the relay flag and the discovery tasks on real interfaces, in
// network namespaces the test makes.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "support/netns.hpp"

namespace vovere::supervisor::test {
namespace {

using testing::NetnsLab;
using testing::TempDir;

// Starts a node inside a network namespace and checks the address it advertises, its relay flag
// and the discovery tasks it spawns. start_in runs the node there and copies what the test needs
// into an Outcome, since the node and its profile directory end with the callback. The table test
// builds a new lab for each row, runs the row's commands on a veth and compares the Outcome with
// the row.
struct Outcome {
  core::SocketAddr advertised;
  std::uint16_t port = 0;
  bool relay = false;
  bool pending = false;
  int stun = 0;
  int upnp = 0;
};

Outcome start_in(const std::string& ns, core::SocketAddr listen) {
  Outcome out;
  NetnsLab::run_in_namespace(ns, [&] {
    TempDir dir;
    SupervisorSeams seams;
    // The stubs count spawns and do no discovery, so nothing they do can change the pending flag
    // before it is read.
    seams.stun_task = [&](StunInputs) { ++out.stun; };
    seams.upnp_task = [&](UpnpInputs) { ++out.upnp; };
    auto config = loopback_config(dir.path);
    config.listen_addr = listen;
    NodeUnderTest node;
    auto started = node.start(std::move(config), std::move(seams));
    // A failed assertion leaves only this lambda; start_in then still returns, with the fields not
    // yet filled at their defaults.
    ASSERT_TRUE(started) << started.error();
    out.advertised = node.supervisor->advertised_addr();
    out.port = node.supervisor->bind_addr().port;
    out.relay = node.supervisor->relay();
    out.pending = node.supervisor->discovery_pending().borrow();
  });
  return out;
}

TEST(AdvertisedAddressNetns, RouteFallbackAndGlobalAddress) {
  VOVERE_REQUIRE_NETNS();
  const auto any = core::SocketAddr::v4({0, 0, 0, 0}, 0);
  const struct {
    const char* name;
    std::vector<std::string> setup;  // %v is the veth in the namespace
    core::SocketAddr listen;
    std::array<std::uint8_t, 4> advertised_ip;
    bool relay;
    bool pending;
    int stun;
    int upnp;
  } cases[] = {
      {"private address with a default route",
       {"ip addr add 10.77.0.2/24 dev %v", "ip route add default via 10.77.0.1 dev %v onlink"},
       any,
       {10, 77, 0, 2},
       false,
       true,
       1,
       1},
      {"no default route: the interface address, not loopback",
       {"ip addr add 10.78.0.2/24 dev %v"},
       any,
       {10, 78, 0, 2},
       false,
       true,
       1,
       1},
      {"nothing but loopback", {}, any, {127, 0, 0, 1}, false, true, 1, 1},
      {"a global-looking address as listen address",
       {"ip addr add 203.0.114.9/24 dev %v", "ip route add default via 203.0.114.1 dev %v onlink"},
       core::SocketAddr::v4({203, 0, 114, 9}, 0),
       {203, 0, 114, 9},
       true,
       false,
       0,
       0},
  };
  for (const auto& c : cases) {
    NetnsLab lab;
    const std::string ns = lab.add_namespace("n");
    const std::string veth = lab.name("v0");
    lab.add_veth(veth, ns, lab.name("v1"), ns);
    for (std::string step : c.setup) {
      // Each setup command must contain %v, because replace throws when find returns npos. The
      // step is a copy, so the table keeps its placeholder.
      step.replace(step.find("%v"), 2, veth);
      lab.run_must(ns, step);
    }
    const Outcome got = start_in(ns, c.listen);
    EXPECT_EQ(got.advertised, core::SocketAddr::v4(c.advertised_ip, got.port)) << c.name;
    EXPECT_EQ(got.relay, c.relay) << c.name;
    EXPECT_EQ(got.pending, c.pending) << c.name;
    EXPECT_EQ(got.stun, c.stun) << c.name;
    EXPECT_EQ(got.upnp, c.upnp) << c.name;
  }
}

}  // namespace
}  // namespace vovere::supervisor::test
