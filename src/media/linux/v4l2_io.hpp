#pragma once
// The V4L2 calls the camera makes, with the system calls' signatures and errno on failure.
// The real one is libv4l2, which converts the camera's own format; tests script a camera.
#include <cstddef>
#include <cstdint>

namespace vovere::media {

class V4l2Io {
 public:
  virtual ~V4l2Io() = default;
  virtual int open(const char* path, int flags) = 0;
  virtual int close(int fd) = 0;
  virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
  virtual void* mmap(void* start, std::size_t length, int prot, int flags, int fd,
                     std::int64_t offset) = 0;
  virtual int munmap(void* start, std::size_t length) = 0;
};

// libv4l2's v4l2_open, v4l2_close, v4l2_ioctl, v4l2_mmap and v4l2_munmap.
V4l2Io& system_v4l2();

}  // namespace vovere::media
