// The Hub Settings body: thin ImGui over the model. Rows are scoped by their record's id and
// draw their texts as data. Each list goes through the clipper: only the rows in view are
// drawn, the others keep their room (a list's rows take the height of its first). So every
// row of a list is one height: its name has a column of one width, cut there with "..." (shown
// whole on hover), and its other items have fixed widths, so all rows wrap alike.
#include <algorithm>

#include <imgui.h>

#include "gui/commands/text_rules.hpp"
#include "gui/screens/hub_settings/hub_settings.hpp"
#include "gui/screens/settings/settings_ui.hpp"

namespace vovere::gui::screens {

namespace {

using namespace ui;
using namespace settings_ui;

std::string trimmed(std::string_view text) {
  return std::string(trim_unicode(text));
}

// The widget id of a row's control: its kind and the record's id.
std::string row_id(std::string_view kind, const std::string& id) {
  std::string out(kind);
  out += ':';
  out += id;
  return out;
}

// The name column: what the row's other items leave of `avail`, within these bounds.
constexpr float kNameMin = 120;
constexpr float kNameMax = 320;

float name_column(float avail, float others) {
  return std::clamp(avail - others, kNameMin, kNameMax);
}

// The name cut to what the tag leaves of `width`, then the tag; the whole label on hover.
void name_and_tag(const std::string& name, const std::string& tag, const std::string& whole,
                  float width, const TextStyle& style) {
  ImGui::AlignTextToFramePadding();
  const std::string shown = fit_with_ellipsis(name, width - text_size(tag, style).x, style) + tag;
  label(shown, style);
  if (shown != whole) hover_text(whole, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
}

float spacing() {
  return ImGui::GetStyle().ItemSpacing.x;
}

// Calls `draw(i)` for the rows of `count` that are in view.
template <typename Draw>
void clipped_rows(std::size_t count, Draw&& draw) {
  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(count));
  while (clipper.Step())
    for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i)
      draw(static_cast<std::size_t>(i));
}

void draw_invites(const HubSettingsModel& m, HubSettingsRequests& r) {
  {
    Row row;
    row.text("Invites", body_strong(colour::kBright));
    if (row.button("Create Invite")) r.create_invite = true;
  }
  clipped_rows(m.invites.size(), [&](std::size_t i) {
    const auto& invite = m.invites[i];
    ImGui::PushID(invite.id.c_str());
    Row row;
    row.text(invite.label, small(colour::kRowText));
    ButtonOptions o;
    const std::string id = row_id("revoke", invite.id);
    o.id = id;
    if (row.button("Revoke", o)) r.revoke_invite = invite.id;
    ImGui::PopID();
  });
}

void draw_roles(const HubSettingsModel& m, HubSettingsFields& f, HubSettingsRequests& r) {
  section_heading("Roles");
  {
    Row row;
    row.field(f.role_name, "role-name");
    row.field(f.role_spec, "role-spec");
    if (row.button("Create Role")) r.create_role = {trimmed(f.role_name), trimmed(f.role_spec)};
  }
  const float column =
      name_column(ImGui::GetContentRegionAvail().x,
                  kFieldWidth + button_width("Update") + button_width("Delete") + spacing() * 3);
  clipped_rows(m.roles.size(), [&](std::size_t i) {
    const auto& role = m.roles[i];
    ImGui::PushID(role.id.c_str());
    RowDraft& draft = f.role_spec_drafts[role.role];
    name_and_tag(role.name, role.tag, role.label, column, body(colour::kRowText));
    ImGui::SameLine();
    FieldOptions spec;
    const std::string spec_id = row_id("spec", role.id);
    spec.id = spec_id;
    spec.width = kFieldWidth;
    text_field(draft.text, spec);
    ImGui::SameLine();
    ButtonOptions update;
    const std::string update_id = row_id("update", role.id);
    update.id = update_id;
    if (ui::button("Update", update)) r.update_role = {role.id, trimmed(draft.text)};
    if (role.deletable) {
      ImGui::SameLine();
      ButtonOptions del;
      const std::string delete_id = row_id("delete", role.id);
      del.id = delete_id;
      if (ui::button("Delete", del)) r.delete_role = role.id;
    }
    ImGui::PopID();
  });
}

void draw_members(const HubSettingsModel& m, HubSettingsFields& f, HubSettingsRequests& r) {
  section_heading("Members");
  const float controls = kFieldWidth * 2 + button_width("Grant") + button_width("Revoke") +
                         button_width("Kick") + button_width("Ban") + spacing() * 6;
  const float column = name_column(ImGui::GetContentRegionAvail().x, controls);
  clipped_rows(m.members.size(), [&](std::size_t i) {
    const auto& member = m.members[i];
    ImGui::PushID(member.id.c_str());
    std::string& role_text = f.member_role_drafts[member.peer];
    std::string& reason = f.member_ban_reason_drafts[member.peer];
    WrapRow row;
    row.place(column);
    name_and_tag(member.name, member.tag, member.label, column, body(colour::kRowText));
    row.field(role_text, row_id("role", member.id));
    auto button = [&](std::string_view text, std::string_view kind) {
      ButtonOptions o;
      const std::string id = row_id(kind, member.id);
      o.id = id;
      return row.button(text, o);
    };
    if (button("Grant", "grant")) r.grant_role = {member.id, trimmed(role_text)};
    if (button("Revoke", "revoke-role")) r.revoke_role = {member.id, trimmed(role_text)};
    if (button("Kick", "kick")) r.kick_member = member.id;
    row.field(reason, row_id("reason", member.id));
    if (button("Ban", "ban")) {
      std::string why = trimmed(reason);
      r.ban_member = {member.id, why.empty() ? std::nullopt : std::optional(std::move(why))};
    }
    ImGui::PopID();
  });
}

void draw_bans(const HubSettingsModel& m, HubSettingsRequests& r) {
  section_heading("Bans");
  const float unban = button_width("Unban") + spacing();
  const float room = std::max(kNameMin, ImGui::GetContentRegionAvail().x - unban);
  const TextStyle style = small(colour::kRowText);
  clipped_rows(m.bans.size(), [&](std::size_t i) {
    const auto& ban = m.bans[i];
    ImGui::PushID(ban.id.c_str());
    // The tag (a long reason cut) after the name, within what Unban leaves of the line.
    const std::string tag = fit_with_ellipsis(ban.tag, room - kNameMin, style);
    const float tag_width = text_size(tag, style).x;
    name_and_tag(ban.name, tag, ban.label, std::min(kNameMax, room - tag_width) + tag_width, style);
    ImGui::SameLine();
    ButtonOptions o;
    const std::string id = row_id("unban", ban.id);
    o.id = id;
    if (ui::button("Unban", o)) r.unban_member = ban.id;
    ImGui::PopID();
  });
}

}  // namespace

void draw_retention_row(std::string& retention, bool& save) {
  Row row;
  row.field(retention, "retention");
  if (row.button("Save", settings_ui::with_id("retention-save"))) save = true;
}

HubSettingsRequests draw_hub_settings(const HubSettingsModel& m, HubSettingsFields f) {
  HubSettingsRequests r;
  // One scroll area that fills the window.
  if (ImGui::BeginChild("hub-settings", ImVec2(0, 0), false)) {
    label(m.title, body_strong(colour::kBright));
    note_line(m.counts);
    space(12);
    section_heading("Retention");
    draw_retention_row(f.retention, r.save_retention);
    note_line(kRetentionHint);
    space(12);
    draw_invites(m, r);
    space(12);
    draw_roles(m, f, r);
    space(12);
    draw_members(m, f, r);
    space(12);
    draw_bans(m, r);
  }
  ImGui::EndChild();
  return r;
}

}  // namespace vovere::gui::screens
