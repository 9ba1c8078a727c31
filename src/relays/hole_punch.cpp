/*
 * Cuts a peer's offered addresses down to those worth dialling, and keeps the hole-punch table's
 * entry for that peer in two steps. The first step finds or creates the entry and says whether own
 * addresses are wanted; the second stores both sides' candidates. The caller lets go of the lock
 * in between, so the second step looks everything up again and no entry pointer may be carried
 * across.
 */
#include "relays/hole_punch.hpp"

#include <algorithm>
#include <array>

namespace vovere::relays {

namespace {

// Tests only the first `n` bytes, with `n` at most 16: 4 for an IPv4 address, which sits at the
// front of the array, and 15 for the part of ::1 before its last byte.
bool all_zero(const std::array<std::uint8_t, 16>& ip, std::size_t n) {
  return std::all_of(ip.begin(), ip.begin() + static_cast<std::ptrdiff_t>(n), [](std::uint8_t b) { return b == 0; });
}

bool dialable(const core::SocketAddr& a) {
  if (a.port == 0) return false;
  if (a.is_v4()) {
    if (all_zero(a.ip, 4)) return false;
    if (a.ip[0] == 127) return false;                     // loopback
    if (a.ip[0] >= 224 && a.ip[0] <= 239) return false;  // multicast
    if (a.ip[0] == 255 && a.ip[1] == 255 && a.ip[2] == 255 && a.ip[3] == 255) return false;
    return true;
  }
  if (all_zero(a.ip, 16)) return false;
  if (all_zero(a.ip, 15) && a.ip[15] == 1) return false;  // loopback
  if (a.ip[0] == 0xff) return false;                       // multicast
  return true;
}

}  // namespace

std::vector<core::SocketAddr> hole_punch_dial_targets(const std::vector<core::SocketAddr>& offered,
                                                      const core::SocketAddr& advertised,
                                                      const core::SocketAddr& listen) {
  std::vector<core::SocketAddr> out;
  // The cap counts addresses before they are filtered: if ten are offered and the first eight are
  // unusable, the result is empty even when the ninth is good.
  const std::size_t n = std::min(offered.size(), kMaxRelayedHolePunchAddresses);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& addr = offered[i];
    if (!dialable(addr) || addr == advertised || addr == listen) continue;
    // A duplicate keeps its first position, so the targets stay in the order they were offered.
    // The linear search runs over eight entries at most.
    if (std::find(out.begin(), out.end(), addr) != out.end()) continue;
    out.push_back(addr);
  }
  return out;
}

std::optional<bool> open_hole_punch_entry(SupervisorShared& state, const PeerId& local, const PeerId& peer,
                                          std::uint64_t circuit_id, std::uint64_t now_ms) {
  if (state.connections.contains(peer)) return std::nullopt;
  auto& table = state.relay.forwarding.hole_punch;
  auto* entry = table.get(local, peer);
  if (entry == nullptr) {
    // The limit stops new entries only; a peer already in the table is still served when it is
    // full. An entry that is found keeps its state, as `circuit_id` and `now_ms` go only into a
    // new one.
    if (table.size() >= CircuitForwarding::kMaxHolePunchEntries) return std::nullopt;
    entry = &table.entry(local, peer, circuit_id, now_ms);
  }
  // If gathering yields no own addresses the list stays empty, and the next offer asks for them
  // again.
  return entry->local_candidates.empty();
}

net::relay::HolePunchEntry* store_hole_punch_candidates(SupervisorShared& state, const PeerId& local,
                                                        const PeerId& peer, std::span<const net::AddressCandidate> own,
                                                        std::vector<net::relay::AddressCandidate> offered) {
  if (state.connections.contains(peer)) return nullptr;
  auto* entry = state.relay.forwarding.hole_punch.get(local, peer);
  if (entry == nullptr) return nullptr;
  // Another offer may have filled the list while the lock was free; filling only an empty one
  // keeps own candidates from being added twice.
  if (entry->local_candidates.empty())
    for (const auto& c : own) entry->push_local({c.addr, c.priority, c.is_global});
  entry->sort_local();
  entry->set_remote(std::move(offered));
  // The pointer leads into the table, so it may be used only until the caller releases the lock.
  return entry;
}

}  // namespace vovere::relays
