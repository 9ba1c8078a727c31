#pragma once
// The left sidebar: the tab row, the selected tab's list, the action buttons, the voice block
// during a call and the footer with the local short id.
//
// Three layers: `sidebar_model` (pure: every text, order, cut, colour, selection and button
// set), `draw_sidebar` (thin ImGui over the model; fills `SidebarRequests`), and
// `run_list_requests` / `run_action_requests` (carried out right after the list and right
// after the buttons, through the GUI actions).
//
// Where the rules are silent: a list taller than the room left above the buttons, the voice
// block and the footer scrolls in its own child region, so those stay visible; call rows with
// equal start times are ordered by peer id bytes, conversation rows too; a stale request (a
// row whose record left its list between the model and the click) does nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gui/gui_state.hpp"
#include "gui/ui/theme.hpp"

namespace vovere::gui::screens {

struct SidebarTabModel {
  SidebarTab tab = SidebarTab::Hubs;
  std::string label;
  bool selected = false;
};

// One row of the Hubs list: a hub, one of the selected hub's channels, or its "+ channel".
struct HubListItem {
  enum class Kind : std::uint8_t { Hub, Channel, AddChannel } kind = Kind::Hub;
  std::string id;  // widget id: the record's id in hex
  std::string text;
  ui::Rgb colour{};
  bool selected = false;
  std::size_t hub_index = 0;
  HubId hub_id{};
  ChannelId channel_id{};
  bool voice = false;
  std::string unread;  // "" when nothing is unread
};

// A selectable row naming a peer or a transfer.
struct SidebarRow {
  std::string id;
  std::string text;
  ui::Rgb colour{};
  bool selected = false;
  PeerId peer{};    // peer rows
  Id32 transfer{};  // transfer rows
};

struct VoiceRowModel {
  std::string text;
  ui::Rgb colour{};
};

struct VoiceBlockModel {
  std::string heading;  // "♪ {}"
  std::vector<VoiceRowModel> participants;
  VoiceRowModel own;
  std::string mute;    // "Mute" / "Unmute"
  std::string deafen;  // "Deafen" / "Undeafen"
  std::string video;   // "Start Video" / "Stop Video"
  std::string share;   // "Share Screen" / "Stop Share"
  std::string media_line;
};

struct SidebarButtonsModel {
  bool create_invite = false;
  bool hub_settings = false;
  bool channel_settings = false;
  std::string diagnostics;  // "Diagnostics" / "Hide Diagnostics"
};

struct SidebarModel {
  std::vector<SidebarTabModel> tabs;
  SidebarTab tab = SidebarTab::Hubs;
  std::vector<HubListItem> hub_items;  // Hubs
  // Messages: conversations; Calls: call rows; Downloads: transfer rows.
  std::vector<SidebarRow> rows;
  std::vector<SidebarRow> peers;  // Messages and Calls: the connected peers
  SidebarButtonsModel buttons;
  std::optional<VoiceBlockModel> voice;
  std::string footer;  // "ID: {}"
};

SidebarModel sidebar_model(const GuiState& state);
// The two halves of the model: the tab's lists (`tab`, `hub_items`, `rows`, `peers`), kept
// between frames by the draw step, and the rest, built every frame.
void sidebar_lists(const GuiState& state, SidebarModel& m);
void sidebar_frame_parts(const GuiState& state, SidebarModel& m);

// ---- rules the model is made of ----

struct Conversation {
  PeerId peer{};
  std::uint64_t time = 0;
  std::string text;
};
// One per direct-conversation peer, newest first, equal times by peer id bytes.
std::vector<Conversation> conversations(const GuiState& state);

// The latest record per peer, newest first, equal times by peer id bytes.
std::vector<const CallRecord*> latest_call_per_peer(const std::vector<CallRecord>& log);

// The 16 newest transfers (stable: equal times keep their order).
std::vector<const storage::FileTransferEvent*> newest_transfers(
    const std::vector<storage::FileTransferEvent>& transfers);

// ---- requests ----

struct SidebarRequests {
  std::optional<SidebarTab> tab;
  std::optional<std::pair<std::size_t, HubId>> hub;  // the row's index and id when drawn
  struct ChannelClick {
    HubId hub{};
    ChannelId channel{};
    bool voice = false;
  };
  std::optional<ChannelClick> channel;
  bool add_channel = false;
  std::optional<PeerId> open_conversation;  // the last row clicked
  std::optional<PeerId> call_peer;          // the last row clicked
  std::optional<Id32> transfer;

  // The action buttons and the voice block.
  bool create_invite = false;
  bool create_hub = false;
  bool join_with_code = false;
  bool connect = false;
  bool user_settings = false;
  bool hub_settings = false;
  bool channel_settings = false;
  bool toggle_diagnostics = false;
  bool toggle_mute = false;
  bool toggle_deafen = false;
  bool toggle_video = false;
  bool toggle_share = false;
  bool disconnect = false;
};

// The tab row's and the list's clicks.
void run_list_requests(GuiState& state, const SidebarRequests& requests);
// The buttons' and the voice block's clicks, in their drawing order.
void run_action_requests(GuiState& state, const SidebarRequests& requests);

// The three prefills (each opens its window, or writes its "Select ... first").
void prefill_user_settings(GuiState& state);
void prefill_hub_settings(GuiState& state);
void prefill_channel_settings(GuiState& state);

// Draws the whole sidebar in the current panel window and carries out its clicks.
void show_sidebar(GuiState& state);

}  // namespace vovere::gui::screens
