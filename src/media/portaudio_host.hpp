#pragma once
// The device layer on PortAudio: its ALSA host on Linux, its WASAPI host on Windows.
// One PortAudio session per process, opened at first use and closed when the last user (a
// stream or a host used for listing) lets go; every PortAudio call outside the stream callbacks
// holds one lock.

#include <memory>

#include "media/audio_host.hpp"

namespace vovere::media {

// A host on the process's PortAudio session. When no stream is open the session starts anew,
// so its device list is fresh; while one is open the list stays as it was.
std::shared_ptr<AudioHost> make_portaudio_host();

}  // namespace vovere::media
