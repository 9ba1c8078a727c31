// Voice, camera and screen-share messages through a relay and from a link, against a real
// Node: who may join a hub call, media only from those who joined, the reward only for a
// packet that opened, and the codec refusals.
#include "peer/call_media.hpp"

#include <gtest/gtest.h>

#include "crypto/media_keys.hpp"
#include "crypto/sealed_box.hpp"
#include "peer/chat_fixture.hpp"
#include "peer/relayed_chat.hpp"

namespace vovere::peer {
namespace {

using test::count_lines;
using test::filled_id;
using M = net::PeerMessage;

// Seals packets under roots that it also plants in the shared state, so a packet opens unless a
// test changes something about it. Tests hand messages to the relayed path or to a link source,
// then read the outcome from queued events, scores, log lines and the recorded call membership.
class CallMedia : public test::ChatHub {
 protected:
  CallMedia() {
    // The pair roots of the members, as the relay static root cache holds them.
    deps.shared->with([&](SupervisorShared& s) {
      for (const auto& peer : {author, other, moderator, stranger})
        s.media_roots.relay_static_media_roots.insert_or_assign(peer,
                                                                crypto::SecretKey(root_of(peer)));
    });
  }
  static core::ByteArray<32> root_of(const PeerId& peer) {
    core::ByteArray<32> out = peer;
    // Changing one byte by XOR keeps the roots of different peers different and sets a root apart
    // from the id it comes from: a first byte of 0x00 becomes 0x5a. The constructor and the packet
    // builders both call this, so the two sides agree on the root.
    out[0] ^= 0x5a;
    return out;
  }
  VoiceTarget call() const { return VoiceTarget::hub_channel(hub, voice); }
  // The sender picks the root and also goes into the key, and need not be the peer that the packet
  // is later delivered from. The sequence feeds both the nonce and the header, so the two must
  // match for the packet to open. The codec is in neither key nor nonce, so an unsupported one
  // does not stop the packet from opening.
  M voice_packet(const PeerId& sender, const VoiceTarget& target, std::uint32_t sequence,
                 std::uint8_t codec = 0, bool tamper = false) {
    const StreamId stream{7};
    auto key = crypto::media_packet_key(crypto::kVoiceStreamLabel, target, sender, stream,
                                        crypto::SecretKey(root_of(sender)).view());
    auto sealed = crypto::seal_with_counter_nonce(key.view(), core::Bytes{1, 2, 3}, sequence, 0);
    if (tamper) sealed[0] ^= 1;
    return M::VoiceData{target, stream, sequence, 960, codec, std::move(sealed)};
  }
  // Serves camera and screen fragments alike, since both message types have these fields. The
  // label is passed apart from the type so that a test can seal a camera fragment under the screen
  // label.
  template <typename Data>
  M stream_packet(std::string_view label, const PeerId& sender, std::uint16_t index,
                  std::uint8_t codec = 1) {
    Data d;
    d.target = call();
    d.stream_id = StreamId{9};
    d.frame_number = 4;
    d.fragment_index = index;
    d.fragment_count = 2;
    d.codec = codec;
    auto key = crypto::media_packet_key(label, d.target, sender, d.stream_id,
                                        crypto::SecretKey(root_of(sender)).view());
    // The frame number and the fragment index both go into the nonce, so the two fragments of
    // frame 4 never share one, and an index altered after sealing stops the fragment from opening.
    d.payload =
        crypto::seal_with_counter_nonce(key.view(), core::Bytes{5, 6}, d.frame_number, index);
    return d;
  }
  void relayed(const PeerId& from, M message) {
    run(handle_relayed_media(deps, from, std::move(message)));
  }
  double score(const PeerId& peer) {
    return deps.shared->with([&](SupervisorShared& s) {
      const auto* entry = s.admission.scores.entry(peer);
      return entry ? entry->score : 0.0;
    });
  }
  bool joined(const PeerId& peer) {
    return deps.shared->with([&](SupervisorShared& s) { return s.calls.joined(call(), peer); });
  }
  template <typename T>
  std::size_t count_events() {
    std::size_t n = 0;
    // Draining takes events of other types off the queue too, and they are lost to later checks.
    // The count therefore covers just what came since the last drain, and a second call in a row
    // gives 0.
    for (const auto& e : drain()) n += e.get_if<T>() != nullptr;
    return n;
  }
};

TEST_F(CallMedia, AHubCallIsJoinedOnlyInAVoiceChannelWithConnectVoice) {
  // The last argument is what the overwrite denies and the one before it what it allows; the
  // speakers overwrite below swaps them. The denial covers this one channel, not the hub.
  ASSERT_TRUE(node->set_permission_overwrite(hub, voice, hub_rules::kDefaultRoleId,
                                             hub_rules::Permissions::none,
                                             hub_rules::Permissions::connect_voice));
  // No overwrite is set on this second voice channel, so the default role can still connect here,
  // whatever the variable is called.
  const auto muted = node->create_channel(hub, "quiet", hub_rules::ChannelType::Voice)->first;
  // A role whose channel overwrite gives connect_voice back.
  ASSERT_TRUE(node->create_role(hub, "speakers", hub_rules::Permissions::none));
  for (const auto& role : node->list_roles(hub)) {
    if (role.name != "speakers") continue;
    ASSERT_TRUE(node->grant_role(hub, moderator, role.id));
    ASSERT_TRUE(node->set_permission_overwrite(
        hub, voice, role.id, hub_rules::Permissions::connect_voice, hub_rules::Permissions::none));
  }
  struct Case {
    const char* name;
    PeerId from;
    VoiceTarget target;
    bool accepted;
  };
  // The refused rows are set up to leave one reason each: the stranger asks for the channel that
  // plain members may join, and the text channel is asked for by a real member. A direct call has
  // to name this node, so the one between two other peers is refused although its sender takes
  // part in it.
  const std::vector<Case> cases = {
      {"member without connect_voice", author, call(), false},
      {"member granted connect_voice", moderator, call(), true},
      {"text channel", author, VoiceTarget::hub_channel(hub, text), false},
      {"channel the hub lacks", author, VoiceTarget::hub_channel(hub, filled_id(0x99)), false},
      {"non-member", stranger, VoiceTarget::hub_channel(hub, muted), false},
      {"voice channel with the default role", other, VoiceTarget::hub_channel(hub, muted), true},
      {"direct call naming this node", author, VoiceTarget::direct(node->identity_id(), author),
       true},
      {"direct call naming a third peer", author, VoiceTarget::direct(other, author), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relayed(c.from, M::VoiceJoin{c.target, StreamId{1}, 0});
    EXPECT_EQ(count_events<NodeEvent::VoiceJoined>(), c.accepted ? 1u : 0u);
    const bool recorded =
        deps.shared->with([&](SupervisorShared& s) { return s.calls.joined(c.target, c.from); });
    // An accepted direct call raises the event but leaves no entry in the call records: in the row
    // naming this node, accepted is true and recorded must be false.
    EXPECT_EQ(recorded, c.accepted && c.target.kind == VoiceTarget::Kind::HubChannel);
  }
}

TEST_F(CallMedia, HubCallMediaComesOnlyFromJoinedPeersAndEarnsOnlyWhenItOpens) {
  vovere::testing::LogCapture logs("vovere::supervisor");
  // Not in the call yet: dropped silently through a relay, no reward.
  relayed(author, voice_packet(author, call(), 1));
  EXPECT_EQ(count_events<NodeEvent::VoiceFrame>(), 0u);
  EXPECT_EQ(score(author), 0.0);

  relayed(author, M::VoiceJoin{call(), StreamId{7}, 0});
  ASSERT_TRUE(joined(author));
  drain();
  struct Case {
    const char* name;
    M packet;
    std::size_t frames;
    bool rewarded;
    const char* log;
  };
  // The rows run in order against one joined author. Sequence 2 comes twice and gives a frame both
  // times. The other member's packet is delivered as the author's, so the key derived on arrival
  // is not the one it was sealed with. Codec 5 separates the two outcomes: the packet opens and
  // earns the reward, yet gives no frame.
  const std::vector<Case> cases = {
      {"good packet", voice_packet(author, call(), 2), 1, true, nullptr},
      {"repeated sequence", voice_packet(author, call(), 2), 1, true, nullptr},
      {"tampered packet", voice_packet(author, call(), 3, 0, true), 0, false,
       "relayed voice media decrypt failed"},
      {"sealed for another sender", voice_packet(other, call(), 4), 0, false,
       "relayed voice media decrypt failed"},
      {"codec 5 opens", voice_packet(author, call(), 5, 5), 0, true,
       "unsupported voice packet codec 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Scores and log lines add up over the rows, so each row is compared with its own starting
    // values. Two rows expect the same decrypt warning, and the second must add a line of its own.
    const double before = score(author);
    const std::size_t logged = c.log ? count_lines(logs, c.log) : 0;
    relayed(author, c.packet);
    EXPECT_EQ(count_events<NodeEvent::VoiceFrame>(), c.frames);
    EXPECT_EQ(score(author) > before, c.rewarded);
    if (c.log) {
      EXPECT_EQ(count_lines(logs, c.log), logged + 1);
    }
  }

  // After the leave, the same peer's media is refused again.
  relayed(author, M::VoiceLeave{call()});
  EXPECT_EQ(count_events<NodeEvent::VoiceLeft>(), 1u);
  EXPECT_FALSE(joined(author));
  relayed(author, voice_packet(author, call(), 9));
  EXPECT_EQ(count_events<NodeEvent::VoiceFrame>(), 0u);
  // And a banned participant's media stops at once.
  relayed(other, M::VoiceJoin{call(), StreamId{7}, 0});
  ASSERT_TRUE(joined(other));
  ASSERT_TRUE(node->ban_member(hub, other, std::nullopt));
  drain();
  relayed(other, voice_packet(other, call(), 1));
  EXPECT_EQ(count_events<NodeEvent::VoiceFrame>(), 0u);
}

TEST_F(CallMedia, APeerWithoutAnyMediaRootIsWarnedAndNotRewarded) {
  vovere::testing::LogCapture logs("vovere::supervisor");
  relayed(author, M::VoiceJoin{call(), StreamId{7}, 0});
  // The root is taken away after the join, so the author counts as a participant and the packet
  // gets as far as the search for a root.
  deps.shared->with(
      [&](SupervisorShared& s) { s.media_roots.relay_static_media_roots.erase(author); });
  relayed(author, voice_packet(author, call(), 1));
  EXPECT_EQ(
      count_lines(
          logs, "dropping relayed voice data without a handshake media root or known identity key"),
      1u);
  EXPECT_EQ(score(author), 0.0);
}

TEST_F(CallMedia, CameraAndScreenStreamsOpenOnlyUnderTheirOwnLabel) {
  vovere::testing::LogCapture logs("vovere::supervisor");
  relayed(author, M::VoiceJoin{call(), StreamId{7}, 0});
  drain();
  relayed(author, stream_packet<M::VideoData>(crypto::kVideoStreamLabel, author, 0));
  relayed(author, stream_packet<M::VideoData>(crypto::kVideoStreamLabel, author, 1));
  relayed(author, stream_packet<M::ScreenShareData>(crypto::kScreenShareStreamLabel, author, 0));
  auto events = drain();
  ASSERT_EQ(events.size(), 3u);
  const auto* first = events[0].get_if<NodeEvent::VideoFrame>();
  const auto* second = events[1].get_if<NodeEvent::VideoFrame>();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->fragment.payload, core::Bytes({5, 6}));
  EXPECT_EQ(second->fragment.fragment_index, 1u);
  EXPECT_NE(events[2].get_if<NodeEvent::ScreenShareFrame>(), nullptr);
  // A camera fragment sealed under the screen label does not open, nor an altered index.
  relayed(author, stream_packet<M::VideoData>(crypto::kScreenShareStreamLabel, author, 0));
  auto moved = stream_packet<M::VideoData>(crypto::kVideoStreamLabel, author, 0);
  // The fragment was sealed with index 0 in its nonce and now claims index 1, so the receiver
  // works out a different nonce.
  std::get<M::VideoData>(moved.value).fragment_index = 1;
  relayed(author, moved);
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(count_lines(logs, "relayed video media decrypt failed"), 2u);
}

TEST_F(CallMedia, RefusedStreamCodecsAreReportedOncePerStreamOnALinkAndEachTimeThroughARelay) {
  vovere::testing::LogCapture logs("vovere::supervisor");
  relayed(author, M::VoiceJoin{call(), StreamId{7}, 0});
  drain();
  const std::string screen_raw =
      "Unsupported remote screen share codec Raw; VP8 is required for this build.";
  const auto raw_fragment =
      stream_packet<M::ScreenShareData>(crypto::kScreenShareStreamLabel, author, 0, 0);
  relayed(author, raw_fragment);
  relayed(author, raw_fragment);
  EXPECT_EQ(count_events<NodeEvent::StatusText>(), 2u);

  // The caller owns the record of reported streams and hands it over by pointer, so it has to
  // outlive the handler calls. Sharing one record between the calls is what silences the repeats.
  ReportedCodecStreams reported;
  const std::uint64_t link = 41;
  deps.shared->with([&](SupervisorShared& s) {
    s.media_roots.link_media_roots.insert_or_assign(link, crypto::SecretKey(root_of(author)));
  });
  MediaSource direct{
      .peer = author, .path = MediaPath::Direct, .link_id = link, .reported = &reported};
  for (int i = 0; i < 3; ++i) run(handle_media_message(deps, direct, raw_fragment));
  auto nine = stream_packet<M::VideoData>(crypto::kVideoStreamLabel, author, 0, 9);
  // The fragment was sealed for stream 9 and is relabelled as stream 10, so it cannot open. Its
  // codec is reported all the same, which shows that a stream's codec is judged without opening
  // the payload. The new id also keeps it apart from the stream already reported.
  std::get<M::VideoData>(nine.value).stream_id = StreamId{10};
  run(handle_media_message(deps, direct, nine));
  auto texts = drain();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].get_if<NodeEvent::StatusText>()->text, screen_raw);
  EXPECT_EQ(texts[1].get_if<NodeEvent::StatusText>()->text,
            "Unsupported remote video codec 9; VP8 is required for this build.");
  // Two relayed fragments and the first of the three on the link make three lines, so the repeats
  // on the link are left out of the log too.
  EXPECT_EQ(count_lines(logs, screen_raw), 3u);

