/*
 * Checks the voice, camera and screen-share messages of an identified peer and turns accepted ones
 * into NodeEvents. handle_media_message picks a handler by message type; camera and screen share
 * run through the same templates, with VideoKind or ScreenKind supplying types and wording. A
 * handler first tests the peer's right to the target, and media data is then decrypted under the
 * pair's media root before its event goes out. The call table in SupervisorShared links the
 * messages: for a hub target, in_call lets data and keyframe requests through only while the peer
 * is recorded as joined.
 */
#include "peer/call_media.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "core/log.hpp"
#include "crypto/media_keys.hpp"
#include "crypto/primitives.hpp"
#include "hub_rules/hub_state.hpp"
#include "peer/admission.hpp"
#include "relays/send.hpp"

namespace vovere::peer {

namespace {

auto slog() {
  return log::get("vovere::supervisor");
}
std::string hex(const core::Id32& id) {
  return core::to_hex(id);
}

using M = net::PeerMessage;

// What tells the stream kinds apart: the word of the log texts, the key label and the
// events.
struct VideoKind {
  using Join = M::VideoJoin;
  using Leave = M::VideoLeave;
  using Data = M::VideoData;
  using Keyframe = M::VideoKeyframeRequest;
  using Started = NodeEvent::VideoStarted;
  using Stopped = NodeEvent::VideoStopped;
  using Frame = NodeEvent::VideoFrame;
  using Requested = NodeEvent::VideoKeyframeRequested;
  static constexpr std::string_view word = "video";
  static constexpr std::string_view label = crypto::kVideoStreamLabel;
  // Picks the wording of the codec error that codec_refused shows, nothing else.
  static constexpr bool screen_share = false;
};
struct ScreenKind {
  using Join = M::ScreenShareJoin;
  using Leave = M::ScreenShareLeave;
  using Data = M::ScreenShareData;
  using Keyframe = M::ScreenShareKeyframeRequest;
  using Started = NodeEvent::ScreenShareStarted;
  using Stopped = NodeEvent::ScreenShareStopped;
  using Frame = NodeEvent::ScreenShareFrame;
  using Requested = NodeEvent::ScreenShareKeyframeRequested;
  // Used in log texts and refusal kinds. The codec error writes "screen share" without the hyphen
  // and takes its wording from the flag below instead.
  static constexpr std::string_view word = "screen-share";
  static constexpr std::string_view label = crypto::kScreenShareStreamLabel;
  static constexpr bool screen_share = true;
};

bool relayed(const MediaSource& source) {
  return source.path == MediaPath::Relayed;
}
// Carries its own trailing space, so "{}{} media decrypt failed" reads "relayed video media
// decrypt failed" or "video media decrypt failed".
std::string_view prefix(const MediaSource& source) {
  return relayed(source) ? "relayed " : "";
}

// A refusal: on a direct link it is warned (a repeat of the same kind at most every ten
// seconds) and, from a peer with no part in the target, counts against the peer; silent
// through a relay.
void refuse(const RelayDeps& deps, const MediaSource& source, std::string_view word,
            std::string_view what, const VoiceTarget& target) {
  if (relayed(source)) return;
  // The kind is also what repeats are matched on: "video data" and "video keyframe request" are
  // held back separately, so one does not silence the warning of the other.
  const std::string kind = std::string(word) + " " + std::string(what);
  // Worked out before the shared lock is taken, since it asks the node. An active hub member that
  // has not joined the call fails in_call but is still a participant, so its early data is warned
  // about and costs it nothing.
  const bool counts =
      !is_media_target_participant(*deps.node, deps.node->identity_id(), target, source.peer);
  const auto refusal = deps.shared->with([&](SupervisorShared& s) {
    return count_refusal(s, source.peer, kind, deps.clock(), counts);
  });
  // The note is absent while the warning is held back; when present it continues the sentence,
  // straight after "peer".
  if (refusal.note)
    slog()->warn("dropping {} from unauthorized peer{} {}", kind, *refusal.note,
                 log::kv("peer", hex(source.peer)));
  // Only ever raised, never cleared, so a later harmless message cannot undo a ban noted earlier.
  // The pointer is null when the caller has no link to end.
  if (refusal.banned && source.banned != nullptr) *source.banned = true;
}

// A voice payload larger than any codec makes, from a participant: warned as a refusal is (a
// repeat at most every ten seconds), costing the peer nothing; silent through a relay.
void refuse_oversized_voice(const RelayDeps& deps, const MediaSource& source, std::size_t bytes,
                            std::size_t limit) {
  if (relayed(source)) return;
  const auto refusal = deps.shared->with([&](SupervisorShared& s) {
    // The final false keeps the score untouched: voice_data calls this only after in_call has
    // accepted the peer.
    return count_refusal(s, source.peer, "oversized voice data", deps.clock(), false);
  });
  if (refusal.note)
    slog()->warn("dropping oversized voice data{} {} {} {}", *refusal.note,
                 log::kv("peer", hex(source.peer)), log::kv("bytes", bytes),
                 log::kv("limit", limit));
}

// The pair's media root: the link's handshake root, else the relay static root. None after
// the kind's warning.
std::optional<crypto::SecretKey> media_root(const RelayDeps& deps, const MediaSource& source,
                                            std::string_view word) {
  // Both lookups share one hold of the lock. A relayed message without a link id goes straight to
  // the static root, and so does a link whose entry teardown has already erased. The key is
  // returned by value, so packets are decrypted after the lock is released.
  auto root = deps.shared->with([&](SupervisorShared& s) -> std::optional<crypto::SecretKey> {
    if (source.link_id) {
      if (auto it = s.media_roots.link_media_roots.find(*source.link_id);
          it != s.media_roots.link_media_roots.end())
        return it->second;
    }
    return relay_static_media_root(*deps.node, s, source.peer);
  });
  if (!root)
    slog()->warn("dropping {}{} data without a handshake media root or known identity key",
                 prefix(source), word, log::kv("peer", hex(source.peer)));
  return root;
}

void reward(const RelayDeps& deps, const PeerId& peer) {
  deps.shared->with([&](SupervisorShared& s) { s.admission.scores.reward(peer); });
}

// A refused video or screen-share codec: logged and shown (on a direct link once per stream).
asio::awaitable<bool> codec_refused(const RelayDeps& deps, const MediaSource& source,
                                    std::uint8_t codec, bool screen_share, const StreamId& stream) {
  // True means the caller must drop the message; no text means the codec is accepted.
  auto text = unsupported_codec_error(codec, screen_share);
  if (!text) co_return false;
  // Without a set of reported streams every refused message is reported. With one, the join and
  // the data of a stream share it, so a stream refused at its join is not reported again for each
  // fragment that follows.
  if (source.reported == nullptr || source.reported->first_report(stream)) {
    slog()->warn("{}", *text);
    // The event is a named variable here and in the handlers below: a temporary inside a co_await
    // argument is what g++ 12 may destroy twice.
    NodeEvent event = NodeEvent::StatusText{std::move(*text)};
    co_await deps.events.send(std::move(event));
  }
  co_return true;
}

asio::awaitable<void> voice_join(const RelayDeps& deps, const MediaSource& source,
                                 const M::VoiceJoin& m) {
  // Joining needs more than the other voice messages do: for a hub target the peer must also hold
  // connect_voice in a voice channel.
  if (!voice_join_allowed(*deps.node, deps.node->identity_id(), m.target, source.peer)) {
    refuse(deps, source, "voice", "join", m.target);
    co_return;
  }
  // Voice accepts codecs 0 and 1. A join with codec 2 stops here, before the call table is
  // touched, so it does not make the peer a member of the call.
  if (m.codec > 1) {
    slog()->warn("unsupported voice join codec {} {}", m.codec, log::kv("peer", hex(source.peer)));
    co_return;
  }
  // Direct calls are not recorded, because in_call accepts a direct target without looking at the
  // table.
  if (m.target.kind == VoiceTarget::Kind::HubChannel) {
    const bool recorded = deps.shared->with(
        [&](SupervisorShared& s) { return s.calls.record_call_join(m.target, source.peer); });
    // A full table does not stop the join event below, but a peer that is not in the table stays
    // outside in_call, and its hub media is refused.
    if (!recorded)
      slog()->debug("call table full; join not recorded {} {}", log::kv("peer", hex(source.peer)),
                    log::kv("target", m.target.key()));
  }
  if (!relayed(source))
    slog()->debug("peer joined voice target {} {}", log::kv("peer", hex(source.peer)),
                  log::kv("target", m.target.key()));
  NodeEvent event = NodeEvent::VoiceJoined{source.peer, m.target, m.stream_id, m.codec};
  co_await deps.events.send(std::move(event));
}

asio::awaitable<void> voice_leave(const RelayDeps& deps, const MediaSource& source,
                                  const M::VoiceLeave& m) {
  // Participation is enough to leave. Asking for connect_voice here would keep a member that lost
  // the permission in the call table.
  if (!is_media_target_participant(*deps.node, deps.node->identity_id(), m.target, source.peer)) {
    refuse(deps, source, "voice", "leave", m.target);
    co_return;
  }
  deps.shared->with([&](SupervisorShared& s) { s.calls.record_call_leave(m.target, source.peer); });
  if (!relayed(source))
    slog()->debug("peer left voice target {} {}", log::kv("peer", hex(source.peer)),
                  log::kv("target", m.target.key()));
  NodeEvent event = NodeEvent::VoiceLeft{source.peer, m.target};
  co_await deps.events.send(std::move(event));
}

// The checks run from cheap to costly: call membership, payload size, key lookup, then decryption.
// The message is taken by value because the coroutine owns it while it is suspended.
asio::awaitable<void> voice_data(const RelayDeps& deps, const MediaSource& source, M::VoiceData m) {
  if (!in_call(*deps.node, *deps.shared, m.target, source.peer)) {
    refuse(deps, source, "voice", "data", m.target);
    co_return;
  }
  // Sealed: the payload and its tag. Larger is refused before it costs an open.
  const std::size_t limit = net::max_voice_payload(m.codec) + crypto::kAeadTagBytes;
  // A payload of exactly the limit passes; only a larger one is refused.
  if (m.payload.size() > limit) {
    refuse_oversized_voice(deps, source, m.payload.size(), limit);
    co_return;
  }
  auto root = media_root(deps, source, "voice");
  if (!root) co_return;
  // The sender given to the decryption is the peer the source identified, not a value read from
  // the message.
  auto opened = crypto::open_voice_packet(root->view(), m.target, source.peer, m.stream_id,
                                          m.sequence, m.payload);
  if (!opened) {
    slog()->warn("{}voice media decrypt failed {} {}", prefix(source),
                 log::kv("peer", hex(source.peer)), log::kv("error", opened.error()));
    co_return;
  }
  // Opening the packet is what earns the reward, so it is given even when the codec check below
  // then drops the frame.
  reward(deps, source.peer);
  if (m.codec > 1) {
    slog()->warn("unsupported voice packet codec {} {}", m.codec,
                 log::kv("peer", hex(source.peer)));
    co_return;
  }
  NodeEvent event = NodeEvent::VoiceFrame{source.peer, m.target, m.stream_id, m.sequence,
                                                  m.timestamp, m.codec, std::move(*opened)};
  co_await deps.events.send(std::move(event));
}

// Announces a stream but records nothing in the call table; in this file only voice_join does
// that. A hub peer whose stream was announced can therefore still have its data refused by
// in_call.
template <typename K>
asio::awaitable<void> stream_join(const RelayDeps& deps, const MediaSource& source,
                                  const typename K::Join& m) {
  if (!is_media_target_participant(*deps.node, deps.node->identity_id(), m.target, source.peer)) {
    refuse(deps, source, K::word, "join", m.target);
    co_return;
  }
  // A refused codec ends the join here, so no started event is sent for a stream that could not be
  // shown.
  if (co_await codec_refused(deps, source, m.codec, K::screen_share, m.stream_id)) co_return;
  typename K::Started started;
  started.peer = source.peer;
  started.target = m.target;
  started.stream_id = m.stream_id;
  started.codec = m.codec;
  NodeEvent event = std::move(started);
  co_await deps.events.send(std::move(event));
}

// Leaves the call table alone: a peer that stops its camera or screen share stays in the voice
// call. The stopped event names the peer and target but no stream.
template <typename K>
asio::awaitable<void> stream_leave(const RelayDeps& deps, const MediaSource& source,
                                   const typename K::Leave& m) {
  if (!is_media_target_participant(*deps.node, deps.node->identity_id(), m.target, source.peer)) {
    refuse(deps, source, K::word, "leave", m.target);
    co_return;
  }
  typename K::Stopped stopped;
  stopped.peer = source.peer;
  stopped.target = m.target;
  NodeEvent event = std::move(stopped);
  co_await deps.events.send(std::move(event));
}

template <typename K>
asio::awaitable<void> stream_data(const RelayDeps& deps, const MediaSource& source,
                                  typename K::Data m) {
  if (!in_call(*deps.node, *deps.shared, m.target, source.peer)) {
    refuse(deps, source, K::word, "data", m.target);
    co_return;
  }
  // Unlike voice, the codec is checked before decryption, so a stream in an unsupported codec
  // costs no key lookup or decryption and earns no reward.
  if (co_await codec_refused(deps, source, m.codec, K::screen_share, m.stream_id)) co_return;
  auto root = media_root(deps, source, K::word);
  if (!root) co_return;
  // Each fragment is a packet of its own, opened with its frame number and fragment index.
  auto opened =
      crypto::open_stream_packet(K::label, root->view(), m.target, source.peer, m.stream_id,
                                 m.frame_number, m.fragment_index, m.payload);
  if (!opened) {
    slog()->warn("{}{} media decrypt failed {} {}", prefix(source), K::word,
                 log::kv("peer", hex(source.peer)), log::kv("error", opened.error()));
    co_return;
  }
  reward(deps, source.peer);
  typename K::Frame frame;
  frame.peer = source.peer;
  // Fragments are passed on one by one, not joined here; the receiver of the event gets index,
  // count and frame number to assemble them. The wire marks delta frames, so the keyframe flag is
  // its inverse.
  frame.fragment = MediaFragment{.payload = std::move(*opened),
                                 .stream_id = m.stream_id,
                                 .send_time = m.timestamp,
                                 .frame_number = m.frame_number,
                                 .width = m.width,
                                 .height = m.height,
                                 .fragment_index = m.fragment_index,
                                 .fragment_count = m.fragment_count,
                                 .target = m.target,
                                 .keyframe = !m.delta,
                                 .codec = m.codec};
  NodeEvent event = std::move(frame);
  co_await deps.events.send(std::move(event));
}

template <typename K>
asio::awaitable<void> keyframe_request(const RelayDeps& deps, const MediaSource& source,
                                       const typename K::Keyframe& m) {
  // The same rule as for stream data, but there is no payload to open, so no media root is needed
  // and no reward is given.
  if (!in_call(*deps.node, *deps.shared, m.target, source.peer)) {
    refuse(deps, source, K::word, "keyframe request", m.target);
    co_return;
  }
  slog()->debug("received {}{} keyframe request {} {} {}", prefix(source), K::word,
                log::kv("peer", hex(source.peer)), log::kv("target", m.target.key()),
                log::kv("stream", core::to_hex(m.stream_id)));
  typename K::Requested requested;
  requested.peer = source.peer;
  requested.target = m.target;
  requested.stream_id = m.stream_id;
  NodeEvent event = std::move(requested);
  co_await deps.events.send(std::move(event));
}

}  // namespace

bool is_media_tag(std::size_t tag) {
  using M = net::PeerMessage;
  // VoiceActivity is listed although it has no handler: dispatch then routes it here, where it is
  // dropped quietly, instead of logging it as an unhandled kind.
  static constexpr auto kMediaKinds =
      net::PeerMessageKinds::of<M::VoiceJoin, M::VoiceLeave, M::VoiceData, M::VoiceActivity,
                                M::VideoJoin, M::VideoLeave, M::VideoData, M::VideoKeyframeRequest,
                                M::ScreenShareJoin, M::ScreenShareLeave, M::ScreenShareData,
                                M::ScreenShareKeyframeRequest>();
  return kMediaKinds.contains(tag);
}

bool is_media_target_participant(app::Node& node, const PeerId& local_id, const VoiceTarget& target,
                                 const PeerId& peer) {
  // For a direct target, first and second are the two peers. With local A and peer B, the targets
  // (A, B) and (B, A) pass, while (A, C) sent by B does not.
  if (target.kind == VoiceTarget::Kind::Direct)
    return (target.first == local_id && target.second == peer) ||
           (target.second == local_id && target.first == peer);
  // For a hub target, first is the hub id.
  return node.is_active_member(target.first, peer);
}

bool voice_join_allowed(app::Node& node, const PeerId& local_id, const VoiceTarget& target,
                        const PeerId& peer) {
  if (!is_media_target_participant(node, local_id, target, peer)) return false;
  // A direct call has no channel and so no permissions to look up.
  if (target.kind == VoiceTarget::Kind::Direct) return true;
  auto allowed = node.with_hub_ledger(target.first, [&](sync::HubLedger& ledger) {
    // For a hub target, second is the channel id. An unknown channel and one that is not a voice
    // channel are both turned down before permissions are resolved.
    const auto* channel = ledger.state.channel(target.second);
    if (channel == nullptr || channel->channel_type != hub_rules::ChannelType::Voice) return false;
    return hub_rules::resolve_permissions(peer, hub_rules::Permissions::connect_voice, channel,
                                          ledger.state);
  });
  // The lookup must have given a result and that result must be true; testing only the first would
  // admit a peer whose permission was denied.
  return allowed && *allowed;
}

bool in_call(app::Node& node, Shared<SupervisorShared>& shared, const VoiceTarget& target,
             const PeerId& peer) {
  // Membership is tested on every message, not just at the join, so a peer that stops being an
  // active member loses access even while the call table still lists it.
  if (!is_media_target_participant(node, node.identity_id(), target, peer)) return false;
  if (target.kind == VoiceTarget::Kind::Direct) return true;
  return shared.with([&](SupervisorShared& s) { return s.calls.joined(target, peer); });
}

bool ReportedCodecStreams::first_report(const StreamId& stream) {
  // A repeat does not move the stream to the back, so the order stays that of first reports.
  if (seen_.contains(stream)) return false;
  // Room is made before inserting, and both containers change together, so they hold the same ids
  // and never more than 256. The 257th stream pushes out the first, which would be reported again
  // if it came back.
  if (order_.size() >= kLimit) {
    seen_.erase(order_.front());
    order_.pop_front();
  }
  seen_.insert(stream);
  order_.push_back(stream);
  return true;
}

// Source and message are taken by value so that they live in this coroutine while a handler, which
// only borrows the source, is suspended. The caller must keep deps alive until the call has
// finished.
asio::awaitable<void> handle_media_message(const RelayDeps& deps, MediaSource source,
                                           net::PeerMessage message) {
  auto& v = message.value;
  if (auto* m = std::get_if<M::VoiceJoin>(&v))
    co_await voice_join(deps, source, *m);
  else if (auto* m = std::get_if<M::VoiceLeave>(&v))
    co_await voice_leave(deps, source, *m);
  else if (auto* m = std::get_if<M::VoiceData>(&v))
    co_await voice_data(deps, source, std::move(*m));
  else if (auto* m = std::get_if<M::VideoJoin>(&v))
    co_await stream_join<VideoKind>(deps, source, *m);
  else if (auto* m = std::get_if<M::VideoLeave>(&v))
    co_await stream_leave<VideoKind>(deps, source, *m);
  else if (auto* m = std::get_if<M::VideoData>(&v))
    co_await stream_data<VideoKind>(deps, source, std::move(*m));
  else if (auto* m = std::get_if<M::VideoKeyframeRequest>(&v))
    co_await keyframe_request<VideoKind>(deps, source, *m);
  else if (auto* m = std::get_if<M::ScreenShareJoin>(&v))
    co_await stream_join<ScreenKind>(deps, source, *m);
  else if (auto* m = std::get_if<M::ScreenShareLeave>(&v))
    co_await stream_leave<ScreenKind>(deps, source, *m);
  else if (auto* m = std::get_if<M::ScreenShareData>(&v))
    co_await stream_data<ScreenKind>(deps, source, std::move(*m));
  else if (auto* m = std::get_if<M::ScreenShareKeyframeRequest>(&v))
    co_await keyframe_request<ScreenKind>(deps, source, *m);
  // VoiceActivity only counts against the media limit.
}

std::optional<std::string> unsupported_codec_error(std::uint8_t codec, bool screen_share) {
  // No value means accepted, so callers treat a returned text as the refusal.
  if (codec == 1) return std::nullopt;
  std::string name;
  switch (codec) {
    case 0:
      name = "Raw";
      break;
    case 2:
      name = "Vp9";
      break;
    case 3:
      name = "Av1";
      break;
    default:
      // Unnamed codecs appear as their decimal number.
      name = std::to_string(codec);
      break;
  }
  // Codec 2 with screen_share set gives "Unsupported remote screen share codec Vp9; VP8 is
  // required for this build."; codec 7 without it gives "video codec 7" in the same place.
  return fmt::format("Unsupported remote {} codec {}; VP8 is required for this build.",
                     screen_share ? "screen share" : "video", name);
}

}  // namespace vovere::peer
