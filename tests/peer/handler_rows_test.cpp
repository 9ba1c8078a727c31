// The handler of a real node against a scripted peer, at the edges of the greeting, the accept
// handshake, the join answer and the typing table: held messages at scale, other tasks'
// messages during the handshake, an impostor's genesis and a flood of typing updates.

#include <atomic>
#include <set>

#include <gtest/gtest.h>

#include "app/node.hpp"
#include "hub_rules/bodies.hpp"
#include "peer/hub_steps.hpp"
#include "storage/store_forward.hpp"
#include "supervisor/fixture.hpp"
#include "support/scripted_peer.hpp"
#include "support/signed_event.hpp"

namespace vovere::peer {
namespace {

using namespace std::chrono_literals;
using supervisor::NodeEvent;
using supervisor::SupervisorShared;
using supervisor::test::LogCapture;
using supervisor::test::run_task;
using supervisor::test::run_until;
using vovere::testing::TempDir;
using Msg = net::PeerMessage;

core::Id32 numbered(std::uint32_t n, std::uint8_t kind) {
  core::Id32 out{};
  out[0] = kind;
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return out;
}

template <typename T>
std::vector<T> received_of(const ScriptedPeer& peer) {
  std::vector<T> out;
  for (const auto& m : peer.received)
    if (const auto* hit = m.get_if<T>()) out.push_back(*hit);
  return out;
}

// Writes every message in order in one task, so that a long run costs no polling per message.
asio::awaitable<bool> send_all(net::LinkWriteHalf& half, std::vector<Msg> messages) {
  for (const auto& m : messages)
    if (!co_await net::tcp_send_message_split(half, m)) co_return false;
  co_return true;
}

std::uint64_t unix_seconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// `count` held channel messages of `size` content bytes for `recipient`, in the order held.
std::vector<storage::HeldMessage> hold_messages(HandlerNode& node, const PeerId& recipient,
                                                const core::HubId& hub, const core::Id32& channel,
                                                std::size_t count, std::size_t size) {
  const PeerId author = crypto::derive_identity_keys(crypto::random_array<32>()).peer_id();
  std::vector<storage::HeldMessage> held;
  for (std::uint32_t i = 0; i < count; ++i) {
    storage::HeldMessage m;
    m.message_id = numbered(i, 0xc1);
    m.recipient = recipient;
    m.hub_id = hub;
    m.channel_id = channel;
    m.content = core::Bytes(size, static_cast<std::uint8_t>(i));
    m.sender = author;
    m.index = i;
    m.signature = core::Bytes(64, 0x5e);
    m.stored_at = unix_seconds();
    m.ttl_secs = storage::kOfflineTtlSecs;
    held.push_back(m);
  }
  node.shared([&](SupervisorShared& s) {
    for (const auto& m : held) EXPECT_TRUE(storage::add_store_forward_entry(s.store_forward, m));
  });
  return held;
}

std::size_t cost_of(const std::vector<storage::HeldMessage>& held) {
  std::size_t total = 0;
  for (const auto& m : held) total += storage::held_message_cost(m);
  return total;
}

// ---- the greeting at scale ----

// A node sharing 40 hubs with the peer, holding the most channel messages a recipient can
// have (1,000) for it while it is away.
struct Greeting : ::testing::Test {
  static constexpr std::size_t kHubs = 40;
  Greeting() {
    LogCapture::get().clear();
    auto n = node.node.supervisor->node();
    for (std::uint32_t i = 0; i < kHubs; ++i) {
      const auto hub = n->create_hub(fmt::format("hub {}", i)).value();
      const auto invite = numbered(i, 0x1a);
      EXPECT_TRUE(n->create_invite(hub, invite, std::nullopt, std::nullopt));
      EXPECT_TRUE(n->accept_invite(hub, invite, peer.id()));
      hubs.push_back(hub);
    }
    channel = n->create_channel(hubs.front(), "general", hub_rules::ChannelType::Text)->first;
  }
  std::vector<storage::HeldMessage> cached_for_peer() {
    return node.shared([&](SupervisorShared& s) {
      auto it = s.store_forward.entries.find(peer.id());
      return it == s.store_forward.entries.end() ? std::vector<storage::HeldMessage>{} : it->second;
    });
  }
  std::size_t cache_bytes() {
    return node.shared([](SupervisorShared& s) { return s.store_forward.total_bytes; });
  }

