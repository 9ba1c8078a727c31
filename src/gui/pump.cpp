// The node-event pump: the one place where the window takes in what the node says.
#include <algorithm>
#include <exception>

#include "app/node.hpp"
#include "core/log.hpp"
#include "gui/gui_state.hpp"
#include "gui/screens/devices/devices.hpp"
#include "gui/services/text_format.hpp"
#include "storage/history_file_transfers.hpp"

namespace vovere::gui {

namespace {

auto logger() {
  return log::get("vovere::gui");
}

constexpr auto kHubListInterval = std::chrono::seconds(3);
constexpr std::size_t kPreviewChars = 140;
// A failed search comes as an ordinary status text, and this prefix is what tells it apart. It has
// to match the sender's wording, or the failure no longer clears search_running.
constexpr std::string_view kSearchFailedPrefix = "Failed to search channel archive: ";
// The status line's text while a file goes out.
constexpr std::string_view kProgressPrefix = "Sending '";

// Joins the call operators of several lambdas in one object, so std::visit can pick the handler by
// the event's type. An event type that no lambda accepts stops the build.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Lets the compiler work out the base types from the lambdas given in the braces.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// A value outside the listed kinds counts as Direct.
PeerRoute route_of(storage::PeerPathKind path) {
  switch (path) {
    case storage::PeerPathKind::Direct:
      return PeerRoute::Direct;
    case storage::PeerPathKind::Relay:
      return PeerRoute::Relay;
    case storage::PeerPathKind::Lan:
      return PeerRoute::Lan;
    case storage::PeerPathKind::HolePunch:
      return PeerRoute::HolePunch;
    case storage::PeerPathKind::Bootstrap:
      return PeerRoute::Bootstrap;
  }
  return PeerRoute::Direct;
}

}  // namespace

// Does one round of work without waiting for the node: listing, events, hub lists, then voice.
// Events come before voice, so a call joined or left in this round already counts when the session
// is checked.
void GuiState::pump_node_events() {
  // 1. The device listing of the launch, once.
  if (device_list_rx) {
    // With no answer yet the receiver stays and is asked again in the next round. Once the listing
    // is taken the receiver is dropped, which makes this a single step.
    if (auto listing = device_list_rx->take()) {
      device_list_rx.reset();
      mark_changed();
      screens::apply_device_listing(*this, std::move(*listing), false);
    }
  }
  expire_stream_status();
  // 2. Everything waiting, in arrival order, until the channel is empty or closed.
  while (auto event = event_rx.try_receive()) apply_event(std::move(*event));
  // 3. The hub lists after more than 3 s.
  const Instant now = clocks->monotonic();
  // The first test keeps a refresh time that is not in the past from giving a zero or negative
  // span. Refreshed at 10 s, the lists stay as they are at 13 s and are read again at 13.1 s.
  if (now > hub_lists_refreshed_at_ && now - hub_lists_refreshed_at_ > kHubListInterval) {
    refresh_hub_lists();
    hub_lists_refreshed_at_ = now;
  }
  // 4. and 5. The voice send path, then playout.
  if (voice_session && media->audio_running()) {
    // Both steps need a voice session and running audio; with either missing, the round ends
    // without touching the voice path.
    media->send_voice_frames();
    media->play_out_voice();
  }
}

// Hands one event to its handler. Short ones are written out in the visitor, longer ones are
// methods further down. Handlers may move strings and lists out of the event, so nothing after the
// visit should read its content.
void GuiState::apply_event(NodeEvent event) {
  // Media frames change only what is drawn afresh each frame (speaking marks, pictures).
  if (!std::holds_alternative<NodeEvent::VoiceFrame>(event.value) &&
      !std::holds_alternative<NodeEvent::VideoFrame>(event.value) &&
      !std::holds_alternative<NodeEvent::ScreenShareFrame>(event.value))
    mark_changed();
  // Read before the visit, because the log line in the catch block needs it after a handler may
  // have emptied the event.
  const std::uint8_t tag = event.tag();
  // An exception ends this event and not the round: the pump goes on with the next one. What the
  // handler had changed before it threw stays changed.
  try {
    std::visit(
        Overloaded{
            [&](NodeEvent::AdvertisedAddressChanged& e) { advertised_addr = e.address; },
            [&](NodeEvent::ChannelMessage& e) { on_channel_message(e); },
            [&](NodeEvent::ChannelHistoryPage& e) {
              // A page with reset set replaces the channel's list, while one without it is merged
              // in by id, so rows that overlap do not show twice.
              const ChannelKey key{e.hub, e.channel};
              insert_cached_message(e.hub, e.channel,
                                    cached_message_from_row(std::move(e.messages)), e.reset);
              channel_has_older[key] = e.has_more;
              // A page for a channel in the background fills the cache but does not mark its
              // messages as read.
              if (selected_channel_key() == key) acknowledge_channel_messages(e.hub, e.channel);
            },
            [&](NodeEvent::ArchiveSearchResults& e) {
              search_running = false;
              search_query = std::move(e.query);
              search_results = std::move(e.results);
              search_summary = search_results.empty()
                                   ? std::string("No local results")
                                   : fmt::format("{} local results", search_results.size());
              show_search_window = true;
            },
            [&](NodeEvent::MessageContext& e) {
              // The channel is opened first. Its rows then replace the whole list instead of
              // joining it, so just the surroundings of the anchor are left to jump into.
              select_channel(e.hub, e.channel, false);
              insert_cached_message(e.hub, e.channel,
                                    cached_message_from_row(std::move(e.messages)), true);
              channel_has_older[ChannelKey{e.hub, e.channel}] = e.has_older;
              jump_to_message = e.anchor;
              acknowledge_channel_messages(e.hub, e.channel);
            },
            [&](NodeEvent::PeerConnected& e) { on_peer_connected(e); },
            [&](NodeEvent::PeerDisconnected& e) { on_peer_disconnected(e); },
            [&](NodeEvent::RelayStats& e) {
              relay_paths = e.relay_routes;
              relay_circuits = e.relay_circuits;
              relay_abusive_peers = e.relay_abusive;
              dht_abusive_peers = e.dht_abusive;
            },
            [&](NodeEvent::HubJoined& e) {
              push_system_message("Joined the hub. Its channels are on their way.");
              status_text = "Joined the hub.";
              refresh_hub_lists();
              // The lists are read again first because the selection looks the hub up in hub_list.
              // If the hub or its channels are not there yet, the wish stays set and the next
              // HubsChanged tries again.
              pending_hub_selection = e.hub;
              complete_pending_hub_selection();
            },
            [&](NodeEvent::HubJoinRejected& e) {
              push_system_message(fmt::format("Hub join rejected: {}", e.reason));
              status_text = fmt::format("Join rejected: {}", e.reason);
            },
            [&](NodeEvent::StatusText& e) {
              // Every text is pushed as a notice, but the status line changes in one case. While
              // it reads "Sending 'a.txt'", a text that begins "Sending 'a.txt' failed" replaces
              // it; the failure of another file leaves it alone.
              push_system_message(e.text);
              // A progress text gives way to its failure.
              if (status_text.starts_with(kProgressPrefix) &&
                  std::string_view(e.text).starts_with(status_text + " failed"))
                status_text = e.text;
              // A failed search ends the search.
              if (search_running && std::string_view(e.text).starts_with(kSearchFailedPrefix)) {
                search_summary = e.text;
                search_running = false;
              }
            },
            [&](NodeEvent::InviteCodeResolved& e) { handle_invite_code_answer(e.link); },
            [&](NodeEvent::InviteCodeUnanswered& e) {
              // Two different outcomes share this event: the service could not be reached, or it
              // was reached and nobody answered for the code. The first says nothing about whether
              // the code is right, so it gets its own text.
              if (e.unreachable) {
                push_system_message(fmt::format(
                    "Could not look up {}: the rendezvous service could not be reached ({}).",
                    e.code, *e.unreachable));
                status_text =
                    fmt::format("The rendezvous service could not be reached: {}", *e.unreachable);
                // Leaves this handler alone, not apply_event.
                return;
              }
              push_system_message(
                  fmt::format("No invite answers to {}. Check the code, and that VOVERE is open on "
                              "the device that made it.",
                              e.code));
              status_text = fmt::format("No invite answers to {}.", e.code);
            },
            [&](NodeEvent::NatPunchNeeded& e) {
              // The notices are pushed in reading order, with the link in a message of its own so
              // that it stands apart from the text around it.
              push_system_message(fmt::format("Could not reach {} directly (both behind NAT).",
                                              e.addr.to_string()));
              push_system_message("SEND THIS LINK BACK to the person who invited you:");
              push_system_message(e.link);
              push_system_message(
                  "Once they enter it, both sides will punch through the NAT and connect.");
              // The response link takes the place of whatever invite link was held before.
              invite_link = e.link;
              status_text = "NAT punch needed \u2014 share the response link with the inviter";
            },
            [&](NodeEvent::HubsChanged&) {
              // Same order as after a join: fresh lists first, then the lookup of the hub that
              // waits to be selected.
              refresh_hub_lists();
              complete_pending_hub_selection();
            },
            [&](NodeEvent::IdentityUpdated& e) { on_identity_updated(e); },
            [&](NodeEvent::DirectMessage& e) { on_direct_message(e); },
            [&](NodeEvent::DirectCall& e) { on_direct_call(e); },
            [&](NodeEvent::FileTransfer& e) { on_file_transfer(e); },
            [&](NodeEvent::AppPreferences& e) { app_preferences = std::move(e.preferences); },
            [&](NodeEvent::PresenceChanged& e) {
              // The entry is replaced as a whole, so an event without a status text also clears
              // the earlier one.
              presence[e.peer] = PresenceEntry{std::move(e.status_text), e.status};
            },
            [&](NodeEvent::TypingIndicator& e) {
              const ChannelKey key{e.hub, e.channel};
              if (e.typing) {
                // A repeated event overwrites the mark and so renews its time.
                typing_peers[key][e.peer] =
                    TypingMark{short_list_label(e.peer), clocks->monotonic()};
                return;
              }
              auto it = typing_peers.find(key);
              // A stop without a start before it is ignored. When the last typist of a channel
              // stops, the channel's entry goes too.
              if (it == typing_peers.end()) return;
              it->second.erase(e.peer);
              if (it->second.empty()) typing_peers.erase(it);
            },
            [&](NodeEvent::ReadReceipt& e) {
              // Its author having seen a message says nothing.
              CachedMessage* m = find_cached_message(e.hub, e.channel, e.message_id);
              // Receipts hold labels and not peer ids. That is why on_identity_updated has to
              // exchange them when a name changes.
              if (m && m->sender != e.reader) m->receipts.insert(short_list_label(e.reader));
            },
            [&](NodeEvent::MessageEdited& e) {
              // An edit to a message that is not cached is dropped. Time and id stay, so the list
              // needs no new sort.
              if (CachedMessage* m = find_cached_message(e.hub, e.channel, e.message_id)) {
                m->text = std::move(e.content);
                m->edited = true;
              }
            },
            [&](NodeEvent::MessageDeleted& e) {
              apply_message_delete(e.hub, e.channel, e.message_id);
            },
            [&](NodeEvent::ReactionAdded& e) {
              count_reaction(e.hub, e.channel, e.message_id, e.emoji);
            },
            [&](NodeEvent::ReactionRemoved& e) {
              uncount_reaction(e.hub, e.channel, e.message_id, e.emoji);
            },
            [&](NodeEvent::VoiceJoined& e) { on_voice_joined(e); },
            [&](NodeEvent::VoiceLeft& e) { on_voice_left(e); },
            [&](NodeEvent::VoiceFrame& e) { on_voice_frame(e); },
            [&](NodeEvent::VideoStarted& e) { on_stream_started(MediaKind::Camera, e); },
            [&](NodeEvent::VideoStopped& e) { on_stream_stopped(MediaKind::Camera, e); },
            [&](NodeEvent::VideoFrame& e) { on_fragment(MediaKind::Camera, e); },
            [&](NodeEvent::VideoKeyframeRequested& e) {
              // Camera and screen events run through the same handlers, and the kind passed first
              // keeps their streams apart.
              on_keyframe_requested(MediaKind::Camera, e);
            },
            [&](NodeEvent::ScreenShareStarted& e) { on_stream_started(MediaKind::Screen, e); },
            [&](NodeEvent::ScreenShareStopped& e) { on_stream_stopped(MediaKind::Screen, e); },
            [&](NodeEvent::ScreenShareFrame& e) { on_fragment(MediaKind::Screen, e); },
            [&](NodeEvent::ScreenShareKeyframeRequested& e) {
              on_keyframe_requested(MediaKind::Screen, e);
            },
            [&](NodeEvent::AttachmentDownloaded&) { scroll_messages_to_bottom = true; },
        },
        event.value);
  } catch (const std::exception& e) {
    logger()->warn("node event not applied {} {}", log::kv("event", NodeEvent::tag_name(tag)),
                   log::kv("error", std::string_view(e.what())));
  }
}

// Caches a live message, then either marks it as read in the open channel or counts it as unread
// and notifies.
void GuiState::on_channel_message(const NodeEvent::ChannelMessage& e) {
  // A message that is already here (from a history page) keeps its reactions and marks.
  if (find_cached_message(e.hub, e.channel, e.message_id)) return;
  const ChannelKey key{e.hub, e.channel};
  const bool open = selected_channel_key() == key;
  CachedMessage message;
  message.author = e.sender_label;
  message.sender = e.sender;
  message.text = e.content;
  message.time = e.time;
  message.message_id = e.message_id;
  std::vector<CachedMessage> one;
  one.push_back(std::move(message));
  // Goes through the common insert, which puts a message that arrives late in its place by time
  // and not at the end.
  insert_cached_message(e.hub, e.channel, std::move(one), false);
  if (open) {
    scroll_messages_to_bottom = true;
    // Own messages get no receipt, as the handler for receipts would ignore one from the author
    // anyway.
    if (e.sender != local_id_) send_read_receipt(e.hub, e.channel, e.message_id);
    return;
  }
  // A hub or channel missing from the list has no counter to raise; the notification below still
  // goes out.
  if (auto index = hub_index(e.hub)) {
    for (auto& channel : hub_list[*index].channels) {
      if (channel.channel_id == e.channel) {
        ++channel.unread;
        break;
      }
    }
  }
  notify(ToastCategory::ChannelActivity, fmt::format("Message from {}", e.sender_label),
         one_line_preview(e.content, kPreviewChars));
}

// A known peer is updated in place, and a new one is added and announced. A second event for a
// listed peer, say after a change of route, therefore brings no second "is online" notice.
void GuiState::on_peer_connected(const NodeEvent::PeerConnected& e) {
  bool listed = false;
  for (auto& entry : peer_list) {
    if (entry.peer_id != e.peer) continue;
    entry.display_name = e.label;
    entry.route = route_of(e.path);
    entry.via_tcp = e.second_flag;
    listed = true;
    break;
  }
  if (!listed) peer_list.push_back(PeerListEntry{e.label, e.peer, route_of(e.path), e.second_flag});
  // Done for listed peers as well. Any status text they had is cleared until the next
  // PresenceChanged brings one.
  presence[e.peer] = PresenceEntry{std::nullopt, net::PresenceStatus::Online};
  if (listed) return;
  // The registry name is preferred; without one, the label is cut to 16 bytes. node must be set by
  // the time events arrive.
  std::string name = node->peer_display_name(e.peer).value_or(cut_to_bytes(e.label, 16));
  push_activity_notice(fmt::format("{} is online", name));
}

void GuiState::on_peer_disconnected(const NodeEvent::PeerDisconnected& e) {
  call_side_of_disconnect(e.peer);
  std::erase_if(peer_list, [&](const PeerListEntry& entry) { return entry.peer_id == e.peer; });
  // The entry is set to Offline and kept, unlike the row in peer_list, which is removed.
  presence[e.peer] = PresenceEntry{std::nullopt, net::PresenceStatus::Offline};
  // A peer that has gone sends no stop event, so its typing marks are taken out of every channel
  // here.
  for (auto& [key, peers] : typing_peers) peers.erase(e.peer);
  push_activity_notice(fmt::format("{} went offline", registry_or_hex_label(e.peer)));
}

// Tries to open the hub that was just joined. It may be called at any time and does nothing
// without a wish, or while the hub is not listed. The wish ends once a channel is found to open.
void GuiState::complete_pending_hub_selection() {
  if (!pending_hub_selection) return;
  auto index = hub_index(*pending_hub_selection);
  if (!index) return;
  sidebar_tab = SidebarTab::Hubs;
  // The open channel belongs to the hub shown before, so it is closed when the hub changes. If the
  // hub was already selected, its channel stays until another is chosen.
  if (selected_hub != index) selected_channel.reset();
  selected_hub = index;
  const HubListEntry& hub = hub_list[*index];
  for (const auto& channel : hub.channels) {
    // Other kinds are passed over. If no channel of kind 0 is listed so far, the hub is shown but
    // the wish stays for the next try.
    if (channel.kind != 0) continue;
    pending_hub_selection.reset();
    select_channel(hub.hub_id, channel.channel_id, true);
    return;
  }
}

// Gives a peer's cached messages and receipts its new label. These store names as text, so the old
// names are collected first and then exchanged in the channel and direct lists.
void GuiState::on_identity_updated(const NodeEvent::IdentityUpdated& e) {
  std::optional<std::string> old_name;
  // Read before refresh_peer_name, while the list still holds the name that earlier messages were
  // stored under.
  if (const PeerListEntry* entry = listed_peer(e.peer)) old_name = entry->display_name;
  refresh_peer_name(e.peer);
  const std::string label = registry_or_hex_label(e.peer);
  // A peer may have been written down by its bare short hex or with the prefix. For a short hex of
  // ab12 these are "ab12" and "peer-ab12".
  std::vector<std::string> aliases{short_hex(e.peer), "peer-" + short_hex(e.peer)};
  if (old_name) {
    // Matching goes by text and not by sender. If two peers are both called "guest", replacing
    // that name would also relabel the other one's messages, so a shared name is left out.
    const bool shared =
        std::any_of(peer_list.begin(), peer_list.end(), [&](const PeerListEntry& entry) {
          return entry.peer_id != e.peer && entry.display_name == *old_name;
        });
    if (!shared) aliases.push_back(*old_name);
  }
  // The current label needs no exchange. If it was the sole alias, the walk through the caches is
  // skipped.
  std::erase(aliases, label);
  if (!aliases.empty()) {
    auto is_alias = [&](const std::string& text) {
      return std::find(aliases.begin(), aliases.end(), text) != aliases.end();
    };
    auto relabel = [&](CachedMessage& m) {
      // Notices are passed over, so a peer whose old name was "system" does not become the author
      // of them.
      if (!m.is_system && is_alias(m.author)) m.author = label;
      bool had = false;
      // The erase stands before had in the expression so that it runs for every alias; the other
      // way round, the first hit would skip the rest. Several old labels then shrink to one new
      // one.
      for (const auto& alias : aliases) had = m.receipts.erase(alias) > 0 || had;
      if (had) m.receipts.insert(label);
    };
    // Author and receipts play no part in the sort order, so the messages can be changed where
    // they are.
    for (auto& [key, list] : message_cache) {
      for (std::size_t i = 0; i < list.size(); ++i) relabel(list.at(i));
    }
    for (auto& [peer, list] : dm_cache)
      for (auto& m : list) relabel(m);
  }
  status_text = fmt::format("Identity updated for {}", label);
}

// Adds a direct message once, even if it is delivered again, and then decides whether it counts as
// unread and calls for a notification.
void GuiState::on_direct_message(const NodeEvent::DirectMessage& e) {
  const bool from_self = e.sender == local_id_;
  const std::string author = from_self ? std::string("you") : registry_or_hex_label(e.sender);
  auto& conversation = dm_cache[e.peer_id];
  // Holds the ids of the conversation's rows so that a repeat is found without a scan. Each row
  // has its own id, so unequal sizes show that the set has fallen behind.
  auto& ids = dm_message_ids[e.peer_id];
  // Rows put in by another way first (each holds an id).
  if (ids.size() != conversation.size()) {
    ids.clear();
    for (const auto& m : conversation)
      if (m.message_id) ids.insert(*m.message_id);
  }
  // A repeat ends here, before it could be listed, counted or announced a second time.
  if (!ids.insert(e.message_id).second) return;
  CachedMessage message;
  message.author = author;
  message.text = e.text;
  message.time = e.timestamp;
  message.message_id = e.message_id;
  message.sender = e.sender;
  // Added in order of arrival; unlike the channel lists, this one is not sorted by time here.
  conversation.push_back(std::move(message));
  if (selected_direct_peer == e.peer_id) scroll_messages_to_bottom = true;
  // Messages restored from storage and own messages are listed, but neither counted nor announced.
  if (e.restored || from_self) return;
  // The conversation has to be selected and its tab shown. With another tab in front, a message
  // from the selected peer still counts as unread.
  const bool visible = selected_direct_peer == e.peer_id && sidebar_tab == SidebarTab::Messages;
  if (!visible) ++unread_direct[e.peer_id];
  notify(ToastCategory::DirectMessage, fmt::format("Direct message from {}", author),
         one_line_preview(e.text, kPreviewChars));
}

// Records a transfer and shows it as a message in its channel. A later event with the same
// transfer id replaces the record instead of adding one.
void GuiState::on_file_transfer(const NodeEvent::FileTransfer& e) {
  auto it = std::find_if(
      file_transfers.begin(), file_transfers.end(),
      [&](const storage::FileTransferEvent& t) { return t.transfer_id == e.transfer_id; });
  if (it == file_transfers.end()) {
    file_transfers.push_back(e);
  } else {
    *it = e;
  }
  const auto& d = e.details;
  const std::string label = d.outgoing ? node->peer_display_name(local_id_).value_or(own_short_id)
                                       : peer_display_label(d.sender);
  CachedMessage message;
  message.author = label;
  message.text = storage::file_share_text(d.file_name, d.size);
  message.time = e.timestamp;
  // The transfer id serves as the message id, so a repeated event replaces the channel row too.
  message.message_id = e.transfer_id;
  message.sender = d.sender;
  std::vector<CachedMessage> one;
  one.push_back(std::move(message));
  insert_cached_message(d.hub_id, d.channel_id, std::move(one), false);
  // The text has to match exactly: if the status line has moved on to something else or to another
  // file, it is left as it is.
  if (d.outgoing && !e.restored && status_text == fmt::format("Sending '{}'", d.file_name))
    status_text = fmt::format("Sent '{}'", d.file_name);
  // Just files received live are announced, not those sent from here or restored.
  if (d.outgoing || e.restored) return;
  notify(ToastCategory::CompletedTransfer, "File received",
         fmt::format("{} ({})", d.file_name, storage::file_size_text(d.size)));
}

}  // namespace vovere::gui
