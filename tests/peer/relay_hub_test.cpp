// Hub replication and joins through a relay circuit, with real nodes: the far end's answers
// are read from its registered link queue.
#include <asio.hpp>
#include <gtest/gtest.h>

#include "app/node_fixture.hpp"
#include "peer/hub_steps.hpp"
#include "peer/relayed_payload.hpp"
#include "supervisor/fixture.hpp"
#include "support/channel_message.hpp"
#include "support/relay_deps_fixture.hpp"

namespace vovere::peer {
namespace {

using app::testing::filled;
using app::testing::keys_from;
using Msg = net::PeerMessage;
using test::LogCapture;

constexpr std::uint64_t kNow = 1'700'000'000'000;
constexpr std::uint64_t kCircuit = 77;

// Harness for one node that hears the far end only by way of the relay. A test hands a payload to
// deliver, then reads what it caused from two queues: sent_to_far for messages queued to the far
// end and window_events for node events. Reading a queue empties it, so a check sees only what
// came after the previous read.
class RelayedHub : public ::testing::Test {
 protected:
  RelayedHub() {
    auto parts = test::make_relay_deps(io, node, dir.path, [] { return kNow; });
    deps = std::move(parts.deps);
    events_rx = std::move(parts.events);
    commands_rx = std::move(parts.commands);
    // The far end is reachable on a link of its own, so answers land in `far_rx`.
    auto [ftx, frx] = make_channel<Msg>(io.get_executor(), 64);
    far_rx.emplace(std::move(frx));
    // Without this link there would be no local queue in which to read the node's answers to the
    // far end.
    deps.shared->with([&](SupervisorShared& s) { s.register_connection(far, 5, ftx); });
  }
  // Runs the handler to its end before returning: run() comes back once the io_context has no work
  // left. It is then in the stopped state, and without restart() the next delivery would return at
  // once with its handler never run.
  void deliver(Msg message) {
    asio::co_spawn(io, handle_relayed_payload(deps, kCircuit, relay, far, std::move(message)), asio::detached);
    io.run();
    io.restart();
  }
  std::vector<Msg> sent_to_far() {
    std::vector<Msg> out;
    while (auto m = far_rx->try_receive()) out.push_back(std::move(*m));
    return out;
  }
  std::vector<NodeEvent> window_events() {
    std::vector<NodeEvent> out;
    while (auto e = events_rx->try_receive()) out.push_back(std::move(*e));
    return out;
  }
  // A hub owned by this node, with one open invite whose token is the byte 0x11 repeated. Join
  // tests must send that same token to be accepted.
  HubId make_hub() {
    const HubId hub = node->create_hub("Garden").value();
    EXPECT_TRUE(node->create_invite(hub, filled(0x11), std::nullopt, std::nullopt));
    return hub;
  }

