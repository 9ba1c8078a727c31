#include "peer/dht.hpp"

#include "core/log.hpp"
#include "net/discovery/dht.hpp"
#include "net/peer_addresses.hpp"

namespace vovere::peer {

using supervisor::SupervisorShared;
using Dht = net::DhtMessage;

namespace {

auto slog() {
  return log::get("vovere::supervisor");
}

using Ask = supervisor::DiscoveryTables::Ask;

void insert_contacts(SupervisorShared& s, const std::vector<net::DhtContact>& contacts,
                     bool loopback_ok) {
  for (const auto& c : contacts)
    if (net::dialable_offered_address(c.addr, loopback_ok))
      s.discovery.routing.insert(c.node_id, c.addr);
}

// The most bytes of one record's value: 4,096 records then hold at most 16 MiB.
constexpr std::size_t kMaxDhtValueBytes = 4096;

void log_dropped_value(const std::optional<PeerId>& peer) {
  slog()->debug("dropping unrequested dht value {}",
                log::kv("peer", peer ? core::to_hex(*peer) : std::string()));
}

// A received record goes through the store's bounds; its outcome is the store's business.
void put_record(SupervisorShared& s, const net::DhtRecord& record, std::uint64_t now_ms) {
  (void)s.discovery.records.put_received(record, now_ms / 1000);
}

}  // namespace

std::vector<net::PeerRecordEntry> peer_records_answer(const SupervisorShared& s) {
  std::vector<net::PeerRecordEntry> out;
  for (const auto& [id, record] : s.peer_records.records()) {
    if (out.size() >= kMaxPeerRecordsAnswer) break;
    net::discovery::PeerTableRecord row{record.peer_id, record.address, record.last_seen,
                                        std::uint64_t{record.flags} & 1u};
    if (auto entry = net::discovery::peer_record_for(row, s.discovery.routing))
      out.push_back(std::move(*entry));
  }
  return out;
}

void take_peer_records(SupervisorShared& s, const std::vector<net::PeerRecordEntry>& records,
                       const std::optional<PeerId>& peer, bool loopback_ok) {
  for (const auto& r : records)
    if (!r.addresses.empty() && net::dialable_offered_address(r.addresses.front(), loopback_ok))
      s.discovery.routing.insert(r.node_id, r.addresses.front());
  if (peer) s.admission.scores.reward(*peer);
}

std::optional<Dht> answer_dht_message(SupervisorShared& s, const std::optional<PeerId>& peer,
                                      const Dht& message, std::uint64_t now_ms, bool loopback_ok) {
  // An identified peer's request passes the limiter; a refusal marks and penalises it.
  auto allowed = [&](std::uint32_t cost) {
    if (!peer) return true;
    if (s.admission.dht.check(*peer, cost, now_ms)) return true;
    s.admission.dht.mark_abusive(*peer, now_ms);
    s.admission.scores.penalize(*peer);
    return false;
  };
  auto reward = [&] {
    if (peer) s.admission.scores.reward(*peer);
  };
  // An answer earns the reward only once per ask of this node.
  auto reward_answer = [&](Ask kind) {
    if (peer && s.discovery.take_answer(*peer, kind, now_ms)) s.admission.scores.reward(*peer);
  };
  auto& routing = s.discovery.routing;
  if (const auto* find = std::get_if<Dht::FindNode>(&message.value)) {
    if (!allowed(kDhtLookupCost)) return std::nullopt;
    return Dht(Dht::Nodes{routing.closest(find->target)});
  }
  if (const auto* nodes = std::get_if<Dht::Nodes>(&message.value)) {
    insert_contacts(s, nodes->contacts, loopback_ok);
    reward_answer(Ask::Nodes);
    return std::nullopt;
  }
  if (const auto* store = std::get_if<Dht::Store>(&message.value)) {
    if (!allowed(kDhtStoreCost)) return Dht(Dht::StoreAck{false});
    // Only the publisher itself may store its record.
    if (!peer || store->record.publisher != *peer) {
      slog()->warn("dropping DHT record stored for another publisher {}",
                   log::kv("peer", peer ? core::to_hex(*peer) : std::string()));
      return Dht(Dht::StoreAck{false});
    }
    if (store->record.value.size() > kMaxDhtValueBytes) {
      log_dropped_value(peer);
      return Dht(Dht::StoreAck{false});
    }
    put_record(s, store->record, now_ms);
    reward();
    return Dht(Dht::StoreAck{true});
  }
  if (const auto* ack = std::get_if<Dht::StoreAck>(&message.value)) {
    if (!peer || !s.discovery.take_answer(*peer, Ask::Store, now_ms)) return std::nullopt;
    if (ack->stored) reward();
    return std::nullopt;
  }
  if (const auto* find = std::get_if<Dht::FindValue>(&message.value)) {
    if (!allowed(kDhtLookupCost)) return std::nullopt;
    const auto records = s.discovery.records.get(find->key);
    if (!records.empty()) return Dht(Dht::Value{records.front(), {}});
    return Dht(Dht::Value{std::nullopt, routing.closest(find->key)});
  }
  if (const auto* value = std::get_if<Dht::Value>(&message.value)) {
    // Only an answer to a FindValue this node sent that peer counts (for a record, one for
    // its key). A record is taken from its publisher only, as a Store is, and within the value
    // bound; anything else earns nothing.
    const std::optional<core::Id32> key =
        value->record ? std::optional<core::Id32>(value->record->key) : std::nullopt;
    if (!peer || !s.discovery.was_asked(*peer, key, now_ms) ||
        (value->record &&
         (value->record->publisher != *peer || value->record->value.size() > kMaxDhtValueBytes)) ||
        !s.discovery.take_answer(*peer, Ask::Value, now_ms)) {
      log_dropped_value(peer);
      return std::nullopt;
    }
    if (value->record) {
      s.discovery.asked_keys.erase({*peer, value->record->key});
      put_record(s, *value->record, now_ms);
    }
    insert_contacts(s, value->closer, loopback_ok);
    reward();
    return std::nullopt;
  }
  if (std::holds_alternative<Dht::DhtPing>(message.value)) {
    if (!allowed(kDhtLookupCost)) return std::nullopt;
    return Dht(Dht::DhtPong{});
  }
  // DhtPong
  if (peer) {
    routing.mark_seen(*peer, now_ms / 1000);
    reward_answer(Ask::Pong);
  }
  return std::nullopt;
}

}  // namespace vovere::peer
