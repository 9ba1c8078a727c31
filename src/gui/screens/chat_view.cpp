/*
 * Picks and draws the central panel for each frame, then carries out what was clicked in it.
 * `show_central_view` yields to the diagnostics when they are open; otherwise `show_chat_view`
 * switches on the view that `choose_central_view` derives from the tab and the selection. A
 * channel's messages are drawn from a const pointer into the cache, and clicks only fill a
 * `MessageListRequests`, which `run_message_list_requests` applies once the list is done. Starting
 * an edit, deleting and reacting first pass `refuse_message_update`. The jump target, its
 * highlight and the edit text live in `GuiState` and so last between frames.
 */
#include "gui/screens/chat_view.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include "app/node.hpp"
#include "gui/commands/message_actions.hpp"
#include "gui/screens/calls/calls_view.hpp"
#include "gui/screens/composer.hpp"
#include "gui/screens/dialogs/one_line.hpp"
#include "gui/screens/diagnostics/diagnostics.hpp"
#include "gui/screens/direct_view.hpp"
#include "gui/screens/downloads.hpp"
#include "gui/screens/video_tiles/video_tiles.hpp"
#include "gui/screens/welcome.hpp"
#include "gui/ui/layout.hpp"
#include "gui/ui/widgets.hpp"
#include "net/discovery/white_space.hpp"
#include "peer/message_updates.hpp"

