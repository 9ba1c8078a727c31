// Test-node processes behind two NAT routers in network namespaces: a public segment with
// coturn, the test rendezvous service and the test pipe service; each router masquerades its
// LAN and drops unsolicited packets on its WAN side. The nodes listen on 0.0.0.0 with no
// advertised address, so STUN supplies it.

#include <cstdio>

#include <gtest/gtest.h>

#include "establish_node/node_process.hpp"
#include "support/netns.hpp"
#include "support/real_peer.hpp"
#include "support/temp_dir.hpp"

namespace vovere::testing {
namespace {

using namespace std::chrono_literals;

// Builds small networks out of namespaces, runs real node processes in them, and checks from their
// JSON output which kind of link two nodes reach. The lab is made first, then its services, whose
// ports go into the node flags, and then the nodes, each of which is waited for until it reports
// ready. From there a test drives the nodes by commands and waits for events or log lines, with a
// time limit for each wait. The three cases cover a punched QUIC link, a pipe link when one NAT
// picks random ports, and a direct dial with no NAT.
constexpr const char* kPublic = "45.76.20.2";

// Public segment 45.76.20.0/24 (services on .2); router i: WAN 45.76.20.1i, LAN 192.168.i.1;
// host i: 192.168.i.20.
struct TwoRouterLab {
  NetnsLab lab;
  std::string pub;
  std::vector<std::string> routers, hosts;
  // Declared after the lab and so destroyed before it: the service processes go while their
  // namespace still exists.
  std::vector<std::unique_ptr<ChildProcess>> services;

  // Makes one router and one host per entry, where true stands for a symmetric NAT. An empty list
  // leaves only the public segment with its bridge.
  explicit TwoRouterLab(const std::vector<bool>& symmetric) {
    pub = lab.add_namespace("pub");
    const std::string br = lab.add_bridge("br", pub);
    lab.run_must(pub, "ip link set " + br + " up");
    lab.run_must(pub, "ip addr add " + std::string(kPublic) + "/24 dev " + br);
    for (std::size_t k = 0; k < symmetric.size(); ++k) {
      const std::string i = std::to_string(k + 1);
      const std::string router = lab.add_namespace("r" + i), host = lab.add_namespace("h" + i);
      const std::string wan = lab.name("w" + i), wan_peer = lab.name("wp" + i);
      const std::string lan = lab.name("l" + i), lan_peer = lab.name("lp" + i);
      lab.add_veth(wan, router, wan_peer, pub);
      // The far end of the WAN pair joins the bridge, which puts the routers and the services on
      // one segment.
      lab.run_must(pub, "ip link set " + wan_peer + " master " + br);
      lab.add_veth(lan, router, lan_peer, host);
      lab.run_must(router, "ip addr add 45.76.20.1" + i + "/24 dev " + wan);
      lab.run_must(router, "ip addr add 192.168." + i + ".1/24 dev " + lan);
      lab.run_must(host, "ip addr add 192.168." + i + ".20/24 dev " + lan_peer);
      lab.run_must(host, "ip route add default via 192.168." + i + ".1");
      // Without forwarding, the router's kernel would not pass packets between its LAN and WAN
      // sides.
      lab.run_must(router, "sysctl -qw net.ipv4.ip_forward=1");
      // Plain masquerade keeps the source port where it can, so the port that STUN saw also serves
      // towards another peer. The random flags pick a new port for each connection, so the address
      // learnt from STUN is of no use to the other node.
      const std::string masquerade = symmetric[k] ? "masquerade random,fully-random" : "masquerade";
      // The drop rule sits on the input hook because a packet to the WAN address with no NAT
      // mapping is meant for the router itself. Replies match a known connection and are let
      // through, so an inbound packet gets in only after the host has sent one the same way.
      lab.nft(
          router,
          "table ip nat { chain postrouting { type nat hook postrouting priority 100; policy "
          "accept;\n"
          " oifname \"" +
              wan + "\" " + masquerade +
              "\n }\n}\n"
              "table inet fw { chain input { type filter hook input priority 0; policy accept;\n"
              " iifname \"" +
              wan + "\" ct state new drop\n }\n}");
      routers.push_back(router);
      hosts.push_back(host);
    }
  }

