// The Hub Settings snapshot, its texts and rows, and the drafts the rows edit.
#include <fmt/format.h>

#include "core/bytes.hpp"
#include "gui/commands/text_rules.hpp"
#include "gui/screens/dialogs/one_line.hpp"
#include "gui/screens/hub_settings/hub_settings.hpp"

namespace vovere::gui::screens {

// A hub must be selected, with an index inside hub_list, and the node must exist: all are
// dereferenced here without a check.
HubSettingsSnapshot hub_settings_snapshot(GuiState& state) {
  HubSettingsSnapshot s;
  s.hub = state.hub_list[*state.selected_hub].hub_id;
  s.hub_name = hub_title_name(state.hub_list, s.hub);
  s.roles = state.node->list_roles(s.hub);
  s.invites = state.node->list_invites(s.hub);
  s.members = state.node->list_members(s.hub);
  s.bans = state.node->list_bans(s.hub);
  return s;
}

// A hub that is not in the list is titled by its full id in hex.
std::string hub_title_name(const std::vector<HubListEntry>& hubs, const HubId& hub) {
  for (const auto& entry : hubs)
    if (entry.hub_id == hub) return entry.name;
  return core::to_hex(hub);
}

// Two uses of at most five read "2/5", and without a limit "2/unlimited". An expiry is printed as
// the stored value, and "never" stands for none.
std::string invite_label(const app::InviteListing& invite) {
  const std::string uses = invite.max_uses ? fmt::format("{}/{}", invite.uses, *invite.max_uses)
                                           : fmt::format("{}/unlimited", invite.uses);
  const std::string expires =
      invite.expires_at ? fmt::format("{}", *invite.expires_at) : std::string("never");
  return fmt::format("{}  uses={}  expires={}", short_hex(invite.id), uses, expires);
}

// fill_hub_row_drafts compares this text with what a draft was filled with, so equal permissions
// must give equal text.
std::string role_spec_text(hub_rules::Permissions permissions) {
  return "0x" + hex_mask(permissions.bits());
}

namespace {

std::string role_tag(const hub_rules::HubRole& role) {
  return role.is_default ? " (default)" : "";
}

std::string peer_tag(const PeerId& peer) {
  return fmt::format(" [{}]", short_hex(peer));
}

// The reason goes through display_line like the names do, and a ban without one shows only the
// peer.
std::string ban_tag(const app::BanListing& ban) {
  return peer_tag(ban.identity_id) +
         (ban.reason ? fmt::format(" ({})", display_line(*ban.reason)) : std::string());
}

}  // namespace

std::string role_label(const hub_rules::HubRole& role) {
  return display_line(role.name) + role_tag(role);
}

std::string member_label(const std::string& display_label, const PeerId& peer) {
  return display_line(display_label) + peer_tag(peer);
}

std::string ban_label(const std::string& display_label, const app::BanListing& ban) {
  return display_line(display_label) + ban_tag(ban);
}

// Members come first, then bans, each in snapshot order. hub_settings_model reads the labels back
// by position and relies on this order.
std::vector<std::string> hub_settings_labels(const GuiState& state, const HubSettingsSnapshot& s) {
  std::vector<std::string> labels;
  labels.reserve(s.members.size() + s.bans.size());
  for (const auto& member : s.members) labels.push_back(state.peer_display_label(member));
  for (const auto& ban : s.bans) labels.push_back(state.peer_display_label(ban.identity_id));
  return labels;
}

HubSettingsModel hub_settings_model(const GuiState& state, const HubSettingsSnapshot& s) {
  return hub_settings_model(s, hub_settings_labels(state, s));
}

// Works from its arguments alone, so equal snapshots and labels give equal models. labels needs an
// entry for each member and each ban; at() throws when there are too few.
HubSettingsModel hub_settings_model(const HubSettingsSnapshot& s,
                                    const std::vector<std::string>& labels) {
  HubSettingsModel m;
  m.title = "Hub: " + display_line(s.hub_name);
  m.counts = fmt::format("Members: {} | Roles: {} | Invites: {}", s.members.size(), s.roles.size(),
                         s.invites.size());
  m.invites.reserve(s.invites.size());
  for (const auto& invite : s.invites) m.invites.push_back({core::to_hex(invite.id), invite_label(invite)});
  m.roles.reserve(s.roles.size());
  for (const auto& role : s.roles)
    m.roles.push_back({core::to_hex(role.id), role.id, role_label(role), !role.is_default,
                       display_line(role.name), role_tag(role)});
  // One counter runs through both loops: with three members and two bans, the members take labels
  // 0 to 2 and the bans 3 and 4.
  std::size_t next = 0;
  m.members.reserve(s.members.size());
  for (const auto& member : s.members) {
    const std::string& name = labels.at(next++);
    m.members.push_back({core::to_hex(member), member, member_label(name, member),
                         display_line(name), peer_tag(member)});
  }
  m.bans.reserve(s.bans.size());
  for (const auto& ban : s.bans) {
    const std::string& name = labels.at(next++);
    m.bans.push_back(
        {core::to_hex(ban.identity_id), ban_label(name, ban), display_line(name), ban_tag(ban)});
  }
  return m;
}

// The snapshot and the labels are read anew on each call, and only the model is kept while both
// are unchanged. The returned reference points into the cache held by the state.
const HubSettingsModel& hub_settings_frame_model(GuiState& state) {
  SettingsScreensState& own = state.settings_screens;
  if (!own.hub_settings_cache) own.hub_settings_cache = std::make_shared<HubSettingsCache>();
  HubSettingsCache& cache = *own.hub_settings_cache;
  HubSettingsSnapshot snapshot = hub_settings_snapshot(state);
  std::vector<std::string> labels = hub_settings_labels(state, snapshot);
  // Labels are compared apart from the snapshot because it holds only peer ids, so a changed
  // display name would otherwise go unnoticed. The made flag forces the first fill even if the
  // data equals an empty cache.
  if (!cache.made || cache.snapshot != snapshot || cache.labels != labels) {
    // Drafts and model are built before the moves below, which leave snapshot and labels without
    // their contents.
    fill_hub_row_drafts(own, snapshot);
    cache.model = hub_settings_model(snapshot, labels);
    cache.snapshot = std::move(snapshot);
    cache.labels = std::move(labels);
    cache.made = true;
  }
  return cache.model;
}

// Adds what is missing and keeps what was typed. Drafts of roles and members that have left the
// hub are not removed here.
void fill_hub_row_drafts(SettingsScreensState& fields, const HubSettingsSnapshot& s) {
  for (const auto& role : s.roles) {
    const std::string spec = role_spec_text(role.permissions);
    // try_emplace leaves an existing draft alone. If a role changes from spec A to B, a draft
    // still reading A moves to B, while one edited to C keeps C.
    auto [it, added] = fields.role_spec_drafts.try_emplace(role.id, RowDraft{spec, spec});
    RowDraft& draft = it->second;
    // An untouched draft shows the role as it is now.
    if (!added && draft.text == draft.filled_with && draft.filled_with != spec) {
      draft.text = spec;
      draft.filled_with = spec;
    }
  }
  for (const auto& member : s.members) {
    // A member seen for the first time starts with "writer" and an empty ban reason; later calls
    // do not reset either.
    fields.member_role_drafts.try_emplace(member, "writer");
    fields.member_ban_reason_drafts.try_emplace(member, std::string());
  }
}

}  // namespace vovere::gui::screens
