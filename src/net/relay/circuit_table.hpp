#pragma once
// The circuits a relay node carries: each joins a route's requester and its target, at most
// 64 in all and 10 per peer. Used under the supervisor's shared lock; no lock of its own.

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "core/bytes.hpp"
#include "core/keyed_hash.hpp"

namespace vovere::net {

struct RelayCircuit {
  std::uint64_t id = 0;
  core::Id32 peer_a{};  // the requester
  core::Id32 peer_b{};  // the target
  // Unix milliseconds.
  std::uint64_t opened_at = 0;
  // Payload bytes forwarded so far.
  std::uint64_t bytes = 0;
  bool open = true;
  bool operator==(const RelayCircuit&) const = default;
};

inline constexpr std::uint64_t kMaxRelayCircuits = 64;
inline constexpr std::size_t kMaxCircuitsPerPeer = 10;

inline constexpr std::string_view kRelayAtCapacity = "relay at capacity";
inline constexpr std::string_view kPeerCircuitLimit = "peer circuit limit reached";
inline constexpr std::string_view kCircuitIdInUse = "circuit id in use";

class CircuitTable {
 public:
  explicit CircuitTable(std::uint64_t max_circuits = kMaxRelayCircuits) : max_circuits_(max_circuits) {}

  // Empty on success; otherwise the refusal's text. An id already in the table is refused,
  // so that two requesters choosing the same id never share a circuit.
  [[nodiscard]] std::optional<std::string_view> open(const core::Id32& peer_a, const core::Id32& peer_b,
                                                     std::uint64_t circuit_id, std::uint64_t now);
  // The removed circuit, with open false.
  std::optional<RelayCircuit> close(std::uint64_t circuit_id);
  // The other end when peer is one of the circuit's two ends.
  [[nodiscard]] std::optional<core::Id32> other_end(std::uint64_t circuit_id, const core::Id32& peer) const;
  RelayCircuit* find(std::uint64_t circuit_id);
  // The ids of the peer's circuits.
  std::vector<std::uint64_t> circuits_of(const core::Id32& peer) const;
  std::size_t size() const { return circuits_.size(); }
  std::size_t peer_entries() const { return by_peer_.size(); }

 private:
  std::uint64_t max_circuits_;
  std::unordered_map<std::uint64_t, RelayCircuit> circuits_;
  core::KeyedMap<core::Id32, core::KeyedSet<core::ByteArray<8>>> by_peer_;
};

// A random first circuit id in [1, 2^62], so that requesters do not all count from 1.
[[nodiscard]] std::uint64_t first_circuit_id();

}  // namespace vovere::net
