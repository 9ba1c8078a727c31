#pragma once
// Voice, camera and screen-share messages (tags 28 to 39) from a linked peer or through a
// relay circuit: who takes part in which call, the call-participant table kept from joins
// and leaves, and the media packets opened under the pair's media root.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include <asio.hpp>

#include "app/node.hpp"
#include "core/keyed_hash.hpp"
#include "net/wire/peer_message.hpp"
#include "relays/deps.hpp"

namespace vovere::peer {

using namespace supervisor;
using namespace relays;

// The voice, camera and screen-share kinds (tags 28 to 39).
[[nodiscard]] bool is_media_tag(std::size_t tag);

// A direct target names the local node and the peer, in either order; a hub target needs an
// active member of the hub (the channel is not looked at).
[[nodiscard]] bool is_media_target_participant(app::Node& node, const PeerId& local_id,
                                               const VoiceTarget& target, const PeerId& peer);
// A voice join of a hub target further needs a voice channel of the hub in which the peer
// holds connect_voice.
[[nodiscard]] bool voice_join_allowed(app::Node& node, const PeerId& local_id,
                                      const VoiceTarget& target, const PeerId& peer);
// Media data and keyframe requests of a hub target come only from an active member that
// joined the call; a direct target follows the participant rule. Takes the shared lock for
// the call table only (after the node's lookups).
[[nodiscard]] bool in_call(app::Node& node, Shared<SupervisorShared>& shared,
                           const VoiceTarget& target, const PeerId& peer);

// The streams whose refused codec a link has already reported (a bounded set; the oldest
// goes first).
class ReportedCodecStreams {
 public:
  static constexpr std::size_t kLimit = 256;
  // True the first time the stream is seen.
  bool first_report(const StreamId& stream);

 private:
  core::KeyedSet<StreamId> seen_;
  std::deque<StreamId> order_;
};

enum class MediaPath : std::uint8_t { Direct, Relayed };

// Where a media message came from.
struct MediaSource {
  PeerId peer{};
  MediaPath path = MediaPath::Direct;
  // The link it arrived on (a direct one), whose handshake media root opens its packets.
  std::optional<std::uint64_t> link_id;
  // A direct link reports a refused video or screen-share codec once per stream.
  ReportedCodecStreams* reported = nullptr;
  // Set when a refusal on a direct link banned the peer: the link is to end.
  bool* banned = nullptr;
};

// Handles one message of tags 28 to 39. The shared lock is held only for the table steps,
// the media-root lookup and the reward (after a packet opened), never across an await.
asio::awaitable<void> handle_media_message(const RelayDeps& deps, MediaSource source,
                                           net::PeerMessage message);

// Nothing for VP8 (codec 1); else "Unsupported remote {video|screen share} codec {}; VP8 is
// required for this build."
std::optional<std::string> unsupported_codec_error(std::uint8_t codec, bool screen_share);

}  // namespace vovere::peer
