// The sidebar's drawing: thin ImGui over the model. Rows carry their record's id, never their
// text or place, and draw their text as data.
#include <imgui.h>
#include <imgui_internal.h>

#include "gui/screens/model_cache.hpp"
#include "gui/screens/sidebar/sidebar.hpp"
#include "gui/ui/layout.hpp"
#include "gui/ui/widgets.hpp"

namespace vovere::gui::screens {

namespace {

using namespace ui;

void heading(std::string_view text) {
  label(text, small_strong(colour::kMuted));
}

void empty_text(std::string_view text) {
  label(text, body_italic(colour::kMuted));
}

// A selectable row of the list; true when clicked.
bool row(const SidebarRow& r) {
  // Taking the id from the record keeps the row the same ImGui item when its text changes, as when
  // an unread count is added to the label.
  ButtonOptions o;
  o.id = r.id;
  o.selected = r.selected;
  o.text = body(r.colour);
  return selectable(r.text, o);
}

// Rows of one height through the clipper; `after` points of space follow each row.
template <typename Draw>
void clipped_rows(std::size_t count, float after, Draw&& draw) {
  // No item height is given to Begin, so the clipper draws the first row, measures how far the
  // cursor moved and takes that for all the rest. Rows of mixed height would make it skip the
  // wrong ones. A count of zero draws nothing.
  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(count));
  while (clipper.Step()) {
    for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
      draw(static_cast<std::size_t>(i));
      // The gap belongs inside the loop: it is then part of the height the clipper measures.
      if (after > 0) space(after);
    }
  }
}

void tab_row(const SidebarModel& m, SidebarRequests& r) {
  // Indexed by the value of the SidebarTab enumerator, so the order here must follow the enum.
  // Fixed ids are needed because the Messages label changes with its unread count.
  static constexpr const char* kIds[] = {"tab-hubs", "tab-messages", "tab-calls", "tab-downloads"};
  const ImGuiStyle& style = ImGui::GetStyle();
  bool first = true;
  for (const auto& t : m.tabs) {
    ButtonOptions o;
    o.id = kIds[static_cast<int>(t.tab)];
    o.selected = t.selected;
    o.text = body_strong();
    // Text width plus the padding on both sides: a 40 wide label with a padding of 4 gives 48. It
    // is worked out before drawing, since the wrap test below needs it.
    o.width = text_size(t.label, o.text).x + style.FramePadding.x * 2;
    // A panel too narrow for the row puts the next tab on a new line.
    if (!first) {
      ImGui::SameLine();
      // Both sides are in window coordinates. With the cursor at 150, a tab 60 wide and an edge at
      // 200, 210 > 200 ends the line that SameLine had continued.
      if (ImGui::GetCursorPosX() + *o.width > ImGui::GetWindowContentRegionMax().x)
        ImGui::NewLine();
    }
    first = false;
    if (selectable(t.label, o)) r.tab = t.tab;
  }
}

void hubs_list(const SidebarModel& m, SidebarRequests& r) {
  heading("HUBS");
  space(2);
  if (m.hub_items.empty()) {
    empty_text("No hubs yet");
    return;
  }
  const ImGuiStyle& style = ImGui::GetStyle();
  ImFont* font = font_of(body());
  // Hubs, channels and the add button differ in font and widget, so one height is set for them all
  // instead of being measured. With a 14 point font, a padding of 3 and a spacing of 4, the row is
  // 20 and the step 24.
  const float row_height =
      (font ? font->FontSize : ImGui::GetFontSize()) + style.FramePadding.y * 2;
  const float step = row_height + style.ItemSpacing.y;
  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(m.hub_items.size()), step);
  while (clipper.Step()) {
    for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
      const HubListItem& item = m.hub_items[static_cast<std::size_t>(i)];
      // Kept before the item is drawn, so that the cursor can be put at exactly one step below it,
      // whatever height the widget took.
      const float top = ImGui::GetCursorPosY();
      switch (item.kind) {
        case HubListItem::Kind::Hub: {
          ButtonOptions o;
          o.id = item.id;
          o.selected = item.selected;
          o.text = body(item.colour);
          // The index goes with the id so that run_list_requests can check that the place still
          // holds this hub before selecting it.
          if (selectable(item.text, o)) r.hub = std::pair{item.hub_index, item.hub_id};
          break;
        }
        case HubListItem::Kind::Channel: {
          ImGui::SetCursorPosX(ImGui::GetCursorPosX() + 20);
          ButtonOptions o;
          o.id = item.id;
          o.selected = item.selected;
          o.text = body(item.colour);
          // The button is only as wide as its text, which leaves room for the unread count beside
          // it.
          o.width = text_size(item.text, o.text).x + style.FramePadding.x * 2;
          if (selectable(item.text, o))
            r.channel = SidebarRequests::ChannelClick{item.hub_id, item.channel_id, item.voice};
          if (!item.unread.empty()) {
            ImGui::SameLine();
            label(item.unread, small_strong(colour::kAccent));
          }
          break;
        }
        case HubListItem::Kind::AddChannel: {
          ImGui::SetCursorPosX(ImGui::GetCursorPosX() + 20);
          ButtonOptions o;
          o.id = item.id;
          o.text = small(colour::kMuted);
          // The request names no hub: hub_items adds this row under the selected hub only.
          if (small_button(item.text, o)) r.add_channel = true;
          break;
        }
      }
      // Every item takes one step, so the clipper can skip the hidden ones.
      ImGui::SetCursorPosY(top + step);
    }
  }
}

