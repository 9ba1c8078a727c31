// Voice, camera and screen-share commands: signalling to every participant, media sealed per
// participant under the root that participant opens with.
#include <algorithm>

#include "core/log.hpp"
#include "crypto/sealed_box.hpp"
#include "supervisor/arms/arms.hpp"
#include "supervisor/arms/install.hpp"
#include "supervisor/supervisor.hpp"

namespace vovere::supervisor {

namespace {

// Looked up once: the registry lookup takes a lock.
const std::shared_ptr<spdlog::logger>& slog() {
  // Function-local static: the first call initialises it, and the language makes that safe when
  // several threads arrive at once. Callers get a reference to that one pointer, so logging copies
  // no shared_ptr.
  static const auto logger = log::get("vovere::supervisor");
  return logger;
}

// Who gets media of a target: the other party of a direct call, the joined peers of a hub call.
std::vector<PeerId> media_recipients(const SupervisorShared& sh, const crypto::VoiceTarget& target) {
  // A direct call takes the same list that signalling uses, whether or not the other party has
  // joined. Only a hub call is narrowed to sh.calls.
  if (target.kind == crypto::VoiceTarget::Kind::Direct) return voice_target_peers(sh, target);
  auto out = sh.calls.participants(target);
  // The participants of a hub call can include this node; left in, it would be a recipient of its
  // own media. Nothing happens when the id is absent.
  std::erase(out, sh.local_id);
  return out;
}

// Sends one after another, each awaited before the next, and ignores the results, so a peer that
// can't be reached doesn't keep the message from the rest. Both the list and the message are held
// by reference: the caller must keep them alive until this task ends, as the two callers below do
// by awaiting it.
asio::awaitable<void> send_each(Supervisor& s, ArmContext& context, const std::vector<PeerId>& peers,
                                const net::PeerMessage& message) {
  for (const auto& peer : peers) (void)co_await context.seams.send_to_peer(s, peer, message);
}

asio::awaitable<void> signal_all(Supervisor& s, ArmContext& context, const crypto::VoiceTarget& target,
                                 net::PeerMessage message) {
  // The list is copied out of the shared state first and the sends run after with() has returned,
  // since they suspend. A peer added in the meantime is not told by this call.
  auto peers = s.shared()->with([&](SupervisorShared& sh) { return voice_target_peers(sh, target); });
  co_await send_each(s, context, peers, message);
}

// Differs from signal_all only for hub calls, where it reaches just the joined participants,
// without this node. The keyframe requests use it.
asio::awaitable<void> signal_joined(Supervisor& s, ArmContext& context,
                                    const crypto::VoiceTarget& target, net::PeerMessage message) {
  auto peers = s.shared()->with([&](SupervisorShared& sh) { return media_recipients(sh, target); });
  co_await send_each(s, context, peers, message);
}

// The joined participants with the media root each of them opens with; peers without one
// are left out.
std::vector<std::pair<PeerId, crypto::SecretKey>> media_roots(Supervisor& s,
                                                              const crypto::VoiceTarget& target) {
  // A plain pointer keeps the callable in place (no allocation per frame); the node outlives
  // this call.
  app::Node* node = s.node().get();
  crypto::PeerAgreement agreement = [node](const PeerId& peer) {
    return node->dh_with_peer_encryption_key(peer);
  };
  // Recipients, links and roots are read in one visit to the shared state, so they belong
  // together. They are returned by value, which lets send_media suspend between packets without
  // staying inside with().
  return s.shared()->with([&](SupervisorShared& sh) {
    std::vector<std::pair<PeerId, crypto::SecretKey>> out;
    for (const auto& peer : media_recipients(sh, target)) {
      // Stays empty unless the peer is connected and also has an entry in peer_links; an entry for
      // a peer without a connection is not used.
      std::optional<std::uint64_t> link;
      if (sh.connections.contains(peer)) {
        if (auto it = sh.direct.peer_links.find(peer); it != sh.direct.peer_links.end())
          link = it->second;
      }
      auto root = crypto::relay_media_root_for_peer(sh.media_roots, link, sh.local_id, peer, agreement);
      if (root) out.emplace_back(peer, std::move(*root));
    }
    return out;
  });
}

// Seals the payload for each participant and hands each its own copy of the message.
template <typename Build>
asio::awaitable<void> send_media(Supervisor& s, ArmContext& context, std::string_view label,
                                 const crypto::VoiceTarget& target, const StreamId& stream,
                                 const core::Bytes& payload, std::uint32_t word1,
                                 std::uint32_t word2, std::string_view drop_text, Build build) {
  // The returned list lives in the coroutine frame for the whole loop, so the references to peer
  // and root hold across the sends. It is taken once per packet, and with no recipients nothing is
  // sealed.
  for (const auto& [peer, root] : media_roots(s, target)) {
    // Each peer has its own root, hence its own key, so the payload is sealed anew for every
    // recipient rather than once for all.
    auto key = crypto::media_packet_key(label, target, s.local_id(), stream, root.view());
    // The two words make up the counter nonce, so a pair must not come twice under one key with
    // different payloads. Fragments 0 and 1 of video frame 7 are sealed with (7, 0) and (7, 1).
    auto sealed = crypto::seal_with_counter_nonce(key.view(), payload, word1, word2);
    net::PeerMessage message = build(std::move(sealed));
    // A failed send is only logged at debug level and the loop goes on to the next peer. The
    // packet is not queued here for another try.
    if (!co_await context.seams.send_to_peer(s, peer, std::move(message)))
      slog()->debug("{} {}", drop_text, log::kv("peer", core::to_hex(peer)));
  }
}

// Only sends the notice; the participant list in the shared state is not changed here.
asio::awaitable<void> join_voice(Supervisor& s, ArmContext& c, SupervisorCommand::JoinVoice& m) {
  slog()->debug("joining voice target {}", log::kv("target", m.target.key()));
  {
    net::PeerMessage message = net::PeerMessage::VoiceJoin{m.target, m.stream_id, m.codec};
    co_await signal_all(s, c, m.target, std::move(message));
  }
}

// The same notice as join_voice sends, but to the single peer named in the command.
asio::awaitable<void> announce_voice_join(Supervisor& s, ArmContext& c,
                                          SupervisorCommand::AnnounceVoiceJoin& m) {
  (void)co_await c.seams.send_to_peer(s, m.peer,
                                      net::PeerMessage::VoiceJoin{m.target, m.stream_id, m.codec});
}

asio::awaitable<void> leave_voice(Supervisor& s, ArmContext& c, SupervisorCommand::LeaveVoice& m) {
  slog()->debug("leaving voice target {}", log::kv("target", m.target.key()));
  {
    net::PeerMessage message = net::PeerMessage::VoiceLeave{m.target};
    co_await signal_all(s, c, m.target, std::move(message));
  }
}

// The media arms hand on send_media's task directly: one coroutine frame less per packet.
asio::awaitable<void> send_voice_frame(Supervisor& s, ArmContext& c,
                                       SupervisorCommand::SendVoiceFrame& m) {
  // The returned task keeps references to fields of m, so the command must outlive the task, not
  // just this call. A voice frame is one packet, so the sequence alone tells nonces apart:
  // sequence 41 gives (41, 0).
  return send_media(s, c, crypto::kVoiceStreamLabel, m.target, m.stream_id, m.payload, m.sequence,
                      0, "dropping encrypted voice frame because peer has no active route",
                      [&m](core::Bytes sealed) -> net::PeerMessage {
                        // Runs once per recipient, so the fields of m are copied; moving one out
                        // would leave it empty for the next peer. Only the sealed bytes belong to
                        // this call.
                        return net::PeerMessage::VoiceData{m.target, m.stream_id, m.sequence,
                                                           m.timestamp, m.codec, std::move(sealed)};
                      });
}

// Shared by camera and screen-share messages, which have the same field names. The fragment is
// read-only because it is used again for the next recipient.
template <typename Data>
Data fragment_message(const MediaFragment& f, core::Bytes sealed) {
  Data d;
  d.target = f.target;
  d.stream_id = f.stream_id;
  // Frame number and fragment index are also the two nonce words, so they must go out exactly as
  // they were sealed with.
  d.frame_number = f.frame_number;
  d.width = f.width;
  d.height = f.height;
  d.fragment_index = f.fragment_index;
  d.fragment_count = f.fragment_count;
  d.timestamp = f.send_time;
  // The message carries the opposite flag: a keyframe goes out with delta false.
  d.delta = !f.keyframe;
  d.codec = f.codec;
  d.payload = std::move(sealed);
  return d;
}

asio::awaitable<void> start_video(Supervisor& s, ArmContext& c, SupervisorCommand::StartVideo& m) {
  {
    net::PeerMessage message = net::PeerMessage::VideoJoin{m.target, m.stream_id, m.codec};
    co_await signal_all(s, c, m.target, std::move(message));
  }
}
asio::awaitable<void> stop_video(Supervisor& s, ArmContext& c, SupervisorCommand::StopVideo& m) {
  {
    net::PeerMessage message = net::PeerMessage::VideoLeave{m.target};
    co_await signal_all(s, c, m.target, std::move(message));
  }
}
asio::awaitable<void> send_video_fragment(Supervisor& s, ArmContext& c,
                                          SupervisorCommand::SendVideoFragment& m) {
  // Must stay a reference into the command. A local copy would be gone when this function returns,
  // while the task still refers to its target, stream id and payload.
  const auto& f = m.fragment;
  return send_media(s, c, crypto::kVideoStreamLabel, f.target, f.stream_id, f.payload,
                      f.frame_number, f.fragment_index,
                      "dropping encrypted video fragment because peer has no active route",
                      [&m](core::Bytes sealed) -> net::PeerMessage {
                        return fragment_message<net::PeerMessage::VideoData>(m.fragment, std::move(sealed));
                      });
}
// Asks every joined participant, not only the one sending the video; the stream id says which
// stream is meant.
asio::awaitable<void> request_video_keyframe(Supervisor& s, ArmContext& c,
                                             SupervisorCommand::RequestVideoKeyframe& m) {
  {
    net::PeerMessage message = net::PeerMessage::VideoKeyframeRequest{m.target, m.stream_id};
    co_await signal_joined(s, c, m.target, std::move(message));
  }
}
asio::awaitable<void> start_screen_share(Supervisor& s, ArmContext& c,
                                         SupervisorCommand::StartScreenShare& m) {
  {
    net::PeerMessage message = net::PeerMessage::ScreenShareJoin{m.target, m.stream_id, m.codec};
    co_await signal_all(s, c, m.target, std::move(message));
  }
}
asio::awaitable<void> stop_screen_share(Supervisor& s, ArmContext& c,
                                        SupervisorCommand::StopScreenShare& m) {
  {
    net::PeerMessage message = net::PeerMessage::ScreenShareLeave{m.target};
    co_await signal_all(s, c, m.target, std::move(message));
  }
}
asio::awaitable<void> send_screen_share_fragment(Supervisor& s, ArmContext& c,
                                                 SupervisorCommand::SendScreenShareFragment& m) {
  const auto& f = m.fragment;
  // The label goes into the key derivation, which is how screen-share keys are told apart from
  // those of camera video with the same target, stream id and root.
  return send_media(s, c, crypto::kScreenShareStreamLabel, f.target, f.stream_id, f.payload,
                      f.frame_number, f.fragment_index,
                      "dropping encrypted screen-share fragment because peer has no active route",
                      [&m](core::Bytes sealed) -> net::PeerMessage {
                        return fragment_message<net::PeerMessage::ScreenShareData>(m.fragment, std::move(sealed));
                      });
}
asio::awaitable<void> request_screen_share_keyframe(Supervisor& s, ArmContext& c,
                                                    SupervisorCommand::RequestScreenShareKeyframe& m) {
  {
    net::PeerMessage message = net::PeerMessage::ScreenShareKeyframeRequest{m.target, m.stream_id};
    co_await signal_joined(s, c, m.target, std::move(message));
  }
}

}  // namespace

// Each command type is deduced from the last parameter of the function and gives the tag it is
// installed under, so the order of these lines doesn't matter. A new media command needs a body
// with this signature and a line here.
void install_media_arms(Supervisor& s, const std::shared_ptr<ArmContext>& context) {
  install(s, context, &join_voice);
  install(s, context, &announce_voice_join);
  install(s, context, &leave_voice);
  install(s, context, &send_voice_frame);
  install(s, context, &start_video);
  install(s, context, &stop_video);
  install(s, context, &send_video_fragment);
  install(s, context, &request_video_keyframe);
  install(s, context, &start_screen_share);
  install(s, context, &stop_screen_share);
  install(s, context, &send_screen_share_fragment);
  install(s, context, &request_screen_share_keyframe);
}

}  // namespace vovere::supervisor
