/*
 * Pins down which socket addresses a node may offer to peers, from classifying a single address up
 * to reading the interfaces of a real network namespace. The early tests feed literal tables to
 * pure functions: range checks, the filter over interface addresses, the routing table parser and
 * the building of candidate pairs. Later ones cover environment switches, whose variables are
 * process-wide and are unset again at the end of the test. The last group runs look-ups inside a
 * namespace and checks when RecentInterfaceAddrs reuses its list and when it enumerates again.
 */
#include "net/discovery/local_addresses.hpp"

#include <chrono>
#include <cstdlib>
#include <set>

#include <gtest/gtest.h>

#include "discovery/discovery_support.hpp"
#include "support/netns.hpp"

namespace vovere::net::discovery {
namespace {

// A literal that does not parse is recorded as a non-fatal failure and a default SocketAddr takes
// its place, because the ASSERT macros cannot be used in a function that returns a value. The
// calling test therefore goes on and may report a second mismatch.
SocketAddr addr(std::string_view text) {
  auto parsed = SocketAddr::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(SocketAddr{});
}

InterfaceAddr iface(std::string name, std::string_view text) {
  return {std::move(name), addr(text)};
}

TEST(IsGlobalAddr, FollowsTheRangeTables) {
  const struct {
    std::string_view addr;
    bool global;
  } cases[] = {
      {"8.8.8.8:1", true},           {"0.1.2.3:1", false},      {"10.0.0.1:1", false},
      {"127.0.0.1:1", false},        {"169.254.3.4:1", false},  {"172.16.0.1:1", false},
      {"172.31.255.255:1", false},   {"172.32.0.1:1", true},    {"192.168.1.20:1", false},
      {"192.0.2.1:1", false},        {"198.51.100.9:1", false}, {"203.0.113.7:1", false},
      {"203.0.114.7:1", true},       {"100.64.0.1:1", false},   {"100.127.255.255:1", false},
      {"100.63.255.255:1", true},    {"100.128.0.1:1", true},   {"192.0.0.8:1", true},
      {"198.18.0.11:1", true},       {"240.0.0.1:1", true},     {"255.255.255.254:1", true},
      {"255.255.255.255:1", false},  {"224.0.0.1:1", false},    {"239.255.255.250:1", false},
      {"[2001:db8::1]:1", true},     {"[::]:1", false},         {"[::1]:1", false},
      {"[fc00::1]:1", false},        {"[fdff::1]:1", false},    {"[fe80::1]:1", false},
      {"[febf::1]:1", false},        {"[ff02::1]:1", false},    {"[fec0::1]:1", true},
      {"[::ffff:10.0.0.1]:1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_global_addr(addr(c.addr)), c.global) << c.addr;
}

TEST(UsableInterfaceAddrs, SkipsUnusableRangesKeepsOrderAndDropsDuplicates) {
  const std::vector<InterfaceAddr> table = {
      iface("lo", "127.0.0.1:0"),     iface("eth0", "192.168.1.20:0"),
      iface("eth0", "169.254.3.4:0"), iface("eth0", "[fe80::1%2]:0"),
      iface("eth1", "10.1.2.3:0"),    iface("eth1", "[fd12::5]:0"),
      iface("lo", "[::1]:0"),         iface("eth2", "192.168.1.20:0"),
      iface("x", "0.0.0.0:0"),        iface("x", "255.255.255.255:0"),
      iface("x", "224.0.0.5:0"),      iface("x", "[ff02::1]:0"),
      iface("x", "[::]:0"),           iface("eth3", "[2001:db8::7%4]:0"),
  };
  const std::vector<SocketAddr> want = {addr("192.168.1.20:40000"), addr("10.1.2.3:40000"),
                                        addr("[fd12::5]:40000"), addr("[2001:db8::7]:40000")};
  EXPECT_EQ(usable_interface_addrs(table, 40000), want);
  // Port 0 gives an empty list even when the table has usable addresses. The same holds for the
  // look-up on the machine running the test, so the second check does not depend on its
  // interfaces.
  EXPECT_TRUE(usable_interface_addrs(table, 0).empty());
  EXPECT_TRUE(local_interface_addrs(0).empty());
  // The IPv6 scope is dropped.
  EXPECT_EQ(usable_interface_addrs(table, 40000)[3].scope_id, 0u);
}

TEST(DefaultRouteInterface, ReadsTheRoutingTable) {
  const std::string header =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  const struct {
    std::string body;
    std::optional<std::string> want;
  } cases[] = {
      {"eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
       "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n",
       "eth0"},
      {"eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n", std::nullopt},
      {"wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
       "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "eth0"},
      // A route that is down does not count.
      {"eth0\t00000000\t0101A8C0\t0002\t0\t0\t100\t00000000\t0\t0\t0\n", std::nullopt},
      {"garbage\n", std::nullopt},
      {"", std::nullopt},
  };
  // The header line is put before each body, so the empty body stands for a table without routes
  // and the garbage row for a line with too few columns. Both must give no interface.
  for (const auto& c : cases) EXPECT_EQ(default_route_interface(header + c.body), c.want) << c.body;
}

// Expands each row into two candidates for the same address, QUIC first and TCP second, with the
// row's two numbers in that order. Three rows thus make six candidates, and since vectors are
// compared in order, a swapped pair fails the test.
std::vector<EndpointCandidate> pairs(
    std::initializer_list<std::tuple<std::string_view, std::uint16_t, std::uint16_t>> list) {
  std::vector<EndpointCandidate> out;
  for (const auto& [text, quic, tcp] : list) {
    out.push_back({addr(text), TransportKind::Quic, quic});
    out.push_back({addr(text), TransportKind::Tcp, tcp});
  }
  return out;
}

TEST(LocalEndpointCandidates, BuildsPairsInOrder) {
  const std::vector<InterfaceAddr> table = {
      iface("eth0", "192.168.1.20:0"), iface("eth0", "169.254.3.4:0"),
      iface("eth0", "[fe80::1%2]:0"), iface("eth1", "[fd12::5]:0"), iface("eth2", "203.0.114.7:0")};
  std::vector<std::uint16_t> asked_ports;
  // Stands in for the system's enumeration: it filters the fixed table with the real
  // usable_interface_addrs and notes the port it was asked for. Link-local entries therefore
  // vanish here, before the candidates are built.
  const InterfaceAddrsFn interfaces = [&](std::uint16_t port) {
    asked_ports.push_back(port);
    return usable_interface_addrs(table, port);
  };
  const struct {
    const char* name;
    std::string_view advertised, bound;
    std::vector<EndpointCandidate> want;
    std::uint16_t port;
  } cases[] = {
      {"equal advertised and bound", "192.168.1.20:5000", "192.168.1.20:5000",
       pairs({{"192.168.1.20:5000", 210, 150},
              {"[fd12::5]:5000", 210, 150},
              {"203.0.114.7:5000", 220, 160}}),
       5000},
      {"unspecified bound", "203.0.114.7:40000", "0.0.0.0:40000",
       pairs({{"203.0.114.7:40000", 220, 160},
              {"192.168.1.20:40000", 210, 150},
              {"[fd12::5]:40000", 210, 150}}),
       40000},
      {"port 0 everywhere", "203.0.114.7:0", "0.0.0.0:0", {}, 0},
      {"bound port 0 takes the advertised port", "127.0.0.1:7000", "[::]:0",
       pairs({{"192.168.1.20:7000", 210, 150},
              {"[fd12::5]:7000", 210, 150},
              {"203.0.114.7:7000", 220, 160}}),
       7000},
      {"a node listening on loopback offers its loopback address", "0.0.0.0:0", "127.0.0.1:6000",
       pairs({{"127.0.0.1:6000", 210, 150},
              {"192.168.1.20:6000", 210, 150},
              {"[fd12::5]:6000", 210, 150},
              {"203.0.114.7:6000", 220, 160}}),
       6000},
      {"advertised and bound differ", "8.8.4.4:1000", "192.168.1.20:2000",
       pairs({{"8.8.4.4:1000", 220, 160},
              {"192.168.1.20:2000", 210, 150},
              {"[fd12::5]:2000", 210, 150},
              {"203.0.114.7:2000", 220, 160}}),
       2000},
  };
  for (const auto& c : cases) {
    // The list is shared by the rows through the capture, so it is emptied before each call.
    asked_ports.clear();
    EXPECT_EQ(local_endpoint_candidates(addr(c.advertised), addr(c.bound), interfaces), c.want)
        << c.name;
    // Comparing with a one-element vector also demands exactly one look-up per call, even in the
    // row where the port is 0 and nothing can come of it.
    EXPECT_EQ(asked_ports, std::vector<std::uint16_t>{c.port}) << c.name;
  }
}

TEST(PushEndpointCandidates, SkipsUnusableAndSeenAddresses) {
  const std::string_view skipped[] = {"0.0.0.0:5", "127.0.0.1:5", "127.9.9.9:5",
                                      "[::]:5",    "[::1]:5",     "192.168.1.20:0"};
  std::set<SocketAddr> seen;
  std::vector<EndpointCandidate> out;
  for (auto text : skipped) push_endpoint_candidates(seen, out, addr(text));
  EXPECT_TRUE(out.empty());
  // The second push finds the address in the seen set and adds nothing, leaving one QUIC and one
  // TCP candidate. The caller owns the set and can share it between several sources of addresses.
  push_endpoint_candidates(seen, out, addr("[2001:db8::1]:9"));
  push_endpoint_candidates(seen, out, addr("[2001:db8::1]:9"));
  EXPECT_EQ(out, pairs({{"[2001:db8::1]:9", 220, 160}}));
}

// Four words switch a flag on, in either case and with surrounding blanks, including the non-ASCII
// ones in the seventh row. Blanks inside a word are kept, so "ye s" is off, and a stray \xff byte
// is not treated as a blank. Anything unknown is off, as is an unset variable.
TEST(EnvFlag, ReadsSwitchValues) {
  const struct {
    std::optional<std::string_view> value;
    bool on;
  } cases[] = {
      {"1", true},
      {"on", true},
      {"yes", true},
      {"true", true},
      {"  Yes \t", true},
      {"TRUE", true},
      {"\xe3\x80\x80on\xc2\xa0", true},
      {"2", false},
      {"y", false},
      {"enabled", false},
      {"", false},
      {"   ", false},
      {std::nullopt, false},
      {"ye s", false},
      {"\xffyes", false},
      {"0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(flag_value(c.value), c.on) << (c.value ? std::string(*c.value) : "<unset>");
  }
  ::setenv("VOVERE_TEST_FLAG_X", " On ", 1);
  // The third argument of setenv lets the later call overwrite this value, so the same name is
  // read as on, off and unset in turn, which also shows that env_flag keeps no earlier answer.
  EXPECT_TRUE(env_flag("VOVERE_TEST_FLAG_X"));
  ::setenv("VOVERE_TEST_FLAG_X", "off", 1);
  EXPECT_FALSE(env_flag("VOVERE_TEST_FLAG_X"));
  ::unsetenv("VOVERE_TEST_FLAG_X");
  EXPECT_FALSE(env_flag("VOVERE_TEST_FLAG_X"));
}

// The third switch overrules the other two and the address: {true, false, true} is false even for
// 8.8.8.8. Without it, either of the first two makes a LAN address capable, and with no switch set
// the answer is simply whether the address is global.
TEST(RelayCapability, DisabledAlwaysWinsAndGlobalDecidesWithoutSwitches) {
  const SocketAddr global = addr("8.8.8.8:1");
  const SocketAddr lan = addr("192.168.1.20:1");
  const struct {
    RelaySwitches switches;
    bool on_global, on_lan;
  } cases[] = {
      {{false, false, false}, true, false}, {{true, false, false}, true, true},
      {{false, true, false}, true, true},   {{true, false, true}, false, false},
      {{false, true, true}, false, false},  {{false, false, true}, false, false},
      {{true, true, true}, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relay_capable_for(c.switches, global), c.on_global);
    EXPECT_EQ(relay_capable_for(c.switches, lan), c.on_lan);
  }
  // The environment is read on every call.
  ::setenv("VOVERE_RELAY_ENABLED", "1", 1);
  ::setenv("VOVERE_RELAY_DISABLED", "1", 1);
  // With both variables set the disabling one wins, even for a global address. Removing it leaves
  // the enabling one, which is enough for a LAN address, and removing that too brings the LAN
  // address back to false. The EXPECT macros do not end the test, so a failure still reaches the
  // unsetenv calls and later tests do not inherit the variables.
  EXPECT_FALSE(relay_capable_for(global));
  ::unsetenv("VOVERE_RELAY_DISABLED");
  EXPECT_TRUE(relay_capable_for(lan));
  ::unsetenv("VOVERE_RELAY_ENABLED");
  EXPECT_FALSE(relay_capable_for(lan));
}

TEST(LocalInterfaceAddrs, EnumeratesANamespaceExactly) {
  VOVERE_REQUIRE_NETNS();
  testing::NetnsLab lab;
  const std::string ns = lab.add_namespace("a");
  const std::string br = lab.add_bridge("br", ns);
  lab.add_veth(lab.name("v0"), ns, lab.name("v1"), ns);
  lab.run_must(ns, "ip addr add 192.168.7.20/24 dev " + lab.name("v0"));
  lab.run_must(ns, "ip addr add 169.254.3.4/16 dev " + lab.name("v0"));
  lab.run_must(ns, "ip addr add 10.9.0.1/16 dev " + lab.name("v1"));
  // With nodad the address is ready at once instead of staying tentative while duplicate address
  // detection runs, which would make the look-up below depend on timing.
  lab.run_must(ns, "ip -6 addr add fd12::5/64 dev " + lab.name("v1") + " nodad");
  lab.run_must(ns, "ip addr add 203.0.114.9/24 dev " + br);
  lab.run_must(ns, "ip route add default via 203.0.114.1 dev " + br + " onlink");

  std::vector<SocketAddr> got;
  // Starts as an error, since a default-constructed expected would hold a value. If the function
  // below never assigns it, the assertion fails with "not run" instead of passing on an empty
  // address.
  std::expected<SocketAddr, std::string> route = std::unexpected(std::string("not run"));
  // The look-ups must run inside the namespace to see its interfaces. Results leave through the
  // captured variables and are checked afterwards, outside it.
  testing::NetnsLab::run_in_namespace(ns, [&] {
    got = local_interface_addrs(4242);
    route = default_route_interface_addr();
  });
  // In interface order (the bridge, then the veth created second), IPv4 before IPv6; loopback
  // and link-local (also the kernel's own fe80:: addresses) are left out.
  const std::vector<SocketAddr> want = {addr("203.0.114.9:4242"), addr("10.9.0.1:4242"),
                                        addr("192.168.7.20:4242"), addr("[fd12::5]:4242")};
  EXPECT_EQ(got, want);
  ASSERT_TRUE(route.has_value()) << route.error();
  // The bridge holds the default route, so its own address is returned and not the gateway's. It
  // comes with port 0, as no port was passed in.
  EXPECT_EQ(*route, addr("203.0.114.9:0"));
}

// Two caches with opposite ages watch the same change. At first only v0 has an IPv4 address, then
// v1 gains one between the look-ups: the one-hour cache must miss it, the zero-age cache must
// report it.
TEST(RecentInterfaceAddrs, KeepsTheEnumerationForItsAgeAndAppliesEachCallsPort) {
  VOVERE_REQUIRE_NETNS();
  testing::NetnsLab lab;
  const std::string ns = lab.add_namespace("a");
  lab.add_veth(lab.name("v0"), ns, lab.name("v1"), ns);
  lab.run_must(ns, "ip addr add 192.168.7.20/24 dev " + lab.name("v0"));

  std::vector<SocketAddr> first, kept_later, fresh_later;
  testing::NetnsLab::run_in_namespace(ns, [&] {
    RecentInterfaceAddrs kept(std::chrono::hours(1));
    RecentInterfaceAddrs fresh(std::chrono::seconds(0));
    // Both caches are filled before the address is added. Without the first call on the zero-age
    // cache, its later answer would be an initial read and prove nothing about reading again.
    first = kept.get(4242);
    (void)fresh.get(4242);
    lab.run_must(ns, "ip addr add 10.9.0.1/16 dev " + lab.name("v1"));
    kept_later = kept.get(5000);
    fresh_later = fresh.get(4242);
  });
  EXPECT_EQ(first, std::vector<SocketAddr>{addr("192.168.7.20:4242")});
  // Within its age the cache answers from the first look-up, with the port of the call.
  EXPECT_EQ(kept_later, std::vector<SocketAddr>{addr("192.168.7.20:5000")});
  // Past it, the interfaces are looked up again.
  const std::vector<SocketAddr> both = {addr("10.9.0.1:4242"), addr("192.168.7.20:4242")};
  // Compared as sets because this test is about which addresses are found, not their order.
  EXPECT_EQ(std::set<SocketAddr>(fresh_later.begin(), fresh_later.end()),
            std::set<SocketAddr>(both.begin(), both.end()));
}

// Past its age the kept list still answers while the system reports no address change, and
// each change (added, removed) is read again at the next look-up.
TEST(RecentInterfaceAddrs, PastItsAgeReadsAgainOnlyAfterAnAddressChange) {
  VOVERE_REQUIRE_NETNS();
  testing::NetnsLab lab;
  const std::string ns = lab.add_namespace("a");
  lab.add_veth(lab.name("v0"), ns, lab.name("v1"), ns);
  lab.run_must(ns, "ip addr add 192.168.7.20/24 dev " + lab.name("v0"));

  // One look-up in the sequence. The steps share a single cache, so both the wanted addresses and
  // the read count build on the rows before.
  struct Step {
    const char* what;
    std::string command;  // run in the namespace before the look-up; empty for none
    std::vector<SocketAddr> want;
    int reads;  // enumerations so far
  };
  const std::vector<Step> steps = {
      {"first look-up", "", {addr("192.168.7.20:4242")}, 1},
      {"no change", "", {addr("192.168.7.20:4242")}, 1},
      {"still no change", "", {addr("192.168.7.20:4242")}, 1},
      {"address added",
       "ip addr add 10.9.0.1/16 dev " + lab.name("v1"),
       {addr("192.168.7.20:4242"), addr("10.9.0.1:4242")},
       2},
      {"no change after it", "", {addr("192.168.7.20:4242"), addr("10.9.0.1:4242")}, 2},
      {"address removed",
       "ip addr del 192.168.7.20/24 dev " + lab.name("v0"),
       {addr("10.9.0.1:4242")},
       3},
  };
  int reads = 0;
  std::vector<std::pair<std::vector<SocketAddr>, int>> got;
  testing::NetnsLab::run_in_namespace(ns, [&] {
    // An age of zero puts each repeated look-up past its age, so a count that stays at 1 must come
    // from the absence of address changes and not from a fresh list. The injected reader counts
    // and then performs the real enumeration.
    RecentInterfaceAddrs recent(std::chrono::seconds(0), [&] {
      ++reads;
      return enumerate_interface_addrs();
    });
    for (const auto& step : steps) {
      if (!step.command.empty()) lab.run_must(ns, step.command);
      // The count is taken after the look-up whichever argument is evaluated first: emplace_back
      // receives reads by reference and copies it when it builds the pair, when get has already
      // returned.
      got.emplace_back(recent.get(4242), reads);
    }
  });
  // A shorter result would make the indexing below run past its end, so this check ends the test.
  ASSERT_EQ(got.size(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i].what);
    // Sets again: the row lists v0's address before v1's, while the enumeration may return them
    // the other way round.
    EXPECT_EQ(std::set<SocketAddr>(got[i].first.begin(), got[i].first.end()),
              std::set<SocketAddr>(steps[i].want.begin(), steps[i].want.end()));
    EXPECT_EQ(got[i].second, steps[i].reads);
  }
}

// A failed enumeration is not kept: the next look-up reads again.
TEST(RecentInterfaceAddrs, AFailedReadIsNotKept) {
  int reads = 0;
  RecentInterfaceAddrs recent(std::chrono::hours(1),
                              [&]() -> std::expected<std::vector<InterfaceAddr>, std::string> {
                                // Only the first read fails. The age of one hour means that a kept
                                // failure would also answer the next look-up, which would then
                                // come back without the address.
                                if (++reads == 1) return std::unexpected(std::string("no netlink"));
                                return std::vector<InterfaceAddr>{iface("eth0", "192.168.7.20:0")};
                              });
  (void)recent.get(4242);
  // The second look-up reads again and succeeds; the third is answered from that list with its own
  // port, 5000. Three look-ups therefore cost two reads.
  EXPECT_EQ(recent.get(4242), std::vector<SocketAddr>{addr("192.168.7.20:4242")});
  EXPECT_EQ(recent.get(5000), std::vector<SocketAddr>{addr("192.168.7.20:5000")});
  EXPECT_EQ(reads, 2);
}

}  // namespace
}  // namespace vovere::net::discovery
