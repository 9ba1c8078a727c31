/*
 * Lists the camera nodes, opens one for streaming and hands out its newest picture fitted into a
 * canvas. Opening negotiates the format, maps and queues the buffers, and only then starts the
 * stream. After that each buffer belongs either to the driver or to next_frame, which dequeues
 * what is filled, keeps the last one, converts it and queues it again. All device calls go through
 * V4l2Io and report failure through errno, so errno has to be read before another call is made.
 */
#include "media/linux/v4l2_camera.hpp"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/mman.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <libyuv/convert_argb.h>

#include "core/log.hpp"

namespace vovere::media {

namespace {

namespace fs = std::filesystem;

const std::shared_ptr<spdlog::logger>& clog() {
  static const auto logger = log::get("vovere_media::capture");
  return logger;
}

std::string errno_text(int err) {
  return std::generic_category().message(err);
}

// Repeats a call that a signal interrupted; any other failure goes back to the caller with errno
// as the call left it.
int xioctl(V4l2Io& io, int fd, unsigned long request, void* arg) {
  int r;
  do {
    r = io.ioctl(fd, request, arg);
  } while (r < 0 && errno == EINTR);
  return r;
}

// "video12" -> 12.
std::optional<unsigned> video_number(const std::string& name) {
  // At least one digit and at most seven, so the number stays below 10,000,000 and cannot
  // overflow.
  if (!name.starts_with("video") || name.size() == 5 || name.size() > 12) return std::nullopt;
  unsigned n = 0;
  for (char c : name.substr(5)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n;
}

// The first link (by name) in `folder` that resolves to `node`.
std::optional<std::string> link_to(const fs::path& folder, const fs::path& node) {
  std::error_code ec;
  std::vector<fs::path> links;
  // A folder that does not exist sets the error code and leaves the list empty, so the result is
  // no link rather than a failure.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    links.push_back(it->path());
  std::sort(links.begin(), links.end());
  const auto target = fs::weakly_canonical(node, ec);
  for (const auto& link : links) {
    std::error_code lec;
    if (fs::weakly_canonical(link, lec) == target && !lec) return link.string();
  }
  return std::nullopt;
}

// The first character is in the lowest byte: 0x56595559 gives "YUYV". Unprintable bytes become
// '?', which keeps the error text readable.
std::string fourcc_text(std::uint32_t f) {
  std::string out;
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>((f >> (8 * i)) & 0xFF);
    out += (c >= 32 && c < 127) ? c : '?';
  }
  return out;
}

}  // namespace

std::expected<std::vector<V4l2Node>, CaptureError> enumerate_v4l2_nodes(V4l2Io& io,
                                                                        const fs::path& dev) {
  std::error_code ec;
  std::vector<std::pair<unsigned, fs::path>> nodes;
  fs::directory_iterator it(dev, ec);
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    if (auto n = video_number(it->path().filename().string())) nodes.emplace_back(*n, it->path());
  }
  // Covers both a folder that does not open and a listing that breaks off midway.
  if (ec)
    return std::unexpected(
        CaptureError::device("Failed to enumerate camera devices: " + ec.message()));
  // Sorted by number, not by text, so video2 comes before video10.
  std::sort(nodes.begin(), nodes.end());

  std::vector<V4l2Node> out;
  for (const auto& [number, path] : nodes) {
    const int fd = io.open(path.c_str(), O_RDWR | O_NONBLOCK);
    if (fd < 0) {
      clog()->debug("camera node does not open {} {}", log::kv("node", path.string()),
                    log::kv("error", errno_text(errno)));
      // One node that does not open, for example for lack of permission, does not end the listing.
      continue;
    }
    v4l2_capability cap{};
    const bool queried = xioctl(io, fd, VIDIOC_QUERYCAP, &cap) == 0;
    // Closed before the result is looked at, so no path below leaks the descriptor.
    io.close(fd);
    if (!queried) continue;
    // The capabilities field describes the whole device, which may have several nodes;
    // device_caps, when the driver fills it in, describes this node alone.
    const std::uint32_t caps =
        (cap.capabilities & V4L2_CAP_DEVICE_CAPS) != 0 ? cap.device_caps : cap.capabilities;
    if ((caps & V4L2_CAP_VIDEO_CAPTURE) == 0) continue;  // metadata and output nodes
    V4l2Node node;
    node.path = path.string();
    const auto* card = reinterpret_cast<const char*>(cap.card);
    // The length is bounded by the field's size, in case the driver fills it without a terminating
    // zero.
    node.device.friendly_name = std::string(card, strnlen(card, sizeof(cap.card)));
    if (node.device.friendly_name.empty()) node.device.friendly_name = "Unknown Camera";
    auto link = link_to(dev / "v4l" / "by-id", path);
    if (!link) link = link_to(dev / "v4l" / "by-path", path);
    node.device.symbolic_link = link ? *link : node.path;
    out.push_back(std::move(node));
  }
  if (out.empty()) return std::unexpected(CaptureError::no_device());
  return out;
}

