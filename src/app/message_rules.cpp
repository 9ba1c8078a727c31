/*
 * Decides whether a peer may change an archived message, from the stored row and, for deletes by
 * others, the hub's current permissions.
 */
#include "app/message_rules.hpp"

#include "hub_rules/hub_state.hpp"
#include "sync/hub_ledger.hpp"

namespace vovere::app {

bool holds_manage_messages(Node& node, const HubId& hub, const ChannelId& channel,
                           const PeerId& peer) {
  auto held = node.with_hub_ledger(hub, [&](sync::HubLedger& ledger) {
    const auto* in_channel = ledger.state.channel(channel);
    // An unknown channel grants nothing; neither does a hub that yields no ledger, through the
    // return below.
    if (in_channel == nullptr) return false;
    return hub_rules::resolve_permissions(peer, hub_rules::Permissions::manage_messages, in_channel,
                                          ledger.state);
  });
  return held && *held;
}

bool message_update_allowed(Node& node, const std::optional<storage::StoredChannelMessage>& row,
                            const MessageUpdate& update, const PeerId& from) {
  if (!row) return true;
  if (row->hub_id != update.hub_id || row->channel_id != update.channel_id) return false;
  switch (update.kind) {
    case MessageUpdateKind::Edit:
      return row->sender == from;
    case MessageUpdateKind::Delete:
      // The author is tested first, so deleting one's own message needs no ledger lookup.
      return row->sender == from ||
             holds_manage_messages(node, update.hub_id, update.channel_id, from);
    case MessageUpdateKind::ReactionAdd:
    case MessageUpdateKind::ReactionRemove:
      return true;
  }
  // Reached only by a value outside the enumerators, which is refused.
  return false;
}

}  // namespace vovere::app
