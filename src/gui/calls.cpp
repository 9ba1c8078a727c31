// Calls, the direct-call log, and the call and media events.
#include <algorithm>

#include "core/log.hpp"
#include "core/random.hpp"
#include "gui/gui_state.hpp"

namespace vovere::gui {

namespace {

// A stream that sent no frame for this long counts as ended on the status line.
constexpr auto kStreamStatusLife = std::chrono::seconds(5);

using Kind = VoiceTarget::Kind;

bool is_direct(const VoiceTarget& target) {
  return target.kind == Kind::Direct;
}

std::string_view media_word(MediaKind kind) {
  return kind == MediaKind::Camera ? "video" : "screen share";
}

// Records of one peer kept in the log: a peer that rings and hangs up in a loop leaves only
// its newest calls.
constexpr std::size_t kMaxCallRecordsPerPeer = 256;

// Drops the peer's oldest records beyond the bound, ended ones first.
void trim_peer_calls(std::vector<CallRecord>& log, const PeerId& peer) {
  // Counted once here and lowered with each erase, so the passes below stop as soon as the peer is
  // back at the bound.
  auto count = static_cast<std::size_t>(
      std::count_if(log.begin(), log.end(), [&](const CallRecord& r) { return r.peer_id == peer; }));
  // The first pass takes only ended records, the second takes open ones too if that was not
  // enough. Both walk from the front, where the earliest added records are. With 257 records whose
  // first is still open, the first pass keeps that one and drops the earliest ended one.
  for (const bool ended_only : {true, false}) {
    for (auto it = log.begin(); count > kMaxCallRecordsPerPeer && it != log.end();) {
      if (it->peer_id == peer && (!ended_only || !it->open())) {
        it = log.erase(it);
        --count;
      } else {
        ++it;
      }
    }
  }
}

}  // namespace

// The other end of the current direct call. Either slot of the target may hold the local id, so
// both are tried; no call, a hub call, or a target without the local id gives nullopt.
std::optional<PeerId> GuiState::current_remote_side() const {
  if (!call_target || !is_direct(*call_target)) return std::nullopt;
  if (call_target->first == local_id_) return call_target->second;
  if (call_target->second == local_id_) return call_target->first;
  return std::nullopt;
}

// Gate for the voice and media events: true for the exact target, for a direct target whose peer
// is the other end of the current call, or, with no call current, for an open record of that peer
// with the same two ends.
bool GuiState::is_current_call_target(const VoiceTarget& target, const PeerId& peer) const {
  if (call_target && *call_target == target) return true;
  if (is_direct(target)) {
    if (auto remote = current_remote_side(); remote && *remote == peer) return true;
    // A ringing or dialled call counts only while no call is current, so a second caller is
    // never mixed into the call in progress.
    if (!call_target && direct_call_peer == peer) {
      for (const auto& record : call_log) {
        if (record.open() && record.peer_id == peer && is_direct(record.target) &&
            record.target.first == target.first && record.target.second == target.second)
          return true;
      }
    }
  }
  return false;
}

void GuiState::send_call_record(const CallRecord& record) {
  post(record_command(record));
}

// Finds or creates the open record of a call and reports it. Peer, target and direction must all
// match for reuse, so a repeated ring updates one record, while a call the other way gets its own.
void GuiState::upsert_call_record(const PeerId& peer, const VoiceTarget& target, bool outgoing) {
  mark_changed();
  std::optional<Id32> id;
  // Backwards, so that the newest matching record is taken if several are open.
  for (auto it = call_log.rbegin(); it != call_log.rend(); ++it) {
    if (it->open() && it->peer_id == peer && it->target == target && it->outgoing == outgoing) {
      id = it->call_id;
      break;
    }
  }
  if (!id) {
    // A random id marks a new call; the search by id below then finds nothing and the record is
    // created.
    id.emplace();
    core::os_random_bytes(*id);
  }
  auto it = std::find_if(call_log.begin(), call_log.end(),
                         [&](const CallRecord& r) { return r.call_id == *id; });
  if (it != call_log.end()) {
    it->peer_id = peer;
    it->target = target;
    it->outgoing = outgoing;
  } else {
    CallRecord record;
    record.call_id = *id;
    record.peer_id = peer;
    record.target = target;
    record.outgoing = outgoing;
    record.started_at = clocks->system_ms();
    call_log.push_back(record);
    trim_peer_calls(call_log, peer);
    // The push and the trim both invalidate iterators. The new record is open and last, and
    // trimming stops at the bound, so it survives and is still the last element.
    it = call_log.end() - 1;
  }
  send_call_record(*it);
  direct_call_peer = peer;
}

namespace {

// The pointer goes into the log's own storage, so it must not be kept across an insertion or
// removal.
CallRecord* newest_open(std::vector<CallRecord>& log, const PeerId& peer) {
  for (auto it = log.rbegin(); it != log.rend(); ++it)
    if (it->peer_id == peer && it->open()) return &*it;
  return nullptr;
}

}  // namespace

void GuiState::mark_call_answered(const PeerId& peer) {
  CallRecord* record = newest_open(call_log, peer);
  // Only the first answer counts. Voice frames call this again and again during a call, and
  // returning here keeps them from moving the answer time or posting the record each time.
  if (!record || record->answered_at) return;
  mark_changed();
  record->answered_at = clocks->system_ms();
  send_call_record(*record);
}

void GuiState::end_call_record(const PeerId& peer) {
  mark_changed();
  CallRecord* record = newest_open(call_log, peer);
  // A peer with no open record is normal here, for example when someone in a hub call disconnects.
  if (!record) return;
  record->ended_at = clocks->system_ms();
  send_call_record(*record);
}

void GuiState::join_voice_call(const VoiceTarget& target) {
  mark_changed();
  // 1. Joining again leaves first, also for the same target.
  if (call_target) leave_call();
  // 2. A hub call opens the hub's first text channel unless that hub is open.
  if (!is_direct(target)) {
    const HubListEntry* open_hub = selected_hub_entry();
    // The hub is read only when a channel is selected. If the call's hub is already open, the
    // user's channel stays as it is.
    const bool keep = selected_channel_entry() != nullptr && open_hub->hub_id == target.first;
    if (!keep) {
      if (auto index = hub_index(target.first)) {
        const HubListEntry& hub = hub_list[*index];
        for (const auto& channel : hub.channels) {
          if (channel.kind != 0) continue;
          select_channel(hub.hub_id, channel.channel_id, true);
          break;
        }
      }
    }
  }
  // 3. and 4. A new voice session with a new stream id.
  VoiceSessionConfig config;
  // A new random id for each join lets the other peers tell a rejoin from a repeated announcement;
  // on_voice_joined compares exactly this id.
  core::os_random_bytes(config.local_stream);
  media->open_voice_session(config);
  voice_session = VoiceSessionState{config.local_stream, config.codec};
  // Must be set before step 6, because current_remote_side works from it.
  call_target = target;
  local_voice_stream = config.local_stream;
  call_muted = false;
  call_deafened = false;
  // 5.
  voice_participants.clear();
  media->release_remote_streams();
  // 6.
  if (auto remote = current_remote_side()) direct_call_peer = *remote;
  // 7. Audio; the call goes on without it.
  AudioConfig audio;
  audio.input_device = app_preferences.microphone;
  audio.output_device = app_preferences.speaker;
  AudioStart started = media->start_audio(audio);
  AudioEngineState engine;
  // Total failure and partial failure are kept apart. If only the playback device fails, the
  // engine counts as started with capture on and playback off, and the error is recorded without a
  // system message.
  if (started.failed) {
    const std::string text = fmt::format("Audio start failed: {}", *started.failed);
    record_media_error(text);
    push_system_message(text);
  } else {
    engine.started = true;
    engine.capture = !started.capture_error;
    engine.playback = !started.playback_error;
    engine.capture_device = started.capture_device;
    engine.playback_device = started.playback_device;
    engine.capture_error = started.capture_error;
    engine.playback_error = started.playback_error;
    if (started.capture_error)
      record_media_error_owned(
          fmt::format("Audio capture unavailable: {}", *started.capture_error));
    if (started.playback_error)
      record_media_error_owned(
          fmt::format("Audio playback unavailable: {}", *started.playback_error));
  }
  // Stored even when the start failed, so leave_call will still stop the audio side.
  audio_engine = engine;
  // 8. and 9.
  post(SupervisorCommand(SupervisorCommand::JoinVoice{target, config.codec, config.local_stream}));
  push_system_message(fmt::format("Joined {}", format_call_context(target)));
}

// Takes down whatever part of a call exists: the audio engine, the voice session and the target
// are each checked on their own. It does not return early without a call, so join_voice_call and
// dial_peer test call_target first.
void GuiState::leave_call() {
  mark_changed();
  media->stop_camera();
  media->stop_screen_share();
  // The remote side and the LeaveVoice command both need the target, so this block has to run
  // before call_target is reset below.
  if (call_target) {
    if (is_direct(*call_target))
      if (auto remote = current_remote_side()) end_call_record(*remote);
    post(SupervisorCommand(SupervisorCommand::LeaveVoice{*call_target}));
  }
  if (audio_engine) {
    media->stop_audio();
    audio_engine.reset();
  }
  if (voice_session) {
    media->close_voice_session();
    voice_session.reset();
  }
  call_target.reset();
  local_voice_stream.reset();
  voice_participants.clear();
  media->release_remote_streams();
  push_system_message("Left call");
}

void GuiState::dial_peer(const PeerId& peer) {
  // A redial starts a new call with a new record; the live one is ended first.
  if (call_target) leave_call();
  const VoiceTarget target = VoiceTarget::direct(local_id_, peer);
  // Has to follow the leave. leave_call ends the newest open record of the old partner, so when
  // redialling the same peer it would close the record made here. join_voice_call then finds no
  // call left to leave.
  upsert_call_record(peer, target, true);
  join_voice_call(target);
  direct_call_peer = peer;
  sidebar_tab = SidebarTab::Calls;
}

// ---- events ----

void GuiState::on_direct_call(const NodeEvent::DirectCall& e) {
  CallRecord record;
  record.call_id = e.call_id;
  record.peer_id = e.peer_id;
  record.target = e.target;
  record.outgoing = e.outgoing;
  record.started_at = e.started_at;
  record.answered_at = e.answered_at;
  record.ended_at = e.ended_at;
  // The call id is a record's identity: a report with a known id never adds a second entry.
  auto it = std::find_if(call_log.begin(), call_log.end(),
                         [&](const CallRecord& r) { return r.call_id == record.call_id; });
  if (!e.restored) {
    // Our own report coming back: this state is the newest there is.
    if (it == call_log.end()) {
      call_log.push_back(record);
      trim_peer_calls(call_log, record.peer_id);
    }
    return;
  }
  // A restored record without an end belongs to a call that is no longer running, so it is closed
  // at its last known time. Started at 1000 and answered at 1500 gives an end of 1500; never
  // answered gives 1000. The flag is taken first because the next line fills the field it tests.
  const bool close = !record.ended_at;
  if (close) record.ended_at = record.answered_at.value_or(record.started_at);
  if (it == call_log.end()) {
    call_log.push_back(record);
    trim_peer_calls(call_log, record.peer_id);
  } else {
    *it = record;
  }
  // Sends the local copy, since the push and trim above may have invalidated the iterator or
  // dropped the entry. Posting the closed record passes the new end time on.
  if (close) send_call_record(record);
}

void GuiState::on_voice_joined(const NodeEvent::VoiceJoined& e) {
  const std::string label = peer_display_label(e.peer);
  if (is_direct(e.target)) {
    // A direct join from the other end of the current call is the answer to it. A direct join from
    // anyone else is an incoming call: it is logged and announced, then returns without adding a
    // participant, so a call in progress is left alone.
    if (auto remote = current_remote_side(); remote && *remote == e.peer) {
      if (!is_current_call_target(e.target, e.peer)) return;
      mark_call_answered(e.peer);
      direct_call_peer = e.peer;
      sidebar_tab = SidebarTab::Calls;
    } else {
      upsert_call_record(e.peer, e.target, false);
      direct_call_peer = e.peer;
      sidebar_tab = SidebarTab::Calls;
      const std::string text = fmt::format("Incoming call from {}", label);
      push_system_message(text);
      status_text = text;
      notify(ToastCategory::IncomingCall, "Incoming VOVERE call",
             fmt::format("{} is calling", label));
      return;
    }
  } else if (!is_current_call_target(e.target, e.peer)) {
    return;
  }
  auto known = voice_participants.find(e.peer);
  // Worked out before the entry is overwritten on the next line. A peer counts as fresh when it is
  // unknown or has come back with another stream id.
  const bool fresh = known == voice_participants.end() || known->second.stream_id != e.stream_id;
  voice_participants[e.peer] = VoiceParticipant{label, e.stream_id, false};
  if (voice_session) media->reset_peer(e.peer, e.stream_id, e.codec);
  // Only a fresh join is answered with our own announcement. Without this stop, two peers replying
  // to each other's joins could go on without end.
  if (!fresh) return;
  if (voice_session && local_voice_stream) {
    post(SupervisorCommand(SupervisorCommand::AnnounceVoiceJoin{e.target, voice_session->codec,
                                                                e.peer, *local_voice_stream}));
  }
  push_system_message(fmt::format("{} is in {}", label, format_call_context(e.target)));
}

void GuiState::on_voice_left(const NodeEvent::VoiceLeft& e) {
  // A caller who hangs up before the answer ends the ringing record.
  if (is_direct(e.target) && current_remote_side() != e.peer) {
    // Reached also when no call is current, since an empty remote side differs from every peer.
    // The target must match as well, so leaving some other call does not close this record.
    if (CallRecord* record = newest_open(call_log, e.peer); record && record->target == e.target) {
      end_call_record(e.peer);
      status_text = fmt::format("Call with {} ended", peer_display_label(e.peer));
      return;
    }
  }
  if (!is_current_call_target(e.target, e.peer)) return;
  const std::string label = peer_display_label(e.peer);
  // Taken while the call is still current; leave_call clears the target this depends on. A direct
  // call ends with its partner, while a hub call goes on without the one who left.
  const bool partner_left = is_direct(e.target) && current_remote_side() == e.peer;
  voice_participants.erase(e.peer);
  if (voice_session) media->remove_peer(e.peer);
  if (partner_left) {
    end_call_record(e.peer);
    status_text = fmt::format("Call with {} ended", label);
    leave_call();
    return;
  }
  push_system_message(fmt::format("{} left {}", label, format_call_context(e.target)));
}

void GuiState::on_voice_frame(const NodeEvent::VoiceFrame& e) {
  if (!is_current_call_target(e.target, e.peer)) return;
  // Audio from the partner proves the call was answered, even if no join event arrived first.
  if (is_direct(e.target) && current_remote_side() == e.peer) mark_call_answered(e.peer);
  // Relaxed order is enough for plain counters: no other data is published through them.
  media_counters->packets_received.fetch_add(1, std::memory_order_relaxed);
  media_counters->bytes_received.fetch_add(e.payload.size(), std::memory_order_relaxed);
  auto it = voice_participants.find(e.peer);
  // A frame from an unknown peer or stream stands in for a missed join. The participant is entered
  // and its buffer reset, but without the message and announcement that on_voice_joined makes.
  if (it == voice_participants.end() || it->second.stream_id != e.stream_id) {
    it = voice_participants
             .insert_or_assign(e.peer,
                               VoiceParticipant{peer_display_label(e.peer), e.stream_id, false})
             .first;
    if (voice_session) media->reset_peer(e.peer, e.stream_id, e.codec);
  }
  bool buffered = false;
  if (voice_session && !call_deafened && !media->deafened() && media->has_buffer(e.peer)) {
    buffered = media->insert_voice_packet(
        e.peer, VoicePacket{e.payload, e.stream_id, e.sequence, e.timestamp, e.codec});
  }
  // Counts every accepted frame that was not buffered, also those skipped while deafened. Ten
  // frames received while deafened raise both the received and the dropped count by ten.
  if (!buffered) media_counters->packets_dropped.fetch_add(1, std::memory_order_relaxed);
  // An empty payload marks a peer that is present but sending no sound.
  it->second.sending_audio = !e.payload.empty();
}

void GuiState::on_stream_started(MediaKind kind, const supervisor::node_event::MediaStarted& e) {
  if (!is_current_call_target(e.target, e.peer)) return;
  const std::string label =
      media->ensure_remote_stream(kind, e.peer, e.stream_id, e.codec, remote_video_label(e.peer));
  push_system_message(
      fmt::format("{} started {} in {}", label, media_word(kind), format_call_context(e.target)));
  // A viewer who joins in the middle of a stream cannot decode until a keyframe comes, so one is
  // requested at once.
  media->send_keyframe_request(kind, e.target, e.peer, e.stream_id);
}

void GuiState::on_stream_stopped(MediaKind kind, const supervisor::node_event::MediaStopped& e) {
  if (!is_current_call_target(e.target, e.peer)) return;
  // Falls back to the peer's general label when no such stream was being shown, so the stop is
  // still reported.
  const std::string label =
      media->remove_remote_stream(kind, e.peer).value_or(remote_video_label(e.peer));
  push_system_message(
      fmt::format("{} stopped {} in {}", label, media_word(kind), format_call_context(e.target)));
}

void GuiState::on_fragment(MediaKind kind, const supervisor::node_event::MediaFrame& e) {
  const auto& fragment = e.fragment;
  if (!is_current_call_target(fragment.target, e.peer)) return;
  media_counters->packets_received.fetch_add(1, std::memory_order_relaxed);
  media_counters->bytes_received.fetch_add(fragment.payload.size(), std::memory_order_relaxed);
  const FragmentOutcome outcome =
      media->handle_remote_fragment(kind, e.peer, fragment, remote_video_label(e.peer));
  const bool camera = kind == MediaKind::Camera;
  // The second test runs only when a keyframe is needed, and its result decides whether the
  // request is counted, so a run of broken fragments does not count one request each.
  if (outcome.keyframe_needed &&
      media->request_keyframe_if_due(kind, fragment.target, e.peer, fragment.stream_id)) {
    media_counters->keyframe_requests_sent.fetch_add(1, std::memory_order_relaxed);
    record_media_error_owned(fmt::format("{} decode failed for {}; requested a fresh keyframe",
                                         camera ? "Video" : "Screen-share", outcome.label));
    status_text = fmt::format("Requested a fresh {} from {}",
                              camera ? "video keyframe" : "screen-share frame", outcome.label);
  }
  status_text =
      fmt::format("Receiving {} from {} (frame #{}, {} bytes)", camera ? "video" : "screen share",
                  outcome.label, fragment.frame_number, media->last_frame_bytes(kind, e.peer));
  // Keeps a copy of the text along with the time, so that expire_stream_status can tell whether
  // the status line still shows this message. Each fragment renews the time.
  stream_status = StreamStatus{kind, e.peer, status_text, clocks->monotonic()};
}

void GuiState::expire_stream_status() {
  if (!stream_status) return;
  // Something else has written the status line since, so only the tracking is dropped and the
  // newer text stays.
  if (status_text != stream_status->text) {
    stream_status.reset();
    return;
  }
  // Measured on the monotonic clock, so a change of the system time cannot shorten or stretch it.
  // At exactly 5 seconds the stream already counts as quiet; one no longer listed is cleared
  // without waiting.
  const bool quiet = clocks->monotonic() - stream_status->at >= kStreamStatusLife;
  bool listed = false;
  for (const RemoteStreamInfo& s : media->remote_streams(stream_status->kind))
    listed = listed || s.peer == stream_status->peer;
  if (quiet || !listed) {
    status_text.clear();
    stream_status.reset();
  }
}

void GuiState::on_keyframe_requested(MediaKind kind,
                                     const supervisor::node_event::MediaKeyframeRequested& e) {
  // Stricter than is_current_call_target: a ringing call does not count, because only a call we
  // are in can have a local stream to refresh.
  if (!call_target || !(*call_target == e.target)) return;
  const auto local = media->local_stream_id(kind);
  // A request naming an earlier stream of ours is ignored, as is one for a kind we are not
  // sending.
  if (!local || *local != e.stream_id) return;
  media->mark_keyframe_requested(kind);
  status_text = fmt::format("{} requested a fresh {} frame", peer_display_label(e.peer),
                            kind == MediaKind::Camera ? "video" : "screen-share");
}

void GuiState::call_side_of_disconnect(const PeerId& peer) {
  // Losing the partner of a direct call ends the whole call. In other cases only this peer's
  // traces go: its open record, its place among the participants and its remote streams.
  if (current_remote_side() == peer) {
    const std::string label = peer_display_label(peer);
    leave_call();
    status_text = fmt::format("Call with {} ended: they went offline", label);
    return;
  }
  end_call_record(peer);
  const bool was_there = voice_participants.erase(peer) > 0;
  if (was_there && voice_session) media->remove_peer(peer);
  (void)media->remove_remote_stream(MediaKind::Camera, peer);
  (void)media->remove_remote_stream(MediaKind::Screen, peer);
}

}  // namespace vovere::gui