std::expected<std::vector<CameraDevice>, CaptureError> enumerate_v4l2_cameras(V4l2Io& io,
                                                                              const fs::path& dev) {
  auto nodes = enumerate_v4l2_nodes(io, dev);
  if (!nodes) return std::unexpected(nodes.error());
  std::vector<CameraDevice> out;
  for (auto& n : *nodes) out.push_back(std::move(n.device));
  return out;
}

std::expected<std::unique_ptr<CameraCapture>, CaptureError> CameraCapture::open(
    V4l2Io& io, const std::optional<std::string>& name, const fs::path& dev) {
  auto nodes = enumerate_v4l2_nodes(io, dev);
  if (!nodes) return std::unexpected(nodes.error());
  std::vector<CameraDevice> cameras;
  // Built in the order of the nodes, because the index from choose_camera is used on both lists.
  for (const auto& n : *nodes) cameras.push_back(n.device);
  auto chosen = choose_camera(cameras, name);
  if (!chosen) return std::unexpected(chosen.error());
  const auto& node = (*nodes)[*chosen];

  // Created before the device is opened, so that every early return below runs the destructor,
  // which undoes just the steps reached so far.
  std::unique_ptr<CameraCapture> cam(new CameraCapture(io));
  cam->name_ = node.device.friendly_name;
  cam->fd_ = io.open(node.path.c_str(), O_RDWR | O_NONBLOCK);
  if (cam->fd_ < 0)
    return std::unexpected(
        CaptureError::device("Failed to activate camera device: " + errno_text(errno)));

  v4l2_format fmt{};
  fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  fmt.fmt.pix.width = 320;
  fmt.fmt.pix.height = 240;
  fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_BGR24;
  fmt.fmt.pix.field = V4L2_FIELD_ANY;
  if (xioctl(io, cam->fd_, VIDIOC_S_FMT, &fmt) < 0)
    return std::unexpected(
        CaptureError::device("Failed to configure camera output format: " + errno_text(errno)));
  // A driver may change the request instead of refusing it, so the format in force is read back
  // from a cleared structure, and its size and pixel format are what count.
  fmt = v4l2_format{};
  fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (xioctl(io, cam->fd_, VIDIOC_G_FMT, &fmt) < 0)
    return std::unexpected(
        CaptureError::device("Failed to read active camera media type: " + errno_text(errno)));
  if (fmt.fmt.pix.pixelformat != V4L2_PIX_FMT_BGR24)
    return std::unexpected(
        CaptureError::device("Failed to configure camera output format: frames are " +
                             fourcc_text(fmt.fmt.pix.pixelformat) + ", not BGR3"));
  // At least 1 in both directions, so that the height_ - 1 in next_frame cannot wrap below zero.
  cam->width_ = std::max<std::uint32_t>(fmt.fmt.pix.width, 1);
  cam->height_ = std::max<std::uint32_t>(fmt.fmt.pix.height, 1);
  // A row is never taken as shorter than its pixels: at width 320 the stride is at least 960
  // bytes, even when the driver reports 0.
  cam->bytes_per_line_ = std::max<std::uint32_t>(fmt.fmt.pix.bytesperline, cam->width_ * 3);

  auto reader_error = [](const std::string& why) {
    return std::unexpected(CaptureError::device("Failed to create camera source reader: " + why));
  };
  v4l2_requestbuffers req{};
  req.count = 4;
  req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  req.memory = V4L2_MEMORY_MMAP;
  if (xioctl(io, cam->fd_, VIDIOC_REQBUFS, &req) < 0) return reader_error(errno_text(errno));
  if (req.count == 0) return reader_error("the camera gave no buffers");
  // The driver may grant another number than the four asked for, so the loop follows the count it
  // wrote back.
  for (std::uint32_t i = 0; i < req.count; ++i) {
    v4l2_buffer buf{};
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    buf.index = i;
    if (xioctl(io, cam->fd_, VIDIOC_QUERYBUF, &buf) < 0) return reader_error(errno_text(errno));
    void* start =
        io.mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, cam->fd_, buf.m.offset);
    if (start == MAP_FAILED) return reader_error(errno_text(errno));
    // Recorded before it is queued, so the destructor unmaps it if queueing fails. Its position
    // equals the driver's buffer index, which next_frame relies on.
    cam->buffers_.push_back({start, buf.length});
    if (xioctl(io, cam->fd_, VIDIOC_QBUF, &buf) < 0) return reader_error(errno_text(errno));
  }
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (xioctl(io, cam->fd_, VIDIOC_STREAMON, &type) < 0) return reader_error(errno_text(errno));
  // Set only after the stream has started; the destructor stops the stream only in that case.
  cam->streaming_ = true;
  clog()->info("camera opened {} {} {}", log::kv("name", cam->name_), log::kv("width", cam->width_),
               log::kv("height", cam->height_));
  return cam;
}

