#pragma once
// The Hub Settings window's body: the selected hub's name and counts, its retention policy,
// invites, roles, members and bans, each with the controls that change them.
//
// Three layers: `hub_settings_model` (pure: every text and row from the frame's snapshot),
// `draw_hub_settings` (thin ImGui over the model; edits only the fields handed to it and fills
// `HubSettingsRequests`), and `run_hub_settings_requests` (the twelve steps with their guards,
// through the GUI actions, right after the body). Nothing is hidden for lack of permission:
// the hub rules refuse, and the action's text goes to the status line.
//
// The fields follow the selection: when the frame finds another hub selected than the one the
// fields were filled for, they are filled again the way the sidebar's opener fills them.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/node.hpp"
#include "gui/gui_state.hpp"

namespace vovere::gui::screens {

// Taken each frame before drawing, one short node call per list.
struct HubSettingsSnapshot {
  HubId hub{};
  std::string hub_name;
  std::vector<hub_rules::HubRole> roles;
  std::vector<app::InviteListing> invites;
  std::vector<PeerId> members;
  std::vector<app::BanListing> bans;
  bool operator==(const HubSettingsSnapshot&) const = default;
};

// The selected hub's snapshot; the selection must name a hub of the list.
HubSettingsSnapshot hub_settings_snapshot(GuiState& state);

struct HubInviteRow {
  std::string id;  // 64 hex digits
  std::string label;
};
// A row's label is its name (on one line, cut to the name column when drawn) and the tag after
// it, which is never cut.
struct HubRoleRow {
  std::string id;
  core::Id32 role{};
  std::string label;
  bool deletable = false;  // every role but the default one
  std::string name;
  std::string tag;  // " (default)" or empty
};
struct HubMemberRow {
  std::string id;
  PeerId peer{};
  std::string label;
  std::string name;
  std::string tag;  // " [{}]"
};
struct HubBanRow {
  std::string id;
  std::string label;
  std::string name;
  std::string tag;  // " [{}]" and " ({})" with the reason
};

struct HubSettingsModel {
  std::string title;   // "Hub: {}"
  std::string counts;  // "Members: {} | Roles: {} | Invites: {}"
  std::vector<HubInviteRow> invites;
  std::vector<HubRoleRow> roles;
  std::vector<HubMemberRow> members;
  std::vector<HubBanRow> bans;
};

inline constexpr std::string_view kRetentionHint = "Use `off` or `days:30,messages:5000`";

// The hub list entry's name for the id (first match), else the id's 64 hex digits.
std::string hub_title_name(const std::vector<HubListEntry>& hubs, const HubId& hub);
// "{}  uses={}  expires={}".
std::string invite_label(const app::InviteListing& invite);
// "0x" and the mask in lowercase hex without leading zeros.
std::string role_spec_text(hub_rules::Permissions permissions);
// The name on one line, with " (default)" for the default role.
std::string role_label(const hub_rules::HubRole& role);
// "{} [{}]": the display label on one line and the id's first 8 hex digits.
std::string member_label(const std::string& display_label, const PeerId& peer);
// "{} [{}]" and " ({})" with the reason when there is one.
std::string ban_label(const std::string& display_label, const app::BanListing& ban);

HubSettingsModel hub_settings_model(const GuiState& state, const HubSettingsSnapshot& snapshot);
// The display labels the rows name: the members' in order, then the bans'.
std::vector<std::string> hub_settings_labels(const GuiState& state,
                                             const HubSettingsSnapshot& snapshot);
HubSettingsModel hub_settings_model(const HubSettingsSnapshot& snapshot,
                                    const std::vector<std::string>& labels);

// The last frame's model and what it was made from: a frame whose snapshot and labels are the
// same draws it again; any other adds the missing drafts and makes the model anew.
struct HubSettingsCache {
  HubSettingsSnapshot snapshot;
  std::vector<std::string> labels;
  HubSettingsModel model;
  bool made = false;
};
const HubSettingsModel& hub_settings_frame_model(GuiState& state);

// Adds the drafts the rows lack ("0x…" for a role, "writer" and "" for a member). A role draft
// that still holds the text it was filled with follows the role's mask; an edited one stays.
void fill_hub_row_drafts(SettingsScreensState& fields, const HubSettingsSnapshot& snapshot);

struct HubSettingsRequests {
  bool save_retention = false;
  bool create_invite = false;
  std::optional<std::string> revoke_invite;
  std::optional<std::pair<std::string, std::string>> create_role;  // (name, spec), trimmed
  std::optional<std::pair<std::string, std::string>> update_role;  // (role id, spec)
  std::optional<std::string> delete_role;
  std::optional<std::pair<std::string, std::string>> grant_role;   // (member id, role text)
  std::optional<std::pair<std::string, std::string>> revoke_role;  // (member id, role text)
  std::optional<std::string> kick_member;
  std::optional<std::pair<std::string, std::optional<std::string>>> ban_member;
  std::optional<std::string> unban_member;
};

// The texts the body edits.
struct HubSettingsFields {
  std::string& retention;
  std::string& role_name;
  std::string& role_spec;
  std::map<core::Id32, RowDraft>& role_spec_drafts;
  std::map<PeerId, std::string>& member_role_drafts;
  std::map<PeerId, std::string>& member_ban_reason_drafts;
};

// A text field on `retention` and "Save", which sets `save`; Enter in the field does nothing.
void draw_retention_row(std::string& retention, bool& save);

HubSettingsRequests draw_hub_settings(const HubSettingsModel& model, HubSettingsFields fields);

// Steps 2 to 12 (the frame's close control is the window frame's).
void run_hub_settings_requests(GuiState& state, const HubSettingsRequests& requests);

// Refills the fields when the selected hub is not the one they were filled for.
void follow_hub_selection(GuiState& state);

// The whole body: refill, snapshot, drafts, draw, requests.
void show_hub_settings(GuiState& state);

}  // namespace vovere::gui::screens
