#pragma once
// What the node's hubs say about a peer or an event, read under one hold of the hubs lock.

#include <optional>
#include <string>
#include <vector>

#include "app/node.hpp"
#include "events/event_envelope.hpp"
#include "events/peer_key_index.hpp"

namespace vovere::app {

// The hubs of `Node::list_hubs`, in its order, in which the peer is an active member.
std::vector<events::HubId> hubs_of_active_member(Node& node, const events::PeerId& peer);

// The held hubs' ids in hex, joined by ", "; "error" when the hubs area is unreadable.
std::string hub_ids_text(Node& node);
// Whether any held hub's graph holds the event.
bool event_in_any_hub(Node& node, const events::EventId& id);

// The banned member of a MemberBan event; nothing for other events or a bad body.
std::optional<events::PeerId> decode_ban_details(const events::EventEnvelope& event);

}  // namespace vovere::app
