// UPnP against a real miniupnpd in a router namespace between a LAN and a "public" segment.
#include <signal.h>
#include <sys/wait.h>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "discovery/discovery_support.hpp"
#include "net/discovery/upnp.hpp"
#include "net/runtime.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"

namespace vovere::net::discovery {
namespace {

using test_support::addr;
using test_support::run_until_done;
using vovere::testing::NetnsLab;
using namespace std::chrono_literals;

// The WAN /24 exists only inside the namespaces; nothing routes out of them.
constexpr const char* kWanRouter = "45.76.10.1";
constexpr const char* kWanPeer = "45.76.10.2";
constexpr const char* kLanRouter = "192.168.77.1";
constexpr const char* kLanHost = "192.168.77.20";

// The constructor builds the network and starts the daemon, the destructor stops it. Members are
// destroyed after the destructor body, in reverse order, so the daemon has ended before its config
// folder and then the namespaces go.
struct GatewayLab {
  NetnsLab lab;
  vovere::testing::TempDir dir;
  std::string router, host, pub, wan, lan;
  // Stays -1 until the fork, which also gives -1 when it fails; the destructor signals only a
  // positive pid.
  pid_t daemon = -1;

  GatewayLab() {
    router = lab.add_namespace("r");
    host = lab.add_namespace("h");
    pub = lab.add_namespace("p");
    wan = lab.name("w0");
    lan = lab.name("l0");
    lab.add_veth(wan, router, lab.name("w1"), pub);
    lab.add_veth(lan, router, lab.name("l1"), host);
    lab.run_must(router, std::string("ip addr add ") + kWanRouter + "/24 dev " + wan);
    lab.run_must(router, std::string("ip addr add ") + kLanRouter + "/24 dev " + lan);
    // The peer gets no route beyond its own /24, so it can address the router's WAN side but not
    // the LAN host. Only a port mapping can bring its traffic to the host.
    lab.run_must(pub, std::string("ip addr add ") + kWanPeer + "/24 dev " + lab.name("w1"));
    lab.run_must(host, std::string("ip addr add ") + kLanHost + "/24 dev " + lab.name("l1"));
    // Forwarded connections keep the peer's source address, so the host's replies need this route
    // to get back through the router.
    lab.run_must(host, std::string("ip route add default via ") + kLanRouter);
    lab.run_must(router, "sysctl -qw net.ipv4.ip_forward=1");
    // The hooked chains only jump to the miniupnpd chains, which start empty and are filled by the
    // daemon as mappings are requested.
    lab.nft(
        router,
        "table inet filter {\n"
        " chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }\n"
        " chain miniupnpd { }\n"
        " chain prerouting { type nat hook prerouting priority -100; policy accept;"
        " jump prerouting_miniupnpd; }\n"
        " chain postrouting { type nat hook postrouting priority 100; policy accept;"
        " jump postrouting_miniupnpd; }\n"
        " chain prerouting_miniupnpd { }\n"
        " chain postrouting_miniupnpd { }\n"
        "}");
    const auto conf = dir.path / "miniupnpd.conf";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // daemon reads it.
    std::ofstream(conf)
        << "ext_ifname=" << wan << "\nlistening_ip=" << lan
        << "\nhttp_port=0\nenable_natpmp=no\nenable_upnp=yes\nsecure_mode=yes\n"
        << "system_uptime=yes\nuuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n"
        << "allow 1024-65535 192.168.77.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
    const std::string log = (dir.path / "miniupnpd.log").string();
    daemon = ::fork();
    // The child leads its own process group, so the negative pid in the destructor reaches the
    // shell and what it started. If the exec fails, _exit ends the child without running the
    // parent's destructors.
    if (daemon == 0) {
      ::setpgid(0, 0);
      const std::string command =
          NetnsLab::exec_in(router, "exec miniupnpd -d -1 -f " + conf.string() + " -P " +
                                        (dir.path / "pid").string() + " >" + log + " 2>&1");
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Wait for the daemon to listen for SSDP.
    for (int i = 0; i < 50; ++i) {
      std::string out;
      // The numeric option keeps the port as 1900 rather than a service name. After 50 tries,
      // about 5 s of sleep, the constructor goes on regardless.
      lab.run(router, "ss -lun", &out);
      if (out.find(":1900") != std::string::npos) break;
      std::this_thread::sleep_for(100ms);
    }
  }
  ~GatewayLab() {
    if (daemon > 0) {
      ::kill(-daemon, SIGTERM);
      ::waitpid(daemon, nullptr, 0);
    }
  }
  std::string ruleset() {
    std::string out;
    lab.run(router, "nft list ruleset", &out);
    return out;
  }
};

// The snippet sits inside a double-quoted shell argument, so it must use single quotes only.
// Success is exit status 0; for a UDP send that means sent, not received.
bool reaches(NetnsLab& lab, const std::string& ns, const std::string& python) {
  return lab.run(ns, "timeout 5 /usr/bin/python3 -c \"" + python + "\"") == 0;
}

TEST(UpnpGateway, MapsRenewsAndRemovesWithMiniupnpd) {
  VOVERE_REQUIRE_NETNS();
  if (vovere::testing::run_shell("command -v miniupnpd && command -v nft") != 0) {
    if (vovere::testing::in_ci()) FAIL() << "miniupnpd or nft is not installed";
    GTEST_SKIP() << "miniupnpd or nft is not installed";
  }
  GatewayLab gw;

  std::vector<SocketAddr> posted;
  std::string during;
  bool tcp_reached = false, udp_reached = false;
  NetnsLab::run_in_namespace(gw.host, [&] {
    asio::io_context io;
    // The node's listeners.
    asio::ip::tcp::acceptor tcp(io, asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 40000));
    asio::ip::udp::socket udp(io, asio::ip::udp::endpoint(asio::ip::address_v4::any(), 40000));
    // Never expires, so it serves as an event: only cancel ends a wait on it.
    asio::steady_timer shutdown(io, asio::steady_timer::time_point::max());
    // Seen also by a wait that starts after the request (a renewal may be running).
    bool shutdown_requested = false;
    UpnpSettings settings;
    // Short enough that the 800 ms pause below spans two intervals (300 and 600 ms).
    settings.renew_interval = 300ms;
    UpnpTaskHooks hooks;
    hooks.on_mapped = [&](SocketAddr external) -> asio::awaitable<void> {
      posted.push_back(external);
      // Check from the public side while the mapping stands, off the event loop.
      std::thread([&] {
        during = gw.ruleset();
        tcp_reached = reaches(gw.lab, gw.pub,
                              "import socket; socket.create_connection(('45.76.10.1', 40000), 3)");
        udp_reached = reaches(gw.lab, gw.pub,
                              "import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM);"
                              " s.sendto(b'hi', ('45.76.10.1', 40000))");
        // Let at least one renewal round pass.
        std::this_thread::sleep_for(800ms);
        // Posted last, so the results written above are in place before the loop can finish, and
        // the flag and timer are touched only on the loop's thread.
        asio::post(io, [&] {
          shutdown_requested = true;
          shutdown.cancel();
        });
      }).detach();
      co_return;
    };
    hooks.wait_shutdown = [&]() -> asio::awaitable<void> {
      // Cancelling a timer nobody waits on has no effect, so without the flag a later wait would
      // never end.
      if (!shutdown_requested) co_await shutdown.async_wait(use_tuple);
    };
    // Accept and read what arrives from the WAN side.
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { co_await tcp.async_accept(use_tuple); },
        asio::detached);
    std::array<char, 16> buffer{};
    asio::ip::udp::endpoint from;
    std::size_t udp_bytes = 0;
    udp.async_receive_from(asio::buffer(buffer), from, [&](auto ec, std::size_t n) {
      if (!ec) udp_bytes = n;
    });
    // run_until_done stores a result, hence the dummy int. The closure lives until the whole call
    // returns, so the coroutine can use its captures.
    run_until_done(io, [&]() -> asio::awaitable<int> {
      co_await run_upnp_task(addr("0.0.0.0:40000"), settings, ssdp_search_gateway,
                             default_route_lan_address, hooks);
      co_return 0;
    }());
    // The two bytes of "hi" must have arrived, as the sender's exit status alone does not show
    // delivery.
    udp_reached = udp_reached && udp_bytes == 2;
  });

