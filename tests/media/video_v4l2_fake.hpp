/*
 * Plays the kernel's side of a V4L2 camera in memory, so capture code runs without hardware. A
 * test describes devices in `nodes`; opening one copies its description into a descriptor that
 * owns the buffers and two queues. VIDIOC_QBUF puts a buffer index into `queued`, `fill` paints
 * the oldest of these and moves it to `done`, and VIDIOC_DQBUF takes it from there. Buffers must
 * be requested before they are queried, mapped or queued, otherwise the call fails with EINVAL.
 * Counters of opens, closes and mappings let a test compare what was taken with what was given
 * back.
 */
#pragma once
// A scripted V4L2 camera: capability answers, the format a driver settles on, mmap buffers
// and their queue, and errors on demand. Nodes are matched by file name.
#include <linux/videodev2.h>
#include <sys/mman.h>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/bytes.hpp"
#include "media/linux/v4l2_io.hpp"

namespace vovere::media::testing {

// Tests fill this by position, so the member order matters: a sixth value sets `open_errno`. An
// error of 0 lets the call succeed.
struct FakeNode {
  std::string card;
  std::uint32_t device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
  // What the driver settles on when asked for 320 x 240.
  std::uint32_t width = 320;
  std::uint32_t height = 240;
  std::uint32_t bytes_per_line = 0;  // 0: width x 3
  int open_errno = 0;
  int format_errno = 0;
  int buffers_errno = 0;
};

class FakeV4l2 final : public V4l2Io {
 public:
  std::map<std::string, FakeNode> nodes;  // by file name
  int dqbuf_errno = 0;                    // an error other than "nothing yet"
  int opened = 0, closed = 0, mapped = 0, unmapped = 0;
  bool streamed_off = false;

  struct Open {
    FakeNode node;
    std::vector<core::Bytes> buffers;
    std::deque<std::uint32_t> queued;                          // waiting for the camera
    std::deque<std::pair<std::uint32_t, std::uint32_t>> done;  // filled: index, bytes used
    bool streaming = false;
  };
  std::map<int, Open> fds;

