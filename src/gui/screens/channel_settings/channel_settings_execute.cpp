// The Channel Settings requests, after the body, in their fixed order.
#include "gui/commands/action_support.hpp"
#include "gui/commands/channel_admin.hpp"
#include "gui/commands/hub_admin.hpp"
#include "gui/commands/message_actions.hpp"
#include "gui/commands/text_rules.hpp"
#include "gui/screens/channel_settings/channel_settings.hpp"
#include "gui/screens/sidebar/sidebar.hpp"

namespace vovere::gui::screens {

namespace {

// The pin's context is asked for first; only when the node took the command does the channel
// open at the message and the window close.
void jump_to_pin(GuiState& state, const ChannelSettingsSnapshot& s, const MessageId& message) {
  // When the command was not sent, the reason goes to the status line and the function returns
  // before touching the selection, so the window stays open on the same channel.
  const PostOutcome outcome = state.post(SupervisorCommand(
      SupervisorCommand::LoadMessageContext{s.hub, s.channel, message, 25, 25}));
  if (auto text = detail::not_sent_text(state, outcome, "Message context")) {
    state.status_text = std::move(*text);
    return;
  }
  // The jump target is set after the selection, so nothing that select_channel does to the state
  // can replace it.
  state.select_channel(s.hub, s.channel, false);
  state.jump_to_message = message;
  state.show_channel_settings = false;
}

}  // namespace

// Each request has its own test rather than an else branch, so the order below decides when
// several are set in one pass. Rename, topic, delete, retention and overwrite are handed no ids
// and work from the state.
void run_channel_settings_requests(GuiState& state, const ChannelSettingsSnapshot& s,
                                   const ChannelSettingsRequests& r) {
  if (r.rename_channel) {
    // A name of nothing but white space trims to an empty one and is dropped without a status
    // text.
    const std::string name(trim_unicode(state.channel_name_input));
    if (!name.empty()) rename_channel(state, name);
  }
  // Unlike the name, an empty topic is passed on, so a cleared field still reaches
  // set_channel_topic.
  if (r.save_topic) set_channel_topic(state, std::string(trim_unicode(state.channel_topic_input)));
  if (r.delete_channel) delete_channel(state);
  if (r.save_retention) {
    const std::string text(trim_unicode(state.retention_input));
    if (!text.empty()) set_retention(state, text);
  }
  // All three fields must hold text after trimming; with one of them blank the whole overwrite is
  // dropped, not sent in part.
  if (r.apply_overwrite) {
    auto& own = state.settings_screens;
    const std::string role(trim_unicode(own.overwrite_role_input));
    const std::string allow(trim_unicode(own.overwrite_allow_input));
    const std::string deny(trim_unicode(own.overwrite_deny_input));
    if (!role.empty() && !allow.empty() && !deny.empty())
      set_permission_overwrite(state, role, allow, deny);
  }
  if (r.jump_to_pin) jump_to_pin(state, s, *r.jump_to_pin);
  if (r.unpin) unpin_message(state, s.hub, s.channel, *r.unpin);
}

void follow_channel_selection(GuiState& state) {
  const HubListEntry* hub = state.selected_hub_entry();
  const ChannelListEntry* channel = state.selected_channel_entry();
  // Without a selected channel the fields and the remembered ids stay as they are.
  if (hub == nullptr || channel == nullptr) return;
  const std::pair<HubId, ChannelId> ids{hub->hub_id, channel->channel_id};
  auto& filled_for = state.settings_screens.channel_fields_for;
  // This runs every time the window is drawn, so without the comparison the prefill would
  // overwrite what the user is typing.
  if (filled_for == ids) return;
  prefill_channel_settings(state);
  filled_for = ids;
}

// The fields are refilled before they are drawn, so text typed for one channel is not shown for
// the next. They live in the state, which keeps unsaved input from one frame to the next.
void show_channel_settings(GuiState& state) {
  follow_channel_selection(state);
  const ChannelSettingsSnapshot snapshot = channel_settings_snapshot(state);
  const ChannelSettingsModel model = channel_settings_model(snapshot);
  auto& own = state.settings_screens;
  const ChannelSettingsRequests requests = draw_channel_settings(
      model, ChannelSettingsFields{state.channel_name_input, state.channel_topic_input,
                                   state.retention_input, own.overwrite_role_input,
                                   own.overwrite_allow_input, own.overwrite_deny_input});
  run_channel_settings_requests(state, snapshot, requests);
}

}  // namespace vovere::gui::screens
