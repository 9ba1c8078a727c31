/*
 * Holds one record per peer id in a map whose size cap is tested only when a new id is added. The
 * record carries its own id, and insert files it under that id. Callers update a held record
 * through the pointer from get, as set_timestamp does, and such a pointer must not be used once
 * the record is removed.
 */
#include "supervisor/peer_table.hpp"

#include <algorithm>
#include <utility>

namespace vovere::supervisor {

net::NetResult<void> PeerTable::insert(PeerRecord record) {
  if (auto it = records_.find(record.peer_id); it != records_.end()) {
    it->second = std::move(record);
    return {};
  }
  if (records_.size() >= max_peers_) return std::unexpected(net::NetError::max_peers_reached(max_peers_));
  // Copied out first, so that the key does not refer into the record being moved from.
  const PeerId key = record.peer_id;
  records_.emplace(key, std::move(record));
  return {};
}

std::optional<PeerRecord> PeerTable::remove(const PeerId& peer) {
  auto node = records_.extract(peer);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

PeerRecord* PeerTable::get(const PeerId& peer) {
  auto it = records_.find(peer);
  return it == records_.end() ? nullptr : &it->second;
}

const PeerRecord* PeerTable::get(const PeerId& peer) const {
  auto it = records_.find(peer);
  return it == records_.end() ? nullptr : &it->second;
}

void PeerTable::set_timestamp(const PeerId& peer, std::uint64_t unix_secs) {
  if (auto* record = get(peer)) record->last_seen = unix_secs;
}

std::size_t PeerTable::identified_from(const core::SocketAddr& source, const PeerId& except) const {
  const auto ip = source.unmapped();
  // An all-zero address names no host; without this return, records holding one would count as
  // sharing a source.
  if (std::all_of(ip.ip.begin(), ip.ip.end(), [](std::uint8_t b) { return b == 0; })) return 0;
  std::size_t n = 0;
  for (const auto& [peer, record] : records_) {
    const auto other = record.address.unmapped();
    if (peer != except && other.family == ip.family && other.ip == ip.ip) ++n;
  }
  return n;
}

}  // namespace vovere::supervisor