namespace vovere::gui::screens {

using namespace ui;

// The drawing code relies on this choice: Channel is returned only with a resolvable channel entry
// and Direct only with a selected peer, which is why those branches dereference both without
// testing again.
CentralView choose_central_view(const GuiState& state) {
  switch (state.sidebar_tab) {
    case SidebarTab::Hubs:
      return state.selected_channel_entry() != nullptr ? CentralView::Channel
                                                       : CentralView::Welcome;
    case SidebarTab::Messages:
      return state.selected_direct_peer ? CentralView::Direct : CentralView::DirectPlaceholder;
    case SidebarTab::Calls:
      return state.direct_call_peer ? CentralView::Calls : CentralView::CallsPlaceholder;
    case SidebarTab::Downloads:
      return state.file_transfers.empty() ? CentralView::DownloadsEmpty : CentralView::Downloads;
  }
  return CentralView::Welcome;
}

namespace {

// When a RemoteVideo object exists, its two stream lists alone decide; the camera and screen lists
// of the media object are asked only without one.
bool remote_media(const GuiState& state) {
  if (!state.media) return false;
  if (const media::RemoteVideo* video = state.media->remote_video())
    return !video->streams(false).empty() || !video->streams(true).empty();
  return !state.media->remote_streams(MediaKind::Camera).empty() ||
         !state.media->remote_streams(MediaKind::Screen).empty();
}

// The body is skipped when the child is clipped, so requests it would have filled keep their
// defaults. EndChild is due in either case.
void centred_child(const char* id, const std::function<void()>& body) {
  if (ImGui::BeginChild(id, ImVec2(0, 0), false)) body();
  ImGui::EndChild();
}

void show_channel_conversation(GuiState& state) {
  const HubListEntry& hub_entry = *state.selected_hub_entry();
  const ChannelListEntry& channel_entry = *state.selected_channel_entry();
  // The ids and the name are copied because they are still needed after the list's requests have
  // run, and those may change the state behind the entries.
  const HubId hub = hub_entry.hub_id;
  const ChannelId channel = channel_entry.channel_id;
  // The button is as wide as its text plus the padding on both sides. With a text of 40, padding
  // 4, spacing 8 and 600 available, the button takes 48 and the name gets 544.
  const std::string name = channel_entry.name;
  // Header row: the name takes what the Search button leaves.
  const float search = text_size("Search").x + ImGui::GetStyle().FramePadding.x * 2;
  fitted_label(fmt::format("# {}", display_line(name)),
               strong_at(TextSize::Size15, colour::kBright),
               ImGui::GetContentRegionAvail().x - search - ImGui::GetStyle().ItemSpacing.x);
  ImGui::SameLine();
  right_align_next(search);
  if (button("Search")) {
    state.search_query.clear();
    state.show_search_window = true;
  }
  separator(6);
  if (remote_media(state)) {
    draw_remote_screen_shares(state);
    separator(6);
  }
  // The list in its scroll area, from a const view of the cache.
  MessageListContext ctx;
  ctx.hub = hub;
  ctx.channel = channel;
  ctx.channel_name = name;
  if (auto it = state.channel_has_older.find(ChannelKey{hub, channel});
      it != state.channel_has_older.end()) {
    ctx.has_older = it->second;
  }
  ctx.pinned = state.node->pinned_messages(hub, channel);
  std::sort(ctx.pinned.begin(), ctx.pinned.end());
  ctx.editing = state.editing_message;
  const Instant now = state.clocks->monotonic();
  // A jump still waiting to be reached wins over the timed highlight of an earlier one, which
  // counts only until its deadline.
  if (state.jump_to_message) {
    ctx.highlight = state.jump_to_message;
  } else if (state.jump_highlight && now < state.jump_highlight->until) {
    ctx.highlight = state.jump_highlight->message;
  }
  const auto found = state.message_cache.find(ChannelKey{hub, channel});
  // Null means the channel has no cache entry at all, as distinct from an entry without messages.
  const ChannelMessages* messages = found == state.message_cache.end() ? nullptr : &found->second;
  MessageListRequests requests;
  // Leaves 40 pixels below the list for the separator and composer, but never shrinks it under 64:
  // with 500 available the list gets 460, with 90 it gets 64 rather than 50.
  const float height = std::max(64.0f, ImGui::GetContentRegionAvail().y - 40);
  if (ImGui::BeginChild("##channel_messages", ImVec2(0, height), false)) {
    show_message_list(messages, ctx, state, requests);
  }
  ImGui::EndChild();
  // Must follow the drawing, since `messages` points into the cache and these requests may change
  // it.
  run_message_list_requests(state, hub, channel, requests);
  separator(6);
  if (show_composer_row(state, hub, channel, name)) submit_composer(state, hub, channel);
}

}  // namespace

std::optional<std::string> refuse_message_update(GuiState& state, const HubId& hub,
                                                 const ChannelId& channel,
                                                 const CachedMessage& message, UpdateKind kind) {
  // A message without a known sender counts as another's.
  const bool own = message.sender && *message.sender == state.local_peer_id();
  switch (kind) {
    case UpdateKind::Edit:
      // Deletion is tested before ownership, so someone else's deleted message gives the deleted
      // text. The manage_messages permission plays no part in edits.
      if (message.deleted) return "Deleted messages cannot be edited";
      if (!own) return "Only your own messages can be edited";
      return std::nullopt;
    case UpdateKind::Delete:
      // The permission is looked up only for another's message; one's own needs none.
      if (!own &&
          !peer::holds_manage_messages(*state.node, hub, channel, state.local_peer_id())) {
        return "Deleting another member's message needs the manage_messages permission";
      }
      return std::nullopt;
    case UpdateKind::Reaction:
      if (message.deleted) return "Deleted messages take no reactions";
      return std::nullopt;
  }
  return std::nullopt;
}

// The tests are independent, so one pass can carry out several requests. Messages are looked up by
// id each time instead of being held across actions that may change the cache.
void run_message_list_requests(GuiState& state, const HubId& hub, const ChannelId& channel,
                               MessageListRequests& r) {
  auto cached = [&](const MessageId& id) { return state.find_cached_message(hub, channel, id); };
  // Returns true only after putting the reason in the status line. A message missing from the
  // cache cannot be checked here and gives false, so its request goes on to the action.
  auto refused = [&](const MessageId& id, UpdateKind kind) {
    const CachedMessage* m = cached(id);
    if (m == nullptr) return false;
    if (auto why = refuse_message_update(state, hub, channel, *m, kind)) {
      state.status_text = *why;
      return true;
    }
    return false;
  };
  if (r.load_older) {
    // From the oldest cached message with an id, by time and then id as the archive orders them.
    std::optional<std::uint64_t> before;
    std::optional<MessageId> before_id;
    if (auto it = state.message_cache.find(ChannelKey{hub, channel});
        it != state.message_cache.end() && !it->second.empty()) {
      // The first message's time is the starting bound, used if no message has an id. The first
      // one with an id replaces it whatever its time, and later ones must sort lower. For times
      // 100 without id, 90 with id B and 90 with id A, the bound goes 100, then 90 with B, then 90
      // with A. With an empty cache both bounds stay unset.
      before = it->second[0].time;
      for (const auto& m : it->second) {
        if (!m.message_id) continue;
        if (!before_id || m.time < *before || (m.time == *before && *m.message_id < *before_id)) {
          before = m.time;
          before_id = *m.message_id;
        }
      }
    }
    SupervisorCommand::LoadChannelHistoryPage page{
        before, hub, channel, GuiState::kHistoryPageSize, false, before_id};
    state.post(SupervisorCommand(std::move(page)));
  }
  // Turns the pending jump into a timed highlight. The target is copied before it is reset; left
  // set, it would go on taking precedence as the highlight and the deadline would never matter.
  if (r.jump_reached && state.jump_to_message) {
    state.jump_highlight =
        JumpHighlight{*state.jump_to_message, state.clocks->monotonic() + kJumpHighlight};
    state.jump_to_message.reset();
  }
  if (r.copy_text) {
    if (ui::ui().clipboard != nullptr) ui::ui().clipboard->set(*r.copy_text);
    state.status_text = "Copied message reference";
  }
  // The edit box opens only if the edit is allowed, with the text supplied by the list.
  if (r.begin_edit && !refused(r.begin_edit->first, UpdateKind::Edit)) {
    state.editing_message = r.begin_edit->first;
    state.edit_text = r.begin_edit->second;
  }
  // Saving blank text sends nothing but still closes the edit box, leaving the message as it was.
  if (r.save_edit) {
    const std::string text(net::discovery::trim_white_space(state.edit_text));
    if (!text.empty()) edit_message(state, hub, channel, *r.save_edit, text);
    state.editing_message.reset();
    state.edit_text.clear();
  }
  if (r.cancel_edit) {
    state.editing_message.reset();
    state.edit_text.clear();
  }
  if (r.delete_message && !refused(*r.delete_message, UpdateKind::Delete)) {
    delete_message(state, hub, channel, *r.delete_message);
  }
  if (r.react && !refused(r.react->first, UpdateKind::Reaction)) {
    react_to_message(state, hub, channel, r.react->first, r.react->second);
  }
  if (r.remove_reaction && !refused(r.remove_reaction->first, UpdateKind::Reaction)) {
    remove_reaction(state, hub, channel, r.remove_reaction->first, r.remove_reaction->second);
  }
  if (r.pin) {
    // The second member chooses the direction: true pins, false unpins.
    if (r.pin->second) {
      pin_message(state, hub, channel, r.pin->first);
    } else {
      unpin_message(state, hub, channel, r.pin->first);
    }
  }
  if (r.retry) retry_unsent_message(state, *r.retry);
  if (!r.stale_typing.empty()) {
    if (auto it = state.typing_peers.find(ChannelKey{hub, channel});
        it != state.typing_peers.end()) {
      for (const auto& peer : r.stale_typing) it->second.erase(peer);
      // A channel with nobody left typing loses its map entry; `it` is invalid afterwards and is
      // not used again.
      if (it->second.empty()) state.typing_peers.erase(it);
    }
  }
  // The flag stays set across frames until the list reports that it has reached the end.
  if (r.scrolled_to_end) state.scroll_messages_to_bottom = false;
}

void show_chat_view(GuiState& state) {
  switch (choose_central_view(state)) {
    case CentralView::Channel:
      show_channel_conversation(state);
      return;
    case CentralView::Welcome: {
      if (remote_media(state)) {
        draw_remote_screen_shares(state);
        separator(6);
      }
      WelcomeRequests requests;
      const WelcomeModel model = welcome_model(state);
      // The lambda fills `requests` by reference, and they are carried out only after the child
      // has been closed.
      centred_child("##welcome", [&] { requests = show_welcome_screen(model); });
      run_welcome_requests(state, requests);
      return;
    }
    case CentralView::Direct:
      show_direct_conversation(state, *state.selected_direct_peer);
      return;
    case CentralView::DirectPlaceholder:
      centred_child("##direct_placeholder", [] { show_direct_placeholder(); });
      return;
    case CentralView::Calls:
    // Both calls views share one function, whose model has its own placeholder state for when no
    // peer is selected.
    case CentralView::CallsPlaceholder:
      show_calls_view(state);
      return;
    case CentralView::Downloads: {
      const DownloadsModel& model = state_downloads_model(state);
      const DownloadsRequests requests = show_downloads(model);
      run_downloads_requests(state, model, requests);
      return;
    }
    case CentralView::DownloadsEmpty:
      centred_child("##downloads_empty", [&] { show_downloads_empty(state); });
      return;
  }
}

void show_central_view(GuiState& state) {
  // Runs before the choice of view, so attachments are polled even while the diagnostics cover the
  // chat.
  poll_attach(state);
  if (!state.show_diagnostics) {
    show_chat_view(state);
    return;
  }
  show_diagnostics_view(state);
}

}  // namespace vovere::gui::screens
