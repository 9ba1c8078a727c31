/*
 * Finds the addresses this host can be reached at, turns them into endpoint candidates and decides
 * whether it may relay. Interface addresses come from the system list, with the default route's
 * IPv4 address as a fallback, and pass through usable_interface_addrs, which filters them and sets
 * the port. RecentInterfaceAddrs keeps the raw list, not the filtered result, so one read serves
 * different ports; its list, read time and watch are shared under one mutex. The relay decision
 * combines environment switches with whether the advertised address is global.
 */
#include "net/discovery/local_addresses.hpp"

#include <arpa/inet.h>
#ifdef __linux__
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#endif
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "core/compact.hpp"
#include "core/log.hpp"
#include "net/discovery/white_space.hpp"

namespace vovere::net::discovery {
namespace {

struct V4Range {
  std::uint8_t a, b, c, d;
  int prefix;
};

bool in_v4(const std::array<std::uint8_t, 4>& ip, const V4Range& r) {
  const std::uint32_t value = (std::uint32_t{ip[0]} << 24) | (std::uint32_t{ip[1]} << 16) |
                              (std::uint32_t{ip[2]} << 8) | ip[3];
  const std::uint32_t base =
      (std::uint32_t{r.a} << 24) | (std::uint32_t{r.b} << 16) | (std::uint32_t{r.c} << 8) | r.d;
  // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined in C++.
  const std::uint32_t mask = r.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - r.prefix);
  return (value & mask) == (base & mask);
}

constexpr V4Range kNonGlobalV4[] = {
    {0, 0, 0, 0, 8},      {10, 0, 0, 0, 8},     {127, 0, 0, 0, 8},  {169, 254, 0, 0, 16},
    {172, 16, 0, 0, 12},  {192, 168, 0, 0, 16}, {192, 0, 2, 0, 24}, {198, 51, 100, 0, 24},
    {203, 0, 113, 0, 24}, {100, 64, 0, 0, 10},  {224, 0, 0, 0, 4},  {255, 255, 255, 255, 32},
};

// Ranges that are never listed as interface addresses.
constexpr V4Range kSkippedInterfaceV4[] = {
    {0, 0, 0, 0, 32},     {127, 0, 0, 0, 8}, {255, 255, 255, 255, 32},
    {169, 254, 0, 0, 16}, {224, 0, 0, 0, 4},
};

bool v6_all_zero(const std::array<std::uint8_t, 16>& ip) {
  return std::all_of(ip.begin(), ip.end(), [](std::uint8_t b) { return b == 0; });
}

bool v6_loopback(const std::array<std::uint8_t, 16>& ip) {
  return std::all_of(ip.begin(), ip.begin() + 15, [](std::uint8_t b) { return b == 0; }) &&
         ip[15] == 1;
}

// fe80::/10 fixes ten bits, so the second byte may be anything from 0x80 to 0xbf.
bool v6_link_local(const std::array<std::uint8_t, 16>& ip) {
  return ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80;
}

bool v6_multicast(const std::array<std::uint8_t, 16>& ip) {
  return ip[0] == 0xff;
}

}  // namespace

// Looks at the IP alone; the port plays no part.
bool is_global_addr(const SocketAddr& addr) {
  if (addr.is_v4()) {
    const auto ip = addr.v4_octets();
    return std::none_of(std::begin(kNonGlobalV4), std::end(kNonGlobalV4),
                        [&](const V4Range& r) { return in_v4(ip, r); });
  }
  const auto& ip = addr.ip;
  if (v6_all_zero(ip) || v6_loopback(ip)) return false;
  if ((ip[0] & 0xfe) == 0xfc) return false;  // fc00::/7
  if (v6_link_local(ip) || v6_multicast(ip)) return false;
  return true;
}

