// The sidebar's model: every text, order, cut, colour and button set, from the GUI state.
#include <algorithm>

#include <fmt/format.h>

#include "gui/screens/calls/calls_view.hpp"
#include "gui/screens/dialogs/one_line.hpp"
#include "gui/screens/sidebar/sidebar.hpp"
#include "gui/services/text_format.hpp"

namespace vovere::gui::screens {

namespace {

using namespace ui;

constexpr std::string_view kVoiceIcon = "\xE2\x99\xAA";  // ♪
constexpr std::size_t kConversationPreview = 34;
constexpr std::size_t kFileNamePreview = 28;
// This cap is also what lets downloads_list draw its rows without a clipper.
constexpr std::size_t kTransfersShown = 16;

// Compares byte by byte from the front, so 01 02 comes before 01 03. It settles ties in the sorts
// below, giving rows with equal times a fixed order.
bool less_bytes(const Id32& a, const Id32& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

Rgb row_colour(bool selected) {
  return selected ? colour::kBright : colour::kRowText;
}

// Peer names go through display_one_line because the rows are clipped at one common height, which
// an extra line in a name would upset.
std::string one_line_label(const GuiState& state, const PeerId& peer) {
  return display_one_line(state.peer_display_label(peer));
}

// Keeps the order of peer_list. An empty `selected` equals no peer, so no row is marked.
std::vector<SidebarRow> peer_rows(const GuiState& state, const std::optional<PeerId>& selected) {
  std::vector<SidebarRow> out;
  out.reserve(state.peer_list.size());
  for (const auto& entry : state.peer_list) {
    SidebarRow row;
    row.peer = entry.peer_id;
    row.id = "peer-" + core::to_hex(entry.peer_id);
    row.text = one_line_label(state, entry.peer_id);
    row.selected = selected == entry.peer_id;
    row.colour = row_colour(row.selected);
    out.push_back(std::move(row));
  }
  return out;
}

// Flattens hubs and channels into one list, opening only the selected hub. Three hubs with the
// second selected and two channels in it give 1 + (1 + 2 + 1) + 1 = 6 items. A selected hub
// without channels still gets its add row.
void hub_items(const GuiState& state, SidebarModel& m) {
  for (std::size_t i = 0; i < state.hub_list.size(); ++i) {
    const HubListEntry& hub = state.hub_list[i];
    const bool hub_selected = state.selected_hub == i;
    HubListItem item;
    item.kind = HubListItem::Kind::Hub;
    item.id = "hub-" + core::to_hex(hub.hub_id);
    item.text = fmt::format("  {} ({})", display_one_line(hub.name), hub.member_count);
    item.selected = hub_selected;
    item.colour = row_colour(hub_selected);
    item.hub_index = i;
    item.hub_id = hub.hub_id;
    m.hub_items.push_back(std::move(item));
    if (!hub_selected) continue;
    for (std::size_t j = 0; j < hub.channels.size(); ++j) {
      const ChannelListEntry& channel = hub.channels[j];
      HubListItem row;
      row.kind = HubListItem::Kind::Channel;
      // The hub's id is part of the row's id, so equal channel ids in two hubs would still give
      // different rows.
      row.id = "channel-" + core::to_hex(hub.hub_id) + "-" + core::to_hex(channel.channel_id);
      row.text = fmt::format("{} {}", channel.is_voice() ? kVoiceIcon : std::string_view("#"),
                             display_one_line(channel.name));
      row.selected = state.selected_channel == j;
      // Unread messages brighten a channel just as selection does.
      row.colour = row.selected || channel.unread != 0 ? colour::kBright : colour::kDim;
      row.hub_index = i;
      row.hub_id = hub.hub_id;
      row.channel_id = channel.channel_id;
      row.voice = channel.is_voice();
      // Left empty for zero, which hubs_list takes as "draw no count".
      if (channel.unread != 0) row.unread = std::to_string(channel.unread);
      m.hub_items.push_back(std::move(row));
    }
    HubListItem add;
    add.kind = HubListItem::Kind::AddChannel;
    add.id = "add-channel-" + core::to_hex(hub.hub_id);
    add.text = "+ channel";
    add.colour = colour::kMuted;
    add.hub_index = i;
    add.hub_id = hub.hub_id;
    m.hub_items.push_back(std::move(add));
  }
}

void conversation_rows(const GuiState& state, SidebarModel& m) {
  for (const Conversation& c : conversations(state)) {
    std::string label = one_line_label(state, c.peer);
    const auto unread = state.unread_direct.find(c.peer);
    // An entry may exist with a count of zero; it adds nothing to the label.
    if (unread != state.unread_direct.end() && unread->second != 0)
      label += fmt::format(" ({})", unread->second);
    const std::string preview = display_one_line(one_line_preview(c.text, kConversationPreview));
    SidebarRow row;
    row.peer = c.peer;
    row.id = "conversation-" + core::to_hex(c.peer);
    // A time of 0 means there is none to show. Both forms hold one line break, so every row is two
    // lines high, as the clipper in messages_list needs.
    row.text = c.time != 0 ? fmt::format("{}  {}\n{}", label,
                                         format_message_time(c.time, *state.clocks), preview)
                           : fmt::format("{}\n{}", label, preview);
    row.selected = state.selected_direct_peer == c.peer;
    row.colour = row_colour(row.selected);
    m.rows.push_back(std::move(row));
  }
  // Lists every entry of peer_list, including peers that already have a conversation above.
  m.peers = peer_rows(state, state.selected_direct_peer);
}

// One row per peer, which is why the peer's id is enough to make the row's id unique. The rows
// copy what they show, so the pointers into call_log are not kept after the loop.
void call_rows(const GuiState& state, SidebarModel& m) {
  for (const CallRecord* record : latest_call_per_peer(state.call_log)) {
    SidebarRow row;
    row.peer = record->peer_id;
    row.id = "call-" + core::to_hex(record->peer_id);
    row.text = fmt::format("{}  {}\n{}", one_line_label(state, record->peer_id),
                           format_message_time(record->started_at, *state.clocks),
                           call_state_text(call_state(*record)));
    row.selected = state.direct_call_peer == record->peer_id;
    row.colour = row_colour(row.selected);
    m.rows.push_back(std::move(row));
  }
  m.peers = peer_rows(state, state.direct_call_peer);
}

void transfer_rows(const GuiState& state, SidebarModel& m) {
  // Already sorted and capped, so the rows are added in the order given.
  for (const storage::FileTransferEvent* t : newest_transfers(state.file_transfers)) {
    SidebarRow row;
    row.transfer = t->transfer_id;
    row.id = "transfer-" + core::to_hex(t->transfer_id);
    row.text = fmt::format(
        "{}  {}\n{}", display_one_line(one_line_preview(t->details.file_name, kFileNamePreview)),
        format_message_time(t->timestamp, *state.clocks),
        t->details.outgoing ? "sent" : "received");
    row.selected = state.selected_transfer == t->transfer_id;
    row.colour = row_colour(row.selected);
    m.rows.push_back(std::move(row));
  }
}

// Builds the texts and colours of the call block. state.media is used without a check, so it must
// exist whenever there is a call target.
VoiceBlockModel voice_block(const GuiState& state, const VoiceTarget& target) {
  VoiceBlockModel v;
  const std::string context = state.format_call_context(target);
  v.heading = fmt::format("{} {}", kVoiceIcon,
                          context.empty() ? std::string("Voice") : display_one_line(context));
  struct Participant {
    std::string key;
    const VoiceParticipant* p;
  };
  // The lower-case key is made once per participant rather than in every comparison. The pointers
  // lead into voice_participants, which does not change during this function.
  std::vector<Participant> sorted;
  for (const auto& [peer, participant] : state.voice_participants)
    sorted.push_back({lower_case(participant.label), &participant});
  // Being stable, the sort keeps participants with equal names in the order of the container, so
  // they do not swap places from frame to frame.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Participant& a, const Participant& b) { return a.key < b.key; });
  for (const Participant& s : sorted) {
    const bool speaking = s.p->sending_audio;
    v.participants.push_back({fmt::format("  {} {}", speaking ? "\xE2\x96\xB6" : "\xE2\x97\x8B",
                                          display_one_line(s.p->label)),
                              speaking ? colour::kGreen : colour::kMuted});
  }
  const std::string own = one_line_label(state, state.local_peer_id());
  // The user's own row follows the mute switch, not whether audio is being sent as the other rows
  // do.
  v.own = state.call_muted
              ? VoiceRowModel{fmt::format("  \xC3\x97 {} (you, muted)", own), colour::kMuted}
              : VoiceRowModel{fmt::format("  \xE2\x96\xB6 {} (you)", own), colour::kGreen};
  v.mute = state.call_muted ? "Unmute" : "Mute";
  v.deafen = state.call_deafened ? "Undeafen" : "Deafen";
  const bool camera = state.media->camera_active();
  const bool screen = state.media->screen_active();
  v.video = camera ? "Stop Video" : "Start Video";
  v.share = screen ? "Stop Share" : "Share Screen";
  v.media_line = fmt::format("Local camera: {} | Local screen: {}", camera ? "on" : "off",
                             screen ? "on" : "off");
  return v;
}

}  // namespace

// Newest first. The last message of each peer gives the time and the text, so the cache must hold
// messages in time order. A peer without messages keeps the default time. Equal times fall back to
// the bytes of the peer id, so the order does not depend on how std::sort treats ties.
std::vector<Conversation> conversations(const GuiState& state) {
  std::vector<Conversation> out;
  out.reserve(state.dm_cache.size());
  for (const auto& [peer, messages] : state.dm_cache) {
    Conversation c;
    c.peer = peer;
    if (messages.empty()) {
      c.text = "No messages yet";
    } else {
      c.time = messages.back().time;
      // A last message without text gets the same wording as an empty conversation but keeps its
      // time.
      c.text = messages.back().text.empty() ? std::string("No messages yet") : messages.back().text;
    }
    out.push_back(std::move(c));
  }
  std::sort(out.begin(), out.end(), [](const Conversation& a, const Conversation& b) {
    if (a.time != b.time) return a.time > b.time;
    return less_bytes(a.peer, b.peer);
  });
  return out;
}

// Maps each peer to the index of its latest record, then sorts newest first. A at 10, B at 20 and
// A at 15 leave index 2 for A and 1 for B, and the result is B, A. The pointers lead into `log`
// and hold only while that vector is unchanged.
std::vector<const CallRecord*> latest_call_per_peer(const std::vector<CallRecord>& log) {
  std::vector<const CallRecord*> latest;
  // The log is small next to a frame; one pass keeps the latest per peer.
  std::map<PeerId, std::size_t> at;
  for (std::size_t i = 0; i < log.size(); ++i) {
    auto [it, fresh] = at.try_emplace(log[i].peer_id, i);
    // try_emplace leaves an existing entry alone, so the index is moved by hand. With >= the later
    // record in the log wins when two started at the same time.
    if (!fresh && log[i].started_at >= log[it->second].started_at) it->second = i;
  }
  latest.reserve(at.size());
  for (const auto& [peer, i] : at) latest.push_back(&log[i]);
  std::sort(latest.begin(), latest.end(), [](const CallRecord* a, const CallRecord* b) {
    if (a->started_at != b->started_at) return a->started_at > b->started_at;
    return less_bytes(a->peer_id, b->peer_id);
  });
  return latest;
}

std::vector<const storage::FileTransferEvent*> newest_transfers(
    const std::vector<storage::FileTransferEvent>& transfers) {
  std::vector<const storage::FileTransferEvent*> out;
  out.reserve(transfers.size());
  for (const auto& t : transfers) out.push_back(&t);
  // Transfers with equal timestamps keep their order from the input.
  std::stable_sort(out.begin(), out.end(),
                   [](const storage::FileTransferEvent* a, const storage::FileTransferEvent* b) {
                     return a->timestamp > b->timestamp;
                   });
  // Cut only after sorting, so the oldest go: of 20 transfers the last 4 are dropped. The pointers
  // returned lead into `transfers`.
  if (out.size() > kTransfersShown) out.resize(kTransfersShown);
  return out;
}

// Fills only the lists of the current tab. Hubs use hub_items, while the other three share `rows`,
// so `m` must come in with empty lists. State newly read from here also belongs in ListsKey, or
// show_sidebar will not notice when it changes.
void sidebar_lists(const GuiState& state, SidebarModel& m) {
  m.tab = state.sidebar_tab;
  switch (state.sidebar_tab) {
    case SidebarTab::Hubs:
      hub_items(state, m);
      break;
    case SidebarTab::Messages:
      conversation_rows(state, m);
      break;
    case SidebarTab::Calls:
      call_rows(state, m);
      break;
    case SidebarTab::Downloads:
      transfer_rows(state, m);
      break;
  }
}

// The part that show_sidebar builds anew in every frame, so it stays light and leaves the lists
// alone.
void sidebar_frame_parts(const GuiState& state, SidebarModel& m) {
  m.tab = state.sidebar_tab;
  std::uint64_t unread = 0;
  // Sums over all peers: counts of 2 and 3 give "Messages (5)".
  for (const auto& [peer, count] : state.unread_direct) unread += count;
  const std::string messages =
      unread == 0 ? std::string("Messages") : fmt::format("Messages ({})", unread);
  m.tabs = {{SidebarTab::Hubs, "Hubs", false},
            {SidebarTab::Messages, messages, false},
            {SidebarTab::Calls, "Calls", false},
            {SidebarTab::Downloads, "Downloads", false}};
  for (auto& t : m.tabs) t.selected = t.tab == state.sidebar_tab;

  const bool on_hubs = state.sidebar_tab == SidebarTab::Hubs;
  // Invite and hub settings need a selected hub, channel settings a selected channel, and all
  // three only show on the Hubs tab. These flags also feed lower_shape, so a change of tab or
  // selection can make the next frame use the estimated height.
  m.buttons.create_invite = on_hubs && state.selected_hub.has_value();
  m.buttons.hub_settings = on_hubs && state.selected_hub.has_value();
  m.buttons.channel_settings = on_hubs && state.selected_channel.has_value();
  m.buttons.diagnostics = state.show_diagnostics ? "Hide Diagnostics" : "Diagnostics";
  // Without a call target `voice` stays empty, and show_sidebar draws no block and reserves no
  // height for it.
  if (state.call_target) m.voice = voice_block(state, *state.call_target);
  m.footer = fmt::format("ID: {}", state.own_short_id);
}

// The whole model in one uncached call. The two parts may run in either order, as the only field
// both write is the tab, with the same value.
SidebarModel sidebar_model(const GuiState& state) {
  SidebarModel m;
  sidebar_frame_parts(state, m);
  sidebar_lists(state, m);
  return m;
}

}  // namespace vovere::gui::screens
