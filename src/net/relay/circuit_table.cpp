/*
 * Tracks relay circuits between pairs of peers, indexed both by circuit id and by peer. Opening
 * and closing update the two indexes together, so that per-peer limits and listings agree with the
 * circuits that exist.
 */
#include "net/relay/circuit_table.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "crypto/random.hpp"

namespace vovere::net {

namespace {

// Copies the id in the machine's own byte order. id_of reverses it, so the key is meaningful only
// inside this process.
core::ByteArray<8> id_key(std::uint64_t id) {
  core::ByteArray<8> k;
  std::memcpy(k.data(), &id, 8);
  return k;
}

std::uint64_t id_of(const core::ByteArray<8>& k) {
  std::uint64_t id;
  std::memcpy(&id, k.data(), 8);
  return id;
}

}  // namespace

std::optional<std::string_view> CircuitTable::open(const core::Id32& peer_a, const core::Id32& peer_b,
                                                   std::uint64_t circuit_id, std::uint64_t now) {
  // All refusals come before the first insertion, so a refused circuit leaves both indexes
  // unchanged.
  if (circuits_.size() >= max_circuits_) return kRelayAtCapacity;
  const auto count = [&](const core::Id32& peer) -> std::size_t {
    auto it = by_peer_.find(peer);
    return it == by_peer_.end() ? 0 : it->second.size();
  };
  // Equivalent to count >= limit: with a limit of 4, a peer holding 3 circuits may open another
  // and one holding 4 may not.
  if (count(peer_a) > kMaxCircuitsPerPeer - 1 || count(peer_b) > kMaxCircuitsPerPeer - 1) return kPeerCircuitLimit;
  if (circuits_.contains(circuit_id)) return kCircuitIdInUse;
  circuits_.emplace(circuit_id, RelayCircuit{circuit_id, peer_a, peer_b, now, 0, true});
  by_peer_[peer_a].insert(id_key(circuit_id));
  by_peer_[peer_b].insert(id_key(circuit_id));
  return std::nullopt;
}

std::optional<RelayCircuit> CircuitTable::close(std::uint64_t circuit_id) {
  auto it = circuits_.find(circuit_id);
  if (it == circuits_.end()) return std::nullopt;
  // Copied before the erase because the loop below and the return value still need it.
  RelayCircuit circuit = it->second;
  circuits_.erase(it);
  for (const auto* peer : {&circuit.peer_a, &circuit.peer_b}) {
    auto p = by_peer_.find(*peer);
    // When both ends are the same peer, the first pass may already have removed its entry.
    if (p == by_peer_.end()) continue;
    p->second.erase(id_key(circuit_id));
    // Empty sets are dropped so that by_peer_ does not grow with peers that have no circuits left.
    if (p->second.empty()) by_peer_.erase(p);
  }
  circuit.open = false;
  return circuit;
}

// A peer that is not an end of the circuit gets the same empty answer as an unknown id.
std::optional<core::Id32> CircuitTable::other_end(std::uint64_t circuit_id, const core::Id32& peer) const {
  auto it = circuits_.find(circuit_id);
  if (it == circuits_.end()) return std::nullopt;
  if (peer == it->second.peer_a) return it->second.peer_b;
  if (peer == it->second.peer_b) return it->second.peer_a;
  return std::nullopt;
}

RelayCircuit* CircuitTable::find(std::uint64_t circuit_id) {
  auto it = circuits_.find(circuit_id);
  return it == circuits_.end() ? nullptr : &it->second;
}

std::vector<std::uint64_t> CircuitTable::circuits_of(const core::Id32& peer) const {
  std::vector<std::uint64_t> out;
  auto it = by_peer_.find(peer);
  if (it == by_peer_.end()) return out;
  for (const auto& k : it->second) out.push_back(id_of(k));
  std::sort(out.begin(), out.end());
  return out;
}

std::uint64_t first_circuit_id() {
  std::uint64_t r = 0;
  crypto::random_bytes(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&r), sizeof r));
  // Maps the random value into 1 to 2^62, so the id is never 0: a value of 2^62 gives 1, and 2^62
  // - 1 gives 2^62.
  return (r % (std::uint64_t{1} << 62)) + 1;
}

}  // namespace vovere::net