  // A join with codec 2 is refused with its text and starts nothing.
  relayed(author, M::VideoJoin{call(), StreamId{3}, 2});
  auto joined_events = drain();
  ASSERT_EQ(joined_events.size(), 1u);
  EXPECT_EQ(joined_events[0].get_if<NodeEvent::StatusText>()->text,
            "Unsupported remote video codec Vp9; VP8 is required for this build.");
}

TEST_F(CallMedia, ADirectLinkOpensWithItsHandshakeRootAndWarnsNonParticipants) {
  vovere::testing::LogCapture logs("vovere::supervisor");
  const std::uint64_t link = 42;
  deps.shared->with([&](SupervisorShared& s) {
    s.media_roots.link_media_roots.insert_or_assign(link, crypto::SecretKey(root_of(other)));
    // The static root differs: the link's root must be the one used.
    s.media_roots.relay_static_media_roots.insert_or_assign(other, crypto::SecretKey(filled_id(1)));
  });
  MediaSource direct{.peer = other, .path = MediaPath::Direct, .link_id = link};
  run(handle_media_message(deps, direct, voice_packet(other, call(), 1)));
  EXPECT_EQ(count_lines(logs, "dropping voice data from unauthorized peer"), 1u);
  run(handle_media_message(deps, direct, M::VideoKeyframeRequest{call(), StreamId{2}}));
  EXPECT_EQ(count_lines(logs, "dropping video keyframe request from unauthorized peer"), 1u);
  run(handle_media_message(deps, direct, M::VoiceJoin{call(), StreamId{7}, 0}));
  EXPECT_EQ(count_lines(logs, "peer joined voice target"), 1u);
  run(handle_media_message(deps, direct, voice_packet(other, call(), 1)));
  run(handle_media_message(deps, direct, M::VideoKeyframeRequest{call(), StreamId{2}}));
  const auto events = drain();
  // The two messages refused before the join left no events, so the queue holds the join, the
  // frame and the keyframe request, in that order.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_NE(events[1].get_if<NodeEvent::VoiceFrame>(), nullptr);
  EXPECT_NE(events[2].get_if<NodeEvent::VideoKeyframeRequested>(), nullptr);
  EXPECT_EQ(count_lines(logs, "received video keyframe request"), 1u);
  // A join with an unknown voice codec is refused.
  run(handle_media_message(deps, direct, M::VoiceJoin{call(), StreamId{8}, 2}));
  EXPECT_EQ(count_lines(logs, "unsupported voice join codec 2"), 1u);
  // Voice activity produces nothing.
  run(handle_media_message(deps, direct, M::VoiceActivity{call(), true}));
  EXPECT_TRUE(drain().empty());
}

// Codec 1 is the one value here that gives no error, for camera and screen alike. Codes 0, 2 and 3
// are reported by name, 7 and 255 by number, and the flag changes just the wording.
TEST(UnsupportedCodecError, Table) {
  const std::tuple<std::uint8_t, bool, std::optional<std::string>> cases[] = {
      {1, false, std::nullopt},
      {1, true, std::nullopt},
      {0, false, "Unsupported remote video codec Raw; VP8 is required for this build."},
      {2, true, "Unsupported remote screen share codec Vp9; VP8 is required for this build."},
      {3, false, "Unsupported remote video codec Av1; VP8 is required for this build."},
      {7, false, "Unsupported remote video codec 7; VP8 is required for this build."},
      {255, true, "Unsupported remote screen share codec 255; VP8 is required for this build."},
  };
  for (const auto& [codec, screen, expected] : cases)
    EXPECT_EQ(unsupported_codec_error(codec, screen), expected) << int(codec);
}

}  // namespace
}  // namespace vovere::peer
