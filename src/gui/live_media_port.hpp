#pragma once
// The media port of the program: the call's voice session and audio engine, the local camera
// and screen-share streams and the peers' streams, over the media library. It posts through
// the GuiState it is attached to (voice frames and fragments on the media channel) and reports
// to its media-error list, conversation and status line. Window thread only.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/media_port.hpp"
#include "media/audio_io.hpp"
#include "media/local_stream.hpp"
#include "media/ports.hpp"
#include "media/remote_video.hpp"
#include "media/session.hpp"

namespace vovere::gui {

// A local stream's fragment as the command that carries it to the call's peers.
supervisor::SupervisorCommand fragment_command(const VoiceTarget& target,
                                               media::VideoFragment fragment, bool screen);

struct LiveMediaOptions {
  // Where the engine's device layer comes from (PortAudio by default).
  media::AudioHostFactory audio_hosts = media::default_audio_host_factory();
  // The camera and display sources; made at the first start when empty.
  std::optional<media::VideoBackends> video;
};

class LiveMediaPort final : public MediaPort, public media::MediaOut, public media::MediaReport {
 public:
  explicit LiveMediaPort(LiveMediaOptions options = {});
  ~LiveMediaPort() override;
  LiveMediaPort(const LiveMediaPort&) = delete;
  LiveMediaPort& operator=(const LiveMediaPort&) = delete;

  void attach(GuiState* state) override;

  void open_voice_session(const VoiceSessionConfig& config) override;
  AudioStart start_audio(const AudioConfig& config) override;
  void stop_audio() override;
  void close_voice_session() override;
  void stop_camera() override;
  void stop_screen_share() override;
  void release_remote_streams() override;

  bool camera_active() const override { return camera_.active(); }
  bool screen_active() const override { return screen_.active(); }
  void run_camera_pump() override;
  void run_screen_pump() override;

  bool audio_running() const override { return engine_ && engine_->running(); }
  void send_voice_frames() override;
  void play_out_voice() override;

  void reset_peer(const PeerId& peer, const StreamId& stream, std::uint8_t codec) override;
  void remove_peer(const PeerId& peer) override;
  bool has_buffer(const PeerId& peer) const override;
  bool insert_voice_packet(const PeerId& peer, VoicePacket packet) override;
  bool deafened() const override { return session_ && session_->deafened; }
  std::string ensure_remote_stream(MediaKind kind, const PeerId& peer, const StreamId& stream,
                                   std::uint8_t codec, std::string_view label) override;
  FragmentOutcome handle_remote_fragment(MediaKind kind, const PeerId& peer,
                                         const supervisor::MediaFragment& fragment,
                                         std::string_view label) override;
  bool request_keyframe_if_due(MediaKind kind, const VoiceTarget& target, const PeerId& peer,
                               const StreamId& stream) override;
  void send_keyframe_request(MediaKind kind, const VoiceTarget& target, const PeerId& peer,
                             const StreamId& stream) override;
  std::optional<std::string> remove_remote_stream(MediaKind kind, const PeerId& peer) override;
  std::uint64_t last_frame_bytes(MediaKind kind, const PeerId& peer) const override;
  std::optional<StreamId> local_stream_id(MediaKind kind) const override;
  void mark_keyframe_requested(MediaKind kind) override;
  void relabel_peer(const PeerId& peer, std::string_view label) override;
  std::vector<RemoteStreamInfo> remote_streams(MediaKind kind) const override;
  void set_voice_switches(bool muted, bool deafened) override;
  std::optional<std::string> start_camera(const std::optional<VoiceTarget>& call_target,
                                          const std::optional<std::string>& camera) override;
  std::optional<std::string> start_screen_share(
      const std::optional<VoiceTarget>& call_target) override;
  media::RemoteVideo* remote_video() override { return &remote_; }
  LocalStreamStatus local_stream_status(MediaKind kind) const override;

  // media::MediaOut: the posts towards the call's peers.
  bool post_voice_frame(media::VoiceFrame frame) override;
  bool start_stream(const VoiceTarget& target, const StreamId& stream_id, bool screen) override;
  bool stop_stream(const VoiceTarget& target, bool screen) override;
  bool post_fragment(const VoiceTarget& target, media::VideoFragment fragment,
                     bool screen) override;
  bool request_keyframe(const VoiceTarget& target, const StreamId& stream_id, bool screen) override;

  // media::MediaReport: the attached state's media-error list, conversation and status line.
  void media_error(std::string text) override;
  void system_message(std::string text) override;
  void status(std::string text) override;

  // The call's media objects, for the diagnostics and tests.
  const media::VoiceSession* session() const { return session_ ? &*session_ : nullptr; }
  const media::AudioEngine* engine() const { return engine_ ? &*engine_ : nullptr; }

 private:
  media::LocalVideoStream& local(MediaKind kind) {
    return kind == MediaKind::Camera ? camera_ : screen_;
  }
  const media::LocalVideoStream& local(MediaKind kind) const {
    return kind == MediaKind::Camera ? camera_ : screen_;
  }
  // The inputs of a start, stop or pump round; none while no state is attached.
  std::optional<media::LocalStreamInputs> stream_inputs(const std::optional<VoiceTarget>& target);
  const media::VideoBackends& video_backends();
  std::uint64_t steady_ms() const;
  bool post(supervisor::SupervisorCommand command);
  // Drops every media object without posting or reporting.
  void release_all();

  LiveMediaOptions options_;
  GuiState* state_ = nullptr;
  std::optional<media::VoiceSession> session_;
  std::optional<media::AudioEngine> engine_;
  media::LocalVideoStream camera_{media::LocalStreamKind::Camera};
  media::LocalVideoStream screen_{media::LocalStreamKind::Screen};
  media::RemoteVideo remote_;
};

}  // namespace vovere::gui
