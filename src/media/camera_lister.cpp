#include "media/devices.hpp"

namespace vovere::media {

CameraLister platform_camera_lister() {
  return stand_in_camera_lister();
}

}  // namespace vovere::media
