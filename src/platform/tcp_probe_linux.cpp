// The TCP probe on Linux: a non-blocking connect, poll, then the socket's pending error.
#ifndef _WIN32

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/platform.hpp"

namespace vovere::platform {

std::expected<void, std::string> probe_tcp(const core::SocketAddr& address,
                                           std::chrono::milliseconds timeout) {
  sockaddr_storage storage{};
  const socklen_t length = address.to_sockaddr(storage);
  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  if (::connect(fd, reinterpret_cast<const sockaddr*>(&storage), length) == 0) return {};
  // An interrupted connect goes on in the background like one in progress.
  if (errno != EINPROGRESS && errno != EINTR)
    return std::unexpected(std::string(std::strerror(errno)));

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd entry{fd, POLLOUT, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::unexpected(std::string(std::strerror(errno)));
    if (ready == 0) return std::unexpected(std::string("connection timed out"));
    break;
  }
  // A refused connect reports writable too: only a zero pending error is a connection.
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
  if (error != 0) return std::unexpected(std::string(std::strerror(error)));
  return {};
}

}  // namespace vovere::platform

#endif  // _WIN32
