#pragma once
// The calls view: the selected peer's direct call, started, answered, declined, watched and
// ended; its peer's camera and screen-share tiles while in call with that peer.
//
// Three layers: `calls_view_model` (pure: the header, the state word, one of the three button
// sets, the media and times lines, whether the remote media block shows), `draw_calls_view`
// (thin ImGui; fills `CallsViewRequests`), and `run_calls_view_requests` (the call actions).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/gui_state.hpp"

namespace vovere::gui::screens {

enum class CallState : std::uint8_t { Dialing, Ringing, Active, Ended };

std::string_view call_state_text(CallState state);
CallState call_state(const CallRecord& record);

// The peer's record with the greatest start time; of equal ones the later in the log.
const CallRecord* latest_call_record(const std::vector<CallRecord>& log, const PeerId& peer);

// The other party of a direct target when one side is `local`; none for a hub target.
std::optional<PeerId> direct_remote_side(const VoiceTarget& target, const PeerId& local);
// The current call is the direct call with `peer`.
bool in_call_with(const std::optional<VoiceTarget>& call_target, const PeerId& local,
                  const PeerId& peer);
// The peer's latest record is incoming, neither answered nor ended.
bool ringing(const CallRecord* latest);

enum class CallButtons : std::uint8_t { InCall, Ringing, StartCall };

struct CallsViewModel {
  bool placeholder = false;  // no peer selected
  PeerId peer{};
  std::string header;  // "Call {}"
  std::string state;   // "" without a record
  CallButtons buttons = CallButtons::StartCall;
  std::string video;       // "Start Video" / "Stop Video"
  std::string share;       // "Share Screen" / "Stop Share"
  std::string media_line;  // "Voice: {} | Camera: {} | Screen: {}"
  bool remote_media = false;
  std::string times;  // "" without a record
};

CallsViewModel calls_view_model(const GuiState& state);
// The same with the peer's latest record already found (`latest_call_record`).
CallsViewModel calls_view_model(const GuiState& state, const CallRecord* latest);

struct CallsViewRequests {
  bool hang_up = false;
  bool toggle_video = false;
  bool toggle_share = false;
  bool answer = false;
  bool decline = false;
  bool start_call = false;
};

CallsViewRequests draw_calls_view(const CallsViewModel& model, GuiState& state);
void run_calls_view_requests(GuiState& state, const CallsViewModel& model,
                             const CallsViewRequests& requests);

// The local camera and screen-share switches of the current call.
void toggle_camera(GuiState& state);
void toggle_screen_share(GuiState& state);

// Draws the view in the central panel and carries out its clicks.
void show_calls_view(GuiState& state);

}  // namespace vovere::gui::screens
