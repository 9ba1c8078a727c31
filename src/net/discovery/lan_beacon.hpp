#pragma once
// The LAN discovery beacon, the table of nodes heard by beacon, and the DHT presence value.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "core/bytes.hpp"
#include "core/socket_addr.hpp"
#include "net/wire/records.hpp"

namespace vovere::net::discovery {

using core::Bytes;
using core::ByteView;
using core::SocketAddr;

inline constexpr std::uint16_t kLanDiscoveryPort = 19384;
// A receiver reads at most this much of a datagram.
inline constexpr std::size_t kMaxBeaconBytes = 2048;

struct LanBeacon {
  core::PeerId node_id{};
  std::uint16_t quic_port = 0;
  std::optional<std::uint16_t> tcp_port;
  std::vector<core::HubId> hubs;
  std::uint64_t relay = 0;
  std::uint16_t version = 1;
  bool operator==(const LanBeacon&) const = default;
};

[[nodiscard]] Bytes encode_lan_beacon(const LanBeacon& beacon);
// Reads the first 2048 bytes at most and nothing past the last field.
[[nodiscard]] std::optional<LanBeacon> decode_lan_beacon(ByteView datagram);

// Node id -> its last beacon, where it came from and when (monotonic ms). Bounded: a new
// node replaces the one heard from longest ago; entries silent for 600 s are dropped.
class LanPeerTable {
 public:
  static constexpr std::size_t kMaxEntries = 256;
  static constexpr std::uint64_t kForgetAfterMs = 600'000;

  struct Entry {
    LanBeacon beacon;
    SocketAddr source;
    std::uint64_t heard_at_ms = 0;
  };

  // True when the node was not in the table before.
  bool upsert(const LanBeacon& beacon, const SocketAddr& source, std::uint64_t now_ms);
  void expire(std::uint64_t now_ms);
  const Entry* get(const core::PeerId& id) const;
  std::size_t size() const { return entries_.size(); }

 private:
  std::map<core::PeerId, Entry> entries_;
};

// The presence value: the candidate list (address text, transport byte, priority), then
// the Unix milliseconds.
[[nodiscard]] Bytes encode_presence_value(const std::vector<EndpointCandidate>& candidates,
                                          std::uint64_t unix_ms);
struct PresenceValue {
  std::vector<EndpointCandidate> candidates;
  std::uint64_t unix_ms = 0;
};
[[nodiscard]] std::optional<PresenceValue> decode_presence_value(ByteView value);
// The candidates of a stored value: the presence value, else a single address text
// standing for (address, Tcp, 120), else none.
[[nodiscard]] std::vector<EndpointCandidate> presence_candidates(ByteView value);

// Sorted by priority, highest first (stable), each address at its first occurrence.
[[nodiscard]] std::vector<SocketAddr> collect_socket_addrs(std::vector<EndpointCandidate> candidates);

// Whether a peer-supplied address may be dialled: not unspecified, multicast or broadcast,
// and not port 0.
[[nodiscard]] bool is_dialable_peer_addr(const SocketAddr& addr);
// At most 8 distinct dialable addresses of one presence record, in candidate order.
inline constexpr std::size_t kMaxPresenceDials = 8;
[[nodiscard]] std::vector<SocketAddr> presence_dial_addrs(ByteView value);

}  // namespace vovere::net::discovery