  // Members are built in this order and destroyed in reverse: io comes first because the channels
  // use its executor, and dir precedes node because node's initializer reads dir.path.
  asio::io_context io;
  vovere::testing::TempDir dir;
  std::shared_ptr<app::Node> node = std::make_shared<app::Node>(dir.path, keys_from(1), [] { return kNow; });
  std::optional<ChannelReceiver<NodeEvent>> events_rx;
  std::optional<ChannelReceiver<SupervisorCommand>> commands_rx;
  std::optional<ChannelReceiver<Msg>> far_rx;
  RelayDeps deps;
  PeerId relay = keys_from(2).peer_id();
  // Seed 3 gives the far end its identity. Tests that need a real node at that end build it from
  // the same seed, so its events carry the id deliver names as the origin.
  PeerId far = keys_from(3).peer_id();
};

// The cases share one hub and run in order, refusals first, so the far end becomes a member only
// in the last one.
TEST_F(RelayedHub, AJoinRequestIsAnsweredThenTheJoinerGetsTheFrontier) {
  const HubId hub = make_hub();
  struct Case {
    const char* name;
    std::optional<core::Bytes> token;
    bool accepted;
  };
  // The first token is one byte short of 32, the second has the right length but matches no
  // invite, and the third is the one make_hub registered.
  const Case cases[] = {
      {"31-byte token", core::Bytes(31, 0x11), false},
      {"unknown invite", core::Bytes(32, 0x13), false},
      {"valid invite", core::Bytes(32, 0x11), true},
  };
  for (const auto& c : cases) {
    deliver(Msg::HubJoinRequest{hub, c.token});
    auto sent = sent_to_far();
    ASSERT_GE(sent.size(), 1u) << c.name;
    const auto* answer = sent[0].get_if<Msg::HubJoinAnswer>();
    ASSERT_NE(answer, nullptr) << c.name;
    EXPECT_EQ(answer->accepted, c.accepted) << c.name;
    if (!c.accepted) {
      // A malformed token and an unknown one get the same reason, and no frontier follows a
      // refusal.
      EXPECT_EQ(answer->reason, std::optional<std::string>(std::string(kJoinInvalidInvite))) << c.name;
      EXPECT_EQ(sent.size(), 1u) << c.name;
      continue;
    }
    ASSERT_EQ(sent.size(), 2u);
    const auto* frontier = sent[1].get_if<Msg::FrontierExchange>();
    ASSERT_NE(frontier, nullptr);
    // The tips are read after the delivery, so the frontier sent must describe the ledger as the
    // join left it.
    EXPECT_EQ(frontier->tips, hub_tips(*node, hub).value());
  }
  // Joining has to show in three places: membership in the hub's ledger, and the far end's entry
  // in both shared peer tables.
  EXPECT_TRUE(node->is_active_member(hub, far));
  deps.shared->with([&](SupervisorShared& s) {
    EXPECT_TRUE(s.hub_peers.peers(events::PeerScope::hub(hub)).contains(far));
    EXPECT_TRUE(s.hub_peer_sets.contains(hub, far));
  });
}

TEST_F(RelayedHub, JoinAnswersWithoutAPendingJoinShowNothing) {
  // The capture is one shared instance, so lines left from earlier tests would spoil the exact
  // count below.
  LogCapture::get().clear();
  deliver(Msg::HubJoinAnswer{false, std::string("you are banned from this hub")});
  deliver(Msg::HubJoinAnswer{true, std::nullopt});
  EXPECT_TRUE(window_events().empty());
  EXPECT_TRUE(sent_to_far().empty());
  EXPECT_EQ(LogCapture::get().count("ignoring unrequested hub join answer"), 2u);
}

TEST_F(RelayedHub, AnAcceptedPendingJoinMakesAnOwnerlessPlaceholderAndStartsTheSync) {
  const HubId hub = filled(0x42);
  // The answer itself names no hub. The hub comes from this entry, which is looked up by the peer
  // that answered.
  deps.shared->with([&](SupervisorShared& s) { s.joins.pending_joins.insert_or_assign(far, PendingJoin{hub, core::Bytes(32, 1)}); });
  deliver(Msg::HubJoinAnswer{true, std::nullopt});
  ASSERT_TRUE(node->hub_exists(hub));
  auto owner = node->with_hub_ledger(hub, [](sync::HubLedger& l) { return l.state.owner; });
  EXPECT_EQ(owner.value(), PeerId{});
  auto evs = window_events();
  ASSERT_EQ(evs.size(), 1u);
  ASSERT_NE(evs[0].get_if<NodeEvent::HubJoined>(), nullptr);
  auto sent = sent_to_far();
  ASSERT_EQ(sent.size(), 1u);
  // The placeholder has no events yet, so the frontier it sends lists no tips.
  EXPECT_EQ(sent[0], Msg(Msg::FrontierExchange{hub, {}}));
  // The entry is consumed: a second answer is ignored.
  deliver(Msg::HubJoinAnswer{false, std::nullopt});
  EXPECT_TRUE(window_events().empty());

  // A rejection of a pending join reaches the window, "unknown" without a reason.
  deps.shared->with([&](SupervisorShared& s) { s.joins.pending_joins.insert_or_assign(far, PendingJoin{hub, {}}); });
  deliver(Msg::HubJoinAnswer{false, std::nullopt});
  evs = window_events();
  ASSERT_EQ(evs.size(), 1u);
  const auto* rejected = evs[0].get_if<NodeEvent::HubJoinRejected>();
  ASSERT_NE(rejected, nullptr);
  EXPECT_EQ(rejected->reason, "unknown");
}

TEST_F(RelayedHub, RequestsAndSyncAreAnsweredOnlyWithWhatTheFarEndMaySee) {
  const HubId hub = make_hub();
  const auto tips = hub_tips(*node, hub).value();
  // Not a member yet: an event request gets an empty batch, a sync request nothing.
  deliver(Msg::EventRequest{tips});
  auto sent = sent_to_far();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], Msg(Msg::EventBatch{}));
  deliver(Msg::SyncRequest{hub, {}, {}});
  EXPECT_TRUE(sent_to_far().empty());

