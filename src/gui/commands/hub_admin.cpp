/*
 * Creates hubs and administers the selected one by asking the node for an authored event and
 * handing the result to finish, which publishes and reports it. Typed text is resolved before the
 * node is called, starting with the hub selection, so the first thing that fails decides the
 * refusal text. create_hub stands apart: it needs no selection, does not go through finish and
 * moves the selection to what it made.
 */
#include "gui/commands/hub_admin.hpp"

#include <fmt/format.h>

#include "app/node.hpp"
#include "gui/commands/action_support.hpp"
#include "gui/commands/listings.hpp"
#include "gui/commands/permission_spec.hpp"
#include "gui/commands/retention_text.hpp"
#include "gui/commands/text_rules.hpp"
#include "hub_rules/bodies.hpp"

namespace vovere::gui {

using detail::refuse;

namespace {

constexpr std::string_view kMemberNotFound = "Member not found in current hub";
constexpr std::string_view kRoleNotFound = "Role not found in current hub";

// The selected hub's id, or none after writing "Select a hub first".
std::optional<core::HubId> selected_hub_or_refuse(GuiState& state) {
  if (const auto* hub = state.selected_hub_entry()) return hub->hub_id;
  state.status_text = std::string(detail::kSelectHubFirst);
  return std::nullopt;
}

// Steps 3 to 6 of every administration action: the failure text, or the publish, the
// rebuilt lists, the system message and the status.
ActionResult finish(GuiState& state, const core::HubId& hub,
                    app::TextResult<events::EventEnvelope> event, std::string_view failure,
                    std::string message, std::string status) {
  // The failure text arrives as a parameter, not a literal, so fmt needs it marked as a runtime
  // format; it has to hold one {} for the node's error. message and status were built by the
  // caller whether or not the event succeeded, and a refusal drops them unused.
  if (!event) return refuse(state, fmt::format(fmt::runtime(failure), event.error()));
  detail::publish(state, std::move(*event), hub);
  state.refresh_hub_lists();
  state.push_system_message(message);
  state.status_text = std::move(status);
  return ActionResult::Accepted;
}

}  // namespace

ActionResult create_hub(GuiState& state, std::string_view name) {
  auto hub = state.node->create_hub(name);
  if (!hub) return refuse(state, fmt::format("Failed: {}", hub.error()));
  // A failure here does not undo the hub: it is still reported as created, and selected without a
  // channel.
  auto general = state.node->create_channel(*hub, "general", hub_rules::ChannelType::Text);
  state.refresh_hub_lists();
  // The index is found by id in the rebuilt list. selected_hub is set and the old channel index
  // dropped before select_channel runs, so an index from the previous hub does not carry over.
  for (std::size_t i = 0; i < state.hub_list.size(); ++i) {
    if (state.hub_list[i].hub_id != *hub) continue;
    state.selected_hub = i;
    state.selected_channel.reset();
    if (general) {
      state.select_channel(*hub, general->first, true);
      state.focus_composer = true;
    }
    break;
  }
  state.status_text = fmt::format("Created {}", name);
  return ActionResult::Accepted;
}

ActionResult create_role(GuiState& state, std::string_view name, std::string_view spec) {
  const auto hub = selected_hub_or_refuse(state);
  if (!hub) return ActionResult::Refused;
  const auto mask = parse_permission_spec(spec);
  if (!mask) return refuse(state, std::string(kUnknownPermissionSpec));
  auto event = state.node->create_role(*hub, name, hub_rules::Permissions(*mask));
  // The label is read out of the event now, because finish takes the event over. A body that does
  // not decode leaves the label empty, and the role still counts as created.
  std::string role_label;
  if (event) {
    if (auto body = hub_rules::decode_role_body(event->body)) role_label = short_hex(body->role_id);
  }
  return finish(state, *hub, std::move(event), "Role create failed: {}",
                fmt::format("Role '{}' created as {} ({})", name, spec, role_label),
                fmt::format("Created role '{}'", name));
}

ActionResult update_role(GuiState& state, std::string_view role, std::string_view spec) {
  const auto hub = selected_hub_or_refuse(state);
  if (!hub) return ActionResult::Refused;
  const auto found = find_role(state, role);
  if (!found) return refuse(state, std::string(kRoleNotFound));
  const auto mask = parse_permission_spec(spec);
  if (!mask) return refuse(state, std::string(kUnknownPermissionSpec));
  // The node's update_role takes the position and the default flag along with the permissions, so
  // the present values are fetched and passed back unchanged. Other values there would alter the
  // role beyond the permissions the user asked for.
  std::optional<hub_rules::HubRole> details;
  for (auto& listed : state.node->list_roles(*hub)) {
    if (listed.id == found->id) {
      details = std::move(listed);
      break;
    }
  }
  if (!details) return refuse(state, "Role details unavailable");
  auto event = state.node->update_role(*hub, found->id, found->name, hub_rules::Permissions(*mask),
                                       details->position, details->is_default);
  return finish(state, *hub, std::move(event), "Role update failed: {}",
                fmt::format("Updated role '{}' permissions to {}", found->name, spec),
                fmt::format("Updated '{}'", found->name));
}

ActionResult delete_role(GuiState& state, std::string_view role) {
  const auto hub = selected_hub_or_refuse(state);
  if (!hub) return ActionResult::Refused;
  const auto found = find_role(state, role);
  if (!found) return refuse(state, std::string(kRoleNotFound));
  // The node call and the texts are arguments of one call, and C++ leaves open which is evaluated
  // first. That works because the texts depend on found alone, not on the node's result.
  return finish(state, *hub, state.node->delete_role(*hub, found->id), "Role delete failed: {}",
                fmt::format("Deleted role '{}'", found->name),
                fmt::format("Deleted '{}'", found->name));
}

ActionResult grant_role(GuiState& state, std::string_view member, std::string_view role) {
  const auto hub = selected_hub_or_refuse(state);
  if (!hub) return ActionResult::Refused;
  // The member is resolved before the role, so when both are wrong the user reads about the
  // member.
  const auto peer = find_member_by_prefix(state, member);
  if (!peer) return refuse(state, std::string(kMemberNotFound));
  const auto found = find_role(state, role);
  if (!found) return refuse(state, std::string(kRoleNotFound));
  return finish(state, *hub, state.node->grant_role(*hub, *peer, found->id), "Grant failed: {}",
                fmt::format("Granted role '{}' to {}", found->name, short_hex(*peer)),
                fmt::format("Granted '{}'", found->name));
}

ActionResult revoke_role(GuiState& state, std::string_view member, std::string_view role) {
  const auto hub = selected_hub_or_refuse(state);
  if (!hub) return ActionResult::Refused;
  const auto peer = find_member_by_prefix(state, member);
  if (!peer) return refuse(state, std::string(kMemberNotFound));
  const auto found = find_role(state, role);
  if (!found) return refuse(state, std::string(kRoleNotFound));
  return finish(state, *hub, state.node->revoke_role(*hub, *peer, found->id), "Revoke failed: {}",
                fmt::format("Revoked role '{}' from {}", found->name, short_hex(*peer)),
                fmt::format("Revoked '{}'", found->name));
}

ActionResult kick_member(GuiState& state, std::string_view member) {
  const auto hub = selected_hub_or_refuse(state);
  if (!hub) return ActionResult::Refused;
  const auto peer = find_member_by_prefix(state, member);
  if (!peer) return refuse(state, std::string(kMemberNotFound));
  // Taken from the resolved id, so the report names the peer that was found and not the prefix as
  // typed.
  const std::string label = short_hex(*peer);
  return finish(state, *hub, state.node->kick_member(*hub, *peer), "Kick failed: {}",
                fmt::format("Kicked {}", label), fmt::format("Kicked {}", label));
}

ActionResult ban_member(GuiState& state, std::string_view member,
                        std::optional<std::string> reason) {
  const auto hub = selected_hub_or_refuse(state);
  if (!hub) return ActionResult::Refused;
  const auto peer = find_member_by_prefix(state, member);
  if (!peer) return refuse(state, std::string(kMemberNotFound));
  const std::string label = short_hex(*peer);
  // Built before the call below, where reason is moved into the node's ban_member; formatted as an
  // argument there, it could be read after the move. With the label ab12 and the reason spam it
  // reads "Banned ab12 (spam)".
  const std::string message =
      reason ? fmt::format("Banned {} ({})", label, *reason) : fmt::format("Banned {}", label);
  return finish(state, *hub, state.node->ban_member(*hub, *peer, std::move(reason)),
                "Ban failed: {}", message, fmt::format("Banned {}", label));
}

// Resolves the prefix against the hub's ban list, where the other member actions use
// find_member_by_prefix.
ActionResult unban_member(GuiState& state, std::string_view peer) {
  const auto hub = selected_hub_or_refuse(state);
  if (!hub) return ActionResult::Refused;
  // Lowered once before the loop, so that AB12 and ab12 find the same ban.
  const std::string lowered = unicode_lower(peer);
  std::optional<core::PeerId> banned;
  // The first match in list order wins. When two bans share the typed prefix, the later one is
  // reached by typing more of its id.
  for (const auto& ban : state.node->list_bans(*hub)) {
    if (hex_starts_with(ban.identity_id, lowered)) {
      banned = ban.identity_id;
      break;
    }
  }
  if (!banned) return refuse(state, "Banned peer not found in current hub");
  const std::string label = short_hex(*banned);
  return finish(state, *hub, state.node->unban_member(*hub, *banned), "Unban failed: {}",
                fmt::format("Unbanned {}", label), fmt::format("Unbanned {}", label));
}

ActionResult set_retention(GuiState& state, std::string_view spec) {
  const auto hub = selected_hub_or_refuse(state);
  if (!hub) return ActionResult::Refused;
  const auto setting = parse_retention_text(spec);
  if (!setting) return refuse(state, std::string(kRetentionUsage));
  // Rendered from the parsed setting, so the report shows what was understood rather than the text
  // as typed.
  const std::string text = retention_setting_text(*setting);
  return finish(state, *hub, state.node->set_retention_policy(*hub, setting->policy),
                "Retention update failed: {}", fmt::format("Retention policy updated: {}", text),
                fmt::format("Retention set to {}", text));
}

// Sets what one role is allowed and denied on the selected channel. The checks run hub, channel,
// role, allow, deny; the first that fails writes the status, and the node is not asked to change
// anything until they have passed.
ActionResult set_permission_overwrite(GuiState& state, std::string_view role,
                                      std::string_view allow, std::string_view deny) {
  const auto hub = selected_hub_or_refuse(state);
  if (!hub) return ActionResult::Refused;
  const auto* channel = state.selected_channel_entry();
  if (!channel) return refuse(state, std::string(detail::kSelectChannelFirst));
  // Copied so that nothing is read through the channel pointer once finish rebuilds the lists.
  const ChannelId channel_id = channel->channel_id;
  const auto found = find_role(state, role);
  if (!found) return refuse(state, std::string(kRoleNotFound));
  // The two specs are parsed one by one with a text each, so the user learns which of them was
  // wrong.
  const auto allow_mask = parse_permission_spec(allow);
  if (!allow_mask) return refuse(state, "Invalid allow permission spec");
  const auto deny_mask = parse_permission_spec(deny);
  if (!deny_mask) return refuse(state, "Invalid deny permission spec");
  return finish(state, *hub,
                state.node->set_permission_overwrite(*hub, channel_id, found->id,
                                                     hub_rules::Permissions(*allow_mask),
                                                     hub_rules::Permissions(*deny_mask)),
                "Overwrite failed: {}",
                fmt::format("Overwrite set for '{}' on current channel (allow=0x{}, deny=0x{})",
                            found->name, hex_mask(*allow_mask), hex_mask(*deny_mask)),
                fmt::format("Overwrite updated for '{}'", found->name));
}

}  // namespace vovere::gui
