#pragma once
// The bounded table of identified peers: one record per peer whose handshake completed on
// some link. Never evicts; once full it refuses new peers until some are removed. Used only
// under the supervisor's shared-state lock.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/keyed_hash.hpp"
#include "core/socket_addr.hpp"
#include "events/event_id.hpp"
#include "net/net_error.hpp"

namespace vovere::supervisor {

using events::HubId;
using events::PeerId;

struct PeerRecord {
  core::SocketAddr address;  // remote address of the link that completed the handshake
  core::KeyedSet<HubId> hubs;
  PeerId peer_id{};
  std::uint64_t first_seen = 0;  // Unix seconds
  std::uint64_t last_seen = 0;   // Unix seconds
  std::uint64_t counter = 0;
  std::uint8_t flags = 0;
};

inline constexpr std::size_t kMaxPeers = 128;

class PeerTable {
 public:
  explicit PeerTable(std::size_t max_peers = kMaxPeers) : max_peers_(max_peers) {}

  // Adds the record, or replaces the one held for its peer (whole, times and hubs included).
  // A new peer is refused with MaxPeersReached when the table is full; a peer already held
  // is replaced even then, so a reconnecting peer never keeps a stale address.
  net::NetResult<void> insert(PeerRecord record);
  std::optional<PeerRecord> remove(const PeerId& peer);
  PeerRecord* get(const PeerId& peer);
  const PeerRecord* get(const PeerId& peer) const;
  // Sets last_seen; nothing when the peer has no record.
  void set_timestamp(const PeerId& peer, std::uint64_t unix_secs);

  // Peers other than `except` whose record's address has the IP address of `source` (a
  // mapped IPv4 address as the one it maps); 0 for an unspecified source (a pipe link).
  std::size_t identified_from(const core::SocketAddr& source, const PeerId& except) const;

  std::size_t size() const { return records_.size(); }
  std::size_t max_peers() const { return max_peers_; }
  bool contains(const PeerId& peer) const { return records_.contains(peer); }
  const core::KeyedMap<PeerId, PeerRecord>& records() const { return records_; }

 private:
  core::KeyedMap<PeerId, PeerRecord> records_;
  std::size_t max_peers_;
};

}  // namespace vovere::supervisor