  // Joins the far end directly on the node, with no message sent, so the far queue stays empty.
  // The tips are read again afterwards because the ledger has changed.
  ASSERT_TRUE(node->accept_invite(hub, filled(0x11), far));
  deliver(Msg::EventRequest{hub_tips(*node, hub).value()});
  sent = sent_to_far();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].get_if<Msg::EventBatch>()->events.size(), 1u);
  deliver(Msg::SyncRequest{hub, {}, {}});
  sent = sent_to_far();
  ASSERT_EQ(sent.size(), 1u);
  const auto* response = sent[0].get_if<Msg::SyncResponse>();
  ASSERT_NE(response, nullptr);
  // Empty lists in the request mean the asker holds nothing, so the response has to carry the
  // whole ledger.
  EXPECT_EQ(response->events.size(), node->with_hub_ledger(hub, [](sync::HubLedger& l) { return l.dag.size(); }).value());

  // A notice of a held event asks nothing; of an unknown one, asks for it.
  deliver(Msg::EventNotice{tips.front()});
  EXPECT_TRUE(sent_to_far().empty());
  const EventId unknown{filled(0xee)};
  deliver(Msg::EventNotice{unknown});
  sent = sent_to_far();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], Msg(Msg::EventRequest{{unknown}}));
}

// The owner node has the far end's keys, so what it produces can be delivered as the far end's
// own. This node starts from an empty placeholder and must end with the same tips as the owner.
TEST_F(RelayedHub, ARelayedBatchAndSyncResponseFillAJoinedPlaceholder) {
  // The far end owns a hub that this node joined.
  vovere::testing::TempDir far_dir;
  app::Node owner(far_dir.path, keys_from(3), [] { return kNow; });
  const HubId hub = owner.create_hub("Far").value();
  ASSERT_TRUE(owner.create_invite(hub, filled(0x21), std::nullopt, std::nullopt));
  ASSERT_TRUE(owner.accept_invite(hub, filled(0x21), node->identity_id()));
  node->ensure_placeholder_hub(hub, PeerId{});
  // Only the first response is delivered; the equal tips below show that it holds the whole of
  // this small ledger.
  auto response = sync_responses_for(owner, hub, {}).value().front();
  deliver(response);
  EXPECT_EQ(hub_tips(*node, hub), hub_tips(owner, hub));
  auto evs = window_events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_NE(evs[0].get_if<NodeEvent::HubsChanged>(), nullptr);

  // A new owner event whose parent is held applies; one with a missing parent asks for the
  // frontier comparison.
  ASSERT_TRUE(owner.create_invite(hub, filled(0x22), std::nullopt, std::nullopt));
  // Topological order puts parents before children, so the last element is the invite just
  // created.
  auto latest = owner.with_hub_ledger(hub, [](sync::HubLedger& l) {
                      std::vector<events::EventEnvelope> out;
                      for (const auto& e : l.dag.topological_order()) out.push_back(e);
                      return out;
                    }).value();
  deliver(Msg::EventBatch{{latest.back()}});
  EXPECT_EQ(hub_tips(*node, hub), hub_tips(owner, hub));
  EXPECT_TRUE(sent_to_far().empty());
  // Two invites are added but only the later one is delivered. Its parent, the 0x23 invite, is
  // missing here, so the event cannot be applied.
  ASSERT_TRUE(owner.create_invite(hub, filled(0x23), std::nullopt, std::nullopt));
  ASSERT_TRUE(owner.create_invite(hub, filled(0x24), std::nullopt, std::nullopt));
  latest = owner.with_hub_ledger(hub, [](sync::HubLedger& l) {
                  std::vector<events::EventEnvelope> out;
                  for (const auto& e : l.dag.topological_order()) out.push_back(e);
                  return out;
                }).value();
  deliver(Msg::EventBatch{{latest.back()}});
  auto sent = sent_to_far();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].get_if<Msg::FrontierExchange>(), nullptr);
}

