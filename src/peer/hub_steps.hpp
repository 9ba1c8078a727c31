#pragma once
// The hub replication and join steps that a direct link and a relay circuit answer alike:
// which requested events a peer may see, the frontier comparison with its reply throttle,
// the events a sync request lacks, applying a sync response, and the join-request rule.
// Each step takes the node's locks for short synchronous sections and the shared lock only
// after the node's are released; nothing here writes to a link.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/node.hpp"
#include "core/bytes.hpp"
#include "events/event_envelope.hpp"
#include "net/framing.hpp"
#include "net/wire/peer_message.hpp"
#include "supervisor/runtime.hpp"
#include "supervisor/state.hpp"

namespace vovere::peer {

using namespace supervisor;

using events::EventId;

// A request is looked at up to this many ids; the rest are ignored.
inline constexpr std::size_t kMaxRequestedEventIds = 4096;
// A frontier or sync request is looked at up to this many tips.
inline constexpr std::size_t kMaxFrontierTips = 1024;
// The events of one batch or sync response stay below this many encoded bytes, so that the
// message with its other fields fits one frame.
inline constexpr std::size_t kMaxEventBytesPerMessage = net::kMaxFrameSize - 65'536;

inline constexpr std::string_view kJoinHandshakeIncomplete = "handshake not complete";
inline constexpr std::string_view kJoinBanned = "you are banned from this hub";
inline constexpr std::string_view kJoinInvalidInvite = "invalid or missing invite token";

// The requested events `peer` may see, among the first kMaxRequestedEventIds ids: identity
// events first (request order), then for each held hub (map order) the hub's events in
// request order, when the peer is an active member there; elsewhere only a MemberBan or
// MemberKick whose target is the peer. Unknown ids are left out.
[[nodiscard]] std::vector<events::EventEnvelope> collect_requested_events(app::Node& node, const PeerId& peer,
                                                                         std::span<const EventId> ids);

// The events in order, cut into runs whose encoded size stays below `max_bytes` (an event
// larger than that travels alone). No events give one empty run.
[[nodiscard]] std::vector<std::vector<events::EventEnvelope>> split_events_for_frames(
    std::vector<events::EventEnvelope> events, std::size_t max_bytes = kMaxEventBytesPerMessage);

// The hub's current tips in the tip set's order; none when the hub is not held.
[[nodiscard]] std::optional<std::vector<EventId>> hub_tips(app::Node& node, const HubId& hub);

// What to send back for a peer's frontier: a SyncRequest when the peer holds tips this node
// lacks (or this node's copy is empty), then this node's own frontier when it differs from
// the peer's and the (peer, hub) throttle allows. Empty for a hub the node does not hold.
[[nodiscard]] std::vector<net::PeerMessage> answer_frontier_exchange(
    app::Node& node, Shared<SupervisorShared>& shared, const PeerId& peer,
    const net::PeerMessage::FrontierExchange& exchange, std::uint64_t now_ms,
    std::uint64_t throttle_ms = kFrontierReplyIntervalMs);

// One FrontierExchange with the current tips for each held hub in which the peer is an
// active member.
[[nodiscard]] std::vector<net::PeerMessage> frontier_exchanges_for_peer(app::Node& node, const PeerId& peer);
// The same for each held hub of the set.
[[nodiscard]] std::vector<net::PeerMessage> frontier_exchanges_for_hubs(app::Node& node,
                                                                      const core::KeyedSet<HubId>& hubs);

// The events of the hub that are neither in `frontier` (its first kMaxFrontierTips tips) nor
// its ancestors, in topological order, as SyncResponses that each fit a frame; none when the
// hub is not held.
[[nodiscard]] std::optional<std::vector<net::PeerMessage::SyncResponse>> sync_responses_for(
    app::Node& node, const HubId& hub, std::span<const EventId> frontier,
    std::size_t max_bytes = kMaxEventBytesPerMessage);

struct SyncApplied {
  enum class Kind : std::uint8_t { NotHeld, ProofMismatch, Applied, Failed };
  Kind kind = Kind::NotHeld;
  // Applied: whether the hub changed, and the state's debug form.
  bool changed = false;
  std::string status;
  std::string error;
};

// Applies a received sync response to its hub, then persists the pending events. A response
// whose snapshot and proof name different hubs changes nothing.
[[nodiscard]] SyncApplied apply_sync_response(app::Node& node, net::PeerMessage::SyncResponse response);

// The debug form of a sync state, e.g. "Completed { events_applied: 3 }".
[[nodiscard]] std::string sync_state_text(const sync::SyncState& state);

struct JoinDecision {
  net::PeerMessage::HubJoinAnswer answer;
  // The admission event when the request was accepted.
  std::optional<events::EventEnvelope> admission;
};

// The answer to a hub join request of an identified peer: refused with kJoinBanned for a
// banned peer, with kJoinInvalidInvite for a token shorter than 32 bytes, an invite the hub
// does not hold live, or a failed admission; otherwise accepted with the peer admitted by
// an InviteAccept event. With `log`, the checks are logged (the invite by its first 4 bytes).
[[nodiscard]] JoinDecision decide_hub_join(app::Node& node, const HubId& hub,
                                           const std::optional<core::Bytes>& token, const PeerId& peer,
                                           bool log);

// The hub's subscribers other than `except` and the local node, ascending.
[[nodiscard]] std::vector<PeerId> hub_subscribers_except(SupervisorShared& state, const HubId& hub,
                                                        const PeerId& except);
// Records the peer as a subscriber of the hub and in the hub's peer set.
void record_hub_peer(SupervisorShared& state, const HubId& hub, const PeerId& peer);

// The joiner's side of an accepted join: a placeholder for a hub the node does not hold, its
// owner always 32 zero bytes (the genuine genesis derives the hub id and is accepted anyway,
// while a claimed owner could take the copy over), and the local node and the answering peer
// recorded as the hub's subscribers.
void enter_joined_hub(app::Node& node, Shared<SupervisorShared>& shared, const HubId& hub,
                      const std::optional<PeerId>& answering);

// The text, else "unknown".
std::string text_or_unknown(const std::optional<std::string>& text);

}  // namespace vovere::peer
