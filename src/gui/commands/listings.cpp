/*
 * Answers typed questions about bans, identities, roles, invites, members, pins and retention, and
 * turns typed hex prefixes or role names into full ids. A listing settles what is selected,
 * fetches from state.node, formats its rows and hands them to write_listing; list_identities alone
 * needs no selection. Without the needed selection a listing changes only the status text and
 * returns Refused. The find functions write no status text, so their callers must word the failure
 * themselves.
 */
#include "gui/commands/listings.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/node.hpp"
#include "gui/commands/action_support.hpp"
#include "gui/commands/text_rules.hpp"

namespace vovere::gui {

using detail::refuse;

namespace {

// Hands back the id by value, so callers hold no pointer into the state while they query the node.
// On failure the status text is already set and the caller only has to return Refused.
std::optional<core::HubId> selected_hub_or_refuse(GuiState& state) {
  if (const auto* hub = state.selected_hub_entry()) return hub->hub_id;
  state.status_text = std::string(detail::kSelectHubFirst);
  return std::nullopt;
}

// The header (or the empty-list line) as a system message, then one notice per row.
ActionResult write_listing(GuiState& state, std::string header, std::vector<std::string> rows) {
  state.push_system_message(header);
  for (auto& row : rows) state.push_activity_notice(std::move(row));
  return ActionResult::Accepted;
}

}  // namespace

ActionResult list_bans(GuiState& state) {
  const auto hub = selected_hub_or_refuse(state);
  if (!hub) return ActionResult::Refused;
  const auto bans = state.node->list_bans(*hub);
  // An empty list is still an answer, so the command counts as Accepted and just the header line
  // is written.
  if (bans.empty()) return write_listing(state, "Current hub has no bans", {});
  std::vector<std::string> rows;
  rows.reserve(bans.size());
  for (const auto& ban : bans) {
    rows.push_back(ban.reason ? fmt::format("  * {} ({})", short_hex(ban.identity_id), *ban.reason)
                              : fmt::format("  * {}", short_hex(ban.identity_id)));
  }
  return write_listing(state, fmt::format("Bans in hub: {}", bans.size()), std::move(rows));
}

ActionResult list_identities(GuiState& state) {
  // Copied under the registry lock, ascending by id; formatted after it is released.
  auto records = state.node->identity_records();
  if (records.empty()) return write_listing(state, "No known identities", {});
  // Oldest update first, so the latest change ends up at the bottom of the chat. The sort must
  // stay stable: records with equal updated_at then keep their ascending id order and the output
  // does not vary between calls.
  std::stable_sort(records.begin(), records.end(),
                   [](const auto& a, const auto& b) { return a.updated_at < b.updated_at; });
  std::vector<std::string> rows;
  rows.reserve(records.size());
  for (const auto& record : records) {
    rows.push_back(fmt::format("  * {} display={} devices={} status={}",
                               short_hex(record.identity_id),
                               record.display_name ? *record.display_name : "<unset>",
                               record.devices.size(), record.is_revoked() ? "revoked" : "active"));
  }
  return write_listing(state, fmt::format("Known identities: {}", records.size()), std::move(rows));
}

ActionResult list_roles(GuiState& state) {
  const auto hub = selected_hub_or_refuse(state);
  if (!hub) return ActionResult::Refused;
  auto roles = state.node->list_roles(*hub);
  // Lowest position first; roles sharing a position keep the order the node gave. There is no text
  // for an empty list here, so that case would print a count of 0.
  std::stable_sort(roles.begin(), roles.end(),
                   [](const auto& a, const auto& b) { return a.position < b.position; });
  std::vector<std::string> rows;
  rows.reserve(roles.size());
  for (const auto& role : roles) {
    // The mask is printed in the "0x" form that parse_permission_spec reads, without leading
    // zeros: bits of 10 appear as perms=0xa.
    rows.push_back(fmt::format("  * {} [{}] pos={} {}perms=0x{}", role.name, short_hex(role.id),
                               role.position, role.is_default ? "default " : "",
                               hex_mask(role.permissions.bits())));
  }
  return write_listing(state, fmt::format("Roles in hub: {}", roles.size()), std::move(rows));
}

ActionResult list_invites(GuiState& state) {
  const auto hub = selected_hub_or_refuse(state);
  if (!hub) return ActionResult::Refused;
  const auto invites = state.node->list_invites(*hub);
  if (invites.empty()) return write_listing(state, "Current hub has no active invites", {});
  std::vector<std::string> rows;
  rows.reserve(invites.size());
  for (const auto& invite : invites) {
    // With 3 uses and a maximum of 100 this reads "3/100"; without a maximum it reads
    // "3/unlimited".
    const std::string uses = invite.max_uses ? fmt::format("{}/{}", invite.uses, *invite.max_uses)
                                             : fmt::format("{}/unlimited", invite.uses);
    // The leading space belongs to this piece, so an invite without an expiry leaves no trailing
    // blank in its row. The stored number is printed as it is, not as a date.
    const std::string expiry =
        invite.expires_at ? fmt::format(" expires@{}", *invite.expires_at) : std::string();
    rows.push_back(fmt::format("  * {} uses={}{}", short_hex(invite.id), uses, expiry));
  }
  return write_listing(state, fmt::format("Invites in hub: {}", invites.size()), std::move(rows));
}

ActionResult list_members(GuiState& state) {
  const auto hub = selected_hub_or_refuse(state);
  if (!hub) return ActionResult::Refused;
  const auto members = state.node->list_members(*hub);
  if (members.empty()) return write_listing(state, "Current hub has no members", {});
  std::vector<std::string> rows;
  rows.reserve(members.size());
  for (const auto& member : members) {
    std::string_view mark;
    // The local peer is tested first, so it is marked "(you)" whatever peer_list holds. A member
    // that is neither local nor listed keeps the empty mark.
    if (member == state.local_peer_id()) {
      mark = " (you)";
    } else if (std::any_of(state.peer_list.begin(), state.peer_list.end(),
                           [&](const PeerListEntry& entry) { return entry.peer_id == member; })) {
      mark = " (connected)";
    }
    rows.push_back(fmt::format("  * {}{}", short_hex(member), mark));
  }
  return write_listing(state, fmt::format("Members in hub: {}", members.size()), std::move(rows));
}

ActionResult list_pins(GuiState& state) {
  const auto* hub = state.selected_hub_entry();
  const auto* channel = state.selected_channel_entry();
  // Pins belong to a channel, so this asks for both selections and uses its own refusal text
  // instead of selected_hub_or_refuse.
  if (!hub || !channel) return refuse(state, std::string(detail::kSelectChannelFirst));
  // Copied so that the texts below do not depend on the entry pointer staying valid after the node
  // call.
  const std::string name = channel->name;
  auto pins = state.node->pinned_messages(hub->hub_id, channel->channel_id);
  // Sorted by id, which gives a repeatable order but says nothing about when a message was pinned.
  std::sort(pins.begin(), pins.end());
  if (pins.empty())
    return write_listing(state, fmt::format("Channel #{} has no pinned messages", name), {});
  std::vector<std::string> rows;
  rows.reserve(pins.size());
  for (const auto& pin : pins) rows.push_back(fmt::format("  * {}", short_hex(pin)));
  return write_listing(state, fmt::format("Pinned messages in #{}: {}", name, pins.size()),
                       std::move(rows));
}

ActionResult show_retention(GuiState& state) {
  const auto hub = selected_hub_or_refuse(state);
  if (!hub) return ActionResult::Refused;
  const auto policy = state.node->retention_policy(*hub);
  // A hub without a policy and a policy with neither limit both read "off", the second through
  // format_retention_policy.
  state.push_system_message(
      fmt::format("Retention policy: {}", policy ? format_retention_policy(*policy) : "off"));
  return ActionResult::Accepted;
}

// No selected hub, a prefix that is not hex and no match all give the same empty result. When
// several members share the prefix, the first in the node's order is returned. Lower-casing comes
// first because HexPrefix::read refuses capital letters.
std::optional<core::PeerId> find_member_by_prefix(GuiState& state, std::string_view prefix) {
  const auto* hub = state.selected_hub_entry();
  if (!hub) return std::nullopt;
  const auto wanted = HexPrefix::read(unicode_lower(prefix));
  if (!wanted) return std::nullopt;
  for (const auto& member : state.node->list_members(hub->hub_id))
    if (wanted->matches(member)) return member;
  return std::nullopt;
}

// Searches the message cache of the selected channel and never asks the node, so a message that is
// not cached cannot be found. The first match in cache order is returned.
std::optional<core::Id32> find_message_by_prefix(const GuiState& state, std::string_view prefix) {
  const auto key = state.selected_channel_key();
  if (!key) return std::nullopt;
  const auto entry = state.message_cache.find(*key);
  if (entry == state.message_cache.end()) return std::nullopt;
  const auto wanted = HexPrefix::read(unicode_lower(prefix));
  if (!wanted) return std::nullopt;
  for (const auto& message : entry->second) {
    // A cached message may have no id yet; it is passed over, because there is nothing to match or
    // return.
    if (message.message_id && wanted->matches(*message.message_id)) return *message.message_id;
  }
  return std::nullopt;
}

// The text may be the start of a role id or a whole role name, in any case. Both tests run on one
// role before the next is tried, so for the text "bad" an earlier role whose id starts with bad is
// chosen over a later one named "bad".
std::optional<FoundRole> find_role(GuiState& state, std::string_view text) {
  const auto* hub = state.selected_hub_entry();
  if (!hub) return std::nullopt;
  const std::string lowered = unicode_lower(text);
  for (auto& role : state.node->list_roles(hub->hub_id)) {
    if (hex_starts_with(role.id, lowered) || unicode_lower(role.name) == lowered)
      return FoundRole{role.id, std::move(role.name)};
  }
  return std::nullopt;
}

}  // namespace vovere::gui
