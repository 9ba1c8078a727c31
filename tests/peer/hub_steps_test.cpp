// The hub replication and join steps on real nodes: an owner's hub with a member, a banned
// member and a kicked member, and a second node that joins it.
#include "peer/hub_steps.hpp"

#include <gtest/gtest.h>

#include "app/node_fixture.hpp"
#include "hub_rules/bodies.hpp"
#include "supervisor/fixture.hpp"

namespace vovere::peer {
namespace {

using app::testing::filled;
using app::testing::keys_from;
using Msg = net::PeerMessage;
using test::LogCapture;
using vovere::testing::TempDir;

// Runs the hub steps by direct calls, handing messages from one node to the other as plain values.
// SetUp builds the owner's ledger; events leave it through collect_requested_events,
// split_events_for_frames and sync_responses_for, and enter the joiner through apply_sync_response
// once a placeholder for the hub exists there. answer_frontier_exchange compares tips and decides
// whether to ask, to reply or to do both. The nodes read the fixture's clock, which a test may
// move, while the frontier calls take their time as an argument. Ledgers and throttle entries
// start afresh with each test's fixture.
constexpr std::uint64_t kStart = 1'700'000'000'000;

// Copies the events out inside the callback, so that the tests can use the list after
// with_hub_ledger has returned. Topological order puts parents before children, which is why
// front() can serve as the genesis event below.
std::vector<events::EventEnvelope> all_events(app::Node& node, const HubId& hub) {
  return node
      .with_hub_ledger(hub,
                       [](sync::HubLedger& ledger) {
                         std::vector<events::EventEnvelope> out;
                         for (const auto& e : ledger.dag.topological_order()) out.push_back(e);
                         return out;
                       })
      .value();
}

// Keeps the order of its input, so comparing two id lists also checks the order of the events.
std::vector<EventId> ids_of(const std::vector<events::EventEnvelope>& events) {
  std::vector<EventId> out;
  for (const auto& e : events) out.push_back(e.id());
  return out;
}

class HubStepsTest : public ::testing::Test {
 protected:
  // The order matters: the peers join through invite 0x11 before one is banned and another kicked.
  // A failed ASSERT here keeps the test body from running. The two envelopes are kept because each
  // is the one hub event its former member may still fetch.
  void SetUp() override {
    hub = owner->create_hub("Garden").value();
    ASSERT_TRUE(owner->create_invite(hub, filled(0x11), std::nullopt, std::nullopt));
    // Runs out at kStart + 10, so JoinAnswers can have it expired by setting the clock to kStart +
    // 20, while invite 0x11 has no expiry and stays usable.
    ASSERT_TRUE(owner->create_invite(hub, filled(0x12), std::nullopt, kStart + 10));
    for (const auto& p : {member, banned, kicked}) ASSERT_TRUE(owner->accept_invite(hub, filled(0x11), p));
    ban = owner->ban_member(hub, banned, std::string("spam")).value();
    kick = owner->kick_member(hub, kicked).value();
    identity = owner->announce_identity("Owner", std::nullopt).value();
  }

