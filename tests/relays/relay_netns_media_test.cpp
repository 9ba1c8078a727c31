// Three real nodes in network namespaces: A and B reach each other only through the relay R.
// A voice call (a direct one and one in the hub's voice channel) and the sync of a hub larger
// than one frame cross R.
#include "crypto/media_keys.hpp"
#include "relay_netns_fixture.hpp"

namespace vovere::relays::netns_test {
namespace {

void voice_call_over_the_relay() {
  RelayTriangle t;
  ASSERT_TRUE(t.build());
  auto& a = *t.a;
  auto& b = *t.b;
  struct Case {
    const char* name;
    crypto::VoiceTarget target;
    std::uint8_t stream_byte;
  };
  const Case cases[] = {
      {"a direct call", crypto::VoiceTarget::direct(a.id(), b.id()), 0x31},
      {"a call in the hub's voice channel",
       crypto::VoiceTarget::hub_channel(t.hub.hub, t.hub.voice), 0x32},
  };
  std::uint32_t sequence = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    crypto::StreamId a_stream{};
    a_stream.fill(k.stream_byte);
    crypto::StreamId b_stream{};
    b_stream.fill(static_cast<std::uint8_t>(k.stream_byte + 0x40));
    // B joins first, then A: each hears the other's join as the far end's.
    std::optional<NodeEvent::VoiceJoined> joined_at_a, joined_at_b;
    auto joins = [&](NetNode& n, std::optional<NodeEvent::VoiceJoined>& slot) {
      n.drain([&](NodeEvent& e) {
        if (const auto* j = e.get_if<NodeEvent::VoiceJoined>()) slot = *j;
      });
    };
    b.post(SupervisorCommand::JoinVoice{k.target, 1, b_stream});
    ASSERT_TRUE(pump(t.all, [&] {
      joins(a, joined_at_a);
      return joined_at_a.has_value();
    }));
    EXPECT_EQ(joined_at_a->peer, b.id());
    EXPECT_EQ(joined_at_a->stream_id, b_stream);
    a.post(SupervisorCommand::JoinVoice{k.target, 1, a_stream});
    ASSERT_TRUE(pump(t.all, [&] {
      joins(b, joined_at_b);
      return joined_at_b.has_value();
    }));
    EXPECT_EQ(joined_at_b->peer, a.id());
    EXPECT_EQ(joined_at_b->target, k.target);

    // A's frames, sealed for B under the pair's relay media root, open at B in order.
    std::vector<core::Bytes> sent;
    for (int i = 0; i < 3; ++i) {
      core::Bytes frame(160, static_cast<std::uint8_t>(0x50 + i));
      frame[0] = k.stream_byte;
      sent.push_back(frame);
      a.post(SupervisorCommand::SendVoiceFrame{frame, a_stream, ++sequence, 960u * sequence,
                                               k.target, 1});
    }
    std::vector<NodeEvent::VoiceFrame> frames;
    ASSERT_TRUE(pump(t.all, [&] {
      b.drain([&](NodeEvent& e) {
        if (const auto* f = e.get_if<NodeEvent::VoiceFrame>()) frames.push_back(*f);
      });
      return frames.size() >= sent.size();
    }));
    ASSERT_EQ(frames.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(frames[i].peer, a.id());
      EXPECT_EQ(frames[i].target, k.target);
      EXPECT_EQ(frames[i].stream_id, a_stream);
      EXPECT_EQ(frames[i].payload, sent[i]);
    }
  }
  // Everything went over the one circuit the first join opened.
  EXPECT_EQ(t.circuits_at_relay(), 1u);
  EXPECT_FALSE(a.linked_to(b));
}

TEST(RelayNetnsMedia, AVoiceCallReachesTheFarEndOverTheRelay) {
  VOVERE_REQUIRE_NETNS();
  run_on_worker(voice_call_over_the_relay);
}

std::vector<events::EventId> tips_of(app::Node& n, const supervisor::HubId& hub) {
  auto tips = peer::hub_tips(n, hub);
  EXPECT_TRUE(tips);
  return tips ? *tips : std::vector<events::EventId>{};
}

void large_sync_over_the_relay() {
  RelayTriangle t;
  ASSERT_TRUE(t.build());
  auto& a = *t.a;
  auto& b = *t.b;
  const auto& hub = t.hub.hub;
  // A's hub grows by 18 topic changes of 1 MiB each, which B has none of.
  const auto behind = tips_of(b.app(), hub);
  std::string topic;
  for (int i = 0; i < 18; ++i) {
    topic.assign(1 << 20, static_cast<char>('a' + i));
    app::ChannelSummary fields{"general", topic, 0, hub_rules::ChannelType::Text};
    ASSERT_TRUE(a.app().update_channel(hub, t.hub.channel, fields));
  }
  const auto responses = peer::sync_responses_for(a.app(), hub, behind);
  ASSERT_TRUE(responses);
  ASSERT_GE(responses->size(), 2u) << "the missing part is larger than one frame";
  const auto a_count = hub_events(a.app(), hub).size();

  // B offers its frontier over the route; the exchange that follows fetches the rest.
  ASSERT_TRUE(b.send(a, Msg{Msg::FrontierExchange{hub, behind}}, hub));
  ASSERT_TRUE(pump(
      t.all,
      [&] {
        auto summary = b.app().channel_summary(hub, t.hub.channel);
        return summary && summary->topic == topic;
      },
      60s));
  EXPECT_EQ(hub_events(b.app(), hub).size(), a_count);
  EXPECT_EQ(tips_of(b.app(), hub), tips_of(a.app(), hub));
  // The relay kept the circuit open and marked nobody.
  EXPECT_EQ(t.circuits_at_relay(), 1u);
  EXPECT_EQ(t.abusive_at_relay(), 0u);
  EXPECT_FALSE(a.linked_to(b));
}

TEST(RelayNetnsMedia, TheSyncOfAHubAboveOneFrameReachesTheFarEndOverTheRelay) {
  VOVERE_REQUIRE_NETNS();
  run_on_worker(large_sync_over_the_relay);
}

}  // namespace
}  // namespace vovere::relays::netns_test
