/*
 * Answers questions about peers and events by walking the node's hub ledgers and collecting
 * copies, so nothing returned points into a ledger. One helper reads a ban event's body without
 * touching the node.
 */
#include "app/node_queries.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "hub_rules/bodies.hpp"

namespace vovere::app {

using events::HubId;
using events::PeerId;

std::vector<HubId> hubs_of_active_member(app::Node& node, const PeerId& peer) {
  // One hold of the hubs lock (the handshake asks twice): the held hubs, joined first.
  const PeerId self = node.identity_id();
  std::vector<std::pair<std::uint64_t, HubId>> found;
  (void)node.for_each_hub_ledger([&](const HubId& hub, sync::HubLedger& ledger) {
    // Hubs where this node is not a member itself are skipped, since its own joining time is the
    // sort key.
    const auto own = ledger.state.members.find(self);
    if (own == ledger.state.members.end()) return;
    if (ledger.state.is_member(peer) && !ledger.state.is_banned(peer))
      found.emplace_back(own->second.joined_at, hub);
  });
  // Pairs sort by time, then by hub id, so equal times still give a fixed order: joined at 3 comes
  // before 5.
  std::sort(found.begin(), found.end());
  std::vector<HubId> out;
  out.reserve(found.size());
  for (const auto& entry : found) out.push_back(entry.second);
  return out;
}

std::string hub_ids_text(app::Node& node) {
  std::vector<std::string> ids;
  if (!node.for_each_hub_ledger(
          [&](const HubId& id, sync::HubLedger&) { ids.push_back(core::to_hex(id)); }))
    return "error";
  return fmt::format("{}", fmt::join(ids, ", "));
}

bool event_in_any_hub(app::Node& node, const events::EventId& id) {
  // Stays false when the hubs cannot be read, so false does not prove that the event is absent.
  bool found = false;
  (void)node.for_each_hub_ledger(
      [&](const HubId&, sync::HubLedger& ledger) { found = found || ledger.dag.contains(id); });
  return found;
}

std::optional<PeerId> decode_ban_details(const events::EventEnvelope& event) {
  if (event.event_type != events::EventType::MemberBan) return std::nullopt;
  auto body = hub_rules::decode_member_ban(event.body);
  if (!body) return std::nullopt;
  return body->member_id;
}

}  // namespace vovere::app
