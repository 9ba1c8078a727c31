// Listing the devices on a worker, and storing and applying a choice.
#include <fmt/format.h>

#include "gui/commands/action_support.hpp"
#include "gui/screens/devices/devices.hpp"

namespace vovere::gui::screens {

void StateMediaReport::media_error(std::string text) {
  state_.record_media_error_owned(std::move(text));
}

void StateMediaReport::system_message(std::string text) {
  state_.push_system_message(text);
}

void StateMediaReport::status(std::string text) {
  state_.status_text = std::move(text);
}

// The report lives only for this call; through it the library's errors and notices reach the
// state.
void apply_device_listing(GuiState& state, media::MediaDeviceLists listing, bool record_errors) {
  StateMediaReport report(state);
  media::apply_device_lists(state.devices, std::move(listing), record_errors, report);
}

void start_device_refresh(GuiState& state) {
  auto& own = state.settings_screens;
  if (own.device_refresh.running()) return;
  // A start that fails returns its text, which goes both to the media-error list and to the status
  // line; on success the result arrives later through poll_device_refresh.
  if (auto failed = own.device_refresh.start(own.list_devices, own.start_thread)) {
    const std::string text = fmt::format("Device refresh failed: {}", *failed);
    state.record_media_error(text);
    state.status_text = text;
  }
}

void poll_device_refresh(GuiState& state) {
  auto result = state.settings_screens.device_refresh.poll();
  // Two levels: an empty outer value means nothing has arrived yet, an empty inner one means the
  // listing ended without a result.
  if (!result) return;
  if (*result) {
    apply_device_listing(state, std::move(**result), true);
  } else {
    state.record_media_error("Device refresh failed: the listing stopped");
  }
}

// Reads the devices from the preferences, so a new choice must be stored there before this call.
// The old audio is stopped before the new one starts.
std::optional<std::string> apply_audio_devices(GuiState& state, bool earlier_failure) {
  if (!state.call_target) return std::nullopt;
  if (state.audio_engine) state.media->stop_audio();
  AudioConfig config;
  config.input_device = state.app_preferences.microphone;
  config.output_device = state.app_preferences.speaker;
  const AudioStart started = state.media->start_audio(config);
  AudioEngineState engine;
  engine.started = true;
  if (started.failed) {
    // Both directions are unavailable with the start's reason.
    engine.capture_error = engine.playback_error = *started.failed;
    // The failed start is recorded as well, with both directions down. As audio_engine is then
    // set, the next call stops the audio before it tries again.
    state.audio_engine = engine;
    const std::string text = fmt::format("Audio restart failed: {}", *started.failed);
    state.record_media_error(text);
    state.push_system_message(text);
    if (!earlier_failure) state.status_text = text;
    return text;
  }
  // Each direction stands alone: with a capture error and no playback error, capture is false and
  // playback is true.
  engine.capture = !started.capture_error;
  engine.playback = !started.playback_error;
  engine.capture_device = started.capture_device;
  engine.playback_device = started.playback_device;
  engine.capture_error = started.capture_error;
  engine.playback_error = started.playback_error;
  state.audio_engine = engine;
  // The switches are sent again after the restart so that a muted or deafened user stays so.
  if (state.voice_session) state.media->set_voice_switches(state.call_muted, state.call_deafened);
  if (!earlier_failure) state.status_text = "Applied microphone and speaker selection";
  return std::nullopt;
}

std::optional<std::string> restart_camera(GuiState& state, bool earlier_failure) {
  if (!state.media->camera_active()) return std::nullopt;
  // Remembered before the camera is touched, because a failing start writes its own text; it is
  // put back when an earlier failure of the same click has to stay visible.
  const std::string before = state.status_text;
  state.media->stop_camera();
  std::optional<std::string> failed =
      state.media->start_camera(state.call_target, state.app_preferences.camera);
  if (failed) {
    state.record_media_error(*failed);
    state.status_text = *failed;
  } else if (!state.media->camera_active()) {
    // A port that opened nothing has put its own reason on the status line.
    failed = state.status_text;
  }
  if (failed && earlier_failure) state.status_text = before;
  return failed;
}

void apply_device_choices(GuiState& state, const std::optional<std::string>& microphone,
                          const std::optional<std::string>& speaker,
                          const std::optional<std::string>& camera) {
  auto& prefs = state.app_preferences;
  bool failed = false;
  // Posts the settings and notes a refusal. `failed` is shared by both branches below and never
  // reset, so the first failure's text stays on the status line.
  auto save = [&] {
    const PostOutcome outcome = send_settings_snapshot(state);
    if (auto text = detail::not_sent_text(state, outcome, "Settings")) {
      if (!failed) state.status_text = std::move(*text);
      failed = true;
      return false;
    }
    return true;
  };
  // Microphone and speaker share one save and one restart. The preferences change first, and the
  // audio restarts even if the save was refused; `failed` then tells it to leave the status line
  // alone.
  if (choice_changed(microphone, prefs.microphone) || choice_changed(speaker, prefs.speaker)) {
    prefs.microphone = microphone;
    prefs.speaker = speaker;
    if (save()) state.status_text = "Saved microphone and speaker selection";
    if (apply_audio_devices(state, failed)) failed = true;
  }
  if (choice_changed(camera, prefs.camera)) {
    prefs.camera = camera;
    save();
    // `failed` may also stem from the audio branch, so a camera success does not cover an audio
    // failure.
    if (restart_camera(state, failed)) failed = true;
    if (!failed) state.status_text = "Applied camera selection";
  }
}

}  // namespace vovere::gui::screens
