#pragma once
// The steps of acting on membership changes after received or published hub events: peers
// that lost their membership are detached from the hub's index entry, and a hub from which
// the local identity was removed is dropped whole. The caller runs the index steps under
// its shared-state lock and sends the status text and the hubs-changed event after them.

#include <string>

#include "app/node.hpp"
#include "events/peer_key_index.hpp"

namespace vovere::supervisor {

using events::HubId;
using events::PeerId;

enum class LocalMembership {
  NotHeld,  // nothing to do
  Member,   // detach the peers that lost their membership
  Removed,  // forget the hub
};
LocalMembership local_membership(app::Node& node, const HubId& hub_id);

// Removes from the hub's index entry every peer that is no longer a member or is banned.
void detach_inactive_peers(app::Node& node, events::PeerKeyIndex& index, const HubId& hub_id);

inline constexpr std::string_view kUnnamedHub = "a hub";

struct ForgottenHub {
  HubId hub_id{};
  std::string name;  // "a hub" when it could not be read
  bool banned = false;
};

// The node's side: reads the hub's name and whether the local identity was banned, then
// drops the hub's ledger, keys, secrets and journal (Node::forget_hub).
ForgottenHub forget_removed_hub(app::Node& node, const HubId& hub_id);

// Removes the local node from the hub's index entry.
void detach_local_node(events::PeerKeyIndex& index, const PeerId& local_id, const HubId& hub_id);

// "You were banned from {}." or "You were removed from {}.".
std::string forgotten_hub_status_text(const ForgottenHub& hub);

}  // namespace vovere::supervisor