  HandlerNode node;
  ScriptedPeer peer;
  std::vector<core::HubId> hubs;
  core::Id32 channel{};
};

TEST_F(Greeting, AThousandHeldMessagesAndFortyHubsAllArriveAndNobodyIsBanned) {
  const auto held = hold_messages(node, peer.id(), hubs.front(), channel, 1000, 200);
  ASSERT_EQ(cache_bytes(), cost_of(held));
  ASSERT_TRUE(identify(peer, node));
  peer.read_until(node.node, [&] {
    return received_of<Msg::ChannelMessage>(peer).size() >= held.size() &&
           received_of<Msg::FrontierExchange>(peer).size() >= kHubs;
  }, 60s);

  // HelloAck, then every held message in the order held with the 24-byte field zeroed, then
  // what the queue carries: presence, the records request and a frontier per shared hub.
  ASSERT_GE(peer.received.size(), 1 + held.size() + 2 + kHubs);
  EXPECT_TRUE(peer.received[0].is<Msg::HelloAck>()) << peer.received[0].name();
  for (std::size_t i = 0; i < held.size(); ++i) {
    const auto* m = peer.received[1 + i].get_if<Msg::ChannelMessage>();
    ASSERT_NE(m, nullptr) << i << " " << peer.received[1 + i].name();
    EXPECT_EQ(m->message_id, held[i].message_id) << i;
    EXPECT_EQ(m->ciphertext, held[i].content) << i;
    EXPECT_EQ(m->counter, held[i].index) << i;
    EXPECT_EQ(m->nonce, decltype(m->nonce){}) << i;
  }
  EXPECT_TRUE(peer.received[1 + held.size()].is<Msg::PresenceUpdate>());
  std::set<core::HubId> framed;
  for (const auto& f : received_of<Msg::FrontierExchange>(peer)) framed.insert(f.hub_id);
  EXPECT_EQ(framed, std::set<core::HubId>(hubs.begin(), hubs.end()));
  EXPECT_EQ(received_of<Msg::ChannelMessage>(peer).size(), held.size()) << "none sent twice";
  EXPECT_TRUE(cached_for_peer().empty());
  EXPECT_EQ(cache_bytes(), 0u);

  // The peer asks for each hub's events as a lagging member does: 40 requests at once are hub
  // traffic and cost it nothing.
  std::vector<Msg> requests;
  for (const auto& hub : hubs) requests.push_back(Msg::SyncRequest{hub, {}, {}});
  ASSERT_TRUE(run_task(node.node.io, send_all(*peer.write, std::move(requests))));
  peer.read_until(node.node, [&] { return received_of<Msg::SyncResponse>(peer).size() >= kHubs; }, 30s);
  EXPECT_EQ(received_of<Msg::SyncResponse>(peer).size(), kHubs);
  EXPECT_FALSE(peer.closed);
  EXPECT_EQ(LogCapture::get().count("rate limited"), 0u);
  node.shared([&](SupervisorShared& s) {
    EXPECT_TRUE(s.connections.contains(peer.id()));
    EXPECT_FALSE(s.admission.scores.is_banned(peer.id()));
  });
}

TEST_F(Greeting, WhatALinkLostMidGreetingDidNotWriteGoesBackCountedOnceAndArrivesAtTheNextLink) {
  // 32 KiB each: far more than the sockets buffer, so the writes outlive the peer's hang-up.
  const auto held = hold_messages(node, peer.id(), hubs.front(), channel, 1000, 32 * 1024);
  ASSERT_TRUE(identify(peer, node));
  peer.read_until(node.node, [&] { return received_of<Msg::ChannelMessage>(peer).size() >= 10; });
  ASSERT_GE(received_of<Msg::ChannelMessage>(peer).size(), 10u);
  peer.hang_up(node.node);
  ASSERT_TRUE(node.wait_event<NodeEvent::PeerDisconnected>(30s));

  // What is left is the unwritten tail, in order, and the byte total counts exactly it.
  const auto left = cached_for_peer();
  ASSERT_FALSE(left.empty());
  ASSERT_LT(left.size(), held.size());
  const std::vector<storage::HeldMessage> tail(held.end() - static_cast<std::ptrdiff_t>(left.size()),
                                               held.end());
  EXPECT_TRUE(left == tail);
  EXPECT_EQ(cache_bytes(), cost_of(left));

  // The peer's next link gets the rest, and the cache is empty.
  ScriptedPeer again;
  again.keys = peer.keys;
  ASSERT_TRUE(identify(again, node));
  again.read_until(node.node, [&] { return received_of<Msg::PresenceUpdate>(again).size() >= 1; }, 30s);
  const auto delivered = received_of<Msg::ChannelMessage>(again);
  ASSERT_EQ(delivered.size(), left.size());
  for (std::size_t i = 0; i < left.size(); ++i) EXPECT_EQ(delivered[i].message_id, left[i].message_id) << i;
  EXPECT_TRUE(cached_for_peer().empty());
  EXPECT_EQ(cache_bytes(), 0u);
}

// ---- the accept handshake ----

TEST(AcceptHandshake, AMessageAnotherTaskQueuesDuringTheHandshakeFollowsTheHelloAck) {
  HandlerNode node;
  ScriptedPeer peer;
  ASSERT_TRUE(peer.dial(node.node));
  // A full event channel holds the handler between the registration and the HelloAck. It is
  // filled once the link is accepted, so that the accept itself does not wait on it.
  std::size_t filler = 0;
  while (node.node.supervisor->event_sender().try_send(NodeEvent::StatusText{"filler"}) ==
         supervisor::PostResult::Posted)
    ++filler;
  ASSERT_GT(filler, 0u);
  ASSERT_TRUE(peer.send(node.node, Msg::Hello{peer.hello()}));
  ASSERT_TRUE(run_until(node.node.io, [&] {
    return node.shared([&](SupervisorShared& s) { return s.connections.contains(peer.id()); });
  }, 5s));
  // A third task sends to the registered peer.
  node.shared([&](SupervisorShared& s) { EXPECT_TRUE(s.send_direct(peer.id(), Msg::Ping{77}, 1)); });
  peer.read_until(node.node, [] { return false; }, 300ms);
  EXPECT_TRUE(peer.received.empty()) << peer.received.front().name();

  peer.read_until(node.node, [&] {
    (void)node.drain_events();
    return peer.count(24) >= 1;
  });
  ASSERT_FALSE(peer.received.empty());
  const auto* ack = peer.received[0].get_if<Msg::HelloAck>();
  ASSERT_NE(ack, nullptr) << peer.received[0].name();
  EXPECT_TRUE(crypto::handshake_finish(std::move(*peer.pending), ack->payload.binding, peer.node_hash));
  const auto pings = received_of<Msg::Ping>(peer);
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_EQ(pings[0].nonce, 77u);
}

// ---- the join answer ----

TEST(JoinAnswer, AJoinerTakesTheGenuineGenesisAndRefusesOneThatDoesNotDeriveTheHubId) {
  TempDir owner_dir;
  const auto owner_keys = crypto::derive_identity_keys(crypto::random_array<32>());
  app::Node owner(owner_dir.path, owner_keys);
  const core::HubId hub = owner.create_hub("Real").value();
  const auto genesis = owner.with_hub_ledger(hub, [](sync::HubLedger& l) {
    return *l.dag.topological_order().begin();
  }).value();

  struct Case {
    const char* name;
    bool forged;
    PeerId owner;
    std::string hub_name;
  };
  const std::vector<Case> cases = {
      // The answering peer signs a genesis of its own for the hub it was asked about.
      {"genesis signed by the answering peer", true, PeerId{}, std::string(app::kPlaceholderHubName)},
      {"genesis of the hub's owner", false, owner_keys.peer_id(), "Real"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture::get().clear();
    HandlerNode node;
    ScriptedPeer peer;
    node.shared([&](SupervisorShared& s) {
      s.joins.pending_joins[peer.id()] = supervisor::PendingJoin{hub, core::Bytes(32, 0x31)};
    });
    ASSERT_TRUE(identify(peer, node));
    peer.read_until(node.node, [&] { return !received_of<Msg::HubJoinRequest>(peer).empty(); });
    ASSERT_EQ(received_of<Msg::HubJoinRequest>(peer).size(), 1u);
    ASSERT_TRUE(peer.send(node.node, Msg::HubJoinAnswer{true, std::nullopt}));
    ASSERT_TRUE(node.wait_event<NodeEvent::HubJoined>());

    events::EventEnvelope create = genesis;
    if (c.forged) {
      hub_rules::HubMetadata metadata;
      metadata.name = "Mine";
      metadata.created_at = 1;
      core::Bytes body;
      hub_rules::encode_hub_metadata(body, metadata);
      create = vovere::testing::signed_event(peer.keys.signing_key, hub, events::EventType::HubCreate,
                                             body, {}, 1);
    }
    ASSERT_TRUE(peer.send(node.node, Msg::FrontierExchange{hub, {create.id()}}));
    peer.read_until(node.node, [&] { return !received_of<Msg::SyncRequest>(peer).empty(); });
    ASSERT_FALSE(received_of<Msg::SyncRequest>(peer).empty());
    ASSERT_TRUE(peer.send(node.node, Msg::SyncResponse{hub, {create}, false, {}, {}}));
    ASSERT_TRUE(run_until(node.node.io, [] {
      return LogCapture::get().count("sync applied") + LogCapture::get().count("sync failed") >= 1;
    }, 5s));

    const auto state = node.node.supervisor->node()->with_hub_ledger(hub, [](sync::HubLedger& l) {
      return l.state;
    });
    ASSERT_TRUE(state);
    EXPECT_EQ(state->owner, c.owner);
    EXPECT_EQ(state->metadata.name, c.hub_name);
    EXPECT_FALSE(peer.closed);
  }
}

// ---- the typing table ----

TEST(Typing, TenThousandUpdatesForChannelsTheHubDoesNotHaveLeaveNoEntry) {
  // One millisecond for the whole run: the repeated warning is held back throughout.
  IdentifiedLink link({}, [] { return std::uint64_t{1'700'000'000'000}; });
  ASSERT_TRUE(link.identified);
  auto& node = link.node;
  auto& peer = link.peer;
  auto n = node.node.supervisor->node();
  const auto hub = n->create_hub("Talk").value();
  const core::Id32 invite = numbered(1, 0x1b);
  ASSERT_TRUE(n->create_invite(hub, invite, std::nullopt, std::nullopt));
  ASSERT_TRUE(n->accept_invite(hub, invite, peer.id()));
  const auto channel = n->create_channel(hub, "general", hub_rules::ChannelType::Text)->first;
  // Typing is hub traffic: the media bucket is raised so that every update is looked at.
  node.shared([](SupervisorShared& s) {
    supervisor::RateLimiterSettings raised;
    raised.media_burst = 20'000;
    s.admission.limiters = supervisor::PeerRateLimiters(raised);
  });

  constexpr std::uint32_t kUpdates = 10'000;
  std::vector<Msg> updates;
  for (std::uint32_t i = 0; i < kUpdates; ++i) {
    Msg::TypingUpdate typing;
    typing.update_id = numbered(i, 0x7e);
    typing.hub_id = hub;
    typing.channel_id = crypto::random_array<32>();
    typing.typing = true;
    typing.sent_at = i;
    updates.push_back(typing);
  }
  ASSERT_TRUE(run_task(node.node.io, send_all(*peer.write, std::move(updates))));

  // An update for the hub's own channel still takes its one entry.
  (void)node.drain_events();
  Msg::TypingUpdate real;
  real.update_id = numbered(kUpdates, 0x7e);
  real.hub_id = hub;
  real.channel_id = channel;
  real.typing = true;
  ASSERT_TRUE(peer.send(node.node, real));
  auto shown = node.wait_event<NodeEvent::TypingIndicator>(60s);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->channel, channel);
  node.shared([&](SupervisorShared& s) {
    EXPECT_EQ(s.peer_state.typing.pair_count(), 1u);
    EXPECT_TRUE(s.connections.contains(peer.id()));
    // A member's updates for a channel not known here do not count against it.
    EXPECT_FALSE(s.admission.scores.is_banned(peer.id()));
  });
  EXPECT_EQ(LogCapture::get().count("rate limited"), 0u);
  EXPECT_EQ(LogCapture::get().count("dropping typing update from unauthorized peer"), 1u);
}

// A repeated warning comes back after ten seconds with the number held back meanwhile.
TEST(Typing, ARepeatedRefusalIsLoggedAgainAfterTenSecondsWithTheCountHeldBack) {
  auto clock = std::make_shared<std::atomic<std::uint64_t>>(1'700'000'000'000);
  IdentifiedLink link({}, [clock] { return clock->load(); });
  ASSERT_TRUE(link.identified);
  auto& node = link.node;
  auto& peer = link.peer;
  auto n = node.node.supervisor->node();
  const auto hub = n->create_hub("Talk").value();
  const core::Id32 invite = numbered(1, 0x1b);
  ASSERT_TRUE(n->create_invite(hub, invite, std::nullopt, std::nullopt));
  ASSERT_TRUE(n->accept_invite(hub, invite, peer.id()));
  const auto channel = n->create_channel(hub, "general", hub_rules::ChannelType::Text)->first;
  std::uint32_t sent = 0;
  auto send_round = [&](std::uint32_t refused) {
    for (std::uint32_t i = 0; i < refused; ++i) {
      Msg::TypingUpdate typing;
      typing.update_id = numbered(sent++, 0x7e);
      typing.hub_id = hub;
      typing.channel_id = numbered(sent, 0x6c);
      typing.typing = true;
      ASSERT_TRUE(peer.send(node.node, typing));
    }
    // A known channel's update after them: once it is shown, the refused ones were handled.
    Msg::TypingUpdate real;
    real.update_id = numbered(sent++, 0x7e);
    real.hub_id = hub;
    real.channel_id = channel;
    real.typing = true;
    ASSERT_TRUE(peer.send(node.node, real));
    ASSERT_TRUE(node.wait_event<NodeEvent::TypingIndicator>());
  };
  struct Step {
    std::uint64_t advance_ms;
    std::uint32_t refused;
    const char* line;
    std::size_t lines;
  };
  const Step steps[] = {
      {0, 20, "dropping typing update from unauthorized peer peer=", 1},
      {9'999, 5, "dropping typing update from unauthorized peer", 1},
      {1, 3, "dropping typing update from unauthorized peer (suppressed 24 more) peer=", 1},
      {10'000, 1, "dropping typing update from unauthorized peer (suppressed 2 more) peer=", 1},
      {10'000, 1, "dropping typing update from unauthorized peer peer=", 2},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.line);
    clock->fetch_add(step.advance_ms);
    send_round(step.refused);
    EXPECT_EQ(LogCapture::get().count(step.line), step.lines);
  }
  EXPECT_EQ(LogCapture::get().count("dropping typing update from unauthorized peer"), 4u);
  node.shared([&](SupervisorShared& s) { EXPECT_TRUE(s.connections.contains(peer.id())); });
}

}  // namespace
}  // namespace vovere::peer
