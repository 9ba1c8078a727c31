/*
 * Puts the platform's camera and screen back ends behind the common VideoSource interface, with
 * one branch for Windows and one for V4L2 and X11. A listing passes through camera_infos, and a
 * failed one comes back as display text. Opening is deferred: platform_video_backends only hands
 * out callbacks, and a device is opened when one of them is called. On Windows both entry points
 * install the log sink first, so that messages from the back-end calls after it reach the capture
 * log.
 */
#include "media/video_devices.hpp"

#ifdef _WIN32
#include "core/log.hpp"
#include "media/win/desktop_duplication.hpp"
#include "media/win/mf_camera.hpp"
#include "media/win/win_log.hpp"
#else
#include "media/linux/v4l2_camera.hpp"
#include "media/linux/x11_screen.hpp"
#endif

namespace vovere::media {

// Input order decides the flag: two cameras come out as true, false, and an empty list stays
// empty.
std::vector<CameraInfo> camera_infos(const std::vector<CameraDevice>& cameras) {
  std::vector<CameraInfo> out;
  for (std::size_t i = 0; i < cameras.size(); ++i)
    out.push_back({cameras[i].symbolic_link, cameras[i].friendly_name, i == 0});
  return out;
}

#ifdef _WIN32

namespace {
// The Windows backends log through a callback: into the capture target.
void route_windows_logs() {
  // A function-local static is initialised once even when threads race here, so repeated calls
  // from both entry points install the sink a single time.
  static const bool routed = [] {
    win::set_log_sink([](win::LogLevel level, std::string_view text) {
      static const auto logger = log::get("vovere_media::capture");
      if (level == win::LogLevel::Warn)
        logger->warn("{}", text);
      else if (level == win::LogLevel::Info)
        logger->info("{}", text);
      else
        logger->debug("{}", text);
    });
    return true;
  }();
  (void)routed;
}
}  // namespace

std::expected<std::vector<CameraInfo>, std::string> list_cameras() {
  route_windows_logs();
  auto cameras = win::list_camera_devices();
  if (!cameras) return std::unexpected(cameras.error().display());
  return camera_infos(*cameras);
}

VideoBackends platform_video_backends() {
  route_windows_logs();
  VideoBackends b;
  b.open_camera = [](const std::optional<std::string>& name)
      -> std::expected<std::unique_ptr<VideoSource>, CaptureError> {
    auto cam = win::CameraCapture::open(name);
    if (!cam) return std::unexpected(cam.error());
    return std::unique_ptr<VideoSource>(std::move(*cam));
  };
  b.display_size = []() -> std::optional<std::pair<std::uint32_t, std::uint32_t>> {
    // The output holds COM references, which its destructor drops on return; only the two numbers
    // leave the callback.
    auto output = win::find_primary_output();
    if (!output) return std::nullopt;
    return win::desktop_size(*output);
  };
  b.open_screen = [](std::uint32_t w,
                     std::uint32_t h) -> std::expected<std::unique_ptr<VideoSource>, CaptureError> {
    auto screen = win::ScreenCapture::open(w, h);
    if (!screen) return std::unexpected(screen.error());
    return std::unique_ptr<VideoSource>(std::move(*screen));
  };
  return b;
}

#else

std::expected<std::vector<CameraInfo>, std::string> list_cameras() {
  auto cameras = enumerate_v4l2_cameras(system_v4l2());
  if (!cameras) return std::unexpected(cameras.error().display());
  return camera_infos(*cameras);
}

// The callbacks capture nothing, so they outlive this call without holding any device or local
// state.
VideoBackends platform_video_backends() {
  VideoBackends b;
  b.open_camera = [](const std::optional<std::string>& name)
      -> std::expected<std::unique_ptr<VideoSource>, CaptureError> {
    auto cam = CameraCapture::open(system_v4l2(), name);
    if (!cam) return std::unexpected(cam.error());
    return std::unique_ptr<VideoSource>(std::move(*cam));
  };
  b.display_size = []() -> std::optional<std::pair<std::uint32_t, std::uint32_t>> {
    // A failed lookup becomes an empty size, since this callback's return type has no room for a
    // reason.
    auto rect = find_primary_output();
    if (!rect) return std::nullopt;
    return std::pair{rect->width, rect->height};
  };
  b.open_screen = [](std::uint32_t w,
                     std::uint32_t h) -> std::expected<std::unique_ptr<VideoSource>, CaptureError> {
    auto screen = ScreenCapture::open(w, h);
    if (!screen) return std::unexpected(screen.error());
    return std::unique_ptr<VideoSource>(std::move(*screen));
  };
  return b;
}

#endif

}  // namespace vovere::media
