#include "peer/admission.hpp"

#include "core/log.hpp"
#include "net/wire/peer_message.hpp"
#include "supervisor/state.hpp"

namespace vovere::peer {

namespace {

using M = net::PeerMessage;

// Control and request kinds pass the general limiter; relay data and hub traffic the media
// limiter's bucket.
constexpr auto kGeneralKinds =
    net::PeerMessageKinds::of<M::Hello, M::HelloAck, M::PeerRecordsRequest, M::PeerRecords, M::Dht,
                              M::RelayConnectRequest, M::RelayConnectOffer, M::RelayConnectResponse,
                              M::RelayRouteRequest, M::RelayRouteResponse, M::HolePunchInfo,
                              M::RelayClose, M::EventNotice, M::EventRequest, M::Ping, M::Pong,
                              M::HubJoinRequest, M::HubJoinAnswer>();

constexpr auto kRelayKinds =
    net::PeerMessageKinds::of<M::RelayConnectRequest, M::RelayConnectOffer, M::RelayConnectResponse,
                              M::RelayRouteRequest, M::RelayRouteResponse, M::RelayData,
                              M::HolePunchInfo, M::RelayClose>();

}  // namespace

AdmissionClass admission_class(std::size_t tag) {
  return kGeneralKinds.contains(tag) ? AdmissionClass::General : AdmissionClass::Media;
}

bool is_relay_tag(std::size_t tag) {
  return kRelayKinds.contains(tag);
}

bool ban_if_due(supervisor::SupervisorShared& s, const core::PeerId& peer) {
  if (!s.admission.scores.is_banned(peer)) return false;
  log::get("vovere::supervisor")->warn("banning peer {}", log::kv("peer", core::to_hex(peer)));
  s.peer_records.remove(peer);
  s.hub_peers.remove_peer(peer);
  s.connections.erase(peer);
  return true;
}

Refusal count_refusal(supervisor::SupervisorShared& s, const core::PeerId& peer,
                      std::string_view kind, std::uint64_t now, bool counts) {
  Refusal out;
  if (auto held_back = s.admission.warnings.admit(peer, kind, now))
    out.note = supervisor::suppressed_note(*held_back);
  if (!counts) return out;
  s.admission.scores.penalize(peer);
  out.banned = ban_if_due(s, peer);
  return out;
}

}  // namespace vovere::peer
