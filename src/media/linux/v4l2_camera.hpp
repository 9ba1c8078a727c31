#pragma once
// Cameras through V4L2: the listing of /dev/video* capture nodes and a non-blocking source
// that keeps only the newest picture.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/capture.hpp"
#include "media/linux/v4l2_io.hpp"

namespace vovere::media {

// One capture node: the camera as listed, and the node it opens.
struct V4l2Node {
  CameraDevice device;
  std::string path;
};

// The /dev/video* nodes whose device capabilities include video capture, in number order.
// Name: the card, else "Unknown Camera". Link: the by-id link to the node, else the by-path
// one, else the node's path. NoDevice when there is none.
std::expected<std::vector<V4l2Node>, CaptureError> enumerate_v4l2_nodes(
    V4l2Io& io, const std::filesystem::path& dev = "/dev");
std::expected<std::vector<CameraDevice>, CaptureError> enumerate_v4l2_cameras(
    V4l2Io& io, const std::filesystem::path& dev = "/dev");

class CameraCapture final : public VideoSource {
 public:
  // The chosen camera (the first without a name) as BGR24, at 320 x 240 or the size the
  // driver sets, with four mapped buffers streaming.
  static std::expected<std::unique_ptr<CameraCapture>, CaptureError> open(
      V4l2Io& io, const std::optional<std::string>& name,
      const std::filesystem::path& dev = "/dev");
  ~CameraCapture() override;

  // The newest picture since the last call, or none; never waits.
  FrameResult next_frame() override;
  VideoSizePreset target_size() const override { return VideoSizePreset{}; }
  void pause() override { paused_ = true; }
  void resume() override { paused_ = false; }

  const std::string& friendly_name() const { return name_; }
  std::uint32_t frame_width() const { return width_; }
  std::uint32_t frame_height() const { return height_; }

 private:
  struct Buffer {
    void* start = nullptr;
    std::size_t length = 0;
  };
  explicit CameraCapture(V4l2Io& io) : io_(io) {}
  bool requeue(std::uint32_t index);

  V4l2Io& io_;
  int fd_ = -1;
  std::string name_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t bytes_per_line_ = 0;
  std::vector<Buffer> buffers_;
  bool streaming_ = false;
  bool paused_ = false;
  Canvas bgra_;
};

}  // namespace vovere::media
