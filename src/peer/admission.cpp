/*
 * Sorts message tags into two compile-time sets and forwards penalties to the shared supervisor
 * state. Connection::admit asks for a message's class to pick the limiter it is charged to, and
 * dispatch later asks whether it is a relay kind; the two penalty functions hold no state of their
 * own and are called inside the caller's hold of the shared lock.
 */
#include "peer/admission.hpp"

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

// Overlaps kGeneralKinds in every kind but RelayData, which is a relay tag charged to the media
// limiter.
constexpr auto kRelayKinds =
    net::PeerMessageKinds::of<M::RelayConnectRequest, M::RelayConnectOffer, M::RelayConnectResponse,
                              M::RelayRouteRequest, M::RelayRouteResponse, M::RelayData,
                              M::HolePunchInfo, M::RelayClose>();

}  // namespace

AdmissionClass admission_class(std::size_t tag) {
  // A tag missing from the general list falls to Media, so a newly added kind lands there until it
  // is listed.
  return kGeneralKinds.contains(tag) ? AdmissionClass::General : AdmissionClass::Media;
}

bool is_relay_tag(std::size_t tag) {
  return kRelayKinds.contains(tag);
}

bool ban_if_due(supervisor::SupervisorShared& s, const core::PeerId& peer) {
  return s.ban_if_due(peer);
}

Refusal count_refusal(supervisor::SupervisorShared& s, const core::PeerId& peer,
                      std::string_view kind, std::uint64_t now, bool counts) {
  return s.refuse_input(peer, kind, now, counts);
}

}  // namespace vovere::peer