// Returns the addresses unfiltered, loopback included; usable_interface_addrs does the selection.
std::expected<std::vector<InterfaceAddr>, std::string> enumerate_interface_addrs() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::unexpected(std::string(std::strerror(errno)));
  std::vector<InterfaceAddr> out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // getifaddrs lists interfaces without an address too, with a null pointer here.
    if (it->ifa_addr == nullptr) continue;
    const int family = it->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    auto addr = SocketAddr::from_sockaddr(it->ifa_addr);
    if (!addr) continue;
    out.push_back({it->ifa_name != nullptr ? it->ifa_name : "", *addr});
  }
  // The loop has no early return, so the list is freed on every path after a successful call.
  freeifaddrs(list);
  return out;
}

// Parses the text of the kernel's IPv4 routing table, where flags are hexadecimal and the metric
// is decimal. The lowest metric wins and the first of equals stays; malformed lines are skipped.
std::optional<std::string> default_route_interface(std::string_view proc_net_route) {
  std::optional<std::string> best;
  unsigned long best_metric = std::numeric_limits<unsigned long>::max();
  std::istringstream lines{std::string(proc_net_route)};
  std::string line;
  bool header = true;
  while (std::getline(lines, line)) {
    if (header) {
      header = false;
      continue;
    }
    std::istringstream fields(line);
    std::string iface, dest, gateway, flags, refcnt, use, metric, mask;
    if (!(fields >> iface >> dest >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
    char* end = nullptr;
    const unsigned long flag_bits = std::strtoul(flags.c_str(), &end, 16);
    if (*end != '\0') continue;
    constexpr unsigned long kRouteUp = 0x1;
    if (dest != "00000000" || mask != "00000000" || (flag_bits & kRouteUp) == 0) continue;
    const unsigned long m = std::strtoul(metric.c_str(), &end, 10);
    if (*end != '\0') continue;
    // Testing `best` first lets a route be chosen even when its metric equals the starting
    // maximum.
    if (!best || m < best_metric) {
      best = iface;
      best_metric = m;
    }
  }
  return best;
}

std::expected<SocketAddr, std::string> default_route_interface_addr() {
  // The calling thread's view: a thread may sit in a network namespace of its own.
  std::ifstream file("/proc/thread-self/net/route");
  if (!file) return std::unexpected(std::string("cannot read the routing table"));
  std::stringstream text;
  text << file.rdbuf();
  const auto iface = default_route_interface(text.str());
  if (!iface) return std::unexpected(std::string("no default route"));
  // Leaves room for the terminating zero, which the zeroed request supplies after the copy below.
  if (iface->size() >= IFNAMSIZ) return std::unexpected(std::string("interface name too long"));

  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  ifreq request{};
  std::memcpy(request.ifr_name, iface->data(), iface->size());
  request.ifr_addr.sa_family = AF_INET;
  const int rc = ::ioctl(fd, SIOCGIFADDR, &request);
  // Saved at once because close may overwrite errno.
  const int saved = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(std::string(std::strerror(saved)));
  auto addr = SocketAddr::from_sockaddr(&request.ifr_addr);
  if (!addr) return std::unexpected(std::string("interface has no IPv4 address"));
  addr->port = 0;
  return *addr;
}

// Keeps the order of the input. Port 0 gives an empty list, since no one could connect to such an
// address.
std::vector<SocketAddr> usable_interface_addrs(std::span<const InterfaceAddr> enumerated,
                                               std::uint16_t port) {
  std::vector<SocketAddr> out;
  if (port == 0) return out;
  for (const auto& entry : enumerated) {
    SocketAddr addr = entry.ip;
    if (addr.is_v4()) {
      const auto ip = addr.v4_octets();
      if (std::any_of(std::begin(kSkippedInterfaceV4), std::end(kSkippedInterfaceV4),
                      [&](const V4Range& r) { return in_v4(ip, r); })) {
        continue;
      }
      addr = SocketAddr::v4(ip, port);
    } else {
      if (v6_all_zero(addr.ip) || v6_loopback(addr.ip) || v6_link_local(addr.ip) ||
          v6_multicast(addr.ip)) {
        continue;
      }
      addr = SocketAddr::v6(addr.ip, port, 0, 0);
    }
    // Compared after the port is set, so an IP found on two interfaces is listed once.
    if (std::find(out.begin(), out.end(), addr) == out.end()) out.push_back(addr);
  }
  return out;
}

std::vector<SocketAddr> local_interface_addrs(std::uint16_t port) {
  if (port == 0) return {};
  auto enumerated = enumerate_interface_addrs();
  if (!enumerated) {
    log::get("vovere_net::transport")
        ->debug("failed to enumerate local interface addresses {}",
                log::kv("error", enumerated.error()));
    // The fallback knows at most one IPv4 address, and it goes through the same filter, so the
    // result can still be empty.
    auto fallback = default_route_interface_addr();
    if (!fallback) return {};
    const InterfaceAddr only{"", *fallback};
    return usable_interface_addrs(std::span(&only, 1), port);
  }
  return usable_interface_addrs(*enumerated, port);
}

RecentInterfaceAddrs::RecentInterfaceAddrs(std::chrono::steady_clock::duration max_age,
                                           Enumerate enumerate)
    : max_age_(max_age), enumerate_(std::move(enumerate)) {}

RecentInterfaceAddrs::~RecentInterfaceAddrs() {
#ifdef __linux__
  if (watch_ >= 0) ::close(watch_);
#endif
}

// Subscribes to the kernel's notices of IPv4 and IPv6 address changes. On failure watch_ stays
// unset, the kept list is then judged by age alone, and the next read tries again. Call with
// mutex_ held, as get does.
void RecentInterfaceAddrs::open_watch() {
#ifdef __linux__
  if (watch_ >= 0) return;
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return;
  }
  watch_ = fd;
#endif
}

// Drains every queued notice and tells whether there were none, so an immediate second call would
// not report the same change again. The contents do not matter, only that something arrived.
// Without a watch the answer is false, which forces a new read. Call with mutex_ held.
bool RecentInterfaceAddrs::unchanged_since_read() {
#ifdef __linux__
  if (watch_ < 0) return false;
  bool unchanged = true;
  std::array<char, 8192> buffer;
  for (;;) {
    const auto n = ::recv(watch_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n > 0) {
      unchanged = false;
      continue;
    }
    // An interrupted call says nothing about the queue, so it is repeated.
    if (n < 0 && errno == EINTR) continue;
    // The queue is empty: this is the only way to a true answer.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return unchanged;
    // A lost notice (ENOBUFS) or a broken watch: read again; a broken watch is not trusted later.
    if (!(n < 0 && errno == ENOBUFS)) {
      ::close(watch_);
      watch_ = -1;
    }
    return false;
  }
#else
  return false;
#endif
}

std::vector<SocketAddr> RecentInterfaceAddrs::get(std::uint16_t port) {
  if (port == 0) return {};
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mutex_);
    // While the list is young the watch is not asked, so notices stay queued until the age test
    // fails. An old list with no notices is used further; at_ is not renewed, so each later call
    // asks the watch again.
    if (enumerated_ && (now - at_ < max_age_ || unchanged_since_read()))
      return usable_interface_addrs(*enumerated_, port);
    // Another caller meanwhile reads too rather than trust the drained watch.
    enumerated_.reset();
    // Opened before the read, so that no change after the read goes unseen.
    open_watch();
    // Notices from before this read are answered by it.
    (void)unchanged_since_read();
  }
  // Runs without the lock, so a slow enumeration does not block other callers.
  auto enumerated = enumerate_();
  // A failed enumeration is not kept: the fallback asks again next time.
  if (!enumerated) return local_interface_addrs(port);
  auto out = usable_interface_addrs(*enumerated, port);
  std::lock_guard lock(mutex_);
  enumerated_ = std::move(*enumerated);
  // `now` was taken before the enumeration, so the age of the list is never understated.
  at_ = now;
  return out;
}

