#include "establish/lan.hpp"

#include <algorithm>

#include "core/bytes.hpp"
#include "core/log.hpp"

namespace vovere::establish {
namespace {

using log::kv;
using net::discovery::LanBeacon;

auto lan_log() { return log::get("vovere_net::lan_discovery"); }

void handle_beacon(LanDiscovery& lan, const LanBeacon& beacon, const core::SocketAddr& source,
                   const LanPassInputs& in) {
  if (lan.peers.upsert(beacon, source, in.now_ms)) {
    lan_log()->info("discovered LAN peer {} {} {}", kv("peer", core::to_hex(beacon.node_id)),
                    kv("addr", source.to_string()), kv("quic_port", beacon.quic_port));
  }
  std::optional<core::SocketAddr> dial;
  if (beacon.tcp_port) {
    dial = source;
    dial->port = *beacon.tcp_port;
  }
  // The beacon's hubs stay in the LAN table: an unauthenticated broadcast does not make its
  // sender a member of any hub.
  const LanSighting seen = in.shared ? in.shared(beacon.node_id, dial, beacon.relay) : LanSighting{};
  if (seen.connected || seen.in_routing_table || !dial) return;
  // The node with the larger id waits to be dialled.
  if (!std::lexicographical_compare(lan.node_id.begin(), lan.node_id.end(), beacon.node_id.begin(),
                                    beacon.node_id.end())) {
    return;
  }
  (void)in.commands.try_post(
      command::ConnectToAddress{*dial, beacon.node_id, 1, storage::PeerPathKind::Lan});
}

}  // namespace

bool beacon_due(const std::optional<std::uint64_t>& last_ms, std::uint64_t now_ms) {
  if (!last_ms) return true;
  if (now_ms < *last_ms) return false;
  return (now_ms - *last_ms) / 1000 >= kBeaconIntervalSeconds;
}

asio::awaitable<void> lan_discovery_section(LanDiscovery& lan, LanPassInputs in) {
  if (!lan.socket) co_return;
  if (beacon_due(lan.last_beacon_at_ms, in.now_ms)) {
    LanBeacon beacon{lan.node_id, lan.quic_port, lan.tcp_port, in.hubs, lan.relay, 1};
    const auto bytes = net::discovery::encode_lan_beacon(beacon);
    const auto broadcast =
        core::SocketAddr::v4({255, 255, 255, 255}, net::discovery::kLanDiscoveryPort);
    if (auto sent = lan.socket->send_to(bytes, broadcast); sent) {
      lan.last_beacon_at_ms = in.now_ms;
      lan_log()->debug("sent LAN discovery beacon");
    } else {
      lan_log()->warn("failed to send LAN discovery beacon {}", kv("error", sent.error()));
    }
  }

  // Datagrams already queued are read without waiting; at most four short waits in all.
  // Junk and the node's own beacon are skipped, so that they cannot stop discovery.
  std::size_t read = 0;
  int waits = 0;
  while (read < kLanDatagramsPerPass) {
    auto datagram = lan.socket->try_receive();
    if (!datagram) {
      if (waits == kLanReceiveWaits) break;
      ++waits;
      datagram = co_await lan.socket->receive_for(kLanReceiveWait);
      if (!datagram) break;
    }
    ++read;
    auto beacon = net::discovery::decode_lan_beacon(datagram->bytes);
    if (!beacon || beacon->node_id == lan.node_id) continue;
    handle_beacon(lan, *beacon, datagram->source, in);
  }
}

}  // namespace vovere::establish
