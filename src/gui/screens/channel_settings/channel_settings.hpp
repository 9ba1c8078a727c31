#pragma once
// The Channel Settings window's body: the selected channel's name, rename, topic and Delete
// Channel, the hub's retention policy, the channel's permission overwrites and its pins.
//
// Three layers like the Hub Settings window: `channel_settings_model` (pure), the thin
// `draw_channel_settings` filling `ChannelSettingsRequests`, and the eight steps of
// `run_channel_settings_requests`, right after the body. The fields follow the selection: a
// frame that finds another hub or channel selected than the one they were filled for fills
// them again as the sidebar's opener does.
#include <optional>
#include <string>
#include <vector>

#include "app/node.hpp"
#include "gui/gui_state.hpp"
#include "gui/ui/theme.hpp"

namespace vovere::gui::screens {

struct ChannelSettingsSnapshot {
  HubId hub{};
  ChannelId channel{};
  std::string channel_name;
  std::vector<app::OverwriteListing> overwrites;
  std::vector<MessageId> pins;  // ascending
  std::string retention_text;   // "off" without a policy
};

// The selected channel's snapshot; the selection must name a hub and one of its channels.
ChannelSettingsSnapshot channel_settings_snapshot(GuiState& state);

struct PinRow {
  std::string id;  // 64 hex digits
  MessageId message{};
  std::string label;  // the first 8 hex digits
};

struct ChannelSettingsModel {
  std::string title;             // "Channel: #{}"
  std::string current_retention; // "Current: {}"
  std::vector<std::string> overwrite_lines;
  std::vector<PinRow> pins;
};

// "{} [{}] allow=0x{} deny=0x{}", the role name on one line.
std::string overwrite_line(const app::OverwriteListing& overwrite);

ChannelSettingsModel channel_settings_model(const ChannelSettingsSnapshot& snapshot);

struct ChannelSettingsRequests {
  bool rename_channel = false;
  bool save_topic = false;
  bool delete_channel = false;
  bool save_retention = false;
  bool apply_overwrite = false;
  std::optional<MessageId> jump_to_pin;
  std::optional<MessageId> unpin;
};

struct ChannelSettingsFields {
  std::string& name;
  std::string& topic;
  std::string& retention;
  std::string& overwrite_role;
  std::string& overwrite_allow;
  std::string& overwrite_deny;
};

inline constexpr ui::Rgb kDangerText{237, 66, 69};

ChannelSettingsRequests draw_channel_settings(const ChannelSettingsModel& model,
                                              ChannelSettingsFields fields);

// Steps 2 to 8; the snapshot's ids for the jump and the unpin.
void run_channel_settings_requests(GuiState& state, const ChannelSettingsSnapshot& snapshot,
                                   const ChannelSettingsRequests& requests);

// Refills the fields when the selected hub or channel is not the one they were filled for.
void follow_channel_selection(GuiState& state);

void show_channel_settings(GuiState& state);

}  // namespace vovere::gui::screens
