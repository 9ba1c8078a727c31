/*
 * Passes each camera call straight to libv4l2 and keeps no state of its own.
 */
#include "media/linux/v4l2_io.hpp"

#include <libv4l2.h>

namespace vovere::media {

namespace {

class LibV4l2 final : public V4l2Io {
 public:
  int open(const char* path, int flags) override { return v4l2_open(path, flags); }
  int close(int fd) override { return v4l2_close(fd); }
  int ioctl(int fd, unsigned long request, void* arg) override {
    return v4l2_ioctl(fd, request, arg);
  }
  void* mmap(void* start, std::size_t length, int prot, int flags, int fd,
             std::int64_t offset) override {
    return v4l2_mmap(start, length, prot, flags, fd, offset);
  }
  int munmap(void* start, std::size_t length) override { return v4l2_munmap(start, length); }
};

}  // namespace

// Created on the first call and shared by all callers until the process ends, so the reference can
// be kept and must not be deleted.
V4l2Io& system_v4l2() {
  static LibV4l2 io;
  return io;
}

}  // namespace vovere::media
