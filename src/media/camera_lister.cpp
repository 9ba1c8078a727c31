#include "media/devices.hpp"
#include "media/video_devices.hpp"

namespace vovere::media {

// The cameras of V4L2 (Media Foundation on Windows), by the id they are opened with.
CameraLister platform_camera_lister() {
  return []() -> std::expected<std::vector<ListedCamera>, std::string> {
    auto cameras = list_cameras();
    if (!cameras) return std::unexpected(std::move(cameras.error()));
    std::vector<ListedCamera> out;
    out.reserve(cameras->size());
    for (auto& camera : *cameras) out.push_back({std::move(camera.id), std::move(camera.name)});
    return out;
  };
}

}  // namespace vovere::media