// Shared by Messages and Calls, which pass different requests as `clicked`. It is written only on
// a click, so a choice made in the rows above stays in place.
void peers_section(const std::vector<SidebarRow>& peers, std::optional<PeerId>& clicked) {
  clipped_rows(peers.size(), 0, [&](std::size_t i) {
    if (row(peers[i])) clicked = peers[i].peer;
  });
}

// Unlike the hub list, this one goes on when it is empty, because the peers below are the way to
// start a conversation. Both lists fill the same request. A peer may stand in both at once: the
// "conversation-" and "peer-" prefixes of the model keep the two ids apart.
void messages_list(const SidebarModel& m, SidebarRequests& r) {
  heading("INBOX");
  space(2);
  if (m.rows.empty()) {
    empty_text("No direct messages yet");
    space(6);
    label_wrapped("Pick a peer below to start a conversation.", small(colour::kMuted));
  }
  clipped_rows(m.rows.size(), 2, [&](std::size_t i) {
    if (row(m.rows[i])) r.open_conversation = m.rows[i].peer;
  });
  space(8);
  separator(4);
  heading("AVAILABLE PEERS");
  space(2);
  if (m.peers.empty()) empty_text("No connected peers");
  peers_section(m.peers, r.open_conversation);
}

// Rows and peers both fill call_peer. A click only chooses the peer and starts no call:
// run_list_requests stores it as direct_call_peer.
void calls_list(const SidebarModel& m, SidebarRequests& r) {
  heading("CALLS");
  space(2);
  if (m.rows.empty()) {
    empty_text("No direct calls yet");
    space(6);
    label_wrapped("Pick a peer below to start a call.", small(colour::kMuted));
  }
  clipped_rows(m.rows.size(), 2, [&](std::size_t i) {
    if (row(m.rows[i])) r.call_peer = m.rows[i].peer;
  });
  space(8);
  separator(4);
  heading("AVAILABLE PEERS");
  peers_section(m.peers, r.call_peer);
}

void downloads_list(const SidebarModel& m, SidebarRequests& r) {
  heading("DOWNLOADS");
  space(2);
  if (m.rows.empty()) {
    empty_text("No shared files yet");
    space(6);
    label_wrapped("Incoming and outgoing files will appear here.", small(colour::kMuted));
    return;
  }
  // A plain loop is enough without the clipper, as newest_transfers caps the rows at
  // kTransfersShown.
  for (const auto& t : m.rows) {
    if (row(t)) r.transfer = t.transfer;
    space(2);
  }
}

// Each flag is tested before its button, so a button that is off is not drawn at all. A button
// added or removed here must also be counted in estimated_lower_height and, if it depends on a
// flag, in lower_shape.
void action_buttons(const SidebarModel& m, SidebarRequests& r) {
  space(12);
  separator(4);
  if (m.buttons.create_invite && button("Create Invite")) r.create_invite = true;
  if (button("Create a Hub")) r.create_hub = true;
  if (button("Join with a Code")) r.join_with_code = true;
  if (button("Connect by Address")) r.connect = true;
  if (button("User Settings")) r.user_settings = true;
  if (m.buttons.hub_settings && button("Hub Settings")) r.hub_settings = true;
  if (m.buttons.channel_settings && button("Channel Settings")) r.channel_settings = true;
  space(8);
  ButtonOptions diag;
  // The text switches between two wordings, so the id is fixed apart from it.
  diag.id = "diagnostics-toggle";
  if (button(m.buttons.diagnostics, diag)) r.toggle_diagnostics = true;
}

