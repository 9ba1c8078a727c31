// Two test nodes in the network situations of real users, with every node's access link
// plain or as a real internet link (100 ms +- 30 ms each way, 2 % loss): the join, a message
// each way and a shared file.

#include <optional>

#include <gtest/gtest.h>

#include "establish_node/paths_lab.hpp"

namespace vovere::testing {
namespace {

// The nodes of a lab: the inviter, the joiner and the relay where there is one, the last two
// linked to it first.
struct Nodes {
  std::vector<std::unique_ptr<LabNode>> all;
  LabNode& inviter() { return *all[0]; }
  LabNode& joiner() { return *all[1]; }

  explicit Nodes(PathsLab& lab) {
    for (std::size_t i = 0; i < lab.hosts().size(); ++i)
      all.push_back(std::make_unique<LabNode>(lab.hosts()[i], lab.node_flags(i)));
    for (auto& node : all) EXPECT_FALSE(node->id().empty()) << (*node)->all_lines();
    if (all.size() < 3) return;
    auto& relay = *all[2];
    for (auto* node : {&inviter(), &joiner()}) {
      const auto from = (*node)->line_count();
      (*node)->send(json{{"cmd", "connect"}, {"addr", relay.ready["tcp"]}, {"peer", relay.id()}});
      EXPECT_TRUE((*node)->wait_json(
          [&](const json& j) {
            return j.value("event", "") == "PeerConnected" && j.value("peer", "") == relay.id();
          },
          60s, from))
          << (*node)->all_lines();
    }
  }
  bool ready() const {
    for (const auto& node : all)
      if (node->id().empty()) return false;
    return true;
  }
};

TEST(Paths, AJoinFinishesOnceTheTwoNodesAreLinkedOverOneLink) {
  VOVERE_REQUIRE_PATHS_LAB();
  struct Case {
    const char* name;
    Impairment access;
  };
  const Case cases[] = {
      // The inviter's punch links the two long before the joiner's own race gives up.
      {"cone NATs on internet links", internet_access()},
      {"cone NATs on plain links", Impairment{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PathsLab lab(Situation::ConeCone, c.access);
    lab.start_services();
    ASSERT_TRUE(lab.services_up());
    Nodes nodes(lab);
    ASSERT_TRUE(nodes.ready());
    auto run = invite_and_join(nodes.inviter(), nodes.joiner(), 120s);
    EXPECT_TRUE(run.joined) << nodes.joiner()->all_lines();
    if (!run.joined) continue;
    // A punch link is asked for only while the two are not linked.
    const auto inviter_id = nodes.inviter().id();
    const auto linked = line_of(
        *nodes.joiner(),
        [&](const json& j) {
          return j.value("event", "") == "PeerConnected" && j.value("peer", "") == inviter_id;
        },
        run.joiner_from);
    ASSERT_TRUE(linked);
    std::printf("%s: linked after %lld ms, joined after %lld ms\n", c.name,
                static_cast<long long>(ms_between(run.started, nodes.joiner()->wait_json(
                                                                   [&](const json& j) {
                                                                     return j.value("event", "") ==
                                                                                "PeerConnected" &&
                                                                            j.value("peer", "") ==
                                                                                inviter_id;
                                                                   },
                                                                   0ms, run.joiner_from))),
                static_cast<long long>(ms_between(run.started, run.joined)));
    EXPECT_FALSE(line_of(
        *nodes.joiner(), [](const json& j) { return j.value("event", "") == "NatPunchNeeded"; },
        *linked))
        << nodes.joiner()->all_lines();
    // Racing dials end within a few round trips; each side then keeps one link to the other
    // (given time: a loaded machine stretches the round trips).
    const auto settled = [&] {
      for (auto* node : {&nodes.inviter(), &nodes.joiner()}) {
        const auto status = node->status();
        if (!status || (*status)["connections"].size() != 1u || (*status)["links"] != 1)
          return false;
      }
      return true;
    };
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!settled() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(500ms);
    for (auto* node : {&nodes.inviter(), &nodes.joiner()}) {
      const auto status = node->status();
      ASSERT_TRUE(status);
      EXPECT_EQ((*status)["connections"].size(), 1u);
      EXPECT_EQ((*status)["links"], 1) << (*node)->all_lines();
    }
  }
}

// The joiner starts at once, before the inviter's record (slowed by the inviter's 150 ms
// access link) reaches the rendezvous service, and its own tick is a minute: it looks again
// soon after its first publication instead. Having looked with its own record on the service
// first, it knows the inviter found it first, and meets it in the pipe without a delay.
TEST(Paths, AJoinThroughASymmetricNatIsNotHeldToTheSignalingTick) {
  VOVERE_REQUIRE_PATHS_LAB();
  PathsLab lab(Situation::Symmetric, Impairment{}, PathsLabOptions{std::nullopt});
  lab.cables()[0]->set(Impairment{150ms});
  lab.start_services();
  ASSERT_TRUE(lab.services_up());
  LabNode inviter(lab.hosts()[0], lab.node_flags(0));
  auto joiner_flags = lab.node_flags(1);
  joiner_flags.insert(joiner_flags.end(), {"--signaling-tick-ms", "60000"});
  LabNode joiner(lab.hosts()[1], joiner_flags);
  ASSERT_FALSE(inviter.id().empty() || joiner.id().empty());
  for (auto* node : {&inviter, &joiner})
    ASSERT_TRUE((*node)->wait_event("AdvertisedAddressChanged", 30s));
  auto run = invite_and_join(inviter, joiner, 30s);
  EXPECT_TRUE(run.joined) << joiner->all_lines();
  EXPECT_TRUE(joiner->wait_log("connected through a pipe", 0ms, run.joiner_from))
      << joiner->all_lines();
}

// 3 MiB from a node whose upload carries 120 KB/s: the window of 16 requests of 256 KiB takes
// longer than the 15 s resend time, yet no chunk crosses twice.
TEST(Paths, AnAttachmentOnASlowLinkCrossesOnce) {
  VOVERE_REQUIRE_PATHS_LAB();
  PathsLab lab(Situation::Public, Impairment{20ms});
  Impairment slow{20ms};
  slow.rate = 120'000;
  slow.queue_bytes = 64 * 1024;
  lab.cables()[0]->set(slow, Impairment{20ms});
  lab.start_services();
  ASSERT_TRUE(lab.services_up());
  Nodes nodes(lab);
  ASSERT_TRUE(nodes.ready());
  auto run = invite_and_join(nodes.inviter(), nodes.joiner(), 120s);
  ASSERT_TRUE(run.joined) << nodes.joiner()->all_lines();
  ASSERT_TRUE(message_arrives(nodes.inviter(), nodes.joiner(), run, "a file follows", 60s));
  constexpr std::size_t kBytes = 3u << 20;
  const auto before = lab.cables()[0]->forwarder().a_to_b().forwarded_bytes;
  EXPECT_TRUE(file_arrives(nodes.inviter(), nodes.joiner(), run, "slow.bin", kBytes, 240s))
      << nodes.joiner()->all_lines();
  const auto sent = lab.cables()[0]->forwarder().a_to_b().forwarded_bytes - before;
  EXPECT_LT(sent, kBytes * 6 / 5) << "bytes the inviter sent for the file";
}

class EverySituation : public ::testing::TestWithParam<Situation> {
 protected:
  // The situation's lab and nodes, with the joiner in the inviter's hub.
  void join() {
    lab_.emplace(GetParam(), internet_access());
    lab_->start_services();
    ASSERT_TRUE(lab_->services_up());
    nodes_.emplace(*lab_);
    ASSERT_TRUE(nodes_->ready());
    run_ = invite_and_join(nodes_->inviter(), nodes_->joiner(), 180s);
    ASSERT_TRUE(run_.joined) << nodes_->joiner()->all_lines();
  }
  LabNode& inviter() { return nodes_->inviter(); }
  LabNode& joiner() { return nodes_->joiner(); }

  std::optional<PathsLab> lab_;
  std::optional<Nodes> nodes_;
  JoinRun run_;
};

TEST_P(EverySituation, TwoNodesJoinMessageAndShareAFileOnInternetLinks) {
  VOVERE_REQUIRE_PATHS_LAB();
  join();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(message_arrives(joiner(), inviter(), run_, "glad to be here", 90s))
      << inviter()->all_lines();
  EXPECT_TRUE(file_arrives(inviter(), joiner(), run_, "seeds.bin", 1u << 20, 300s))
      << joiner()->all_lines();
}

// The inviter shares a file and sends as soon as the joiner shows the hub, which may be before
// the joiner's sync of it is applied: both are taken once it is.
TEST_P(EverySituation, TheInvitersFirstFileAndMessageReachTheJoiner) {
  VOVERE_REQUIRE_PATHS_LAB();
  join();
  if (HasFatalFailure()) return;
  const auto file = share_file(inviter(), joiner(), run_, "first.bin", 64u << 10);
  EXPECT_TRUE(message_arrives(inviter(), joiner(), run_, "welcome to the garden", 90s))
      << "joiner:\n"
      << joiner()->all_lines() << "inviter:\n"
      << inviter()->all_lines();
  EXPECT_TRUE(file_saved(joiner(), file, 120s)) << "joiner:\n"
                                                << joiner()->all_lines() << "inviter:\n"
                                                << inviter()->all_lines();
}

std::string situation_test_name(const ::testing::TestParamInfo<Situation>& info) {
  static const char* const names[] = {"Lan",       "Public",     "ConeCone", "DoubleNat",
                                      "Symmetric", "UdpBlocked", "Relay"};
  return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Paths, EverySituation,
                         ::testing::Values(Situation::Lan, Situation::Public, Situation::ConeCone,
                                           Situation::DoubleNat, Situation::Symmetric,
                                           Situation::UdpBlocked, Situation::Relay),
                         situation_test_name);

}  // namespace
}  // namespace vovere::testing
