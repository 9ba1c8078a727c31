// The sidebar's clicks, carried out right after the list and right after the buttons.
#include "app/node.hpp"
#include "gui/commands/invites.hpp"
#include "gui/commands/retention_text.hpp"
#include "gui/screens/calls/calls_view.hpp"
#include "gui/screens/sidebar/sidebar.hpp"

namespace vovere::gui::screens {

namespace {

// Retention is looked up per hub. The channel dialog shows this text too, so there it is the
// setting of the channel's hub.
std::string hub_retention_text(const GuiState& state, const HubId& hub) {
  return retention_setting_text(RetentionSetting{state.node->retention_policy(hub)});
}

}  // namespace

// Each request is handled by itself, and one without a value changes nothing. The order matters
// for the tab: a peer or transfer request comes after r.tab and so has the last word on
// sidebar_tab.
void run_list_requests(GuiState& state, const SidebarRequests& r) {
  if (r.tab) {
    state.sidebar_tab = *r.tab;
    // With a peer already selected no row needs to be clicked, so that peer's unread entry is
    // dropped here and the total on the tab goes down with it.
    if (*r.tab == SidebarTab::Messages && state.selected_direct_peer)
      state.unread_direct.erase(*state.selected_direct_peer);
  }
  if (r.hub) {
    const auto [index, id] = *r.hub;
    // A click on the selected hub keeps its channel; a stale row does nothing.
    if (index < state.hub_list.size() && state.hub_list[index].hub_id == id &&
        state.selected_hub != index) {
      // Called while the old hub and channel are still selected.
      state.stop_typing();
      state.selected_hub = index;
      // The channel is kept as an index into the hub's own list. Carried over, index 2 would point
      // at an unrelated channel of the new hub or past its end.
      state.selected_channel.reset();
      state.jump_to_message.reset();
    }
  }
  if (r.channel) {
    if (r.channel->voice) {
      const VoiceTarget target = VoiceTarget::hub_channel(r.channel->hub, r.channel->channel);
      // A voice channel works as a switch: a click on the one in use leaves the call, a click on
      // another joins that one.
      if (state.call_target == target) {
        state.leave_call();
      } else {
        state.join_voice_call(target);
      }
    } else {
      state.select_channel(r.channel->hub, r.channel->channel, true);
    }
  }
  if (r.add_channel) {
    // The create-channel, create-hub and connect dialogs share this field, so text left from one
    // would show up in the next.
    state.dialog_text_input.clear();
    state.show_create_channel = true;
  }
  if (r.open_conversation) state.clear_unread_direct(*r.open_conversation);
  if (r.call_peer) {
    state.direct_call_peer = *r.call_peer;
    state.sidebar_tab = SidebarTab::Calls;
  }
  if (r.transfer) {
    state.selected_transfer = *r.transfer;
    state.sidebar_tab = SidebarTab::Downloads;
  }
}

// Fills the dialog's fields before opening it. Without a name from the node, the short id is the
// starting text. With no presence entry both presence fields are reset, or they would keep what
// was typed the last time.
void prefill_user_settings(GuiState& state) {
  const PeerId& local = state.local_peer_id();
  state.display_name_input = state.node->peer_display_name(local).value_or(state.own_short_id);
  const auto found = state.presence.find(local);
  if (found != state.presence.end()) {
    state.presence_choice = static_cast<std::uint8_t>(found->second.status);
    state.status_text_input = found->second.text.value_or(std::string());
  } else {
    state.presence_choice = 0;
    state.status_text_input.clear();
  }
  state.show_settings = true;
}

void prefill_hub_settings(GuiState& state) {
  // The selection is an index, so it is checked against the present length of the list. On failure
  // the dialog stays closed and the status text tells the user why.
  if (!state.selected_hub || *state.selected_hub >= state.hub_list.size()) {
    state.status_text = "Select a hub first";
    return;
  }
  state.retention_input = hub_retention_text(state, state.hub_list[*state.selected_hub].hub_id);
  state.show_hub_settings = true;
}

void prefill_channel_settings(GuiState& state) {
  const HubListEntry* hub = state.selected_hub_entry();
  const ChannelListEntry* channel = state.selected_channel_entry();
  // Either entry can be null. Both are needed, as the hub's id is used for the summary and for the
  // retention text.
  if (hub == nullptr || channel == nullptr) {
    state.status_text = "Select a channel first";
    return;
  }
  state.channel_name_input = channel->name;
  const auto summary = state.node->channel_summary(hub->hub_id, channel->channel_id);
  // The summary may be missing, and so may its topic; either way the field starts empty.
  state.channel_topic_input = summary && summary->topic ? *summary->topic : std::string();
  state.retention_input = hub_retention_text(state, hub->hub_id);
  state.show_channel_settings = true;
}

// Runs after the buttons and the voice block are drawn. The settings helpers check the selection
// again, because a click in the list may have changed it since the button was decided on.
void run_action_requests(GuiState& state, const SidebarRequests& r) {
  if (r.create_invite) create_invite(state);
  if (r.create_hub) {
    state.dialog_text_input.clear();
    state.show_create_hub = true;
  }
  if (r.join_with_code) {
    state.join_code_input.clear();
    state.show_join_with_code = true;
  }
  if (r.connect) {
    state.dialog_text_input.clear();
    state.show_connect_peer = true;
  }
  if (r.user_settings) prefill_user_settings(state);
  if (r.hub_settings) prefill_hub_settings(state);
  if (r.channel_settings) prefill_channel_settings(state);
  if (r.toggle_diagnostics) state.show_diagnostics = !state.show_diagnostics;
  if (r.toggle_mute) {
    state.call_muted = !state.call_muted;
    // Both switches are sent together, so muting passes on the present deafen value as well.
    // Without a voice session only the flag changes and the media object is not touched.
    if (state.voice_session) state.media->set_voice_switches(state.call_muted, state.call_deafened);
  }
  if (r.toggle_deafen) {
    state.call_deafened = !state.call_deafened;
    if (state.voice_session) state.media->set_voice_switches(state.call_muted, state.call_deafened);
  }
  if (r.toggle_video) toggle_camera(state);
  if (r.toggle_share) toggle_screen_share(state);
  if (r.disconnect) state.leave_call();
}

}  // namespace vovere::gui::screens
