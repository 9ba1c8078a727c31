#pragma once
// Listing the microphones, speakers and cameras; the listing thread of the launch; storing a
// listing for the window; restarting a call's audio on another microphone or speaker.

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media/audio_io.hpp"
#include "media/ports.hpp"

namespace vovere::media {

struct VoiceSession;

struct CameraInfo {
  std::string id;    // symbolic link
  std::string name;  // friendly name
  bool is_default = false;
  bool operator==(const CameraInfo&) const = default;
};

// One camera as the platform lists it.
struct ListedCamera {
  std::string id;
  std::string name;
};

// Lists the cameras in the platform's order, or gives the error's display text.
using CameraLister = std::function<std::expected<std::vector<ListedCamera>, std::string>()>;

// Lists nothing: "No camera/screen device found".
CameraLister stand_in_camera_lister();
// The platform's camera listing.
CameraLister platform_camera_lister();

inline constexpr std::string_view kNoCameraText = "No camera/screen device found";

struct AudioDeviceLists {
  std::vector<AudioDeviceInfo> inputs;
  std::vector<AudioDeviceInfo> outputs;
};

struct MediaDeviceLists {
  std::expected<AudioDeviceLists, std::string> audio;
  std::expected<std::vector<CameraInfo>, std::string> cameras;
};

// Blocking; safe on any thread.
MediaDeviceLists enumerate_media_devices(AudioHost& host, const CameraLister& cameras);
MediaDeviceLists enumerate_media_devices();

// The one-message channel from the listing thread: the window holds the slot, the thread a
// weak reference, so a listing whose receiver is gone is dropped.
class DeviceListSlot {
 public:
  void put(MediaDeviceLists lists);
  std::optional<MediaDeviceLists> take();

 private:
  std::mutex mutex_;
  std::optional<MediaDeviceLists> lists_;
};

// The body of the listing thread: one listing, sent, then the end.
void enumerate_devices_worker(std::weak_ptr<DeviceListSlot> out, AudioHostFactory hosts,
                              CameraLister cameras);
void enumerate_devices_worker(std::weak_ptr<DeviceListSlot> out);

// The device lists the window shows.
struct DeviceState {
  std::vector<AudioDeviceInfo> microphone_list;
  std::vector<AudioDeviceInfo> speaker_list;
  std::vector<CameraInfo> camera_list;
  std::optional<std::string> audio_device_error;
  std::optional<std::string> camera_device_error;
};

// Replaces both kinds whole; errors reach the media-error list only when `report_errors`.
void apply_device_lists(DeviceState& state, MediaDeviceLists lists, bool report_errors,
                        MediaReport& report);

struct AudioRestartInputs {
  const std::optional<VoiceTarget>& call_target;
  std::optional<AudioEngine>& engine;
  VoiceSession* session = nullptr;
  bool call_muted = false;
  bool call_deafened = false;
  const std::optional<std::string>& microphone;
  const std::optional<std::string>& speaker;
  MediaReport& report;
  AudioHostFactory hosts = default_audio_host_factory();
};

// Outside a call nothing happens; otherwise the engine is stopped and replaced by a new one.
void apply_audio_devices(const AudioRestartInputs& inputs);

}  // namespace vovere::media