// Adds a QUIC and a TCP candidate for one address. `seen` must be shared between the calls that
// fill one list, as it stops repeats across them.
void push_endpoint_candidates(std::set<SocketAddr>& seen, std::vector<EndpointCandidate>& out,
                              const SocketAddr& addr, bool keep_loopback) {
  if (addr.is_v4()) {
    const auto ip = addr.v4_octets();
    if (ip == std::array<std::uint8_t, 4>{0, 0, 0, 0} || (ip[0] == 127 && !keep_loopback)) return;
  } else if (v6_all_zero(addr.ip) || (v6_loopback(addr.ip) && !keep_loopback)) {
    return;
  }
  // Tested before the insertion, so refused addresses never enter `seen`.
  if (addr.port == 0) return;
  if (!seen.insert(addr).second) return;
  const bool global = is_global_addr(addr);
  // QUIC ranks above TCP whatever the reach: a local QUIC candidate at 210 still beats a global
  // TCP one at 160. Within a transport, global adds 10.
  out.push_back({addr, TransportKind::Quic, static_cast<std::uint16_t>(global ? 220 : 210)});
  out.push_back({addr, TransportKind::Tcp, static_cast<std::uint16_t>(global ? 160 : 150)});
}

std::vector<EndpointCandidate> local_endpoint_candidates(const SocketAddr& advertised,
                                                         const SocketAddr& bound,
                                                         const InterfaceAddrsFn& interface_addrs) {
  std::set<SocketAddr> seen;
  std::vector<EndpointCandidate> out;
  // Loopback addresses are useful only when the node itself listens on loopback; otherwise they
  // would point a peer at its own machine.
  const bool on_loopback = bound.is_v4() ? bound.v4_octets()[0] == 127 : v6_loopback(bound.ip);
  push_endpoint_candidates(seen, out, advertised, on_loopback);
  push_endpoint_candidates(seen, out, bound, on_loopback);
  const std::uint16_t port = bound.port != 0 ? bound.port : advertised.port;
  for (const auto& addr : interface_addrs(port)) push_endpoint_candidates(seen, out, addr, on_loopback);
  return out;
}

