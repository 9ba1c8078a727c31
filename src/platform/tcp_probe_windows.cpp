// The TCP probe on Windows: Winsock, a non-blocking connect, select on the write and except
// sets, then the socket's pending error.
#ifdef _WIN32

// Winsock before windows.h.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <mutex>

#include "platform/platform.hpp"

namespace vovere::platform {

namespace {

// Tests whether a TCP connection to an address opens within a timeout, and closes the socket again
// without sending data. Winsock is started on the first probe and its result is shared by later
// ones. Each failing step turns its Winsock error code into readable text for the caller.
std::string socket_error_text(int code) {
  char* text = nullptr;
  FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
  std::string out = text ? text : "socket error " + std::to_string(code);
  if (text) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

bool winsock_ready() {
  static std::once_flag once;
  static bool ready = false;
  // Concurrent first callers wait here until the startup has finished. The outcome is kept, so a
  // failed startup is not tried again.
  std::call_once(once, [] {
    WSADATA data;
    ready = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  });
  return ready;
}

}  // namespace

std::expected<void, std::string> probe_tcp(const core::SocketAddr& address,
                                           std::chrono::milliseconds timeout) {
  if (!winsock_ready()) return std::unexpected(socket_error_text(WSAGetLastError()));
  sockaddr_storage storage{};
  const int length = static_cast<int>(address.to_sockaddr(storage));
  const SOCKET s = ::socket(storage.ss_family, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return std::unexpected(socket_error_text(WSAGetLastError()));
  struct Closer {
    SOCKET s;
    ~Closer() { ::closesocket(s); }
  } closer{s};

  // In blocking mode connect would wait for the system's own limit and ignore the timeout.
  u_long non_blocking = 1;
  if (::ioctlsocket(s, FIONBIO, &non_blocking) != 0) {
    return std::unexpected(socket_error_text(WSAGetLastError()));
  }
  if (::connect(s, reinterpret_cast<const sockaddr*>(&storage), length) == 0) return {};
  const int started = WSAGetLastError();
  if (started != WSAEWOULDBLOCK) return std::unexpected(socket_error_text(started));

  fd_set writable;
  // Winsock reports a failed connect in the except set, not the write set. Without this set a
  // refused connection would look like a timeout.
  fd_set failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(s, &writable);
  FD_SET(s, &failed);
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  // Splits the timeout into whole seconds and the rest: 2500 ms gives 2 s and 500000 us.
  timeval wait{static_cast<long>(us / 1'000'000), static_cast<long>(us % 1'000'000)};
  // Winsock ignores the first argument, so 0 will do.
  const int ready = ::select(0, nullptr, &writable, &failed, &wait);
  if (ready == SOCKET_ERROR) return std::unexpected(socket_error_text(WSAGetLastError()));
  if (ready == 0) return std::unexpected(std::string("connection timed out"));
  // Only a zero pending error is a connection.
  int error = 0;
  int size = sizeof error;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0) {
    error = WSAGetLastError();
  }
  if (error != 0) return std::unexpected(socket_error_text(error));
  return {};
}

}  // namespace vovere::platform

#endif  // _WIN32