// Clicks are only noted in `r`. The state changes in run_action_requests after the whole block is
// drawn, so a new label such as "Unmute" shows in the next frame. The four toggles have fixed ids
// because their texts change. The rows drawn here are counted by hand in estimated_lower_height.
void voice_block(const VoiceBlockModel& v, SidebarRequests& r) {
  space(8);
  separator(4);
  fitted_label(v.heading, body_strong(colour::kGreen));
  for (const auto& p : v.participants) fitted_label(p.text, body(p.colour));
  fitted_label(v.own.text, body(v.own.colour));
  space(4);
  ButtonOptions mute;
  mute.id = "voice-mute";
  if (small_button(v.mute, mute)) r.toggle_mute = true;
  ImGui::SameLine();
  ButtonOptions deafen;
  deafen.id = "voice-deafen";
  if (small_button(v.deafen, deafen)) r.toggle_deafen = true;
  space(6);
  ButtonOptions video;
  video.id = "voice-video";
  if (small_button(v.video, video)) r.toggle_video = true;
  ImGui::SameLine();
  ButtonOptions share;
  share.id = "voice-share";
  if (small_button(v.share, share)) r.toggle_share = true;
  label(v.media_line, small(colour::kMuted));
  ButtonOptions leave;
  leave.text = small(colour::kRed);
  if (small_button("Disconnect", leave)) r.disconnect = true;
}

// The height of the buttons and the voice block, from the model: used in a frame whose
// set of rows differs from the last one's, before it can be measured.
float estimated_lower_height(const SidebarModel& m) {
  // The terms follow action_buttons and voice_block call by call. With a spacing of 4 and a
  // padding of 3, a button takes 24, so the four fixed buttons and no voice block give 12 + 4 + 10
  // + 96 + 8 + 4 + 24 = 158. A voice block with one participant adds another 158.
  const ImGuiStyle& style = ImGui::GetStyle();
  const float sp = style.ItemSpacing.y;
  const float body_line = 14;
  const float small_line = 12;
  const float button = body_line + style.FramePadding.y * 2 + sp;
  const float small_button = small_line + sp;
  // The flags count as 0 or 1. Four buttons are always there; the diagnostics button is the last
  // term of `h`.
  const int buttons =
      4 + m.buttons.create_invite + m.buttons.hub_settings + m.buttons.channel_settings;
  float h = 12 + sp + 10 + static_cast<float>(buttons) * button + 8 + sp + button;
  if (m.voice) {
    // The two extra rows are the heading and the user's own row.
    const float rows = static_cast<float>(m.voice->participants.size() + 2);
    h += 8 + sp + 10 + rows * (body_line + sp) + 4 + sp + 6 + sp + 3 * small_button + small_line +
         sp;
  }
  return h;
}

// Packs the set of rows into one number, different for each set: the flags take 1, 2 and 4, at
// most 7 together, and voice adds multiples of 8. Invite and hub settings with two participants
// give 1 + 2 + 8 + 16 = 27. It is never negative, so -1 can stand for "no frame yet".
int lower_shape(const SidebarModel& m) {
  const int buttons =
      m.buttons.create_invite + m.buttons.hub_settings * 2 + m.buttons.channel_settings * 4;
  return buttons + (m.voice ? 8 + 8 * static_cast<int>(m.voice->participants.size()) : 0);
}

// Must match what show_sidebar draws last: a small label, a separator line and a space of 4, each
// followed by the item spacing. A 12 point font and a spacing of 4 give 12 + 12 + 4 + 1 = 29.
float footer_height() {
  const ImGuiStyle& style = ImGui::GetStyle();
  ImFont* f = font_of(small());
  return (f ? f->FontSize : ImGui::GetFontSize()) + style.ItemSpacing.y * 3 + 4 + 1;
}

// What the tab's lists read.
struct ListsKey {
  // Whatever sidebar_lists and its helpers read has to be covered by a field here. A change that
  // leaves the key equal leaves the old lists on screen.
  StateKey state;
  SidebarTab tab = SidebarTab::Hubs;
  std::optional<std::size_t> selected_hub;
  std::optional<std::size_t> selected_channel;
  std::optional<PeerId> selected_direct_peer;
  std::optional<PeerId> direct_call_peer;
  std::optional<Id32> selected_transfer;
  ListKey hubs;
  ListKey channels;  // the selected hub's
  ListKey peers;
  ListKey calls;
  ListKey transfers;
  // Numbers of peers with an entry in dm_cache and in unread_direct, not numbers of messages.
  std::size_t conversations = 0;
  std::size_t unread = 0;
  bool operator==(const ListsKey&) const = default;
};

