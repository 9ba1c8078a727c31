#pragma once
// This node's own addresses: the global-address test, the interface enumeration, the own
// endpoint candidates, environment switches and the relay-volunteer rule.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/socket_addr.hpp"
#include "net/wire/records.hpp"

namespace vovere::net::discovery {

using core::SocketAddr;

// True when the IP of `addr` is globally routable; the port is ignored.
[[nodiscard]] bool is_global_addr(const SocketAddr& addr);

// One (interface, IP) pair as the operating system lists it; the port is unused.
struct InterfaceAddr {
  std::string interface;
  SocketAddr ip;
  bool operator==(const InterfaceAddr&) const = default;
};

// The host's interface addresses in the operating system's order, or the error text.
[[nodiscard]] std::expected<std::vector<InterfaceAddr>, std::string> enumerate_interface_addrs();

// The interface name of the IPv4 default route in the text of /proc/net/route (the route
// with the lowest metric when there are several); nullopt when there is none.
[[nodiscard]] std::optional<std::string> default_route_interface(std::string_view proc_net_route);

// The IPv4 address of the interface that carries the default route, port 0.
[[nodiscard]] std::expected<SocketAddr, std::string> default_route_interface_addr();

// The usable addresses of `enumerated` joined with `port`, in order and each once; empty when
// the port is 0. Private IPv4 and unique-local IPv6 addresses stay.
[[nodiscard]] std::vector<SocketAddr> usable_interface_addrs(
    std::span<const InterfaceAddr> enumerated, std::uint16_t port);

// This host's usable interface addresses with `port`; falls back to the default-route
// interface's address when the enumeration fails.
[[nodiscard]] std::vector<SocketAddr> local_interface_addrs(std::uint16_t port);

// local_interface_addrs with the enumeration kept for `max_age`, and past it for as long as the
// system reports no address change (Linux: a netlink watch opened with the first read), so
// that a link or route set up long after the last read does not wait on a new enumeration.
// One per node: its look-ups run on the node's threads, which sit in one network namespace.
// Safe to use from several threads.
class RecentInterfaceAddrs {
 public:
  using Enumerate = std::function<std::expected<std::vector<InterfaceAddr>, std::string>()>;
  explicit RecentInterfaceAddrs(
      std::chrono::steady_clock::duration max_age = std::chrono::seconds(1),
      Enumerate enumerate = enumerate_interface_addrs);
  ~RecentInterfaceAddrs();
  RecentInterfaceAddrs(const RecentInterfaceAddrs&) = delete;
  RecentInterfaceAddrs& operator=(const RecentInterfaceAddrs&) = delete;
  [[nodiscard]] std::vector<SocketAddr> get(std::uint16_t port);

 private:
  // Under the lock: false once an address change (or a lost notice) was reported since the
  // watch opened or was last drained; false too when there is no watch.
  bool unchanged_since_read();
  void open_watch();

  std::mutex mutex_;
  std::chrono::steady_clock::duration max_age_;
  Enumerate enumerate_;
  std::optional<std::vector<InterfaceAddr>> enumerated_;
  std::chrono::steady_clock::time_point at_{};
  int watch_ = -1;
};

// Appends the Quic then Tcp candidate of `addr` unless it is unusable or already in `seen`.
// Loopback addresses are unusable unless `keep_loopback` (a node that listens on loopback).
void push_endpoint_candidates(std::set<SocketAddr>& seen, std::vector<EndpointCandidate>& out,
                              const SocketAddr& addr, bool keep_loopback = false);

using InterfaceAddrsFn = std::function<std::vector<SocketAddr>(std::uint16_t port)>;

// The node's own candidates: the advertised pair, the bound pair, then the interface pairs.
// Loopback addresses take part only when the node is bound to a loopback address.
[[nodiscard]] std::vector<EndpointCandidate> local_endpoint_candidates(const SocketAddr& advertised,
                                                                       const SocketAddr& bound);
// The same with the interface enumeration given.
[[nodiscard]] std::vector<EndpointCandidate> local_endpoint_candidates(
    const SocketAddr& advertised, const SocketAddr& bound, const InterfaceAddrsFn& interface_addrs);

// A switch value: valid UTF-8 which, trimmed and with ASCII lower-cased, is "1", "on", "yes"
// or "true". nullopt (unset) is false.
[[nodiscard]] bool flag_value(std::optional<std::string_view> value);
// The environment variable `name` read as a switch.
[[nodiscard]] bool env_flag(const char* name);

struct RelaySwitches {
  bool relay_enabled = false;    // VOVERE_RELAY_ENABLED
  bool volunteer_relay = false;  // VOVERE_VOLUNTEER_RELAY
  bool relay_disabled = false;   // VOVERE_RELAY_DISABLED
};

// The three relay switches, read from the environment now.
[[nodiscard]] RelaySwitches read_relay_switches();
// Whether a node advertising `advertised` volunteers as a relay under `switches`.
[[nodiscard]] bool relay_capable_for(const RelaySwitches& switches, const SocketAddr& advertised);
// The same with the switches read from the environment each time.
[[nodiscard]] bool relay_capable_for(const SocketAddr& advertised);

}  // namespace vovere::net::discovery
