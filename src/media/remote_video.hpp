#pragma once
// The peers' camera and screen-share streams: fragments collected per frame, frames checked
// for order and reference, decoded to RGBA, and keyframes asked for at most every 750 ms.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "media/ports.hpp"
#include "media/video_convert.hpp"
#include "media/vpx.hpp"

namespace vovere::media {

using PeerId = core::PeerId;
using SteadyTime = std::chrono::steady_clock::time_point;

// A frame's fragments are at most this many (with at most 1200 bytes each).
inline constexpr std::uint16_t kMaxFragmentsPerFrame = 8192;
inline constexpr auto kKeyframeRequestSpacing = std::chrono::milliseconds(750);

// A texture of the window's, known here only by its handle.
using TextureHandle = std::uint64_t;

struct RemoteVideoStream {
  std::string label;
  StreamId stream_id{};
  std::uint8_t codec = 0;
  std::vector<VideoFragment> fragments;
  std::vector<bool> held_indexes;  // of the frame being collected
  std::unique_ptr<VpxDecoder> decoder;
  std::optional<core::Bytes> previous_planar;
  std::optional<std::uint32_t> last_frame_number;
  std::optional<SteadyTime> last_frame_at;
  std::optional<SteadyTime> last_request_at;
  std::uint64_t frames_assembled = 0;
  std::uint64_t keyframes_decoded = 0;
  std::uint64_t decode_failures = 0;
  std::uint64_t keyframe_requests = 0;
  std::uint64_t last_frame_bytes = 0;
  std::uint64_t last_frame_sent_ms = 0;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  bool last_was_keyframe = false;
  bool awaiting_keyframe = false;
  bool fresh_image = false;
  std::optional<RgbaPicture> image;
  // The pixel buffer of the picture before `image`, which the next decoded frame fills.
  core::Bytes spare_pixels;
  std::optional<TextureHandle> texture;
};

// One received fragment's fields.
struct ReceivedFragment {
  std::uint32_t frame_number = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint16_t index = 0;
  std::uint16_t count = 0;
  std::uint64_t timestamp = 0;
  bool keyframe = false;
  std::uint8_t codec = 0;
  core::Bytes payload;
};

struct FragmentOutcome {
  std::string label;
  bool keyframe_needed = false;
};

// The two maps of the call's remote streams, camera and screen share, by peer.
class RemoteVideo {
 public:
  // The peer's display name, if one is known.
  using NameLookup = std::function<std::optional<std::string>(const PeerId&)>;
  // Gives a removed entry's texture back to the window.
  using TextureRelease = std::function<void(TextureHandle)>;

  explicit RemoteVideo(NameLookup names, TextureRelease release = {});
  ~RemoteVideo();
  RemoteVideo(const RemoteVideo&) = delete;
  RemoteVideo& operator=(const RemoteVideo&) = delete;

  // Finds or makes the peer's entry; a new stream id or codec resets it. Gives the label.
  std::string ensure(const PeerId& peer, const StreamId& stream_id, std::uint8_t codec,
                     bool screen);
  FragmentOutcome handle_fragment(const PeerId& peer, const StreamId& stream_id,
                                  ReceivedFragment fragment, bool screen, SteadyTime now);
  // Sends a request unless one went out for the stream less than 750 ms ago.
  bool request_keyframe_if_due(const VoiceTarget& target, const PeerId& peer,
                               const StreamId& stream_id, bool screen, SteadyTime now,
                               MediaOut& out);
  void send_keyframe_request(const VoiceTarget& target, const PeerId& peer,
                             const StreamId& stream_id, bool screen, SteadyTime now, MediaOut& out);

  // Removes and releases the entry; gives its label when there was one.
  std::optional<std::string> remove(const PeerId& peer, bool screen);
  void remove_peer(const PeerId& peer);
  void clear();

  std::map<PeerId, RemoteVideoStream>& streams(bool screen) { return screen ? screens_ : cameras_; }
  const std::map<PeerId, RemoteVideoStream>& streams(bool screen) const {
    return screen ? screens_ : cameras_;
  }
  RemoteVideoStream* find(const PeerId& peer, bool screen);

  // The sender's label: its display name, else the first 4 id bytes in hex, cut to 16 bytes
  // at a whole UTF-8 character.
  std::string label_for(const PeerId& peer) const;

 private:
  void release(RemoteVideoStream& stream);

  NameLookup names_;
  TextureRelease release_;
  std::map<PeerId, RemoteVideoStream> cameras_;
  std::map<PeerId, RemoteVideoStream> screens_;
};

// Cuts text to at most `limit` bytes, ending at a whole UTF-8 character.
std::string cut_utf8(std::string text, std::size_t limit);

// Stable sort of fragments by index.
void sort_fragments_by_index(std::vector<VideoFragment>& fragments);

}  // namespace vovere::media
