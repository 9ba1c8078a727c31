// The Channel Settings body: thin ImGui over the model.
#include <imgui.h>

#include "gui/screens/channel_settings/channel_settings.hpp"
#include "gui/screens/hub_settings/hub_settings.hpp"
#include "gui/screens/settings/settings_ui.hpp"

namespace vovere::gui::screens {

using namespace ui;
using namespace settings_ui;

// Nothing is carried out while drawing: the text fields edit the caller's strings through the
// references in `f`, and a click only sets its entry in `r`, so the overwrites and pins being
// looped over stay unchanged until the body is finished.
ChannelSettingsRequests draw_channel_settings(const ChannelSettingsModel& m,
                                              ChannelSettingsFields f) {
  ChannelSettingsRequests r;
  // BeginChild returns false when the child is clipped or collapsed. The contents are then skipped
  // and `r` stays without requests, but EndChild must still be called, so it stands outside the
  // block.
  if (ImGui::BeginChild("channel-settings", ImVec2(0, 0), false)) {
    label(m.title, body_strong(colour::kBright));
    space(12);
    section_heading("Overview");
    {
      Row row;
      row.text("Name");
      row.field(f.name, "channel-name");
      if (row.button("Rename")) r.rename_channel = true;
    }
    {
      Row row;
      row.text("Topic");
      row.field(f.topic, "channel-topic");
      if (row.button("Save Topic")) r.save_topic = true;
    }
    if (button("Delete Channel", settings_ui::with_text(body(kDangerText)))) r.delete_channel = true;
    space(12);
    section_heading("Retention");
    draw_retention_row(f.retention, r.save_retention);
    note_line(m.current_retention);
    space(12);
    section_heading("Permission Overwrites");
    {
      Row row;
      row.field(f.overwrite_role, "overwrite-role");
      row.field(f.overwrite_allow, "overwrite-allow");
      row.field(f.overwrite_deny, "overwrite-deny");
      if (row.button("Apply")) r.apply_overwrite = true;
    }
    note_line("Role, allow spec, deny spec");
    for (const auto& line : m.overwrite_lines) small_row_text(line);
    space(12);
    section_heading("Pinned Messages");
    for (const auto& pin : m.pins) {
      // The full 64-digit id scopes the row, so two pins whose 8-digit labels happen to be equal
      // still have separate buttons.
      ImGui::PushID(pin.id.c_str());
      Row row;
      row.text(pin.label, small(colour::kRowText));
      const std::string jump_id = "jump:" + pin.id;
      const std::string unpin_id = "unpin:" + pin.id;
      // The request carries the binary id from the model, so the hex text never has to be parsed
      // back.
      if (row.button("Jump", settings_ui::with_id(jump_id))) r.jump_to_pin = pin.message;
      if (row.button("Unpin", settings_ui::with_id(unpin_id))) r.unpin = pin.message;
      ImGui::PopID();
    }
  }
  ImGui::EndChild();
  return r;
}

}  // namespace vovere::gui::screens
