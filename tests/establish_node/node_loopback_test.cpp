// Two test-node processes on loopback: a direct connect, and a member reconnect with direct
// paths blocked that knocks through the rendezvous service and meets at the pipe service.

#include <gtest/gtest.h>

#include "establish_node/node_process.hpp"
#include "support/temp_dir.hpp"

namespace vovere::testing {
namespace {

using namespace std::chrono_literals;

// A node process with its data folder; `ready` is its first status line.
struct TestNode {
  // Declared before process, so that the folder outlives the process object that uses it.
  TempDir dir;
  std::unique_ptr<ChildProcess> process;
  json ready;

  explicit TestNode(std::vector<std::string> flags, const std::string& netns = "") {
    std::vector<std::string> args{"--data", dir.path.string()};
    args.insert(args.end(), flags.begin(), flags.end());
    process = std::make_unique<ChildProcess>(TEST_NODE_PATH, args, netns);
    if (auto line = process->wait_event("ready", 60s)) ready = *line;
  }
  // Stopping is part of each test: the node must exit with status 0 within 20 s of the quit
  // command, or its whole output is shown with the failure.
  ~TestNode() {
    if (process) {
      process->send(json{{"cmd", "quit"}});
      EXPECT_EQ(process->wait(20s), 0) << process->all_lines();
    }
  }
  std::string id() const { return ready.value("id", ""); }
  std::string tcp() const { return ready.value("tcp", ""); }
  // Teaches `other` this node's identity.
  void introduce_to(TestNode& other) {
    // The line count is taken before the command is sent, so the wait starts at the reply: an
    // older identity line cannot match and a quick answer is not missed. The learn step below does
    // the same on the other node. A failed ASSERT_TRUE leaves this function only, and the calling
    // test goes on.
    const auto from = process->line_count();
    process->send(json{{"cmd", "identity"}});
    auto identity = process->wait_event("identity", 10s, from);
    ASSERT_TRUE(identity);
    const auto at = other.process->line_count();
    other.process->send(json{{"cmd", "learn"}, {"events", (*identity)["events"]}});
    auto learnt = other.process->wait_event("learnt", 10s, at);
    ASSERT_TRUE(learnt);
    EXPECT_GE((*learnt)["count"].get<int>(), 1);
  }
  // Looks at this node's own output only, so a test that wants the link up at both ends has to ask
  // both nodes.
  bool connected_to(const TestNode& other, std::chrono::milliseconds limit) {
    return process
        ->wait_json(
            [&](const json& j) {
              return j.value("event", "") == "PeerConnected" && j.value("peer", "") == other.id();
            },
            limit)
        .has_value();
  }
};

TEST(TestNodeProgram, StartsReportsItsAddressesAndStopsAtTheEndOfInput) {
  TempDir dir;
  ChildProcess node(TEST_NODE_PATH, {"--data", dir.path.string(), "--tick-ms", "200"});
  auto ready = node.wait_event("ready", 60s);
  ASSERT_TRUE(ready) << node.all_lines();
  EXPECT_EQ((*ready)["id"].get<std::string>().size(), 64u);
  // Only a data folder and a tick are given, so this and the next check pin the defaults:
  // listening on loopback, with LAN discovery off.
  EXPECT_TRUE((*ready)["tcp"].get<std::string>().starts_with("127.0.0.1:"));
  EXPECT_FALSE((*ready)["lan"].get<bool>());
  // A line that does not parse gets an error reply and does not end the program, as the answered
  // status command after it shows.
  node.send(std::string("not json"));
  EXPECT_TRUE(
      node.wait_json([](const json& j) { return j.value("error", "") == "not a command"; }, 10s));
  node.send(json{{"cmd", "status"}});
  auto status = node.wait_event("status", 10s);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["id"], (*ready)["id"]);
  EXPECT_TRUE((*status)["connections"].empty());
  // The end of input stops the node just as the quit command does, with exit status 0. The stopped
  // line is looked for after the exit, in the output already collected.
  node.close_input();
  EXPECT_EQ(node.wait(20s), 0) << node.all_lines();
  EXPECT_TRUE(node.wait_event("stopped", 1s));
}

TEST(TestNodeProgram, RefusesUnknownFlags) {
  ChildProcess node(TEST_NODE_PATH, {"--data", "/nonexistent", "--bogus", "1"});
  // Status 2 tells refused flags apart from the 0 of an orderly stop.
  EXPECT_EQ(node.wait(10s), 2);
}

TEST(TestNodes, AConnectToAddressLinksBothProcesses) {
  TestNode a({"--tick-ms", "200", "--gate-ms", "0"});
  TestNode b({"--tick-ms", "200", "--gate-ms", "0"});
  ASSERT_FALSE(a.id().empty());
  ASSERT_FALSE(b.id().empty());
  // The address comes from b's ready line, since its port is not known before it runs. Naming b's
  // id as well makes the dial expect that peer.
  a.process->send(json{{"cmd", "connect"}, {"addr", b.tcp()}, {"peer", b.id()}});
  EXPECT_TRUE(a.connected_to(b, 30s)) << a.process->all_lines();
  EXPECT_TRUE(b.connected_to(a, 30s)) << b.process->all_lines();
}

TEST(TestNodes, WithDirectPathsBlockedAMemberReconnectKnocksAndAPipeLinkComesUp) {
  // Both services are declared outside the inner block, so they are still running when the nodes
  // in it are told to quit.
  ChildProcess rendezvous(RENDEZVOUS_FIXTURE_PATH, {});
  ChildProcess pipe(PIPE_SERVICE_PATH, {});
  rendezvous.as_service();
  pipe.as_service();
  // The nodes take the service ports as flags, so both must be known before a node starts; 0 means
  // no port was found.
  const auto rendezvous_port = service_port(rendezvous);
  const auto pipe_port = service_port(pipe);
  ASSERT_NE(rendezvous_port, 0) << rendezvous.all_lines();
  ASSERT_NE(pipe_port, 0) << pipe.all_lines();
  // Both nodes get the same list, because they can only meet if they use the same rendezvous
  // service and the same pipe.
  const std::vector<std::string> flags{"--tick-ms",
                                       "200",
                                       "--gate-ms",
                                       "0",
                                       "--direct-paths-blocked",
                                       "--rendezvous",
                                       "http://127.0.0.1:" + std::to_string(rendezvous_port),
                                       "--pipe",
                                       "ws://127.0.0.1:" + std::to_string(pipe_port) + "/pipe"};
  {
    TestNode a(flags);
    TestNode b(flags);
    // Each node has to learn the other's identity before the reconnect, so the introduction is
    // made both ways.
    a.introduce_to(b);
    b.introduce_to(a);
    // B's knock follower is up once it has opened its day topics.
    a.process->send(json{{"cmd", "reconnect"}, {"peer", b.id()}, {"addresses", {b.tcp()}}});
    // The waits follow the path of the link: a gives up on the direct address it was handed and
    // knocks, b answers, then both report the pipe. The first one to fail shows how far it got.
    EXPECT_TRUE(a.process->wait_log("no direct path: knocking, to meet at the pipe", 30s))
        << a.process->all_lines();
    EXPECT_TRUE(b.process->wait_log("answering a knock at the pipe", 60s))
        << b.process->all_lines();
    EXPECT_TRUE(a.process->wait_log("connected through a pipe", 60s)) << a.process->all_lines();
    EXPECT_TRUE(b.process->wait_log("connected through a pipe", 60s)) << b.process->all_lines();
    EXPECT_TRUE(a.connected_to(b, 30s));
    EXPECT_TRUE(b.connected_to(a, 30s));
  }
}

}  // namespace
}  // namespace vovere::testing