  // Members are destroyed in reverse order. The directories and the clock are declared before the
  // nodes so that they outlive them: the nodes keep files in the directories and read the clock
  // through a captured this.
  TempDir owner_dir;
  TempDir joiner_dir;
  std::atomic<std::uint64_t> now{kStart};
  std::unique_ptr<app::Node> owner =
      std::make_unique<app::Node>(owner_dir.path, keys_from(9), [this] { return now.load(); });
  std::unique_ptr<app::Node> joiner =
      std::make_unique<app::Node>(joiner_dir.path, keys_from(8), [this] { return now.load(); });
  // Carries the owner's id as the local id, which is why the empty placeholder test, answering as
  // the joiner, builds its own.
  Shared<SupervisorShared> shared{keys_from(9).peer_id()};
  PeerId member = keys_from(5).peer_id();
  PeerId banned = keys_from(6).peer_id();
  PeerId kicked = keys_from(7).peer_id();
  PeerId stranger = keys_from(4).peer_id();
  HubId hub{};
  events::EventEnvelope ban;
  events::EventEnvelope kick;
  events::EventEnvelope identity;
};

TEST_F(HubStepsTest, RequestedEventsAreThoseThePeerMaySeeIdentityEventsFirst) {
  const auto hub_events = all_events(*owner, hub);
  std::vector<EventId> request = ids_of(hub_events);
  request.push_back(EventId{filled(0xee)});  // unknown
  // Asked for last and expected first, so the answer must have been reordered rather than passed
  // through in request order.
  request.push_back(identity.id());
  struct Case {
    const char* who;
    PeerId peer;
    std::vector<EventId> expected;
  };
  // After the identity event, the hub events are expected in the order they were asked for, with
  // the unknown id left out rather than failing the request.
  std::vector<EventId> everything{identity.id()};
  for (const auto& id : ids_of(hub_events)) everything.push_back(id);
  const Case cases[] = {
      {"member", member, everything},
      {"banned member", banned, {identity.id(), ban.id()}},
      {"kicked member", kicked, {identity.id(), kick.id()}},
      {"stranger", stranger, {identity.id()}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids_of(collect_requested_events(*owner, c.peer, request)), c.expected) << c.who;
  }
}

TEST_F(HubStepsTest, ARequestIsLookedAtUpToItsFirst4096Ids) {
  const auto genesis = all_events(*owner, hub).front().id();
  std::vector<EventId> request(500'000, EventId{filled(0xee)});
  // Index kMaxRequestedEventIds is one past the window: with a window of 4096 this is the 4097th
  // id, so the genesis event is not found although the member may see it.
  request[kMaxRequestedEventIds] = genesis;
  EXPECT_TRUE(collect_requested_events(*owner, member, request).empty());
  // One place earlier is the last id looked at. The copy set above is still there, outside the
  // window, so the answer holds one event and not two.
  request[kMaxRequestedEventIds - 1] = genesis;
  EXPECT_EQ(collect_requested_events(*owner, member, request).size(), 1u);
}

TEST_F(HubStepsTest, FrontierDecisions) {
  const auto tips = hub_tips(*owner, hub).value();
  ASSERT_FALSE(tips.empty());
  const auto genesis = all_events(*owner, hub).front().id();
  const EventId unknown{filled(0xab)};
  // Tips are compared as a set: the same ids in reverse order must still count as being in step.
  auto reversed = tips;
  std::reverse(reversed.begin(), reversed.end());
  std::vector<EventId> many(2000, unknown);

  struct Case {
    const char* name;
    std::vector<EventId> theirs;
    std::optional<std::vector<EventId>> wanted;  // the SyncRequest's wanted list
    bool frontier_reply;
  };
  // What the node lacks decides on the SyncRequest, and differing tips decide on the frontier
  // reply. A peer showing just the genesis event lacks our later events but offers nothing new, so
  // it gets the reply alone. An unknown tip gives both. Duplicates are kept in the wanted list,
  // and 2000 unknown tips are cut to kMaxFrontierTips.
  const Case cases[] = {
      {"same tips in another order", reversed, std::nullopt, false},
      {"strictly ahead", {genesis}, std::nullopt, true},
      {"one unknown tip listed twice", {unknown, unknown}, std::vector<EventId>{unknown, unknown}, true},
      {"more than 1024 tips", many, std::vector<EventId>(kMaxFrontierTips, unknown), true},
  };
  std::uint64_t at = kStart;
  for (const auto& c : cases) {
    at += 10'000;  // past the throttle of the previous case
    auto answer = answer_frontier_exchange(*owner, shared, member, Msg::FrontierExchange{hub, c.theirs}, at);
    // Counts the messages accounted for so far. It fixes their order, request before reply, and
    // the last check against the answer's size catches an extra message.
    std::size_t i = 0;
    if (c.wanted) {
      ASSERT_GT(answer.size(), i) << c.name;
      const auto* request = answer[i++].get_if<Msg::SyncRequest>();
      ASSERT_NE(request, nullptr) << c.name;
      EXPECT_EQ(request->known_tips, tips) << c.name;
      EXPECT_EQ(request->extra_ids, *c.wanted) << c.name;
    }
    if (c.frontier_reply) {
      ASSERT_GT(answer.size(), i) << c.name;
      const auto* reply = answer[i++].get_if<Msg::FrontierExchange>();
      ASSERT_NE(reply, nullptr) << c.name;
      EXPECT_EQ(reply->tips, tips) << c.name;
    }
    EXPECT_EQ(answer.size(), i) << c.name;
  }
  // A hub the node does not hold gets no answer at all.
  EXPECT_TRUE(answer_frontier_exchange(*owner, shared, member, Msg::FrontierExchange{filled(0x77), {unknown}}, at)
                  .empty());
}

TEST_F(HubStepsTest, AnEmptyPlaceholderAsksForEverythingAndSendsNoFrontier) {
  // A placeholder is held but has no events yet, so it takes part in the exchange, unlike a hub
  // that is not held, which gets no answer.
  joiner->ensure_placeholder_hub(hub, PeerId{});
  const auto tips = hub_tips(*owner, hub).value();
  Shared<SupervisorShared> joiner_shared{keys_from(8).peer_id()};
  auto answer = answer_frontier_exchange(*joiner, joiner_shared, keys_from(9).peer_id(),
                                         Msg::FrontierExchange{hub, tips}, kStart);
  ASSERT_EQ(answer.size(), 1u);
  const auto* request = answer[0].get_if<Msg::SyncRequest>();
  ASSERT_NE(request, nullptr);
  // With no events there are no tips to declare, and each of the owner's tips is unknown here, so
  // the whole tip list comes back as wanted.
  EXPECT_TRUE(request->known_tips.empty());
  EXPECT_EQ(request->extra_ids, tips);
}

TEST_F(HubStepsTest, FrontierRepliesToOnePeerAndHubAreThrottled) {
  const auto genesis = all_events(*owner, hub).front().id();
  // The owner knows the genesis event and is ahead of it, so the answer is at most the frontier
  // reply and its size shows the throttle alone.
  const Msg::FrontierExchange behind{hub, {genesis}};
  struct Step {
    std::uint64_t at;
    PeerId peer;
    bool reply;
  };
  // The interval is 3000, counted from the last reply sent: the refusal at 2999 does not restart
  // it, so 3000 passes. Another peer has its own interval. At 1000, after a reply at 3000, an
  // unsigned difference would wrap to a huge value and look like a long wait, yet the step must be
  // refused. 6000 passes, being 3000 after the last reply.
  const Step steps[] = {
      {kStart, member, true},          {kStart + 2'999, member, false}, {kStart + 2'999, kicked, true},
      {kStart + 3'000, member, true},  {kStart + 1'000, member, false},  // a clock going back
      {kStart + 6'000, member, true},
  };
  for (const auto& s : steps) {
    const auto answer = answer_frontier_exchange(*owner, shared, s.peer, behind, s.at);
    EXPECT_EQ(answer.size(), s.reply ? 1u : 0u) << s.at;
  }
  // The entries of a peer go with its link.
  shared.with([&](SupervisorShared& s) {
    EXPECT_EQ(s.frontier_replies.peer_count(), 2u);
    s.frontier_replies.forget_peer(member);
    EXPECT_EQ(s.frontier_replies.peer_count(), 1u);
  });
}

TEST_F(HubStepsTest, LargeAnswersAreCutIntoFramesInOrderAndApplyInOrder) {
  const auto history = all_events(*owner, hub);
  ASSERT_GE(history.size(), 6u);
  // No events still give one run, an empty one, so that an answer with nothing in it is still a
  // frame to send.
  EXPECT_EQ(split_events_for_frames({}).size(), 1u);
  EXPECT_EQ(split_events_for_frames(history).size(), 1u);

  // A limit of about two events a run.
  core::Bytes one;
  events::encode_signed_event(history[1], one);
  // Sized from one real event: twice its encoding with 10 bytes to spare for each, and 50 for the
  // rest. Events of other sizes shift the cuts, so the test asks for more than two runs and not
  // for an exact number.
  const std::size_t limit = 2 * (one.size() + 10) + 50;
  auto runs = split_events_for_frames(history, limit);
  ASSERT_GT(runs.size(), 2u);
  std::vector<events::EventEnvelope> joined;
  for (const auto& run : runs) {
    ASSERT_FALSE(run.empty());
    const auto encoded = net::encode_peer_message(Msg::EventBatch{run});
    // A run of one event is not held to the limit, since a single event cannot be cut further. The
    // 64 bytes leave room for what the message adds around the events.
    if (run.size() > 1) {
      EXPECT_LT(encoded.size(), limit + 64);
    }
    joined.insert(joined.end(), run.begin(), run.end());
  }
  EXPECT_EQ(ids_of(joined), ids_of(history));

  // The same cut for a sync: the joiner's placeholder ends with every event.
  auto responses = sync_responses_for(*owner, hub, {}, limit).value();
  // No known tips means the whole history is sent, so the same limit must give the same number of
  // pieces. They are applied in order, which brings parents in before their children.
  ASSERT_EQ(responses.size(), runs.size());
  joiner->ensure_placeholder_hub(hub, PeerId{});
  for (auto& r : responses) EXPECT_EQ(apply_sync_response(*joiner, r).kind, SyncApplied::Kind::Applied);
  EXPECT_EQ(hub_tips(*joiner, hub), hub_tips(*owner, hub));
  EXPECT_FALSE(sync_responses_for(*owner, filled(0x77), {}).has_value());
}

TEST_F(HubStepsTest, SyncResponsesAreAppliedUnlessTheirProofNamesAnotherHub) {
  joiner->ensure_placeholder_hub(hub, PeerId{});
  auto response = sync_responses_for(*owner, hub, {}).value().front();

  auto mismatched = response;
  // The made-up snapshot and proof disagree with each other. The response is turned down as a
  // whole: its events are good, yet the placeholder still has no tips afterwards.
  mismatched.snapshot = net::HubSnapshot{filled(1), {}, {}, filled(2)};
  mismatched.proof = net::Frontier{{}, filled(3), filled(4)};
  EXPECT_EQ(apply_sync_response(*joiner, mismatched).kind, SyncApplied::Kind::ProofMismatch);
  EXPECT_EQ(hub_tips(*joiner, hub)->size(), 0u);

  auto proof_only = response;
  // The same made-up proof without the made-up snapshot does not stop the events from being
  // applied.
  proof_only.proof = net::Frontier{{}, filled(3), filled(4)};
  auto applied = apply_sync_response(*joiner, proof_only);
  EXPECT_EQ(applied.kind, SyncApplied::Kind::Applied);
  EXPECT_TRUE(applied.changed);

  // The events are already held by now, so a repeat still counts as applied, but with changed
  // false and a count of zero.
  auto again = apply_sync_response(*joiner, response);
  EXPECT_EQ(again.kind, SyncApplied::Kind::Applied);
  EXPECT_FALSE(again.changed);
  EXPECT_EQ(again.status, "Completed { events_applied: 0 }");
  EXPECT_EQ(apply_sync_response(*joiner, Msg::SyncResponse{filled(0x77), {}, false, {}, {}}).kind,
            SyncApplied::Kind::NotHeld);
}

TEST_F(HubStepsTest, JoinAnswers) {
  const PeerId newcomer = keys_from(3).peer_id();
  // Fills the token with one repeated byte, so its first 32 bytes equal filled(invite) whenever
  // size is at least 32.
  auto token = [](std::uint8_t invite, std::size_t size) {
    core::Bytes out(size, invite);
    return std::optional<core::Bytes>(std::move(out));
  };
  now = kStart + 20;  // the second invite has expired
  struct Case {
    const char* name;
    HubId hub;
    std::optional<core::Bytes> token;
    PeerId peer;
    std::optional<std::string> reason;  // none: accepted
  };
  // The ban is checked before the token, so a banned peer gets the same reason with or without
  // one. The other refusals share a single reason, which does not tell the asker whether the hub
  // is held. Of a 48-byte token the first 32 bytes are used. The accepted case comes last because
  // it makes the newcomer a member.
  const Case cases[] = {
      {"no token", hub, std::nullopt, newcomer, std::string(kJoinInvalidInvite)},
      {"31-byte token", hub, token(0x11, 31), newcomer, std::string(kJoinInvalidInvite)},
      {"banned with a valid invite", hub, token(0x11, 32), banned, std::string(kJoinBanned)},
      {"banned without a token", hub, std::nullopt, banned, std::string(kJoinBanned)},
      {"expired invite", hub, token(0x12, 32), newcomer, std::string(kJoinInvalidInvite)},
      {"unknown invite", hub, token(0x13, 32), newcomer, std::string(kJoinInvalidInvite)},
      {"hub not held", filled(0x77), token(0x11, 32), newcomer, std::string(kJoinInvalidInvite)},
      {"valid invite, longer token", hub, token(0x11, 48), newcomer, std::nullopt},
  };
  for (const auto& c : cases) {
    auto decision = decide_hub_join(*owner, c.hub, c.token, c.peer, false);
    EXPECT_EQ(decision.answer.accepted, !c.reason) << c.name;
    EXPECT_EQ(decision.answer.reason, c.reason) << c.name;
    EXPECT_EQ(decision.admission.has_value(), !c.reason) << c.name;
  }
  // Nothing but decide_hub_join has run, so the decision itself records the membership.
  EXPECT_TRUE(owner->is_active_member(hub, newcomer));
}

TEST_F(HubStepsTest, TheInviteIdIsLoggedByItsFirstFourBytesOnly) {
  // The capture is shared by the whole program, so lines left by earlier tests would spoil the
  // counts.
  LogCapture::get().clear();
  const PeerId newcomer = keys_from(3).peer_id();
  (void)decide_hub_join(*owner, hub, core::Bytes(32, 0x13), newcomer, true);
  (void)decide_hub_join(*owner, hub, core::Bytes(31, 0x11), newcomer, true);
  (void)decide_hub_join(*owner, hub, core::Bytes(32, 0x11), banned, true);
  EXPECT_EQ(LogCapture::get().count("checking invite invite=13131313 valid=false"), 1u);
  EXPECT_EQ(LogCapture::get().count("invite not valid for this hub invite=13131313"), 1u);
  // Four bytes print as 8 hex digits. This run of 20 digits would show up if ten or more bytes of
  // the id were logged.
  EXPECT_EQ(LogCapture::get().count("13131313131313131313"), 0u);
  EXPECT_EQ(LogCapture::get().count("no invite token provided or too short"), 1u);
  // A banned peer is refused before any check, without a record.
  EXPECT_EQ(LogCapture::get().count("checking invite"), 1u);
}

TEST_F(HubStepsTest, AJoinedPlaceholderHasNoOwnerAnImpostorCouldClaim) {
  const auto impostor = keys_from(2);
  const HubId claimed = filled(0x55);
  enter_joined_hub(*joiner, shared, claimed, impostor.peer_id());
  shared.with([&](SupervisorShared& s) {
    auto peers = s.hub_peers.peers(events::PeerScope::hub(claimed));
    EXPECT_TRUE(peers.contains(s.local_id));
    EXPECT_TRUE(peers.contains(impostor.peer_id()));
  });
  hub_rules::HubMetadata metadata;
  metadata.name = "Mine";
  metadata.created_at = kStart;
  core::Bytes body;
  hub_rules::encode_hub_metadata(body, metadata);
  // One signed event goes to both nodes below, so what differs in the outcome comes from the
  // placeholder's owner and not from the event.
  auto create = app::testing::signed_event(impostor, claimed, events::EventType::HubCreate, body, {}, 1);
  EXPECT_EQ(joiner->ingest_events({create}).applied, 0u);

  // With the impostor as the placeholder's owner the same event would take the hub over.
  TempDir other_dir;
  app::Node other(other_dir.path, keys_from(1), [this] { return now.load(); });
  other.ensure_placeholder_hub(claimed, impostor.peer_id());
  EXPECT_EQ(other.ingest_events({create}).applied, 1u);
}

TEST(HubSteps, AMissingTextReadsUnknown) {
  // An absent text and an empty one differ: the empty one is kept as it is.
  EXPECT_EQ(text_or_unknown(std::nullopt), "unknown");
  EXPECT_EQ(text_or_unknown(""), "");
}

}  // namespace
}  // namespace vovere::peer
