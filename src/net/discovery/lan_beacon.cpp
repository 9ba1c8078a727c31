/*
 * Encodes and decodes LAN beacons and presence values, remembers which nodes were heard, and picks
 * addresses to dial. Each decoder reads its fields in the order its encoder writes them and gives
 * up on the first one that fails. For dialling, presence_dial_addrs takes a stored value through
 * presence_candidates, sorting with duplicate removal, and the address filter.
 */
#include "net/discovery/lan_beacon.hpp"

#include <algorithm>
#include <set>

#include "core/compact.hpp"
#include "net/discovery/invite_links.hpp"

namespace vovere::net::discovery {
namespace {

using core::Cursor;
using core::DecodeResult;

DecodeResult<EndpointCandidate> read_candidate(Cursor& in) {
  EndpointCandidate c;
  VOVERE_TRY(c.addr, core::decode_socket_addr_text(in));
  VOVERE_TRY(std::uint32_t transport, core::decode_enum_index(in, 2));
  c.transport = static_cast<TransportKind>(transport);
  VOVERE_TRY(c.priority, core::decode_u16(in));
  return c;
}

// The field order is the wire format and must stay equal to that of encode_lan_beacon.
DecodeResult<LanBeacon> read_beacon(Cursor& in) {
  LanBeacon b;
  VOVERE_TRY(b.node_id, core::decode_id(in));
  VOVERE_TRY(b.quic_port, core::decode_u16(in));
  VOVERE_TRY(b.tcp_port, core::decode_option<std::uint16_t>(in, core::decode_u16));
  VOVERE_TRY(b.hubs, core::decode_id_list(in));
  VOVERE_TRY(b.relay, core::decode_u64(in));
  VOVERE_TRY(b.version, core::decode_u16(in));
  return b;
}

}  // namespace

Bytes encode_lan_beacon(const LanBeacon& b) {
  Bytes out;
  core::encode_id(out, b.node_id);
  core::encode_varint_u16(out, b.quic_port);
  core::encode_option(out, b.tcp_port,
                      [](Bytes& o, std::uint16_t port) { core::encode_varint_u16(o, port); });
  core::encode_id_list(out, b.hubs);
  core::encode_varint_u64(out, b.relay);
  core::encode_varint_u16(out, b.version);
  return out;
}

std::optional<LanBeacon> decode_lan_beacon(ByteView datagram) {
  // The cut comes before decoding, so a beacon whose fields run past the limit fails as truncated.
  Cursor in(datagram.first(std::min(datagram.size(), kMaxBeaconBytes)));
  auto beacon = read_beacon(in);
  if (!beacon) return std::nullopt;
  return std::move(*beacon);
}

bool LanPeerTable::upsert(const LanBeacon& beacon, const SocketAddr& source, std::uint64_t now_ms) {
  // Expiring first means a node that returns after a long silence is reported as new, and stale
  // entries free their places before a live one is evicted.
  expire(now_ms);
  auto it = entries_.find(beacon.node_id);
  if (it != entries_.end()) {
    it->second = Entry{beacon, source, now_ms};
    return false;
  }
  // Reached only for an unknown node, so refreshing a known one in a full table evicts nobody. The
  // search for the oldest scans the whole table.
  if (entries_.size() >= kMaxEntries) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      return a.second.heard_at_ms < b.second.heard_at_ms;
    });
    entries_.erase(oldest);
  }
  entries_.emplace(beacon.node_id, Entry{beacon, source, now_ms});
  return true;
}

void LanPeerTable::expire(std::uint64_t now_ms) {
  std::erase_if(entries_, [now_ms](const auto& item) {
    // The first test keeps the unsigned subtraction from wrapping when `now_ms` lies before the
    // stored time. An entry aged exactly 600,000 ms stays; at 600,001 it goes.
    return now_ms > item.second.heard_at_ms && now_ms - item.second.heard_at_ms > kForgetAfterMs;
  });
}

// The pointer leads into the table: it is valid until the entry is erased by upsert or expire, and
// a later beacon from the same node changes what it shows.
const LanPeerTable::Entry* LanPeerTable::get(const core::PeerId& id) const {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : &it->second;
}

Bytes encode_presence_value(const std::vector<EndpointCandidate>& candidates, std::uint64_t unix_ms) {
  Bytes out;
  write_candidates(out, candidates);
  core::encode_varint_u64(out, unix_ms);
  return out;
}

std::optional<PresenceValue> decode_presence_value(ByteView value) {
  Cursor in(value);
  PresenceValue out;
  auto candidates = core::decode_list<EndpointCandidate>(in, read_candidate);
  if (!candidates) return std::nullopt;
  auto ms = core::decode_u64(in);
  if (!ms) return std::nullopt;
  out.candidates = std::move(*candidates);
  out.unix_ms = *ms;
  return out;
}

std::vector<EndpointCandidate> presence_candidates(ByteView value) {
  if (auto presence = decode_presence_value(value)) return std::move(presence->candidates);
  // A fresh cursor starts again at the first byte, whatever the failed attempt had consumed.
  Cursor in(value);
  if (auto addr = core::decode_socket_addr_text(in)) {
    return {EndpointCandidate{*addr, TransportKind::Tcp, 120}};
  }
  return {};
}

// Sorting before removing duplicates keeps each address at its highest priority: A at 160, B at
// 220 and A at 210 give B, then A.
std::vector<SocketAddr> collect_socket_addrs(std::vector<EndpointCandidate> candidates) {
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.priority > b.priority; });
  std::vector<SocketAddr> out;
  std::set<SocketAddr> seen;
  for (const auto& c : candidates) {
    if (seen.insert(c.addr).second) out.push_back(c.addr);
  }
  return out;
}

bool is_dialable_peer_addr(const SocketAddr& addr) {
  if (addr.port == 0) return false;
  if (addr.is_v4()) {
    const auto o = addr.v4_octets();
    if (o == std::array<std::uint8_t, 4>{0, 0, 0, 0}) return false;
    if (o == std::array<std::uint8_t, 4>{255, 255, 255, 255}) return false;
    // 224 to 239 is the IPv4 multicast range; the last line tests the IPv6 one, ff00::/8.
    if (o[0] >= 224 && o[0] <= 239) return false;
    return true;
  }
  if (std::all_of(addr.ip.begin(), addr.ip.end(), [](std::uint8_t b) { return b == 0; })) return false;
  return addr.ip[0] != 0xff;
}

std::vector<SocketAddr> presence_dial_addrs(ByteView value) {
  std::vector<SocketAddr> out;
  for (const auto& addr : collect_socket_addrs(presence_candidates(value))) {
    // Only accepted addresses count towards the limit, so three undialable ones followed by ten
    // good ones still yield eight.
    if (out.size() == kMaxPresenceDials) break;
    if (is_dialable_peer_addr(addr)) out.push_back(addr);
  }
  return out;
}

}  // namespace vovere::net::discovery
