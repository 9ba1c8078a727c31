// The device pickers' texts and popup entries.
#include <fmt/format.h>

#include "gui/screens/devices/devices.hpp"
#include "gui/screens/dialogs/one_line.hpp"

namespace vovere::gui::screens {

std::string device_combo_label(const std::vector<media::AudioDeviceInfo>& devices,
                               const std::optional<std::string>& saved, std::string_view fallback) {
  // A saved device that is not in the list keeps its name behind "Missing: " instead of falling
  // back to the default, so the user sees that the choice still stands.
  if (saved) {
    for (const auto& d : devices)
      if (d.name == *saved) return display_one_line(d.name);
    return "Missing: " + display_one_line(*saved);
  }
  // With nothing saved, the first device flagged as default is named, as in "Default (USB Mic)";
  // the fallback serves when none is flagged or the list is empty.
  for (const auto& d : devices)
    if (d.is_default) return fmt::format("Default ({})", display_one_line(d.name));
  return std::string(fallback);
}

// Matches by id but shows the name. A missing camera can only show its id, because the id is all
// that was saved.
std::string camera_combo_label(const std::vector<media::CameraInfo>& cameras,
                               const std::optional<std::string>& saved) {
  if (saved) {
    for (const auto& c : cameras)
      if (c.id == *saved) return display_one_line(c.name);
    return "Missing: " + display_one_line(*saved);
  }
  for (const auto& c : cameras)
    if (c.is_default) return fmt::format("Default ({})", display_one_line(c.name));
  return std::string(kDefaultCamera);
}

namespace {

std::string entry_text(const std::string& label, bool is_default) {
  std::string text = display_one_line(label);
  if (is_default) text += " (default)";
  return text;
}

std::vector<DeviceChoice> audio_choices(const std::vector<media::AudioDeviceInfo>& devices,
                                        std::string_view fallback) {
  std::vector<DeviceChoice> out;
  // The entry without a value comes first and exists even when the list is empty, so the user can
  // always return to the system default.
  out.push_back({std::nullopt, std::string(fallback), ui::colour::kRowText});
  // The value keeps the raw name, since a saved name is compared byte for byte; only the text is
  // made fit for one line.
  for (const auto& d : devices) out.push_back({d.name, entry_text(d.name, d.is_default), {}});
  return out;
}

}  // namespace

std::vector<DeviceChoice> microphone_choices(const std::vector<media::AudioDeviceInfo>& devices) {
  return audio_choices(devices, kDefaultMicrophone);
}

std::vector<DeviceChoice> speaker_choices(const std::vector<media::AudioDeviceInfo>& devices) {
  return audio_choices(devices, kDefaultSpeaker);
}

std::vector<DeviceChoice> camera_choices(const std::vector<media::CameraInfo>& cameras) {
  std::vector<DeviceChoice> out;
  out.push_back({std::nullopt, std::string(kDefaultCamera), ui::colour::kRowText});
  // Here the value is the id, so two cameras with the same name remain separate choices.
  for (const auto& c : cameras) out.push_back({c.id, entry_text(c.name, c.is_default), {}});
  return out;
}

}  // namespace vovere::gui::screens
