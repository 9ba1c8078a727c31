/*
 * Links the window state's call logic to the media library, for voice, local camera and screen
 * video, and remote video. Outgoing media runs in a loop: the voice sender and the local streams
 * get this object as their outlet, call back into its posting methods, and those turn the data
 * into supervisor commands on the attached state. Incoming voice packets go to the session's
 * jitter buffers and incoming fragments to the remote streams. Local video and posting need a
 * state from attach(); captured voice also needs both an open voice session and a started audio
 * engine. Switching states or destroying the object ends all media without posting anything.
 */
#include "gui/live_media_port.hpp"

#include <chrono>
#include <utility>

#include "app/node.hpp"
#include "gui/gui_state.hpp"
#include "gui/ui/widgets.hpp"
#include "gui/window/texture_host.hpp"
#include "media/encoder.hpp"
#include "media/jitter.hpp"
#include "media/video_devices.hpp"

namespace vovere::gui {

namespace {

// The codec byte announced when a stream starts. Fragments do not use it: each carries the codec
// byte it came with.
constexpr std::uint8_t kVp8 = static_cast<std::uint8_t>(media::VideoCodec::Vp8);

bool is_screen(MediaKind kind) {
  return kind == MediaKind::Screen;
}

// Posts and reports that go nowhere: for stopping streams once no state is attached.
struct Nowhere final : media::MediaOut, media::MediaReport {
  // False means not taken, the same answer the real outlet gives while no state is attached.
  bool post_voice_frame(media::VoiceFrame) override { return false; }
  void media_error(std::string) override {}
  void system_message(std::string) override {}
  void status(std::string) override {}
};

// Textures of removed streams go back to the window (none exists without one).
void release_texture(media::TextureHandle handle) {
  // The host is looked up at each release and not kept, so a release that comes after the window's
  // textures are gone does nothing.
  if (TextureHost* host = ui::ui().textures) host->release(TextureHandle{handle});
}

}  // namespace

// The name lookup captures `this` and reads state_ at each call, so it follows attach() without
// rebuilding remote_. It also ties the callback to this object's address.
LiveMediaPort::LiveMediaPort(LiveMediaOptions options)
    : options_(std::move(options)),
      remote_(
          [this](const PeerId& peer) -> std::optional<std::string> {
            // The registry's name, else (in the stream) the id's first 4 bytes as hex.
            if (!state_ || !state_->node) return std::nullopt;
            return state_->node->peer_display_name(peer);
          },
          release_texture) {}

LiveMediaPort::~LiveMediaPort() {
  release_all();
}

void LiveMediaPort::attach(GuiState* state) {
  // Running media belongs to the state it was started under, so it ends before state_ changes,
  // also when the new state is null. Attaching the same state again leaves a running call alone.
  if (state_ && state_ != state) release_all();
  state_ = state;
}

// Ends everything locally and silently. The stops get no call target, throwaway counters and
// outlets that go nowhere, so the old state is neither posted to nor written to, even if it is
// being torn down.
void LiveMediaPort::release_all() {
  Nowhere nowhere;
  media::MediaCounters counters;
  const std::optional<VoiceTarget> none;
  const media::LocalStreamInputs in{
      none, nowhere, nowhere, counters, std::chrono::steady_clock::now(), 0};
  camera_.stop(in);
  screen_.stop(in);
  remote_.clear();
  if (engine_) engine_->stop();
  engine_.reset();
  session_.reset();
}

// Milliseconds on the attached state's monotonic clock, or the real steady clock without one. Only
// differences between two values mean anything; part milliseconds are cut off, so 1,999 µs gives
// 1.
std::uint64_t LiveMediaPort::steady_ms() const {
  const Instant now = state_ ? state_->clocks->monotonic() : std::chrono::steady_clock::now();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
}

bool LiveMediaPort::post(SupervisorCommand command) {
  if (!state_) return false;
  // A queued command counts as success, because the state sends it later in order. Only a closed
  // channel or a full backlog gives false here.
  return state_->post(std::move(command)) != PostOutcome::NotTaken;
}

// ---- voice ----

void LiveMediaPort::open_voice_session(const VoiceSessionConfig& config) {
  // The session is filled in completely before it replaces the old one. Replacing discards the
  // earlier session together with its jitter buffers.
  media::VoiceSession session = media::VoiceSession::create(config.local_stream);
  session.jitter_capacity = config.jitter_capacity;
  session.initial_delay_ms = config.initial_playout_delay_ms;
  session.sample_rate = config.sample_rate;
  session.frame_ms = config.frame_ms;
  session.channels = static_cast<std::uint8_t>(config.channels);
  session.codec = config.codec;
  session.voice_threshold = config.vad_threshold;
  session.hangover_frames = config.hangover_frames;
  session_.emplace(std::move(session));
}

void LiveMediaPort::close_voice_session() {
  session_.reset();
}

AudioStart LiveMediaPort::start_audio(const AudioConfig& config) {
  // A second start is a restart: the old engine is stopped before the new one is built over it.
  if (engine_) engine_->stop();
  engine_.emplace(media::AudioEngineConfig{config.input_device, config.output_device,
                                           config.sample_rate, config.frame_ms, config.channels},
                  options_.audio_hosts);
  AudioStart out;
  // A start that fails as a whole drops the engine, so engine_ is set only after a successful
  // start and the voice methods can test it alone.
  if (auto started = engine_->start(); !started) {
    out.failed = std::move(started.error());
    engine_.reset();
    return out;
  }
  // The engine can run with one direction missing. That direction's error is passed on and its
  // device name stays unset, while the other still works.
  out.capture_error = engine_->capture_error;
  out.playback_error = engine_->playback_error;
  if (engine_->capture) out.capture_device = engine_->capture->device_name;
  if (engine_->playback) out.playback_device = engine_->playback->device_name;
  return out;
}

void LiveMediaPort::stop_audio() {
  if (engine_) engine_->stop();
  // The voice session stays open, so a later start_audio() goes on with the same jitter buffers.
  engine_.reset();
}

void LiveMediaPort::send_voice_frames() {
  // The call target is read from the state at each call. This object is passed as the outlet, so
  // finished frames come back through post_voice_frame().
  if (!state_ || !session_ || !engine_) return;
  media::send_voice_frames({*session_, engine_->capture_receiver(), state_->call_target, *this,
                            *state_->media_counters, &engine_->stream_errors(), this});
}

void LiveMediaPort::play_out_voice() {
  if (!session_ || !engine_) return;
  // Playout and insert_voice_packet() both take their time from steady_ms(); mixing in another
  // clock would put arrival and playout on different time lines.
  media::play_out_voice(*session_, engine_->playback_sender(), steady_ms());
}

void LiveMediaPort::reset_peer(const PeerId& peer, const StreamId& stream, std::uint8_t codec) {
  if (session_) session_->reset_peer(peer, stream, codec);
}

void LiveMediaPort::remove_peer(const PeerId& peer) {
  if (session_) session_->remove_peer(peer);
}

bool LiveMediaPort::has_buffer(const PeerId& peer) const {
  return session_ && session_->jitter_buffers.contains(peer);
}

// True only when the packet is in the peer's buffer afterwards. With number 7 already held,
// another 7 gives false at the duplicate check; a new 8 gives true if the buffer keeps it.
bool LiveMediaPort::insert_voice_packet(const PeerId& peer, VoicePacket packet) {
  if (!session_) return false;
  auto buffer = session_->jitter_buffers.find(peer);
  // A packet does not create a buffer: one from a peer without a buffer is refused.
  if (buffer == session_->jitter_buffers.end()) return false;
  const std::uint32_t sequence = packet.sequence;
  // A held packet of that number is a duplicate: the buffer keeps the first.
  if (buffer->second.packets.contains(sequence)) return false;
  media::insert_voice_packet(buffer->second,
                             media::VoicePacket{std::move(packet.payload), packet.stream_id,
                                                sequence, packet.timestamp, packet.codec},
                             steady_ms());
  // The buffer is asked again because the insert may decide not to keep the packet.
  return buffer->second.packets.contains(sequence);
}

void LiveMediaPort::set_voice_switches(bool muted, bool deafened) {
  // Without a session the switches are not remembered, so they have to be set after
  // open_voice_session(), and again for each new session.
  if (!session_) return;
  session_->muted = muted;
  session_->deafened = deafened;
}

// ---- local video ----

const media::VideoBackends& LiveMediaPort::video_backends() {
  // The platform's backends are made on first use, unless the options brought their own, and then
  // kept. The returned reference points into options_ and lives no longer than this object.
  if (!options_.video) options_.video = media::platform_video_backends();
  return *options_.video;
}

std::optional<media::LocalStreamInputs> LiveMediaPort::stream_inputs(
    const std::optional<VoiceTarget>& target) {
  // Built anew for each operation, because it holds the current monotonic and wall-clock times; a
  // kept copy would go stale.
  if (!state_) return std::nullopt;
  return media::LocalStreamInputs{target,
                                  *this,
                                  *this,
                                  *state_->media_counters,
                                  state_->clocks->monotonic(),
                                  state_->clocks->system_ms()};
}

std::optional<std::string> LiveMediaPort::start_camera(
    const std::optional<VoiceTarget>& call_target, const std::optional<std::string>& camera) {
  // The answer is empty whether or not the camera runs; local_stream_status() tells if it is
  // capturing. Starting uses the caller's target, while pumping and stopping use the state's
  // call_target.
  if (auto in = stream_inputs(call_target)) camera_.start(*in, video_backends(), camera);
  return std::nullopt;
}

std::optional<std::string> LiveMediaPort::start_screen_share(
    const std::optional<VoiceTarget>& call_target) {
  if (auto in = stream_inputs(call_target)) screen_.start(*in, video_backends());
  return std::nullopt;
}

void LiveMediaPort::stop_camera() {
  // Tested here as well as in stream_inputs(), because state_->call_target is read before that
  // call. The stop carries the target of that moment, so call_target must still be set if the stop
  // is to name the call.
  if (!state_) return;
  if (auto in = stream_inputs(state_->call_target)) camera_.stop(*in);
}

void LiveMediaPort::stop_screen_share() {
  if (!state_) return;
  if (auto in = stream_inputs(state_->call_target)) screen_.stop(*in);
}

void LiveMediaPort::run_camera_pump() {
  if (!state_) return;
  if (auto in = stream_inputs(state_->call_target)) camera_.pump(*in);
}

void LiveMediaPort::run_screen_pump() {
  if (!state_) return;
  if (auto in = stream_inputs(state_->call_target)) screen_.pump(*in);
}

std::optional<StreamId> LiveMediaPort::local_stream_id(MediaKind kind) const {
  const auto& stream = local(kind).stream();
  if (!stream) return std::nullopt;
  return stream->stream_id;
}

void LiveMediaPort::mark_keyframe_requested(MediaKind kind) {
  // Passes the running stream's own id, so the request applies to whatever stream is live now.
  // Without one nothing happens.
  if (auto id = local_stream_id(kind)) (void)local(kind).on_keyframe_request(*id);
}

LocalStreamStatus LiveMediaPort::local_stream_status(MediaKind kind) const {
  const media::LocalVideoStream& stream = local(kind);
  LocalStreamStatus out;
  if (stream.stream()) out.config = stream.stream()->config;
  out.stats = stream.stats();
  // A stream that fell back to placeholder pictures is active but not capturing: active true with
  // fallback true gives false.
  out.capturing = stream.active() && !stream.stats().placeholder_fallback;
  return out;
}

// ---- remote video ----

void LiveMediaPort::release_remote_streams() {
  remote_.clear();
}

std::string LiveMediaPort::ensure_remote_stream(MediaKind kind, const PeerId& peer,
                                                const StreamId& stream, std::uint8_t codec,
                                                std::string_view) {
  // The caller's last argument is ignored; the label returned is the one remote_ holds for the
  // stream.
  return remote_.ensure(peer, stream, codec, is_screen(kind));
}

FragmentOutcome LiveMediaPort::handle_remote_fragment(MediaKind kind, const PeerId& peer,
                                                      const supervisor::MediaFragment& fragment,
                                                      std::string_view) {
  // Fields are matched by position, so the order here must follow the declaration of
  // media::ReceivedFragment.
  media::ReceivedFragment received{
      fragment.frame_number,   fragment.width,          fragment.height,
      fragment.fragment_index, fragment.fragment_count, fragment.send_time,
      fragment.keyframe,       fragment.codec,          fragment.payload};
  const Instant now = state_ ? state_->clocks->monotonic() : std::chrono::steady_clock::now();
  auto outcome =
      remote_.handle_fragment(peer, fragment.stream_id, std::move(received), is_screen(kind), now);
  // This only reports that a keyframe is needed; asking for one is a separate call.
  return FragmentOutcome{std::move(outcome.label), outcome.keyframe_needed};
}

bool LiveMediaPort::request_keyframe_if_due(MediaKind kind, const VoiceTarget& target,
                                            const PeerId& peer, const StreamId& stream) {
  const Instant now = state_ ? state_->clocks->monotonic() : std::chrono::steady_clock::now();
  // remote_ decides from `now` whether a request is due, and sends it through this object's
  // request_keyframe(). send_keyframe_request() is the variant without the due check.
  return remote_.request_keyframe_if_due(target, peer, stream, is_screen(kind), now, *this);
}

void LiveMediaPort::send_keyframe_request(MediaKind kind, const VoiceTarget& target,
                                          const PeerId& peer, const StreamId& stream) {
  const Instant now = state_ ? state_->clocks->monotonic() : std::chrono::steady_clock::now();
  remote_.send_keyframe_request(target, peer, stream, is_screen(kind), now, *this);
}

std::optional<std::string> LiveMediaPort::remove_remote_stream(MediaKind kind, const PeerId& peer) {
  return remote_.remove(peer, is_screen(kind));
}

std::uint64_t LiveMediaPort::last_frame_bytes(MediaKind kind, const PeerId& peer) const {
  const auto& streams = remote_.streams(is_screen(kind));
  auto it = streams.find(peer);
  // Zero also stands for a peer with no stream of this kind.
  return it == streams.end() ? 0 : it->second.last_frame_bytes;
}

void LiveMediaPort::relabel_peer(const PeerId& peer, std::string_view label) {
  // One peer can have a camera and a screen stream at once, and both show the name.
  for (bool screen : {false, true})
    if (media::RemoteVideoStream* stream = remote_.find(peer, screen))
      stream->label = std::string(label);
}

std::vector<RemoteStreamInfo> LiveMediaPort::remote_streams(MediaKind kind) const {
  std::vector<RemoteStreamInfo> out;
  for (const auto& [peer, stream] : remote_.streams(is_screen(kind))) {
    // A frame number of 0 can also mean that no frame has come yet, since a missing number is
    // given as 0.
    out.push_back(RemoteStreamInfo{peer, stream.label, stream.last_frame_number.value_or(0),
                                   stream.last_frame_bytes, stream.awaiting_keyframe,
                                   stream.last_frame_at});
  }
  return out;
}

// ---- media::MediaOut ----

bool LiveMediaPort::post_voice_frame(media::VoiceFrame f) {
  if (!state_) return false;
  // Unlike post(), this does not queue: a frame that cannot go at once is dropped and the answer
  // is false.
  return state_->post_media(SupervisorCommand(SupervisorCommand::SendVoiceFrame{
      std::move(f.payload), f.stream_id, f.sequence, f.timestamp, f.target, f.codec}));
}

bool LiveMediaPort::start_stream(const VoiceTarget& target, const StreamId& stream_id,
                                 bool screen) {
  // Starts and stops go through post() and may wait in the backlog, since losing one would leave
  // the node with a wrong idea of what is being sent. A lost fragment costs only picture data.
  if (screen)
    return post(SupervisorCommand(SupervisorCommand::StartScreenShare{target, kVp8, stream_id}));
  return post(SupervisorCommand(SupervisorCommand::StartVideo{target, kVp8, stream_id}));
}

bool LiveMediaPort::stop_stream(const VoiceTarget& target, bool screen) {
  if (screen) return post(SupervisorCommand(SupervisorCommand::StopScreenShare{target}));
  return post(SupervisorCommand(SupervisorCommand::StopVideo{target}));
}

SupervisorCommand fragment_command(const VoiceTarget& target, media::VideoFragment f, bool screen) {
  // Also filled by position. The library marks delta frames and the command marks keyframes, so
  // the flag is inverted: delta false becomes keyframe true.
  supervisor::MediaFragment out{std::move(f.payload),
                                f.stream_id,
                                f.timestamp,
                                f.frame_number,
                                f.width,
                                f.height,
                                f.index,
                                f.count,
                                target,
                                !f.delta,
                                f.codec};
  if (screen) return SupervisorCommand::SendScreenShareFragment{std::move(out)};
  return SupervisorCommand::SendVideoFragment{std::move(out)};
}

bool LiveMediaPort::post_fragment(const VoiceTarget& target, media::VideoFragment f, bool screen) {
  if (!state_) return false;
  return state_->post_media(fragment_command(target, std::move(f), screen));
}

bool LiveMediaPort::request_keyframe(const VoiceTarget& target, const StreamId& stream_id,
                                     bool screen) {
  // Sent like media, not like control, so the request is dropped while control commands wait, and
  // the answer is then false.
  if (!state_) return false;
  if (screen)
    return state_->post_media(
        SupervisorCommand(SupervisorCommand::RequestScreenShareKeyframe{target, stream_id}));
  return state_->post_media(
      SupervisorCommand(SupervisorCommand::RequestVideoKeyframe{target, stream_id}));
}

// ---- media::MediaReport ----

void LiveMediaPort::media_error(std::string text) {
  // Reports go to three places on the state: errors to the media error log, system messages to the
  // message lists, and status text over the current status line. Without a state they are
  // discarded.
  if (state_) state_->record_media_error_owned(std::move(text));
}

void LiveMediaPort::system_message(std::string text) {
  if (state_) state_->push_system_message(text);
}

void LiveMediaPort::status(std::string text) {
  if (state_) state_->status_text = std::move(text);
}

}  // namespace vovere::gui
