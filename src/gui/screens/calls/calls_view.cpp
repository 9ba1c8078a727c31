/*
 * Shows the direct call with the chosen peer and carries out what is clicked there. Each frame
 * runs in three steps: the state and the peer's latest call record become a model, the model is
 * drawn and the clicks come back as requests, and the requests are then run against the state.
 * Whether the call is under way is read from the current voice target, while its progress and
 * times come from the record. The search for that record is cached between frames.
 */
#include "gui/screens/calls/calls_view.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include "gui/commands/action_support.hpp"
#include "gui/screens/dialogs/one_line.hpp"
#include "gui/screens/model_cache.hpp"
#include "gui/screens/video_tiles/video_tiles.hpp"
#include "gui/services/text_format.hpp"
#include "gui/ui/layout.hpp"
#include "gui/ui/widgets.hpp"

namespace vovere::gui::screens {

using namespace ui;

std::string_view call_state_text(CallState state) {
  switch (state) {
    case CallState::Ended:
      return "ended";
    case CallState::Active:
      return "active";
    case CallState::Dialing:
      return "dialing";
    case CallState::Ringing:
      return "ringing";
  }
  return "ringing";
}

// The order of the tests matters, as a record keeps its earlier marks: one that was answered and
// then ended has both times set and must come out as Ended.
CallState call_state(const CallRecord& r) {
  if (r.ended_at) return CallState::Ended;
  if (r.answered_at) return CallState::Active;
  if (r.outgoing) return CallState::Dialing;
  return CallState::Ringing;
}

// With equal start times the later entry in the log wins, because of the >=. The result is null if
// the peer has no record, and otherwise points into the log, so it is good until the log changes.
const CallRecord* latest_call_record(const std::vector<CallRecord>& log, const PeerId& peer) {
  const CallRecord* latest = nullptr;
  for (const CallRecord& r : log)
    if (r.peer_id == peer && (latest == nullptr || r.started_at >= latest->started_at)) latest = &r;
  return latest;
}

// The local peer may stand on either side of the target. A target that is not direct, or in which
// the local peer has no part, gives nothing.
std::optional<PeerId> direct_remote_side(const VoiceTarget& target, const PeerId& local) {
  if (target.kind != VoiceTarget::Kind::Direct) return std::nullopt;
  if (target.first == local) return target.second;
  if (target.second == local) return target.first;
  return std::nullopt;
}

bool in_call_with(const std::optional<VoiceTarget>& call_target, const PeerId& local,
                  const PeerId& peer) {
  if (!call_target) return false;
  const auto other = direct_remote_side(*call_target, local);
  return other && *other == peer;
}

// True for the same records that call_state reports as Ringing, with null allowed.
bool ringing(const CallRecord* latest) {
  return latest != nullptr && !latest->outgoing && !latest->answered_at && !latest->ended_at;
}

namespace {

bool any_remote_stream(const GuiState& state) {
  const media::RemoteVideo* video = state.media->remote_video();
  return video != nullptr && (!video->streams(false).empty() || !video->streams(true).empty());
}

std::string time_or(const GuiState& state, const std::optional<std::uint64_t>& ms,
                    std::string_view absent) {
  return ms ? format_message_time(*ms, *state.clocks) : std::string(absent);
}

}  // namespace

// Searches the whole log on each call; show_calls_view uses the other overload with a record it
// has kept.
CallsViewModel calls_view_model(const GuiState& state) {
  return calls_view_model(state, state.direct_call_peer
                                     ? latest_call_record(state.call_log, *state.direct_call_peer)
                                     : nullptr);
}

CallsViewModel calls_view_model(const GuiState& state, const CallRecord* latest) {
  CallsViewModel m;
  // Without a chosen peer the remaining fields keep their defaults, and neither drawing nor
  // running the requests goes on to use them.
  if (!state.direct_call_peer) {
    m.placeholder = true;
    return m;
  }
  const PeerId& p = *state.direct_call_peer;
  m.peer = p;
  m.header = "Call " + display_line(state.peer_display_label(p));
  if (latest) m.state = std::string(call_state_text(call_state(*latest)));
  const bool with_p = in_call_with(state.call_target, state.local_peer_id(), p);
  // Being in the call comes first: even if the latest record still looks unanswered, the buttons
  // offer to hang up and not to answer.
  m.buttons = with_p            ? CallButtons::InCall
              : ringing(latest) ? CallButtons::Ringing
                                : CallButtons::StartCall;
  const bool camera = state.media->camera_active();
  const bool screen = state.media->screen_active();
  m.video = camera ? "Stop Video" : "Start Video";
  m.share = screen ? "Stop Share" : "Share Screen";
  m.media_line = fmt::format("Voice: {} | Camera: {} | Screen: {}", with_p ? "connected" : "idle",
                             camera ? "on" : "off", screen ? "on" : "off");
  // Remote streams may belong to some other call, so they count here just while the call is with
  // this peer.
  m.remote_media = with_p && any_remote_stream(state);
  if (latest) {
    m.times = fmt::format("Started: {} | Answered: {} | Ended: {}",
                          format_message_time(latest->started_at, *state.clocks),
                          time_or(state, latest->answered_at, "not yet"),
                          time_or(state, latest->ended_at, "active"));
  }
  return m;
}

void toggle_camera(GuiState& state) {
  if (state.media->camera_active()) {
    state.media->stop_camera();
    return;
  }
  // A returned text means the start failed, and it goes to the status line. On success the line is
  // left alone.
  if (auto failed = state.media->start_camera(state.call_target, state.app_preferences.camera))
    state.status_text = std::move(*failed);
}

void toggle_screen_share(GuiState& state) {
  if (state.media->screen_active()) {
    state.media->stop_screen_share();
    return;
  }
  if (auto failed = state.media->start_screen_share(state.call_target))
    state.status_text = std::move(*failed);
}

// Clicks are noted in the result and not acted on, so the state the model was built from is not
// changed by a button halfway through the drawing.
CallsViewRequests draw_calls_view(const CallsViewModel& m, GuiState& state) {
  CallsViewRequests r;
  if (m.placeholder) {
    ImGui::BeginChild("calls-placeholder", ImVec2(0, 0), false);
    space(80);
    centred_label("Calls", heading(colour::kBright));
    space(12);
    centred_wrapped(
        "Pick a peer from the Calls sidebar or the peer panel to start or answer a "
        "direct call.",
        body(colour::kMuted));
    ImGui::EndChild();
    return r;
  }
  // The state text stands to the right on the same line, so its width and the gap are taken off
  // first. A long peer name is then shortened instead of pushing it out.
  fitted_label(
      m.header, strong_at(TextSize::Size15, colour::kBright),
      ImGui::GetContentRegionAvail().x -
          (m.state.empty() ? 0.0f
                           : text_size(m.state, small()).x + ImGui::GetStyle().ItemSpacing.x));
  if (!m.state.empty()) {
    ImGui::SameLine();
    label(m.state, small(colour::kMuted));
  }
  ImGui::Separator();
  switch (m.buttons) {
    case CallButtons::InCall: {
      if (button("Hang Up")) r.hang_up = true;
      ImGui::SameLine();
      ButtonOptions video;
      // The label switches between Start Video and Stop Video. A fixed id keeps it the same button
      // for ImGui, which otherwise derives the identity from the label.
      video.id = "call-video";
      if (button(m.video, video)) r.toggle_video = true;
      ImGui::SameLine();
      ButtonOptions share;
      share.id = "call-share";
      if (button(m.share, share)) r.toggle_share = true;
      break;
    }
    case CallButtons::Ringing:
      if (button("Answer")) r.answer = true;
      ImGui::SameLine();
      if (button("Decline")) r.decline = true;
      break;
    case CallButtons::StartCall:
      if (button("Start Call")) r.start_call = true;
      break;
  }
  space(8);
  label(m.media_line, body(colour::kMuted));
  space(8);
  if (m.remote_media) {
    draw_remote_screen_shares(state);
    space(12);
  }
  if (!m.times.empty()) label(m.times, small(colour::kMuted));
  return r;
}

void run_calls_view_requests(GuiState& state, const CallsViewModel& m, const CallsViewRequests& r) {
  if (m.placeholder) return;
  const PeerId p = m.peer;
  if (r.hang_up) state.leave_call();
  if (r.toggle_video) toggle_camera(state);
  if (r.toggle_share) toggle_screen_share(state);
  if (r.answer) {
    if (const CallRecord* latest = latest_call_record(state.call_log, p)) {
      // Copied out of the record, because latest points into call_log and the calls below may
      // change that log.
      const VoiceTarget target = latest->target;
      state.join_voice_call(target);
      state.mark_call_answered(p);
      state.direct_call_peer = p;
      state.sidebar_tab = SidebarTab::Calls;
    }
  }
  if (r.decline) {
    if (const CallRecord* latest = latest_call_record(state.call_log, p)) {
      const VoiceTarget target = latest->target;
      // Declining is sent as leaving the call's voice target, although this side has not joined
      // it.
      const PostOutcome outcome =
          state.post(SupervisorCommand(SupervisorCommand::LeaveVoice{target}));
      // Not taken with a full backlog means the node is behind but still running; not taken with
      // room left means it has stopped.
      const bool busy =
          outcome == PostOutcome::NotTaken && state.backlog_size() >= GuiState::kBacklogLimit;
      if (auto text = detail::not_sent_text(state, outcome, "Decline"))
        state.status_text = std::move(*text);
      // Not taken while the node is busy: the call stays ringing with its buttons. Once the
      // node has stopped no link is left to ring through, so the record ends.
      if (!busy) state.end_call_record(p);
    }
  }
  if (r.start_call) {
    const VoiceTarget target = VoiceTarget::direct(state.local_peer_id(), p);
    // The record is made first, marked as outgoing, so the call shows as dialing until it is
    // answered.
    state.upsert_call_record(p, target, true);
    state.join_voice_call(target);
    state.direct_call_peer = p;
    state.sidebar_tab = SidebarTab::Calls;
  }
}

namespace {

// What the search for the peer's latest record reads.
struct LatestKey {
  StateKey state;
  ListKey log;
  std::optional<PeerId> peer;
  bool operator==(const LatestKey&) const = default;
};

// The peer's latest record, its place kept between frames while the log is unchanged.
const CallRecord* kept_latest_call_record(const GuiState& state) {
  if (!state.direct_call_peer) return nullptr;
  // Keeps the position in the log and not a pointer, which would dangle once the vector grows and
  // moves its records. No record is a kept result too, so a peer without calls is not searched for
  // again each frame.
  thread_local ModelCache<LatestKey, std::optional<std::size_t>> cache;
  const auto& at =
      cache.get(LatestKey{state_key(state), list_key(state.call_log), state.direct_call_peer},
                [&]() -> std::optional<std::size_t> {
                  const CallRecord* r = latest_call_record(state.call_log, *state.direct_call_peer);
                  if (r == nullptr) return std::nullopt;
                  return static_cast<std::size_t>(r - state.call_log.data());
                });
  return at ? &state.call_log[*at] : nullptr;
}

}  // namespace

// The requests run after the drawing, so a click shows its effect when the next model is built.
void show_calls_view(GuiState& state) {
  const CallsViewModel model = calls_view_model(state, kept_latest_call_record(state));
  const CallsViewRequests requests = draw_calls_view(model, state);
  run_calls_view_requests(state, model, requests);
}

}  // namespace vovere::gui::screens
