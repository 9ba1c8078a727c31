// The Hub Settings requests, carried out after the body in their fixed order, and the frame's
// refill, snapshot and drafts around the drawing.
#include "gui/commands/hub_admin.hpp"
#include "gui/commands/invites.hpp"
#include "gui/commands/text_rules.hpp"
#include "gui/screens/hub_settings/hub_settings.hpp"
#include "gui/screens/sidebar/sidebar.hpp"

namespace vovere::gui::screens {

// Each request is tested on its own, so several set in one frame all run, in the order below.
void run_hub_settings_requests(GuiState& state, const HubSettingsRequests& r) {
  if (r.save_retention) {
    // Input that trims to nothing sends no request, so the hub's retention stays as it is.
    const std::string text(trim_unicode(state.retention_input));
    if (!text.empty()) set_retention(state, text);
  }
  if (r.create_invite) create_invite(state);
  if (r.revoke_invite) revoke_invite(state, *r.revoke_invite);
  // A missing name or spec drops the request here, without a message.
  if (r.create_role && !r.create_role->first.empty() && !r.create_role->second.empty())
    create_role(state, r.create_role->first, r.create_role->second);
  if (r.update_role && !r.update_role->second.empty())
    update_role(state, r.update_role->first, r.update_role->second);
  if (r.delete_role) delete_role(state, *r.delete_role);
  if (r.grant_role && !r.grant_role->second.empty())
    grant_role(state, r.grant_role->first, r.grant_role->second);
  if (r.revoke_role && !r.revoke_role->second.empty())
    revoke_role(state, r.revoke_role->first, r.revoke_role->second);
  if (r.kick_member) kick_member(state, *r.kick_member);
  if (r.ban_member) ban_member(state, r.ban_member->first, r.ban_member->second);
  if (r.unban_member) unban_member(state, *r.unban_member);
}

// hub_fields_for remembers which hub the fields were filled for, so they are refilled once per
// change of hub and typed text survives the frames between. With no hub selected the mark stays,
// and coming back to the same hub keeps the fields.
void follow_hub_selection(GuiState& state) {
  const HubListEntry* hub = state.selected_hub_entry();
  if (hub == nullptr) return;
  auto& filled_for = state.settings_screens.hub_fields_for;
  if (filled_for == hub->hub_id) return;
  // The id is copied because prefill_hub_settings may change the state while hub is only a
  // borrowed pointer.
  const HubId id = hub->hub_id;
  prefill_hub_settings(state);
  filled_for = id;
}

void show_hub_settings(GuiState& state) {
  follow_hub_selection(state);
  // Stays the same until the next frame's call.
  const HubSettingsModel& model = hub_settings_frame_model(state);
  SettingsScreensState& own = state.settings_screens;
  // Drawing only collects requests; running them afterwards keeps commands from changing the state
  // while rows are drawn from the model.
  const HubSettingsRequests requests = draw_hub_settings(
      model, HubSettingsFields{state.retention_input, state.role_name_input, state.role_spec_input,
                               own.role_spec_drafts, own.member_role_drafts,
                               own.member_ban_reason_drafts});
  run_hub_settings_requests(state, requests);
}

}  // namespace vovere::gui::screens