  // coturn, the rendezvous service and the pipe service on the public address; their ports.
  std::uint16_t rendezvous = 0, pipe = 0;
  // Must run before node_flags, since rendezvous and pipe are 0 until then.
  void start_services() {
    services.push_back(std::make_unique<ChildProcess>(
        "/usr/bin/turnserver",
        std::vector<std::string>{"-n", std::string("--listening-ip=") + kPublic,
                                 "--listening-port=3478", "--stun-only", "--no-tls", "--no-dtls",
                                 "--no-cli", "--log-file=stdout", "--simple-log"},
        pub));
    services.back()->as_service();
    services.push_back(std::make_unique<ChildProcess>(
        RENDEZVOUS_FIXTURE_PATH, std::vector<std::string>{"--bind", kPublic}, pub));
    services.back()->as_service();
    // No port is given to the service on its command line, so the port is read back from the
    // running process. The tests check that it is not 0 before they use it.
    rendezvous = service_port(*services.back());
    services.push_back(std::make_unique<ChildProcess>(
        PIPE_SERVICE_PATH, std::vector<std::string>{"--bind", kPublic}, pub));
    services.back()->as_service();
    pipe = service_port(*services.back());
  }
  // With no --advertise flag, the nodes must learn their public address through STUN. The pipe is
  // left out unless asked for, so a test can rule it out as a way to link. The ticks are shortened
  // to keep the waits short.
  std::vector<std::string> node_flags(bool with_pipe) const {
    std::vector<std::string> flags{
        "--listen",
        "0.0.0.0:0",
        "--stun",
        std::string(kPublic) + ":3478",
        "--rendezvous",
        "http://" + std::string(kPublic) + ":" + std::to_string(rendezvous),
        "--tick-ms",
        "250",
        "--signaling-tick-ms",
        "1000"};
    if (with_pipe) {
      flags.push_back("--pipe");
      flags.push_back("ws://" + std::string(kPublic) + ":" + std::to_string(pipe) + "/pipe");
    }
    return flags;
  }
};

// One node process with a data folder of its own, and so a new identity. The folder is declared
// before the process, so it is removed only after the process object has gone.
struct NatNode {
  TempDir dir;
  std::unique_ptr<ChildProcess> process;
  json ready;
  NatNode(const std::string& ns, const std::vector<std::string>& flags) {
    std::vector<std::string> args{"--data", dir.path.string()};
    args.insert(args.end(), flags.begin(), flags.end());
    process = std::make_unique<ChildProcess>(TEST_NODE_PATH, args, ns);
    // On a timeout the ready record stays unset; the constructor itself does not fail the test.
    if (auto line = process->wait_event("ready", 60s)) ready = *line;
  }
  // Each test also checks the shutdown: the node must end with code 0 within 20 seconds of the
  // quit command, or the test fails with the node's output shown.
  ~NatNode() {
    process->send(json{{"cmd", "quit"}});
    EXPECT_EQ(process->wait(20s), 0) << process->all_lines();
  }
  std::string id() const { return ready.value("id", ""); }
};

// Milliseconds between two lines of the nodes' output (their monotonic clock), for the record.
std::int64_t ms_between(const std::optional<json>& from, const std::optional<json>& to) {
  // A value of -1 means that one of the lines was not found. The difference is valid across
  // processes because they share the machine's monotonic clock: 5000 on one node and 6100 on the
  // other give 1100.
  if (!from || !to) return -1;
  return (*to)["mono_ms"].get<std::int64_t>() - (*from)["mono_ms"].get<std::int64_t>();
}

// Makes a hub and an invite on `inviter`, joins it from `joiner`; true once the joiner got
// HubJoined.
bool invite_and_join(NatNode& inviter, NatNode& joiner, std::chrono::milliseconds limit) {
  inviter.process->send(json{{"cmd", "create_hub"}, {"name", "Garden"}});
  auto hub = inviter.process->wait_event("hub", 10s);
  // The function returns a value, so a fatal assertion cannot be used here; the expectation
  // records the failure and the return ends the steps.
  EXPECT_TRUE(hub) << inviter.process->all_lines();
  if (!hub) return false;
  inviter.process->send(json{{"cmd", "invite"}, {"hub", (*hub)["hub"]}});
  auto invite = inviter.process->wait_event("invite", 10s);
  EXPECT_TRUE(invite) << inviter.process->all_lines();
  if (!invite) return false;
  joiner.process->send(json{{"cmd", "join"}, {"link", (*invite)["link"]}});
  auto joined = joiner.process->wait_json(
      [&](const json& j) {
        // The hub id must match as well, so a join of some other hub does not count.
        return j.value("event", "") == "HubJoined" && j.value("hub", "") == (*hub)["hub"];
      },
      limit);
  return joined.has_value();
}

TEST(NatNetns, BehindEndpointIndependentNatsAnInviteJoinsThroughSignalingAndAPunchedQuicLink) {
  const auto why = NetnsLab::unavailable();
  // A reason is given when namespaces cannot be used here. This is checked before the lab is
  // built, since its constructor runs commands that must succeed.
  VOVERE_REQUIRE_REAL_PEER(!why, why.value_or(""));
  VOVERE_REQUIRE_REAL_PEER(run_shell("command -v nft") == 0, "needs nft (nftables)");
  VOVERE_REQUIRE_REAL_PEER(run_shell("command -v turnserver") == 0, "needs turnserver (coturn)");
  TwoRouterLab lab({false, false});
  lab.start_services();
  ASSERT_NE(lab.rendezvous, 0);
  // No pipe is configured, so the two nodes cannot be linked through one and the join has to work
  // without it.
  NatNode a(lab.hosts[0], lab.node_flags(false));
  NatNode b(lab.hosts[1], lab.node_flags(false));
  ASSERT_FALSE(a.id().empty()) << a.process->all_lines();
  ASSERT_FALSE(b.id().empty()) << b.process->all_lines();
  // STUN gives each node its router's WAN address.
  auto a_public = a.process->wait_event("AdvertisedAddressChanged", 30s);
  auto b_public = b.process->wait_event("AdvertisedAddressChanged", 30s);
  ASSERT_TRUE(a_public) << a.process->all_lines();
  ASSERT_TRUE(b_public) << b.process->all_lines();
  EXPECT_TRUE((*a_public)["address"].get<std::string>().starts_with("45.76.20.11:"));
  EXPECT_TRUE((*b_public)["address"].get<std::string>().starts_with("45.76.20.12:"));

  EXPECT_TRUE(invite_and_join(a, b, 120s)) << b.process->all_lines();
  // The link between the two is direct, between the routers' WAN addresses.
  auto linked = b.process->wait_json(
      [&](const json& j) {
        return j.value("event", "") == "PeerConnected" && j.value("peer", "") == a.id();
      },
      10s);
  EXPECT_TRUE(linked);
  // A QUIC race won towards the other router's WAN address, on one side or the other.
  auto quic_to = [](const std::string& wan) {
    // The address is copied into the returned predicate, which outlives the call. Both ends of the
    // log text must match, so a race won by another method or towards another address is passed
    // over.
    return [wan](const json& j) {
      if (!j.contains("log")) return false;
      const auto text = j["log"].get<std::string>();
      return text.starts_with("cascade: race won addr=" + wan) && text.ends_with("method=QUIC");
    };
  };
  // Either side may win the race, so one match is enough. A limit of 0 is used because the link is
  // already up and the line should have been printed.
  const bool punched = a.process->wait_json(quic_to("45.76.20.12:"), 0ms).has_value() ||
                       b.process->wait_json(quic_to("45.76.20.11:"), 0ms).has_value();
  EXPECT_TRUE(punched) << a.process->all_lines() << b.process->all_lines();
  // For the record: from the first hole punch start, on either node, to the joiner's link.
  auto punch = b.process->wait_log("starting NAT hole-punch", 0ms);
  const auto a_punch = a.process->wait_log("starting NAT hole-punch", 0ms);
  // Picks the earlier start of the two nodes, or the only one there is: with 5200 on b and 5000 on
  // a, the time is counted from 5000.
  if (!punch || (a_punch && (*a_punch)["mono_ms"] < (*punch)["mono_ms"])) punch = a_punch;
  ::testing::Test::RecordProperty("punch_to_link_ms", std::to_string(ms_between(punch, linked)));
  std::printf("time to a punched link: %lld ms\n",
              static_cast<long long>(ms_between(punch, linked)));
}

TEST(NatNetns, BehindASymmetricNatThePunchRunsOutAndThePipeLinksTheTwo) {
  const auto why = NetnsLab::unavailable();
  VOVERE_REQUIRE_REAL_PEER(!why, why.value_or(""));
  VOVERE_REQUIRE_REAL_PEER(run_shell("command -v nft") == 0, "needs nft (nftables)");
  VOVERE_REQUIRE_REAL_PEER(run_shell("command -v turnserver") == 0, "needs turnserver (coturn)");
  // Only the second router is symmetric; one such NAT is enough to spoil the punch.
  TwoRouterLab lab({false, true});
  lab.start_services();
  ASSERT_NE(lab.rendezvous, 0);
  ASSERT_NE(lab.pipe, 0);
  NatNode a(lab.hosts[0], lab.node_flags(true));
  NatNode b(lab.hosts[1], lab.node_flags(true));
  ASSERT_FALSE(a.id().empty()) << a.process->all_lines();
  ASSERT_FALSE(b.id().empty()) << b.process->all_lines();
  ASSERT_TRUE(a.process->wait_event("AdvertisedAddressChanged", 30s)) << a.process->all_lines();
  ASSERT_TRUE(b.process->wait_event("AdvertisedAddressChanged", 30s)) << b.process->all_lines();
  // The limit is 180 seconds against 120 in the punched case, because the hole punch has to run
  // out before the pipe is used.
  EXPECT_TRUE(invite_and_join(a, b, 180s)) << b.process->all_lines();
  auto piped = b.process->wait_log("connected through a pipe", 10s);
  EXPECT_TRUE(piped) << b.process->all_lines();
  // For the record: from the first signaling record handled to the registered link.
  const auto found = b.process->wait_json(
      [](const json& j) { return j.value("text", "") == "Found them. Connecting..."; }, 0ms);
  // The join has already succeeded at this point, so the output so far is searched without further
  // waiting.
  const auto linked = b.process->wait_event("PeerConnected", 0ms);
  ::testing::Test::RecordProperty("record_to_pipe_link_ms",
                                  std::to_string(ms_between(found, linked)));
  std::printf("time to a pipe link: %lld ms\n", static_cast<long long>(ms_between(found, linked)));
}

TEST(NatNetns, TwoNodesOnThePublicSegmentLinkByDirectDial) {
  const auto why = NetnsLab::unavailable();
  VOVERE_REQUIRE_REAL_PEER(!why, why.value_or(""));
  VOVERE_REQUIRE_REAL_PEER(run_shell("command -v nft") == 0, "needs nft (nftables)");
  // No routers and no services: both nodes run in the public namespace itself, so neither STUN nor
  // signaling takes part.
  TwoRouterLab lab({});
  // Both nodes share one address, and port 0 lets the system give each its own port; the dial
  // below uses the port that b reported.
  NatNode a(lab.pub, {"--listen", "45.76.20.2:0", "--tick-ms", "250", "--gate-ms", "0"});
  NatNode b(lab.pub, {"--listen", "45.76.20.2:0", "--tick-ms", "250", "--gate-ms", "0"});
  ASSERT_FALSE(a.id().empty()) << a.process->all_lines();
  ASSERT_FALSE(b.id().empty()) << b.process->all_lines();
  // Taken before the command is sent, so the log search starts after the earlier output and an
  // older line cannot be mistaken for the answer.
  const auto from = a.process->line_count();
  a.process->send(json{{"cmd", "connect"}, {"addr", b.ready["tcp"]}, {"peer", b.id()}});
  const auto asked = a.process->wait_log("cascade: connecting to peer", 10s, from);
  const auto linked = a.process->wait_json(
      [&](const json& j) {
        return j.value("event", "") == "PeerConnected" && j.value("peer", "") == b.id();
      },
      30s);
  // Fatal, since the time printed below would have no meaning without a link.
  ASSERT_TRUE(linked) << a.process->all_lines();
  ::testing::Test::RecordProperty("direct_dial_to_link_ms",
                                  std::to_string(ms_between(asked, linked)));
  std::printf("time to a direct link: %lld ms\n",
              static_cast<long long>(ms_between(asked, linked)));
}

}  // namespace
}  // namespace vovere::testing
