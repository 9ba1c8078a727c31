/*
 * Decides from the node's ledgers where the local identity stands in a hub and carries out what
 * follows. local_membership picks the path: for a member, detach_inactive_peers prunes the peer
 * index; after a removal, forget_removed_hub drops the hub and detach_local_node clears the index
 * entry. The ForgottenHub record outlives the hub's data and supplies the status text.
 */
#include "supervisor/forget_hub.hpp"

#include <fmt/format.h>

namespace vovere::supervisor {

LocalMembership local_membership(app::Node& node, const HubId& hub_id) {
  if (!node.hub_exists(hub_id)) return LocalMembership::NotHeld;
  return node.is_member(hub_id, node.identity_id()) ? LocalMembership::Member
                                                    : LocalMembership::Removed;
}

void detach_inactive_peers(app::Node& node, events::PeerKeyIndex& index, const HubId& hub_id) {
  const auto scope = events::PeerScope::hub(hub_id);
  for (const auto& peer : index.peers(scope)) {
    if (!node.is_active_member(hub_id, peer)) index.remove(peer, scope);
  }
}

ForgottenHub forget_removed_hub(app::Node& node, const HubId& hub_id) {
  ForgottenHub out{hub_id, std::string(kUnnamedHub), false};
  auto name = node.with_hub_ledger(hub_id, [](sync::HubLedger& ledger) {
    return ledger.state.metadata.name;
  });
  if (name) out.name = std::move(*name);
  // Name and ban have to be read before forget_hub, which drops the ledger that holds them.
  out.banned = node.is_banned(hub_id, node.identity_id());
  // Failures are logged by the node; the in-memory removal stands either way.
  (void)node.forget_hub(hub_id);
  return out;
}

void detach_local_node(events::PeerKeyIndex& index, const PeerId& local_id, const HubId& hub_id) {
  index.remove(local_id, events::PeerScope::hub(hub_id));
}

std::string forgotten_hub_status_text(const ForgottenHub& hub) {
  if (hub.banned) return fmt::format("You were banned from {}.", hub.name);
  return fmt::format("You were removed from {}.", hub.name);
}

}  // namespace vovere::supervisor
