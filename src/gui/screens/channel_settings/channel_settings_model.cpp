// The Channel Settings snapshot and its texts.
#include <fmt/format.h>

#include "gui/commands/retention_text.hpp"
#include "gui/commands/text_rules.hpp"
#include "gui/screens/channel_settings/channel_settings.hpp"
#include "gui/screens/dialogs/one_line.hpp"

namespace vovere::gui::screens {

// Ids and names are copied out of the hub list, so the snapshot remains usable after a request
// such as Delete Channel has changed that list.
ChannelSettingsSnapshot channel_settings_snapshot(GuiState& state) {
  ChannelSettingsSnapshot s;
  const HubListEntry& hub = state.hub_list[*state.selected_hub];
  const ChannelListEntry& channel = hub.channels[*state.selected_channel];
  s.hub = hub.hub_id;
  s.channel = channel.channel_id;
  s.channel_name = channel.name;
  s.overwrites = state.node->list_permission_overwrites(s.hub, s.channel);
  s.pins = state.node->pinned_messages(s.hub, s.channel);
  // Retention is asked for by hub alone, so all channels of a hub show the same policy.
  s.retention_text = retention_setting_text(RetentionSetting{state.node->retention_policy(s.hub)});
  return s;
}

// The short role id tells apart two roles with the same label, and the label is put on one line so
// that a line break in it cannot split the row.
std::string overwrite_line(const app::OverwriteListing& o) {
  return fmt::format("{} [{}] allow=0x{} deny=0x{}", display_one_line(o.role_label),
                     short_hex(o.role_id), hex_mask(o.allow.bits()), hex_mask(o.deny.bits()));
}

ChannelSettingsModel channel_settings_model(const ChannelSettingsSnapshot& s) {
  ChannelSettingsModel m;
  m.title = "Channel: #" + display_one_line(s.channel_name);
  m.current_retention = "Current: " + s.retention_text;
  m.overwrite_lines.reserve(s.overwrites.size());
  for (const auto& o : s.overwrites) m.overwrite_lines.push_back(overwrite_line(o));
  m.pins.reserve(s.pins.size());
  // The full hex serves as the widget id, the raw id goes into the requests, and the short form is
  // only shown.
  for (const auto& pin : s.pins) m.pins.push_back({core::to_hex(pin), pin, short_hex(pin)});
  return m;
}

}  // namespace vovere::gui::screens