  int open(const char* path, int) override {
    // A link under by-id has a name of its own that is no key here, so it must be resolved to its
    // node before opening.
    auto it = nodes.find(std::filesystem::path(path).filename().string());
    if (it == nodes.end()) return errno = ENOENT, -1;
    if (it->second.open_errno != 0) return errno = it->second.open_errno, -1;
    ++opened;
    // Descriptors are not reused, so an ioctl on a closed one fails with EBADF instead of reaching
    // a newer camera.
    const int fd = next_fd_++;
    fds[fd].node = it->second;
    return fd;
  }
  int close(int fd) override {
    ++closed;
    fds.erase(fd);
    return 0;
  }
  int ioctl(int fd, unsigned long request, void* arg) override {
    auto it = fds.find(fd);
    if (it == fds.end()) return errno = EBADF, -1;
    auto& o = it->second;
    switch (request) {
      case VIDIOC_QUERYCAP: {
        auto* cap = static_cast<v4l2_capability*>(arg);
        std::memset(cap, 0, sizeof(*cap));
        std::strncpy(reinterpret_cast<char*>(cap->card), o.node.card.c_str(), sizeof(cap->card));
        // `capabilities` speaks for the whole device and `device_caps` for this node alone. A
        // metadata node therefore claims capture in the first field, and only the second tells it
        // apart.
        cap->capabilities = o.node.device_caps | V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_DEVICE_CAPS;
        cap->device_caps = o.node.device_caps;
        return 0;
      }
      // The requested size is ignored: the node's own size is written back, as a driver may do,
      // and the caller has to accept it.
      case VIDIOC_S_FMT:
        if (o.node.format_errno != 0) return errno = o.node.format_errno, -1;
        [[fallthrough]];
      case VIDIOC_G_FMT: {
        auto* fmt = static_cast<v4l2_format*>(arg);
        fmt->fmt.pix.width = o.node.width;
        fmt->fmt.pix.height = o.node.height;
        fmt->fmt.pix.pixelformat = V4L2_PIX_FMT_BGR24;
        fmt->fmt.pix.bytesperline = line(o);
        fmt->fmt.pix.sizeimage = line(o) * o.node.height;
        return 0;
      }
      case VIDIOC_REQBUFS: {
        if (o.node.buffers_errno != 0) return errno = o.node.buffers_errno, -1;
        auto* req = static_cast<v4l2_requestbuffers*>(arg);
        o.buffers.assign(req->count, core::Bytes(line(o) * o.node.height));
        return 0;
      }
      case VIDIOC_QUERYBUF: {
        auto* buf = static_cast<v4l2_buffer*>(arg);
        if (buf->index >= o.buffers.size()) return errno = EINVAL, -1;
        buf->length = static_cast<std::uint32_t>(o.buffers[buf->index].size());
        // The offset is only a token for the index, which `mmap` gets back by dividing. Buffers
        // may be larger than 0x10000 because nothing is addressed through it.
        buf->m.offset = buf->index * 0x10000u;
        return 0;
      }
      case VIDIOC_QBUF: {
        auto* buf = static_cast<v4l2_buffer*>(arg);
        if (buf->index >= o.buffers.size()) return errno = EINVAL, -1;
        o.queued.push_back(buf->index);
        return 0;
      }
      case VIDIOC_DQBUF: {
        // Checked before the filled buffers, so a scripted error wins even when a picture is
        // waiting.
        if (dqbuf_errno != 0) return errno = dqbuf_errno, -1;
        if (o.done.empty()) return errno = EAGAIN, -1;
        auto* buf = static_cast<v4l2_buffer*>(arg);
        buf->index = o.done.front().first;
        buf->bytesused = o.done.front().second;
        o.done.pop_front();
        return 0;
      }
      case VIDIOC_STREAMON:
        o.streaming = true;
        return 0;
      case VIDIOC_STREAMOFF:
        o.streaming = false;
        streamed_off = true;
        return 0;
      default:
        return errno = ENOTTY, -1;
    }
  }
  void* mmap(void*, std::size_t length, int, int, int fd, std::int64_t offset) override {
    auto& o = fds.at(fd);
    const auto index = static_cast<std::size_t>(offset / 0x10000);
    if (index >= o.buffers.size() || length != o.buffers[index].size())
      return errno = EINVAL, MAP_FAILED;
    ++mapped;
    // The mapping is the buffer itself, so what `fill` paints is visible to the reader at once.
    // The descriptor owns the memory, which goes away on close; `munmap` only counts.
    return o.buffers[index].data();
  }
  int munmap(void*, std::size_t) override {
    ++unmapped;
    return 0;
  }

  // The camera fills its oldest queued buffer with one colour (BGR).
  bool fill(std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    // Works on the lowest open descriptor, so a test should have one camera open at a time. False
    // means no camera or no queued buffer.
    if (fds.empty()) return false;
    auto& o = fds.begin()->second;
    if (o.queued.empty()) return false;
    const auto index = o.queued.front();
    o.queued.pop_front();
    auto& buffer = o.buffers[index];
    const std::uint32_t bpl = line(o);
    for (std::uint32_t y = 0; y < o.node.height; ++y)
      for (std::uint32_t x = 0; x < o.node.width; ++x) {
        // Rows start `bpl` bytes apart. With padded lines the bytes after the last pixel keep
        // their zeros.
        auto* p = buffer.data() + y * bpl + x * 3;
        p[0] = b, p[1] = g, p[2] = r;
      }
    o.done.emplace_back(index, static_cast<std::uint32_t>(buffer.size()));
    return true;
  }
  // Needs an open camera, since there is no first element otherwise.
  const Open& camera() const { return fds.begin()->second; }

 private:
  static std::uint32_t line(const Open& o) {
    return o.node.bytes_per_line != 0 ? o.node.bytes_per_line : o.node.width * 3;
  }
  int next_fd_ = 100;
};

}  // namespace vovere::media::testing
