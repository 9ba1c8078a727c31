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
#include "app/node_queries.hpp"
#include "core/bytes.hpp"
#include "core/socket_addr.hpp"
#include "crypto/media_keys.hpp"
#include "events/event_envelope.hpp"
#include "events/peer_key_index.hpp"
#include "net/peer_addresses.hpp"

namespace vovere::supervisor {

using events::HubId;
using events::PeerId;

// Address judgments and candidates live in net; their names stay here for the supervisor.
using net::AddressCandidate;
using net::candidate_addresses;
using net::candidates_from_addresses;
using net::dialable_offered_address;
using net::GlobalAddressTest;
using net::interface_candidate_port;
using net::is_loopback;
using net::is_unspecified;
using net::kGlobalAdvertisedPriority;
using net::kInterfacePriority;
using net::kMaxPeerAddresses;
using net::kOtherPriority;
using net::local_address_candidates;
using net::sort_candidates_by_priority;
using net::usable_candidate_address;

// Lookups over the node's hubs live in app.
using app::decode_ban_details;
using app::event_in_any_hub;
using app::hub_ids_text;
using app::hubs_of_active_member;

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

inline constexpr std::string_view kRelayHubLabel = "vovere-relay-hub-v1";
// Associated data of hub-sealed relay payloads: the label, then the hub id (51 bytes).
core::ByteArray<51> relay_hub_context(const HubId& hub_id);

inline constexpr std::string_view kNoRelayReachedTarget = "no relay peer could reach the target";
std::string relay_failure_text(const std::optional<std::string>& reason);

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