ListsKey lists_key(const GuiState& state) {
  ListsKey k;
  k.state = state_key(state);
  k.tab = state.sidebar_tab;
  k.selected_hub = state.selected_hub;
  k.selected_channel = state.selected_channel;
  k.selected_direct_peer = state.selected_direct_peer;
  k.direct_call_peer = state.direct_call_peer;
  k.selected_transfer = state.selected_transfer;
  k.hubs = list_key(state.hub_list);
  // hub_items shows channels for the selected hub only, so the channels of other hubs need no key.
  // With no hub selected the field keeps its default.
  if (const HubListEntry* hub = state.selected_hub_entry()) k.channels = list_key(hub->channels);
  k.peers = list_key(state.peer_list);
  k.calls = list_key(state.call_log);
  k.transfers = list_key(state.file_transfers);
  k.conversations = state.dm_cache.size();
  k.unread = state.unread_direct.size();
  return k;
}

}  // namespace

void show_sidebar(GuiState& state) {
  // The lists are built again only when what they read changed; the rest every frame.
  thread_local ModelCache<ListsKey, SidebarModel> cache;
  // The builders append to their vectors, so each build starts from an empty model. The cached
  // model holds only the lists; tabs, buttons, voice block and footer come from `m`.
  const SidebarModel& lists = cache.get(lists_key(state), [&] {
    SidebarModel built;
    sidebar_lists(state, built);
    return built;
  });
  // Built once, before any click is carried out. The buttons below therefore match the shape
  // stored for this frame, even when a click in the list has just changed the selection.
  SidebarModel m;
  sidebar_frame_parts(state, m);
  SidebarRequests r;

  space(4);
  tab_row(m, r);
  space(6);
  separator(4);

  // The list scrolls in its own region above what was below it in the last frame.
  ImGuiStorage* storage = ImGui::GetStateStorage();
  // The ids and the storage are those of the panel, taken before BeginChild makes the child window
  // the current one.
  const ImGuiID lower_key = ImGui::GetID("sidebar-lower-height");
  const ImGuiID shape_key = ImGui::GetID("sidebar-lower-shape");
  const int shape = lower_shape(m);
  // In the first frame the default of -1 equals no shape, so the estimate is used.
  const bool same_shape = storage->GetInt(shape_key, -1) == shape;
  storage->SetInt(shape_key, shape);
  const float lower = same_shape ? storage->GetFloat(lower_key, estimated_lower_height(m))
                                 : estimated_lower_height(m);
  // The list gets what the lower part and the footer leave: 600 available, 158 below and 29 for
  // the footer give 413.
  const float room = ImGui::GetContentRegionAvail().y - lower - footer_height();
  // The floor keeps a few rows visible in a short panel. It also keeps the height above zero,
  // since ImGui reads zero or a negative size as relative to the space left.
  ImGui::BeginChild("sidebar-list", ImVec2(0, std::max(room, 60.0f)), false);
  // A tab clicked in this frame is not in the state yet, so its list appears in the next one.
  switch (lists.tab) {
    case SidebarTab::Hubs:
      hubs_list(lists, r);
      break;
    case SidebarTab::Messages:
      messages_list(lists, r);
      break;
    case SidebarTab::Calls:
      calls_list(lists, r);
      break;
    case SidebarTab::Downloads:
      downloads_list(lists, r);
      break;
  }
  // ImGui needs EndChild after every BeginChild, whatever the child drew.
  ImGui::EndChild();
  // Runs once the rows are drawn, so no list changes while it is being walked. Both run functions
  // get the same `r` but read different fields, so no click is carried out twice.
  run_list_requests(state, r);

  const float lower_top = ImGui::GetCursorPosY();
  action_buttons(m, r);
  if (m.voice) voice_block(*m.voice, r);
  // Measured for the next frame, which uses it only if its shape equals the one stored above.
  storage->SetFloat(lower_key, ImGui::GetCursorPosY() - lower_top);
  run_action_requests(state, r);

  // The footer, anchored at the panel's bottom.
  const float bottom = ImGui::GetCursorPosY() + ImGui::GetContentRegionAvail().y;
  const float top = bottom - footer_height();
  // The cursor only ever moves down. When the buttons already reach past this point, the footer
  // follows them instead of covering them.
  if (top > ImGui::GetCursorPosY()) ImGui::SetCursorPosY(top);
  label(m.footer, small(colour::kMuted));
  ImGui::Separator();
  space(4);
}

}  // namespace vovere::gui::screens
