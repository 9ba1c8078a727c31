/*
 * Copies the running state's clock readings, addresses, counts, relay figures and media status
 * into one struct, so the report code can work without GuiState. media_errors is a borrowed
 * pointer, so `state` must outlive the use of the returned value.
 */
#include "gui/diagnostics_inputs.hpp"

namespace vovere::gui {

DiagnosticsInputs diagnostics_inputs(const GuiState& state) {
  DiagnosticsInputs in;
  in.now_ms = state.clocks->system_ms();
  // The callback holds its own copy of the clocks pointer, so it does not refer back to `state`.
  in.offset_at = [clocks = state.clocks](std::int64_t s) { return clocks->utc_offset_at(s); };
  in.now = state.clocks->monotonic();
  in.launch_time = state.launch_time;
  in.own_short_id = state.own_short_id;
  in.listen_addr = state.listen_addr.to_string();
  in.advertised_addr = state.advertised_addr.to_string();
  in.hub_count = state.hub_list.size();
  in.peer_count = state.peer_list.size();
  in.relay_paths = state.relay_paths;
  in.relay_circuits = state.relay_circuits;
  in.relay_abusive_peers = state.relay_abusive_peers;
  in.dht_abusive_peers = state.dht_abusive_peers;
  in.profile_exe_path = state.profile_exe_path.string();
  in.profile_staging_path = state.profile_staging_path.string();
  in.voice_active = state.voice_session.has_value();
  in.video_active = state.media->camera_active();
  in.screen_share_active = state.media->screen_active();
  in.relay_endpoints = state.app_preferences.relay_endpoints;
  in.media_errors = &state.media_errors;
  return in;
}

}  // namespace vovere::gui