CameraCapture::~CameraCapture() {
  // The device never opened, so there is nothing mapped or streaming to undo.
  if (fd_ < 0) return;
  if (streaming_) {
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    (void)xioctl(io_, fd_, VIDIOC_STREAMOFF, &type);
  }
  // The stream is stopped first, so the driver no longer fills the memory being unmapped.
  for (const auto& b : buffers_) io_.munmap(b.start, b.length);
  io_.close(fd_);
}

// Gives a buffer back to the driver to fill. On false, errno holds the reason.
bool CameraCapture::requeue(std::uint32_t index) {
  v4l2_buffer buf{};
  buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  buf.memory = V4L2_MEMORY_MMAP;
  buf.index = index;
  return xioctl(io_, fd_, VIDIOC_QBUF, &buf) == 0;
}

FrameResult CameraCapture::next_frame() {
  if (paused_) return std::optional<Canvas>{};
  auto failed = [](int err) {
    return std::unexpected(
        CaptureError::capture("Failed to read camera frame: " + errno_text(err)));
  };
  // The one buffer held back from the driver while the queue is drained. With three filled, the
  // first two are queued again unread and the third is converted.
  std::optional<v4l2_buffer> newest;
  for (;;) {
    v4l2_buffer buf{};
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    if (xioctl(io_, fd_, VIDIOC_DQBUF, &buf) < 0) {
      // Saved at once, because the requeue below can overwrite errno.
      const int err = errno;
      // The descriptor is non-blocking, so this means that no further buffer is filled, not that
      // reading failed.
      if (err == EAGAIN) break;
      if (newest) (void)requeue(newest->index);
      return failed(err);
    }
    if (buf.index >= buffers_.size()) return failed(EINVAL);
    if (newest && !requeue(newest->index)) return failed(errno);
    newest = buf;
  }
  if (!newest) return std::optional<Canvas>{};

  const auto& mapped = buffers_[newest->index];
  // A driver that reports 0 bytes is taken to have filled the whole buffer.
  const std::size_t used = newest->bytesused != 0 ? newest->bytesused : mapped.length;
  // The last row needs only its pixels, not the full stride: 320 x 240 at a stride of 1024 needs
  // 1024 * 239 + 960 = 245,696 bytes.
  const std::size_t need = static_cast<std::size_t>(bytes_per_line_) * (height_ - 1) + width_ * 3u;
  std::optional<std::expected<Canvas, CaptureError>> fitted;
  // Bounded by the mapped length too, so a reported size beyond the mapping cannot lead the
  // conversion past its end.
  if (std::min(used, mapped.length) >= need) {
    bgra_.resize(static_cast<std::size_t>(width_) * height_ * 4);
    // B, G, R rows at the driver's stride to B, G, R, A (opaque).
    libyuv::RGB24ToARGB(static_cast<const std::uint8_t*>(mapped.start),
                        static_cast<int>(bytes_per_line_), bgra_.data(),
                        static_cast<int>(width_ * 4), static_cast<int>(width_),
                        static_cast<int>(height_));
    fitted = fit_frame_into_canvas(bgra_, width_, height_, width_ * 4u, VideoSizePreset{});
  } else {
    clog()->debug("skipping a short camera frame {} {}", log::kv("bytes", used),
                  log::kv("need", need));
  }
  // Only now may the driver overwrite the picture, as the conversion has finished reading it. It
  // comes before the returns below, so a short or unfitted frame still gives its buffer back.
  if (!requeue(newest->index)) return failed(errno);
  // A short frame counts as no picture this time, and the stream goes on.
  if (!fitted) return std::optional<Canvas>{};
  if (!*fitted) return std::unexpected(fitted->error());
  return std::optional<Canvas>(std::move(**fitted));
}

}  // namespace vovere::media