std::vector<EndpointCandidate> local_endpoint_candidates(const SocketAddr& advertised,
                                                         const SocketAddr& bound) {
  return local_endpoint_candidates(advertised, bound, local_interface_addrs);
}

// Accepts 1, on, yes and true in any ASCII case with white space around them: " YES " is true,
// while "2", an empty value or invalid UTF-8 is false.
bool flag_value(std::optional<std::string_view> value) {
  if (!value) return false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(value->data());
  if (!core::is_valid_utf8(core::ByteView(bytes, value->size()))) return false;
  std::string text(trim_white_space(*value));
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text == "1" || text == "on" || text == "yes" || text == "true";
}

bool env_flag(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return false;
  return flag_value(std::string_view(value));
}

RelaySwitches read_relay_switches() {
  // The values are assigned by position, so this order must follow the fields of RelaySwitches.
  return {env_flag("VOVERE_RELAY_ENABLED"), env_flag("VOVERE_VOLUNTEER_RELAY"),
          env_flag("VOVERE_RELAY_DISABLED")};
}

// Disabling wins over both enabling switches; with no switch set, the node relays only if its
// advertised address is global.
bool relay_capable_for(const RelaySwitches& switches, const SocketAddr& advertised) {
  if (switches.relay_disabled) return false;
  if (switches.relay_enabled || switches.volunteer_relay) return true;
  return is_global_addr(advertised);
}

// Reads the environment on each call, so the answer is not fixed at startup.
bool relay_capable_for(const SocketAddr& advertised) {
  return relay_capable_for(read_relay_switches(), advertised);
}

}  // namespace vovere::net::discovery
