/*
 * Gathers the audio devices and cameras into one result whose two halves succeed or fail
 * separately, passes it between threads, and writes it into the state the window shows. The worker
 * builds a listing and puts it into a mutex-guarded slot; the receiver takes it out and hands it
 * to the apply step, which replaces the old lists or stores the error. Restarting a call's audio
 * is a separate path that works on the caller's engine and session through references and a
 * pointer.
 */
#include "media/devices.hpp"

#include "media/portaudio_host.hpp"
#include "media/session.hpp"

namespace vovere::media {

CameraLister stand_in_camera_lister() {
  return [] {
    return std::expected<std::vector<ListedCamera>, std::string>(std::unexpect,
                                                                 std::string(kNoCameraText));
  };
}

namespace {

// A failure at either step becomes an empty result, so a missing default device does not fail the
// listing.
std::optional<std::string> default_name(AudioHost& host, Direction direction) {
  auto device = host.default_device(direction);
  if (!device) return std::nullopt;
  auto name = host.device_name(*device);
  if (!name) return std::nullopt;
  return *name;
}

}  // namespace

MediaDeviceLists enumerate_media_devices(AudioHost& host, const CameraLister& cameras) {
  // Both halves start as placeholder errors; each path below overwrites them.
  MediaDeviceLists out{std::unexpected(std::string()), std::unexpected(std::string())};
  const auto default_input = default_name(host, Direction::Input);
  const auto default_output = default_name(host, Direction::Output);
  if (auto inputs = host.devices(Direction::Input); !inputs) {
    out.audio = std::unexpected("failed to enumerate input devices: " + inputs.error());
  } else {
    AudioDeviceLists lists;
    lists.inputs = list_input_devices(host, *inputs, default_input);
    // The audio half is all or nothing: if the outputs fail, the inputs already listed are dropped
    // with the local lists.
    if (auto outputs = host.devices(Direction::Output); !outputs) {
      out.audio = std::unexpected("failed to enumerate output devices: " + outputs.error());
    } else {
      lists.outputs = list_output_devices(host, *outputs, default_output);
      out.audio = std::move(lists);
    }
  }
  // Calling an empty std::function would throw, so an absent lister becomes an ordinary camera
  // error.
  auto listed = cameras ? cameras()
                        : std::expected<std::vector<ListedCamera>, std::string>(
                              std::unexpect, std::string(kNoCameraText));
  if (!listed) {
    out.cameras = std::unexpected(std::move(listed.error()));
  } else {
    std::vector<CameraInfo> infos;
    for (auto& camera : *listed) {
      // The flag is computed before the push, so only the first camera is the default: three
      // cameras give true, false, false.
      infos.push_back(CameraInfo{std::move(camera.id), std::move(camera.name), infos.empty()});
    }
    out.cameras = std::move(infos);
  }
  return out;
}

MediaDeviceLists enumerate_media_devices() {
  auto host = make_portaudio_host();
  return enumerate_media_devices(*host, platform_camera_lister());
}

void DeviceListSlot::put(MediaDeviceLists lists) {
  std::lock_guard lock(mutex_);
  lists_ = std::move(lists);
}

std::optional<MediaDeviceLists> DeviceListSlot::take() {
  std::lock_guard lock(mutex_);
  std::optional<MediaDeviceLists> out = std::move(lists_);
  // Moving from an optional leaves it engaged; without the reset a second take would return a
  // moved-from listing instead of nothing.
  lists_.reset();
  return out;
}

void enumerate_devices_worker(std::weak_ptr<DeviceListSlot> out, AudioHostFactory hosts,
                              CameraLister cameras) {
  // The lambda's scope releases this reference to the host before the listing is put into the
  // slot.
  MediaDeviceLists lists = [&] {
    std::shared_ptr<AudioHost> host = hosts ? hosts() : nullptr;
    if (!host) {
      MediaDeviceLists none{
          std::unexpected(std::string("failed to enumerate input devices: no audio host")),
          std::unexpected(std::string(kNoCameraText))};
      return none;
    }
    return enumerate_media_devices(*host, cameras);
  }();
  if (auto slot = out.lock()) slot->put(std::move(lists));
}

void enumerate_devices_worker(std::weak_ptr<DeviceListSlot> out) {
  enumerate_devices_worker(std::move(out), default_audio_host_factory(), platform_camera_lister());
}

void apply_device_lists(DeviceState& state, MediaDeviceLists lists, bool report_errors,
                        MediaReport& report) {
  // The error is copied into the report first and moved into the state last; the old lists are
  // cleared so that no stale devices stay beside an error.
  if (!lists.audio) {
    if (report_errors) report.media_error("Audio device refresh failed: " + lists.audio.error());
    state.microphone_list.clear();
    state.speaker_list.clear();
    state.audio_device_error = std::move(lists.audio.error());
  } else {
    state.microphone_list = std::move(lists.audio->inputs);
    state.speaker_list = std::move(lists.audio->outputs);
    state.audio_device_error.reset();
  }
  if (!lists.cameras) {
    if (report_errors) report.media_error("Camera device refresh failed: " + lists.cameras.error());
    state.camera_list.clear();
    state.camera_device_error = std::move(lists.cameras.error());
  } else {
    state.camera_list = std::move(*lists.cameras);
    state.camera_device_error.reset();
  }
}

void apply_audio_devices(const AudioRestartInputs& in) {
  if (!in.call_target) return;
  if (in.engine) in.engine->stop();
  AudioEngineConfig config;
  config.input_device = in.microphone;
  config.output_device = in.speaker;
  AudioEngine fresh(config, in.hosts);
  auto started = fresh.start();
  // The new engine takes the slot whether or not it started, so after a failure the previous
  // engine is gone too.
  in.engine.reset();
  in.engine.emplace(std::move(fresh));
  if (started) {
    // The call's mute and deafen choices are carried into the session only after a successful
    // start.
    if (in.session) {
      in.session->muted = in.call_muted;
      in.session->deafened = in.call_deafened;
    }
    in.report.status("Applied microphone and speaker selection");
    return;
  }
  const std::string text = "Audio restart failed: " + started.error();
  in.report.media_error(text);
  in.report.system_message(text);
  in.report.status(text);
}

}  // namespace vovere::media
