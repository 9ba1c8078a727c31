// getaddrinfo behind the Resolver seam.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

#include <mutex>

#include <fmt/format.h>

#include "gui/services/resolver.hpp"

namespace vovere::gui {

namespace {

// Winsock needs a successful WSAStartup before getaddrinfo works. call_once runs it at the first
// lookup even when several threads resolve at once, and the outcome is kept, so a failed start is
// not tried again.
bool resolver_ready() {
#ifdef _WIN32
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] {
    WSADATA data;
    ready = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  });
  return ready;
#else
  return true;
#endif
}

}  // namespace

std::expected<std::vector<core::SocketAddr>, std::string> SystemResolver::resolve(
    const std::string& host, std::uint16_t port) const {
  // c_str() ends at the first zero byte, so a host with one inside would look up a shorter name
  // than the caller passed.
  if (host.empty() || host.find('\0') != std::string::npos) {
    return std::unexpected(std::string("no host name"));
  }
  if (!resolver_ready()) return std::unexpected(std::string("the resolver is not available"));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return std::unexpected(fmt::format("name resolution failed ({})", rc));
  }
  std::vector<core::SocketAddr> out;
  for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
    // Entries that from_sockaddr cannot convert are skipped, so a successful lookup may still
    // return an empty list.
    if (auto address = core::SocketAddr::from_sockaddr(entry->ai_addr)) out.push_back(*address);
  }
  ::freeaddrinfo(found);
  return out;
}

}  // namespace vovere::gui
