#pragma once
// Peer records and DHT messages: the answers come from the shared state's peer table, DHT
// routing table and record store, all under one hold of the shared lock per message.
#include <cstdint>
#include <optional>
#include <vector>

#include "core/bytes.hpp"
#include "net/wire/records.hpp"
#include "supervisor/state.hpp"

namespace vovere::peer {

using supervisor::PeerId;

inline constexpr std::size_t kMaxPeerRecordsAnswer = 20;

// Costs in whole tokens of the DHT request limiter.
inline constexpr std::uint32_t kDhtLookupCost = 1;
inline constexpr std::uint32_t kDhtStoreCost = 4;

// The first 20 peers of the peer table (its order) with an address of a port other than 0,
// each with the routing table's address when it knows the node.
[[nodiscard]] std::vector<net::PeerRecordEntry> peer_records_answer(const supervisor::SupervisorShared& state);

// Inserts each record's first address into the routing table when it is one worth dialling
// (net::dialable_offered_address; loopback only when `loopback_ok`), and rewards an
// identified peer.
void take_peer_records(supervisor::SupervisorShared& state, const std::vector<net::PeerRecordEntry>& records,
                       const std::optional<PeerId>& peer, bool loopback_ok = false);

// Handles one DHT message from `peer` (none: not identified) and gives the answer to write
// back, if any. Requests of an identified peer pass its DHT request limiter; a refusal marks
// it abusive and penalises it. A record is stored only when the peer published it. Listed
// nodes enter the routing table as peer records do; an answer earns a reward only when this
// node asked the peer for it, and one ask is answered once.
[[nodiscard]] std::optional<net::DhtMessage> answer_dht_message(supervisor::SupervisorShared& state,
                                                                const std::optional<PeerId>& peer,
                                                                const net::DhtMessage& message,
                                                                std::uint64_t now_ms,
                                                                bool loopback_ok = false);

}  // namespace vovere::peer
