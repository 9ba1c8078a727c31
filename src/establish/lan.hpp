#pragma once
// Section 1 of the tick's LAN and NAT-punch pass: the LAN beacon out, the beacons of other
// nodes in. The socket sits behind a small interface so that the section runs on scripted
// datagrams.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "net/discovery/lan_beacon.hpp"
#include "supervisor/state.hpp"

namespace vovere::establish {

using namespace supervisor;

struct Datagram {
  core::Bytes bytes;
  core::SocketAddr source;
};

class LanSocket {
 public:
  virtual ~LanSocket() = default;
  virtual std::expected<void, std::string> send_to(core::ByteView bytes,
                                                   const core::SocketAddr& to) = 0;
  // A datagram already queued, without waiting.
  virtual std::optional<Datagram> try_receive() = 0;
  // Waits at most `limit` for one datagram; none on time-out or error.
  virtual asio::awaitable<std::optional<Datagram>> receive_for(std::chrono::milliseconds limit) = 0;
};

struct LanDiscovery {
  std::unique_ptr<LanSocket> socket;
  std::optional<std::uint64_t> last_beacon_at_ms;  // monotonic
  PeerId node_id{};
  std::uint16_t quic_port = 0;
  std::optional<std::uint16_t> tcp_port;
  std::uint64_t relay = 0;
  net::discovery::LanPeerTable peers;
};

inline constexpr std::uint64_t kBeaconIntervalSeconds = 10;
inline constexpr int kLanReceiveWaits = 4;
inline constexpr std::chrono::milliseconds kLanReceiveWait{50};
inline constexpr std::size_t kLanDatagramsPerPass = 64;

// What the shared state said of a beacon's sender; filled under the shared lock.
struct LanSighting {
  bool connected = false;
  bool in_routing_table = false;
};
// Under the shared lock: notes whether N is connected and already routed, enters (N, D)
// into the routing table when D exists, and sets a connected N's relay value.
using LanSharedStep = std::function<LanSighting(const PeerId& node,
                                                const std::optional<core::SocketAddr>& dial,
                                                std::uint64_t relay)>;

struct LanPassInputs {
  std::vector<HubId> hubs;
  std::uint64_t now_ms = 0;  // monotonic
  LanSharedStep shared;
  CommandSender commands;
};

// Whether a beacon is due at now (absent, or 10 whole seconds since the last; a clock that
// reads earlier is not due).
[[nodiscard]] bool beacon_due(const std::optional<std::uint64_t>& last_ms, std::uint64_t now_ms);

asio::awaitable<void> lan_discovery_section(LanDiscovery& lan, LanPassInputs in);

}  // namespace vovere::establish
