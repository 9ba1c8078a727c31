#pragma once
// Small routines the command arms, the connection handler and the relayed-payload handler
// share: own address candidates for hole punching, time defaults, membership filters, text
// defaults, a codec check, the ban-body decoder, list filters and the UPnP log records.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/node.hpp"
#include "core/bytes.hpp"
#include "core/socket_addr.hpp"
#include "crypto/media_keys.hpp"
#include "events/event_envelope.hpp"
#include "events/peer_key_index.hpp"
#include "net/relay/hole_punch.hpp"

namespace vovere::supervisor {

using events::HubId;
using events::PeerId;

// An address to offer, higher priority tried first.
using net::relay::AddressCandidate;

inline constexpr std::uint32_t kGlobalAdvertisedPriority = 200;
inline constexpr std::uint32_t kInterfacePriority = 180;
inline constexpr std::uint32_t kOtherPriority = 100;

using GlobalAddressTest = std::function<bool(const core::SocketAddr&)>;

// The all-zero address of either family. These tests, and the two below, judge an
// IPv4-mapped address (::ffff:a.b.c.d) as the IPv4 address it maps.
bool is_unspecified(const core::SocketAddr& addr);
// 127.0.0.0/8 or ::1.
bool is_loopback(const core::SocketAddr& addr);

// Neither unspecified nor loopback, and a port other than 0.
bool usable_candidate_address(const core::SocketAddr& address);

// The most addresses kept of what a peer offers, and the most one dial task dials: a node
// offers at most this many of its own.
inline constexpr std::size_t kMaxPeerAddresses = 8;

// An address a peer offers that is worth dialling: port not 0, not unspecified, multicast or
// broadcast, and loopback only when `loopback_ok` (the link itself is on loopback).
bool dialable_offered_address(const core::SocketAddr& address, bool loopback_ok);

using net::relay::sort_candidates_by_priority;

// The advertised address (200 when global, else 100), the listen address (100) and the
// interface addresses (180), each usable address once, highest priority first.
// `interface_addrs` are this host's interface addresses with the listen port (or the
// advertised port when the listen port is 0), as the discovery code lists them.
std::vector<AddressCandidate> local_address_candidates(const core::SocketAddr& advertised,
                                                       const core::SocketAddr& listen,
                                                       std::span<const core::SocketAddr> interface_addrs,
                                                       const GlobalAddressTest& is_global_addr);

// The port whose interface addresses `local_address_candidates` wants.
std::uint16_t interface_candidate_port(const core::SocketAddr& advertised,
                                       const core::SocketAddr& listen);

// Addresses a peer offered: the i-th of n gets priority (n - i) x 10 and counts as global.
std::vector<AddressCandidate> candidates_from_addresses(std::span<const core::SocketAddr> addresses);

// The primary first, then the other usable addresses (see usable_candidate_address), each
// once; the primary alone when nothing else remains.
std::vector<core::SocketAddr> candidate_addresses(const core::SocketAddr& primary,
                                                  std::span<const core::SocketAddr> others);

// What the node knows of its own addresses.
struct OwnAddresses {
  core::SocketAddr advertised;
  core::SocketAddr listen;
  // This host's interface addresses with the listen port.
  std::span<const core::SocketAddr> interfaces;
  // Learned at run time (STUN, UPnP).
  std::span<const core::SocketAddr> learned;
};

// The advertised or listen address, a loopback address or an interface address with the
// listen port, or a learned own address.
bool is_own_address(const core::SocketAddr& address, const OwnAddresses& own);

inline constexpr std::uint64_t kDefaultInviteLifetimeMs = 86'400'000;

// The expiry, else one day after `now_ms` (Unix ms, 0 before 1970).
std::uint64_t expiry_or_default(std::optional<std::uint64_t> expiry, std::uint64_t now_ms);
// A deadline is present and `now_ms` is at or after it.
bool deadline_passed(std::optional<std::uint64_t> deadline, std::uint64_t now_ms);

// The hubs of `Node::list_hubs`, in its order, in which the peer is an active member.
std::vector<HubId> hubs_of_active_member(app::Node& node, const PeerId& peer);

inline constexpr std::string_view kRelayHubLabel = "vovere-relay-hub-v1";
// Associated data of hub-sealed relay payloads: the label, then the hub id (51 bytes).
core::ByteArray<51> relay_hub_context(const HubId& hub_id);

// Nothing for VP8 (codec 1); else "Unsupported remote {video|screen share} codec {}; VP8 is
// required for this build."
std::optional<std::string> unsupported_codec_error(std::uint8_t codec, bool screen_share);

// The banned member of a MemberBan event; nothing for other events or a bad body.
std::optional<PeerId> decode_ban_details(const events::EventEnvelope& event);

inline constexpr std::string_view kNoRelayReachedTarget = "no relay peer could reach the target";
std::string relay_failure_text(const std::optional<std::string>& reason);
std::string text_or_unknown(const std::optional<std::string>& text);

// The held hubs' ids in hex, joined by ", "; "error" when the hubs area is unreadable.
std::string hub_ids_text(app::Node& node);
// Whether any held hub's graph holds the event.
bool event_in_any_hub(app::Node& node, const events::EventId& id);

// Every id of the set but `except`.
std::vector<core::Id32> ids_except(const core::KeyedSet<core::Id32>& ids, const core::Id32& except);

// The media root of each peer that has one (its current link's, else its relay static root);
// peers without one are left out. `current_link` gives a connected peer's link id.
std::vector<std::pair<PeerId, crypto::SecretKey>> media_roots_for_peers(
    std::span<const PeerId> peers, crypto::MediaRootTables& tables,
    const std::function<std::optional<std::uint64_t>(const PeerId&)>& current_link,
    const PeerId& local_id, const crypto::PeerAgreement& dh_with_peer_encryption_key);

// Drops the NAT punch entries of the peer.
template <typename Target>
void prune_punch_targets(std::vector<Target>& targets, const PeerId& peer) {
  std::erase_if(targets, [&](const Target& t) { return t.peer == peer; });
}

// Drops every address equal to an own address (IPv6: flow information and scope too).
void remove_own_addresses(std::vector<core::SocketAddr>& addresses,
                          std::span<const core::SocketAddr> own);

void remove_text(std::vector<std::string>& texts, std::string_view text);

void log_upnp_mapped(const core::SocketAddr& external);
void log_upnp_unavailable();

}  // namespace vovere::supervisor
