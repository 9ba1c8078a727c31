#pragma once
// The media operations the calls and the event pump use, under one seam. The audio and video
// libraries fill it; until they do, the default opens nothing.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "crypto/media_keys.hpp"
#include "media/encoder.hpp"
#include "media/local_stream.hpp"
#include "net/wire/records.hpp"
#include "startup/launch.hpp"
#include "supervisor/commands.hpp"

namespace vovere::media {
class RemoteVideo;
}

namespace vovere::gui {

class GuiState;

using core::PeerId;
using StreamId = net::StreamId;
using VoiceTarget = crypto::VoiceTarget;

// A voice session's settings as a call opens it.
struct VoiceSessionConfig {
  StreamId local_stream{};
  std::uint32_t opus_sample_rate = 48000;
  std::uint32_t opus_bitrate = 64000;
  std::uint16_t opus_channels = 1;
  std::uint32_t opus_frame_ms = 20;
  std::uint32_t jitter_capacity = 100;
  std::uint32_t initial_playout_delay_ms = 60;
  std::uint32_t sample_rate = 48000;
  std::uint32_t frame_ms = 20;
  std::uint16_t channels = 1;
  std::uint8_t codec = 0;
  float vad_threshold = 0.01f;
  std::uint32_t hangover_frames = 15;
};

struct AudioConfig {
  std::optional<std::string> input_device;   // none: the default microphone
  std::optional<std::string> output_device;  // none: the default speaker
  std::uint32_t sample_rate = 48000;
  std::uint32_t frame_ms = 20;
  std::uint16_t channels = 1;
};

// What starting the audio gave: a failure text, or a start with what one direction lacks.
struct AudioStart {
  std::optional<std::string> failed;
  std::optional<std::string> capture_error;
  std::optional<std::string> playback_error;
  // The devices the running directions opened.
  std::string capture_device;
  std::string playback_device;
};

struct VoicePacket {
  core::Bytes payload;
  StreamId stream_id{};
  std::uint32_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint8_t codec = 0;
};

// One received fragment's outcome: the stream's label and whether its decoder needs a keyframe.
struct FragmentOutcome {
  std::string label;
  bool keyframe_needed = false;
};

enum class MediaKind : std::uint8_t { Camera = 0, Screen = 1 };

// A local stream as the diagnostics show it: its settings while it sends, its figures (kept
// after it stops) and whether its frames come from the device.
struct LocalStreamStatus {
  std::optional<media::VideoEncoderConfig> config;
  media::LocalStreamStats stats;
  bool capturing = false;
};

// What the screens show of one remote camera or screen-share stream.
struct RemoteStreamInfo {
  PeerId peer{};
  std::string label;
  std::uint32_t frame_number = 0;
  std::uint64_t frame_bytes = 0;
  bool awaiting_keyframe = false;
  std::optional<std::chrono::steady_clock::time_point> last_update;
};

// Live means receiving: the last picture is at most 2 s old and no key frame is awaited.
inline bool stream_is_live(const RemoteStreamInfo& stream,
                           std::chrono::steady_clock::time_point now) {
  return !stream.awaiting_keyframe && stream.last_update && now >= *stream.last_update &&
         now - *stream.last_update <= std::chrono::seconds(2);
}

class MediaPort {
 public:
  virtual ~MediaPort() = default;

  // The state the port serves: set when the GuiState is built, cleared (null) when it goes.
  // A port reaches the call target, the posts and the reports through it.
  virtual void attach(GuiState* state) { (void)state; }

  // Joining and leaving.
  virtual void open_voice_session(const VoiceSessionConfig& config) = 0;
  virtual AudioStart start_audio(const AudioConfig& config) = 0;
  virtual void stop_audio() = 0;
  virtual void close_voice_session() = 0;
  virtual void stop_camera() = 0;
  virtual void stop_screen_share() = 0;
  virtual void release_remote_streams() = 0;

  // The frame.
  virtual bool camera_active() const = 0;
  virtual bool screen_active() const = 0;
  virtual void run_camera_pump() = 0;
  virtual void run_screen_pump() = 0;

  // The pump.
  virtual bool audio_running() const = 0;
  virtual void send_voice_frames() = 0;
  virtual void play_out_voice() = 0;

