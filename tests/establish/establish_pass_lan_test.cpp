// Whether the pass opens LAN discovery (beacons out, sightings in) for the node's listeners.

#include <gtest/gtest.h>

#include "establish/pass.hpp"

namespace vovere::establish {
namespace {

TEST(LanDiscoveryRuns, NotOnLoopbackListenersNorWithPortZero) {
  const struct {
    const char* bound;
    std::uint16_t lan_port;
    bool runs;
  } cases[] = {
      {"0.0.0.0:4000", 19384, true},    {"192.168.1.20:4000", 19384, true},
      {"[::]:4000", 19384, true},       {"[fd12::5]:4000", 19384, true},
      {"127.0.0.1:4000", 19384, false}, {"127.3.4.5:4000", 19384, false},
      {"[::1]:4000", 19384, false},     {"0.0.0.0:4000", 0, false},
      {"127.0.0.1:4000", 0, false},
  };
  for (const auto& c : cases) {
    const auto bound = core::SocketAddr::parse(c.bound);
    // Stops before an address that failed to parse is dereferenced.
    ASSERT_TRUE(bound) << c.bound;
    EXPECT_EQ(lan_discovery_runs(c.lan_port, *bound), c.runs)
        << c.bound << " lan port " << c.lan_port;
  }
}

}  // namespace
}  // namespace vovere::establish