  // Exactly one entry: the renewals must not report the unchanged address again.
  ASSERT_EQ(posted, std::vector<SocketAddr>{addr("45.76.10.1:40000")});
  // One forwarding rule per protocol (IP protocol 17 and 6) to the node's LAN address and port.
  for (const char* proto : {"0x11", "0x6"}) {
    // nft prints the protocol match raw: 8 bits at bit 72 of the network header, which is byte 9,
    // the IPv4 protocol field.
    EXPECT_NE(during.find(std::string("@nh,72,8 ") + proto + " th dport 40000 dnat ip to " +
                          kLanHost + ":40000"),
              std::string::npos)
        << during;
  }
  EXPECT_TRUE(tcp_reached);
  EXPECT_TRUE(udp_reached);
  // The first run and the renewals asked for both mappings each time, UDP first.
  std::ifstream log_file(gw.dir.path / "miniupnpd.log");
  std::string log((std::istreambuf_iterator<char>(log_file)), std::istreambuf_iterator<char>());
  std::vector<std::string> adds;
  for (std::size_t at = log.find("AddPortMapping"); at != std::string::npos;
       at = log.find("AddPortMapping", at + 1)) {
    // Without a final line feed, `end` is npos and the substring runs to the end of the log.
    const auto end = log.find('\n', at);
    const std::string line = log.substr(at, end - at);
    if (line.find(" UDP") != std::string::npos)
      adds.push_back("UDP");
    else if (line.find(" TCP") != std::string::npos)
      adds.push_back("TCP");
  }
  // Two rounds of two requests: the first run and at least one renewal.
  ASSERT_GE(adds.size(), 4u) << log;
  // A trailing unpaired request is not checked: with 5 entries, pairs 0-1 and 2-3 are compared.
  for (std::size_t i = 0; i + 1 < adds.size(); i += 2) {
    EXPECT_EQ(adds[i], "UDP") << log;
    EXPECT_EQ(adds[i + 1], "TCP") << log;
  }
  // Shutdown removed both mappings.
  const std::string after = gw.ruleset();
  // The daemon is still running here, so the rules are gone because they were removed, not because
  // it exited.
  EXPECT_EQ(after.find("dport 40000"), std::string::npos) << after;
}

}  // namespace
}  // namespace vovere::net::discovery
