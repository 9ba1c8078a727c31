#pragma once
// The "Media Devices" block of the Settings window's Devices tab and the diagnostics Media tab:
// "Refresh devices" (the listing runs on a worker; the frame that receives it applies it), the
// listing's errors, and the microphone, speaker and camera combo boxes. A choice is stored by
// name (a camera by id), saved at once and applied to a running call in the frame it is made.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/gui_state.hpp"
#include "gui/ui/theme.hpp"
#include "media/devices.hpp"

namespace vovere::gui::screens {

// The GUI state as the media library's report: errors to the media-error list, notices to the
// conversation, texts to the status line.
class StateMediaReport final : public media::MediaReport {
 public:
  explicit StateMediaReport(GuiState& state) : state_(state) {}
  void media_error(std::string text) override;
  void system_message(std::string text) override;
  void status(std::string text) override;

 private:
  GuiState& state_;
};

// Replaces the lists (and errors) with a listing; errors reach the media-error list only when
// `record_errors` is set.
void apply_device_listing(GuiState& state, media::MediaDeviceLists listing, bool record_errors);

inline constexpr std::string_view kDefaultMicrophone = "System default microphone";
inline constexpr std::string_view kDefaultSpeaker = "System default speaker";
inline constexpr std::string_view kDefaultCamera = "System default camera";
inline constexpr std::string_view kRefreshing = "Refreshing devices...";

// The closed combo box's text of a microphone or speaker box.
std::string device_combo_label(const std::vector<media::AudioDeviceInfo>& devices,
                               const std::optional<std::string>& saved, std::string_view fallback);
// The closed combo box's text of the camera box.
std::string camera_combo_label(const std::vector<media::CameraInfo>& cameras,
                               const std::optional<std::string>& saved);

// One popup entry: its value (none = the system default) and its text.
struct DeviceChoice {
  std::optional<std::string> value;
  std::string text;
  std::optional<ui::Rgb> colour;  // the system-default entry's row text
  bool operator==(const DeviceChoice&) const = default;
};
std::vector<DeviceChoice> microphone_choices(const std::vector<media::AudioDeviceInfo>& devices);
std::vector<DeviceChoice> speaker_choices(const std::vector<media::AudioDeviceInfo>& devices);
std::vector<DeviceChoice> camera_choices(const std::vector<media::CameraInfo>& cameras);

// None and a name differ; two names differ unless equal byte for byte.
inline bool choice_changed(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a != b;
}

// During a call: the audio restarted on the chosen devices, keeping mute and deafen. Outside a
// call nothing happens. The failure text ("Audio restart failed: {}") when the start failed.
// After an `earlier_failure` of the same click the status line keeps that failure.
std::optional<std::string> apply_audio_devices(GuiState& state, bool earlier_failure = false);
// While the camera sends: stopped and started again on the chosen camera. The failure text
// when it did not start again.
std::optional<std::string> restart_camera(GuiState& state, bool earlier_failure = false);

// Stores and applies the copies that differ from the saved choices; a failure on the status
// line is not covered by a later success text of the same choice.
void apply_device_choices(GuiState& state, const std::optional<std::string>& microphone,
                          const std::optional<std::string>& speaker,
                          const std::optional<std::string>& camera);

// Refresh devices: starts the listing on its worker (one at a time), and takes its result
// (polled once per running frame).
void start_device_refresh(GuiState& state);
void poll_device_refresh(GuiState& state);

void show_device_settings(GuiState& state);

}  // namespace vovere::gui::screens
