// Test-node processes on one LAN segment in network namespaces: two nodes find each other by
// beacon and link, while a third host sends junk to the beacon port every 20 ms; and a second
// node in one namespace finds the beacon port taken.

#include <gtest/gtest.h>

#include "establish_node/node_process.hpp"
#include "support/netns.hpp"
#include "support/real_peer.hpp"
#include "support/temp_dir.hpp"

namespace vovere::testing {
namespace {

using namespace std::chrono_literals;

// The nodes must share one beacon port to hear each other, and the junk sender below writes to the
// same number. The TCP port is 0, so the system picks a free one and two nodes in one namespace
// clash on the beacon port alone.
const std::vector<std::string> kLanFlags{"--listen",  "0.0.0.0:0", "--lan-port", "19384",
                                         "--tick-ms", "250",       "--gate-ms",  "0"};

// Hosts 10.77.0.1 ... on one bridge, each with a default route (a broadcast needs one).
struct LanLab {
  NetnsLab lab;
  std::string sw;
  std::vector<std::string> hosts;

  // Host i sits at hosts[i - 1] with address 10.77.0.i. Its veth pair has one end inside the
  // host's namespace and the other in the switch namespace, where the bridge joins them into one
  // segment.
  explicit LanLab(int count) {
    sw = lab.add_namespace("s");
    const std::string br = lab.add_bridge("br", sw);
    for (int i = 1; i <= count; ++i) {
      const std::string n = std::to_string(i);
      const std::string host = lab.add_namespace("h" + n);
      const std::string inside = lab.name("e" + n), outside = lab.name("p" + n);
      lab.add_veth(inside, host, outside, sw);
      lab.run_must(sw, "ip link set " + outside + " master " + br);
      lab.run_must(host, "ip addr add 10.77.0." + n + "/24 dev " + inside);
      lab.run_must(host, "ip route add default via 10.77.0.254");
      hosts.push_back(host);
    }
  }
};

struct LanNode {
  // Declared before process, so the data folder is removed only after the process object is gone.
  TempDir dir;
  std::unique_ptr<ChildProcess> process;
  json ready;
  LanNode(const std::string& ns, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--data", dir.path.string()};
    args.insert(args.end(), kLanFlags.begin(), kLanFlags.end());
    args.insert(args.end(), extra.begin(), extra.end());
    process = std::make_unique<ChildProcess>(TEST_NODE_PATH, args, ns);
    if (auto line = process->wait_event("ready", 60s)) ready = *line;
  }
  // A node that does not exit with status 0 within 20 s of the quit command fails the test, even
  // when its body passed.
  ~LanNode() {
    process->send(json{{"cmd", "quit"}});
    EXPECT_EQ(process->wait(20s), 0) << process->all_lines();
  }
  std::string id() const { return ready.value("id", ""); }
  bool connected_to(const LanNode& other, std::chrono::milliseconds limit) {
    return process
        ->wait_json(
            [&](const json& j) {
              return j.value("event", "") == "PeerConnected" && j.value("peer", "") == other.id();
            },
            limit)
        .has_value();
  }
};

TEST(LanNetns, TwoNodesOnOneSegmentFindEachOtherByBeaconDespiteJunkOnThePort) {
  const auto why = NetnsLab::unavailable();
  VOVERE_REQUIRE_REAL_PEER(!why, why.value_or(""));
  // The /dev/udp paths are a feature of bash itself, so another shell could not send the junk.
  VOVERE_REQUIRE_REAL_PEER(run_shell("command -v bash") == 0, "needs bash for the junk sender");
  LanLab lan(3);
  // Junk to both nodes' beacon port every 20 ms, for at most 60 s.
  lan.lab.run_must(
      lan.hosts[2],
      "setsid -f bash -c 'for i in $(seq 1 3000); do echo junk > /dev/udp/10.77.0.1/19384;"
      " echo junk > /dev/udp/10.77.0.2/19384; sleep 0.02; done' </dev/null >/dev/null 2>&1");
  // The sender was detached with setsid and is no child to wait for, so it is found by its
  // namespace. With xargs -r nothing is run when it has already ended.
  lan.lab.on_cleanup("ip netns pids " + lan.hosts[2] + " | xargs -r kill");
  // The nodes start after the junk does, and being declared after lan they quit while the lab
  // still stands.
  LanNode a(lan.hosts[0]);
  LanNode b(lan.hosts[1]);
  ASSERT_FALSE(a.id().empty()) << a.process->all_lines();
  ASSERT_FALSE(b.id().empty()) << b.process->all_lines();
  EXPECT_TRUE(a.ready["lan"].get<bool>());
  EXPECT_TRUE(a.connected_to(b, 60s)) << a.process->all_lines();
  EXPECT_TRUE(b.connected_to(a, 60s)) << b.process->all_lines();
}

TEST(LanNetns, ASecondNodeInOneNamespaceFindsTheBeaconPortInUse) {
  const auto why = NetnsLab::unavailable();
  VOVERE_REQUIRE_REAL_PEER(!why, why.value_or(""));
  LanLab lan(1);
  LanNode first(lan.hosts[0]);
  ASSERT_FALSE(first.id().empty()) << first.process->all_lines();
  EXPECT_TRUE(first.ready["lan"].get<bool>());
  // The first node's constructor has already waited for its ready line, so it holds the port by
  // now. The second still starts and reports an id, only with lan false and a warning in its log.
  LanNode second(lan.hosts[0]);
  ASSERT_FALSE(second.id().empty()) << second.process->all_lines();
  EXPECT_FALSE(second.ready["lan"].get<bool>());
  auto line = second.process->wait_log("LAN discovery unavailable (port in use)", 5s);
  ASSERT_TRUE(line) << second.process->all_lines();
  EXPECT_EQ((*line)["level"], "warning");
}

}  // namespace
}  // namespace vovere::testing