  // Call and media events.
  virtual void reset_peer(const PeerId& peer, const StreamId& stream, std::uint8_t codec) = 0;
  virtual void remove_peer(const PeerId& peer) = 0;
  virtual bool has_buffer(const PeerId& peer) const = 0;
  // False when the jitter buffer refused the packet.
  virtual bool insert_voice_packet(const PeerId& peer, VoicePacket packet) = 0;
  virtual bool deafened() const = 0;
  // The stream's label; `label` is the peer's display label.
  virtual std::string ensure_remote_stream(MediaKind kind, const PeerId& peer,
                                           const StreamId& stream, std::uint8_t codec,
                                           std::string_view label) = 0;
  virtual FragmentOutcome handle_remote_fragment(MediaKind kind, const PeerId& peer,
                                                 const supervisor::MediaFragment& fragment,
                                                 std::string_view label) = 0;
  // True when a request went out.
  virtual bool request_keyframe_if_due(MediaKind kind, const VoiceTarget& target,
                                       const PeerId& peer, const StreamId& stream) = 0;
  virtual void send_keyframe_request(MediaKind kind, const VoiceTarget& target, const PeerId& peer,
                                     const StreamId& stream) = 0;
  // The removed stream's label; none when the peer had no stream.
  virtual std::optional<std::string> remove_remote_stream(MediaKind kind, const PeerId& peer) = 0;
  virtual std::uint64_t last_frame_bytes(MediaKind kind, const PeerId& peer) const = 0;
  virtual std::optional<StreamId> local_stream_id(MediaKind kind) const = 0;
  virtual void mark_keyframe_requested(MediaKind kind) = 0;

  // A peer's new name, already cut to 16 bytes.
  virtual void relabel_peer(const PeerId& peer, std::string_view label) = 0;
  // The remote streams of a kind, in no particular order (none until the video layer lands).
  virtual std::vector<RemoteStreamInfo> remote_streams(MediaKind) const { return {}; }

  // The call's mute and deafen switches, for the voice session.
  virtual void set_voice_switches(bool muted, bool deafened) { (void)muted, (void)deafened; }
  // Starts the local camera or screen share of the call; the port reports the outcome itself.
  // A port without video gives the failure text for the status line instead.
  virtual std::optional<std::string> start_camera(const std::optional<VoiceTarget>& call_target,
                                                  const std::optional<std::string>& camera) {
    (void)call_target, (void)camera;
    return std::string(kNoVideoCamera);
  }
  virtual std::optional<std::string> start_screen_share(
      const std::optional<VoiceTarget>& call_target) {
    (void)call_target;
    return std::string(kNoVideoScreen);
  }
  // The remote camera and screen-share streams the tiles draw; none without video.
  virtual media::RemoteVideo* remote_video() { return nullptr; }
  // The local camera's or screen share's status; nothing sends without video.
  virtual LocalStreamStatus local_stream_status(MediaKind kind) const {
    (void)kind;
    return {};
  }

  static constexpr std::string_view kNoVideoCamera =
      "Camera unavailable: no video layer in this build";
  static constexpr std::string_view kNoVideoScreen =
      "Screen capture unavailable: no video layer in this build";
};

inline constexpr std::string_view kNoAudioLayer = "no audio layer in this build";

// The build without media: nothing opens, no stream is ever active.
class NoMediaPort : public MediaPort {
 public:
  void open_voice_session(const VoiceSessionConfig&) override {}
  AudioStart start_audio(const AudioConfig&) override {
    return AudioStart{std::string(kNoAudioLayer), {}, {}, {}, {}};
  }
  void stop_audio() override {}
  void close_voice_session() override {}
  void stop_camera() override {}
  void stop_screen_share() override {}
  void release_remote_streams() override {}
  bool camera_active() const override { return false; }
  bool screen_active() const override { return false; }
  void run_camera_pump() override {}
  void run_screen_pump() override {}
  bool audio_running() const override { return false; }
  void send_voice_frames() override {}
  void play_out_voice() override {}
  void reset_peer(const PeerId&, const StreamId&, std::uint8_t) override {}
  void remove_peer(const PeerId&) override {}
  bool has_buffer(const PeerId&) const override { return false; }
  bool insert_voice_packet(const PeerId&, VoicePacket) override { return false; }
  bool deafened() const override { return false; }
  std::string ensure_remote_stream(MediaKind, const PeerId&, const StreamId&, std::uint8_t,
                                   std::string_view label) override {
    return std::string(label);
  }
  FragmentOutcome handle_remote_fragment(MediaKind, const PeerId&, const supervisor::MediaFragment&,
                                         std::string_view label) override {
    return FragmentOutcome{std::string(label), false};
  }
  bool request_keyframe_if_due(MediaKind, const VoiceTarget&, const PeerId&,
                               const StreamId&) override {
    return false;
  }
  void send_keyframe_request(MediaKind, const VoiceTarget&, const PeerId&,
                             const StreamId&) override {}
  std::optional<std::string> remove_remote_stream(MediaKind, const PeerId&) override {
    return std::nullopt;
  }
  std::uint64_t last_frame_bytes(MediaKind, const PeerId&) const override { return 0; }
  std::optional<StreamId> local_stream_id(MediaKind) const override { return std::nullopt; }
  void mark_keyframe_requested(MediaKind) override {}
  void relabel_peer(const PeerId&, std::string_view) override {}
};

}  // namespace vovere::gui
