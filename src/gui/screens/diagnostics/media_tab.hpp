#pragma once
// The diagnostics Media tab: how the call's peers are reached, the audio directions, the
// traffic figures, the non-public address warning, the device pickers, the voice call, the
// local and remote streams and the newest media errors.
#include <string>

#include "gui/gui_state.hpp"
#include "gui/screens/diagnostics/diagnostics.hpp"
#include "media/remote_video.hpp"

namespace vovere::gui::screens {

struct StatusLine {
  std::string text;
  ui::Rgb colour{};
  bool operator==(const StatusLine&) const = default;
};

StatusLine route_status(const GuiState& state);
// The capture (or playback) direction's status.
StatusLine audio_status(const GuiState& state, bool capture);

// "idle", "due now", "{}m", "{}s" or "<1s".
std::string retry_text(std::optional<Instant> next_retry, Instant now);
// "placeholder fallback", "live capture" or "placeholder only".
std::string_view capture_mode(const LocalStreamStatus& status);
// The lines of one local stream block, the title first (strong: accent when on, grey when off).
DiagLines local_stream_lines(std::string_view title, const LocalStreamStatus& status, Instant now);
// The lines of one remote group ("{}: none" when empty), streams sorted by label bytes.
DiagLines remote_stream_lines(std::string_view title,
                              const std::map<PeerId, media::RemoteVideoStream>* streams,
                              Instant now);

// Steps 2 to 11 and 13 to 17 (around the pickers).
DiagLines media_tab_top(const GuiState& state);
DiagLines media_tab_bottom(const GuiState& state);

}  // namespace vovere::gui::screens