// A hub joined through the far end: its members' messages may come by the route before the
// join's sync lists them; they are shown once the sync is applied, each once and in order.
TEST_F(RelayedHub, TheInvitersMessagesBeforeTheJoinsSyncAreShownOnceItIsApplied) {
  vovere::testing::TempDir far_dir;
  app::Node inviter(far_dir.path, keys_from(3), [] { return kNow; });
  const HubId hub = inviter.create_hub("Far").value();
  const auto channel = inviter.create_channel(hub, "general", hub_rules::ChannelType::Text)->first;
  ASSERT_TRUE(inviter.create_invite(hub, filled(0x21), std::nullopt, std::nullopt));
  ASSERT_TRUE(inviter.accept_invite(hub, filled(0x21), node->identity_id()));
  // The secret is set ahead of time, so an early message is held back for want of the hub's ledger
  // and not for want of a key.
  ASSERT_TRUE(node->set_hub_secret(hub, inviter.hub_secret(hub).value()));
  deps.shared->with([&](SupervisorShared& s) {
    s.joins.pending_joins.insert_or_assign(far, PendingJoin{hub, core::Bytes(32, 0x21)});
  });
  // The accepted answer creates the placeholder. The event and the frontier it queues are drained
  // next, so that the steps see only their own output.
  deliver(Msg::HubJoinAnswer{true, std::nullopt});
  (void)window_events();
  (void)sent_to_far();
  const auto message = [&](std::uint8_t id, std::string_view text) {
    const core::Bytes plain(text.begin(), text.end());
    return Msg(vovere::testing::channel_message_of(
        inviter.seal_channel_message(hub, channel, filled(id), plain).value()));
  };
  // Drains every waiting event but keeps only message texts, so a hub change reported by the sync
  // does not disturb the comparison.
  const auto shown = [&] {
    std::vector<std::string> out;
    for (auto& e : window_events())
      if (const auto* m = e.get_if<NodeEvent::ChannelMessage>()) out.push_back(m->content);
    return out;
  };

  struct Step {
    const char* name;
    Msg payload;
    std::vector<std::string> shown;
  };
  // All payloads are sealed while this array is built, before the first delivery, so the steps
  // vary only the order of arrival. Two early messages show nothing, the sync releases both in the
  // order they came, and repeating the sync shows neither again.
  const Step steps[] = {
      {"a message before the sync", message(0x31, "welcome"), {}},
      {"a second one", message(0x32, "to the garden"), {}},
      {"the sync",
       sync_responses_for(inviter, hub, {}).value().front(),
       {"welcome", "to the garden"}},
      {"a message after the sync", message(0x33, "again"), {"again"}},
      {"the sync once more", sync_responses_for(inviter, hub, {}).value().front(), {}},
  };
  for (const auto& step : steps) {
    deliver(step.payload);
    EXPECT_EQ(shown(), step.shown) << step.name;
  }
}

}  // namespace
}  // namespace vovere::peer
