#pragma once
// The platform's video sources: the camera listing for the device settings, and the camera
// and screen sources the local streams open.
#include <expected>
#include <string>
#include <vector>

#include "media/capture.hpp"
#include "media/devices.hpp"
#include "media/local_stream.hpp"

namespace vovere::media {

// A listed camera (devices.hpp): its link as id, its friendly name, and whether it is the
// first.
std::vector<CameraInfo> camera_infos(const std::vector<CameraDevice>& cameras);

// The cameras as the device settings show them, or the listing's error text ("No
// camera/screen device found" without one). Blocking; safe on any thread.
std::expected<std::vector<CameraInfo>, std::string> list_cameras();

// The camera (V4L2 or Media Foundation) and the primary display (X11 or desktop duplication).
VideoBackends platform_video_backends();

}  // namespace vovere::media
