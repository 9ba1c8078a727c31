/*
 * Keeps what the window shows and carries the user's actions to the node. Commands leave through
 * post, which falls back to a bounded backlog when the channel is full; flush_backlog has to be
 * called again and again to drain it in order. refresh_hub_lists brings the hub and channel lists
 * in line with the node's ledgers, reusing entries that did not move. The selection is held as
 * indices into those lists, so a refresh ends by finding it again by id. Labels, typing notices,
 * read receipts and invite answers build on these lists and on post.
 */
#include "gui/gui_state.hpp"

#include <algorithm>
#include <atomic>
#include <tuple>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "app/node.hpp"
#include "core/log.hpp"
#include "gui/commands/invites.hpp"
#include "net/discovery/invite_links.hpp"

namespace vovere::gui {

namespace {

auto logger() {
  return log::get("vovere::gui");
}

// Shortest gap between two typing notices for the same channel while the user keeps typing.
constexpr auto kTypingInterval = std::chrono::seconds(3);

}  // namespace

// Cuts UTF-8 text without splitting a character, so the result may be shorter than the limit. For
// "aé" (bytes 61 C3 A9) and a limit of 2, the cut falls on A9, steps back to C3 and returns "a".
std::string cut_to_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t end = max_bytes;
  // Step back over continuation bytes, then drop a lead byte whose character does not fit.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

// Four bytes give eight hex digits, the short form used wherever no name is known.
std::string short_hex(const Id32& id) {
  return core::to_hex(core::ByteView(id.data(), 4));
}

// Pure ASCII text is lowered byte by byte; other text goes through ICU. The root locale keeps the
// result, and with it the channel order, independent of the user's language.
std::string lower_case(std::string_view text) {
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// ended_at is tested first because a call that was answered and then ended has both times set.
std::string_view CallRecord::state_text() const {
  if (ended_at) return "ended";
  if (answered_at) return "active";
  return outgoing ? "dialing" : "ringing";
}

// The values are matched to the command's fields by position, so their order here must follow the
// declaration of RecordDirectCall.
SupervisorCommand record_command(const CallRecord& r) {
  return SupervisorCommand(SupervisorCommand::RecordDirectCall{
      r.answered_at, r.ended_at, r.call_id, r.peer_id, r.started_at, r.target, r.outgoing});
}

// Without handles the node and channels stay empty. The GuiState constructor calls through `node`,
// so a launch passed on to it must have handles.
GuiParts parts_from_launch(startup::GuiState& launched) {
  GuiParts parts;
  if (launched.handles) {
    parts.node = launched.handles->node();
    parts.command_tx = launched.handles->commands();
    parts.media_tx = launched.handles->media();
    parts.event_rx = launched.handles->take_events();
  }
  parts.shutdown_tx = launched.shutdown;
  parts.device_list_rx = launched.device_lists;
  parts.listen_addr = launched.bind_addr;
  parts.advertised_addr = launched.advertised_addr;
  parts.profile_exe_path = launched.exe;
  parts.profile_staging_path = launched.profile_dir;
  return parts;
}

// Missing dependencies get defaults: the system clocks, a media port that is NoMediaPort, the
// system notifier. `toasts` is built from the `clocks` member, not from the moved-from `deps`, so
// `clocks` must be declared before it in the class.
GuiState::GuiState(GuiParts parts, GuiDeps deps)
    : node(std::move(parts.node)),
      command_tx(std::move(parts.command_tx)),
      media_tx(std::move(parts.media_tx)),
      event_rx(std::move(parts.event_rx)),
      shutdown_tx(std::move(parts.shutdown_tx)),
      device_list_rx(std::move(parts.device_list_rx)),
      clocks(deps.clocks ? std::move(deps.clocks) : system_clocks()),
      media(deps.media ? std::move(deps.media) : std::make_shared<NoMediaPort>()),
      file_dialog(std::move(deps.file_dialog)),
      toasts(clocks, deps.notifier ? std::move(deps.notifier) : system_notifier()) {
  static std::atomic<std::uint64_t> states{0};
  // Numbers the states of this process from 1, so a later state can be told from an earlier one
  // even at the same address.
  serial_ = ++states;
  local_id_ = node->identity_id();
  own_short_id = short_hex(local_id_);
  listen_addr = parts.listen_addr;
  // With no separate advertised address, the listening address is advertised.
  advertised_addr = parts.advertised_addr.value_or(parts.listen_addr);
  profile_exe_path = std::move(parts.profile_exe_path);
  profile_staging_path = std::move(parts.profile_staging_path);
  launch_time = clocks->monotonic();
  media_counters_since = launch_time;
  typing_sent_at = launch_time;
  hub_lists_refreshed_at_ = launch_time;
  refresh_hub_lists();
  // Comes last, so the media port gets the pointer only when the ids, times and hub lists are
  // filled in.
  media->attach(this);
}

GuiState::~GuiState() {
  // The port is shared and can outlive this object, so it must drop its pointer here.
  media->attach(nullptr);
}

const PeerId& GuiState::local_peer_id() const {
  return local_id_;
}

// ---- posting ----

PostOutcome GuiState::post(SupervisorCommand command) {
  // While commands wait, a new one queues behind them, unless nothing is ever taken again.
  if (command_tx.is_closed()) {
    // A closed channel takes nothing more, so waiting commands are discarded too.
    backlog_.clear();
    return PostOutcome::NotTaken;
  }
  // Posting directly is allowed only with an empty backlog; otherwise a new command would overtake
  // older ones. The kept variant leaves `command` usable when the channel is full, since it is
  // then moved into the backlog.
  if (backlog_.empty()) {
    switch (command_tx.try_post_kept(command)) {
      case supervisor::PostResult::Posted:
        return PostOutcome::Sent;
      case supervisor::PostResult::Closed:
        return PostOutcome::NotTaken;
      case supervisor::PostResult::Full:
        break;
    }
  }
  // At the limit the newest command is refused and the waiting ones keep their places.
  if (backlog_.size() >= kBacklogLimit) {
    logger()->warn("GUI command dropped: backlog full {}", log::kv("command", command.name()));
    return PostOutcome::NotTaken;
  }
  backlog_.push_back(std::move(command));
  return PostOutcome::Queued;
}

// Unlike post, this never queues: false means the command was not taken. Voice, video and screen
// fragments use the media channel when there is one, even while commands wait. Anything else goes
// to the command channel, and is refused while the backlog holds commands so that it cannot
// overtake them.
bool GuiState::post_media(SupervisorCommand command) {
  if (media_tx) {
    using C = SupervisorCommand;
    if (auto* frame = std::get_if<C::SendVoiceFrame>(&command.value))
      return media_tx.try_post(std::move(*frame)) == supervisor::PostResult::Posted;
    if (auto* fragment = std::get_if<C::SendVideoFragment>(&command.value))
      return media_tx.try_post(std::move(*fragment)) == supervisor::PostResult::Posted;
    if (auto* fragment = std::get_if<C::SendScreenShareFragment>(&command.value))
      return media_tx.try_post(std::move(*fragment)) == supervisor::PostResult::Posted;
  }
  if (!backlog_.empty()) return false;
  return command_tx.try_post(std::move(command)) == supervisor::PostResult::Posted;
}

void GuiState::flush_backlog() {
  while (!backlog_.empty()) {
    // The front command is removed only after it was posted, so a full channel leaves it first in
    // line for the next flush.
    switch (command_tx.try_post_kept(backlog_.front())) {
      case supervisor::PostResult::Posted:
        backlog_.pop_front();
        break;
      case supervisor::PostResult::Full:
        return;
      case supervisor::PostResult::Closed:
        backlog_.clear();
        return;
    }
  }
}

// ---- hub lists and selection ----

std::optional<std::size_t> GuiState::hub_index(const HubId& hub) const {
  for (std::size_t i = 0; i < hub_list.size(); ++i)
    if (hub_list[i].hub_id == hub) return i;
  return std::nullopt;
}

const HubListEntry* GuiState::selected_hub_entry() const {
  // The index may be stale after the list shrank, so it is checked against the size instead of
  // trusted.
  if (!selected_hub || *selected_hub >= hub_list.size()) return nullptr;
  return &hub_list[*selected_hub];
}

const ChannelListEntry* GuiState::selected_channel_entry() const {
  const HubListEntry* hub = selected_hub_entry();
  if (!hub || !selected_channel || *selected_channel >= hub->channels.size()) return nullptr;
  return &hub->channels[*selected_channel];
}

std::optional<ChannelKey> GuiState::selected_channel_key() const {
  const ChannelListEntry* channel = selected_channel_entry();
  if (!channel) return std::nullopt;
  return ChannelKey{hub_list[*selected_hub].hub_id, channel->channel_id};
}

// Builds a fresh list beside the old one, then either swaps it in or, when nothing differs, leaves
// the old one in place. The selection is remembered by id first, because the indices may mean
// other entries afterwards.
void GuiState::refresh_hub_lists() {
  std::optional<HubId> old_hub;
  std::optional<ChannelId> old_channel;
  if (const HubListEntry* hub = selected_hub_entry()) {
    old_hub = hub->hub_id;
    if (const ChannelListEntry* channel = selected_channel_entry())
      old_channel = channel->channel_id;
  }
  // A hub whose graph tips did not move since its entry was built keeps that entry. The list
  // is mostly in the listing's order, so the same place is looked at first.
  auto old_index = [&](const HubId& id, std::size_t guess) -> std::optional<std::size_t> {
    if (guess < hub_list.size() && hub_list[guess].hub_id == id) return guess;
    for (std::size_t i = 0; i < hub_list.size(); ++i)
      if (hub_list[i].hub_id == id) return i;
    return std::nullopt;
  };
  // hub_tips_ runs parallel to hub_list; this gives each old index a slot before it is read below.
  hub_tips_.resize(hub_list.size());
  std::optional<std::map<ChannelKey, std::uint32_t>> unread;
  // Built on first use, since a refresh that reuses its entries does not need it. Hubs whose
  // channels were already moved to the fresh list are absent, but those carry their unread counts
  // with them.
  auto remembered_unread = [&]() -> const std::map<ChannelKey, std::uint32_t>& {
    if (!unread) {
      unread.emplace();
      for (const auto& hub : hub_list)
        for (const auto& channel : hub.channels)
          if (channel.unread > 0) (*unread)[{hub.hub_id, channel.channel_id}] = channel.unread;
    }
    return *unread;
  };

  struct Row {
    ChannelListEntry entry;
    std::uint32_t position = 0;
  };
  std::vector<HubListEntry> fresh;
  std::vector<std::set<events::EventId>> fresh_tips;
  auto listings = node->list_hubs();
  // Whether every hub kept its entry, place, name and member count.
  bool unchanged = listings.size() == hub_list.size();
  fresh.reserve(listings.size());
  fresh_tips.reserve(listings.size());
  for (auto& listing : listings) {
    HubListEntry hub;
    hub.name = std::move(listing.name);
    hub.hub_id = listing.hub_id;
    const auto old = old_index(hub.hub_id, fresh.size());
    bool reused = false;
    std::vector<Row> rows;
    std::set<events::EventId> tips;
    auto read = node->with_hub_ledger(listing.hub_id, [&](sync::HubLedger& ledger) {
      hub.member_count = ledger.state.members.size();
      // Equal tips and an equal channel count let the old channel entries stand in for reading and
      // sorting them again. The member count is read in either case.
      if (old && hub_tips_[*old] == ledger.state.tips &&
          hub_list[*old].channels.size() == ledger.state.channels.size()) {
        reused = true;
      } else {
        tips = ledger.state.tips;
        rows.reserve(ledger.state.channels.size());
        for (const auto& [id, channel] : ledger.state.channels) {
          Row row;
          row.entry.name = channel.name;
          row.entry.channel_id = id;
          // Voice is 1 and the other types are 0, so the sort below puts voice channels last.
          row.entry.kind = channel.channel_type == hub_rules::ChannelType::Voice ? 1 : 0;
          row.position = channel.position;
          rows.push_back(std::move(row));
        }
      }
    });
    if (!read) {
      unchanged = false;
      continue;  // gone since the listing
    }
    // `!reused` must be tested first: a reused hub has an `old` index, while a new one has none to
    // dereference.
    if (!reused || *old != fresh.size() || hub_list[*old].name != hub.name ||
        hub_list[*old].member_count != hub.member_count)
      unchanged = false;
    if (reused) {
      // Moves the channels out of the old list. Later steps must not expect them there, and the
      // unchanged case has to put them back.
      hub.channels = std::move(hub_list[*old].channels);
      fresh.push_back(std::move(hub));
      fresh_tips.push_back(std::move(hub_tips_[*old]));
      continue;
    }
    fresh_tips.push_back(std::move(tips));
    std::vector<std::string> lowered(rows.size());
    std::vector<bool> have(rows.size(), false);
    // Lower-cases a name at most once, and only when the sort has to compare names.
    auto lower_of = [&](std::size_t i) -> const std::string& {
      if (!have[i]) {
        lowered[i] = lower_case(rows[i].entry.name);
        have[i] = true;
      }
      return lowered[i];
    };
    std::vector<std::size_t> order(rows.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Sorts by kind, position, lower-cased name, then id. A text channel at position 5 comes
    // before a voice channel at position 0; "Alpha" and "beta" at the same position are ordered by
    // name. The id settles equal names, so the order does not depend on the input.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      const Row& x = rows[a];
      const Row& y = rows[b];
      if (x.entry.kind != y.entry.kind) return x.entry.kind < y.entry.kind;
      if (x.position != y.position) return x.position < y.position;
      const auto& lx = lower_of(a);
      const auto& ly = lower_of(b);
      if (lx != ly) return lx < ly;
      return x.entry.channel_id < y.entry.channel_id;
    });
    hub.channels.reserve(rows.size());
    for (std::size_t i : order) {
      ChannelListEntry entry = std::move(rows[i].entry);
      const auto& counts = remembered_unread();
      auto it = counts.find({hub.hub_id, entry.channel_id});
      // A rebuilt channel takes over its old unread count by hub and channel id; one not seen
      // before starts at 0.
      entry.unread = it == counts.end() ? 0 : it->second;
      hub.channels.push_back(std::move(entry));
    }
    fresh.push_back(std::move(hub));
  }
  if (unchanged) {
    // The same entries: keep the list where it is, so what was built from it stays valid.
    for (std::size_t i = 0; i < fresh.size(); ++i) {
      // The channels were moved into `fresh` above, so without this step the kept entries would be
      // left with empty channel lists.
      hub_list[i].channels = std::move(fresh[i].channels);
      hub_tips_[i] = std::move(fresh_tips[i]);
    }
  } else {
    hub_list = std::move(fresh);
    hub_tips_ = std::move(fresh_tips);
    mark_changed();
  }
  // Indices may have shifted: when the hub at 0 disappears, the selected hub at 2 is found again
  // at 1. If the selected hub is gone, both selections stay empty; if just the channel is gone,
  // the hub stays selected.
  selected_hub.reset();
  selected_channel.reset();
  if (old_hub) {
    selected_hub = hub_index(*old_hub);
    if (selected_hub && old_channel) {
      const auto& channels = hub_list[*selected_hub].channels;
      for (std::size_t i = 0; i < channels.size(); ++i)
        if (channels[i].channel_id == *old_channel) selected_channel = i;
    }
  }
}

// Ends typing in the previous channel before switching. A hub or channel that is not listed leaves
// that selection empty, yet the history request and the receipts still go out, as they use the ids
// and not the indices.
void GuiState::select_channel(const HubId& hub, const ChannelId& channel, bool request_history) {
  mark_changed();
  sidebar_tab = SidebarTab::Hubs;
  stop_typing();
  selected_hub = hub_index(hub);
  selected_channel.reset();
  if (selected_hub) {
    auto& channels = hub_list[*selected_hub].channels;
    for (std::size_t i = 0; i < channels.size(); ++i) {
      if (channels[i].channel_id == channel) {
        selected_channel = i;
        channels[i].unread = 0;
        break;
      }
    }
  }
  scroll_messages_to_bottom = true;
  focus_composer = true;
  jump_to_message.reset();
  if (request_history) {
    post(SupervisorCommand(SupervisorCommand::LoadChannelHistoryPage{
        std::nullopt, hub, channel, kHistoryPageSize, true, std::nullopt}));
  }
  acknowledge_channel_messages(hub, channel);
}

void GuiState::refresh_peer_name(const PeerId& peer) {
  mark_changed();
  // A peer without a registered name is listed under its full hex id; the labels shorten it when
  // they are drawn from the list.
  std::string name = node->peer_display_name(peer).value_or(core::to_hex(peer));
  for (auto& entry : peer_list) {
    if (entry.peer_id == peer) {
      entry.display_name = name;
      break;
    }
  }
  media->relabel_peer(peer, remote_video_label(peer));
}

PostOutcome send_settings_snapshot(GuiState& state) {
  return state.post(
      SupervisorCommand(SupervisorCommand::SaveAppPreferences{state.app_preferences}));
}

void GuiState::clear_unread_direct(const PeerId& peer) {
  mark_changed();
  unread_direct.erase(peer);
  // Compared before the new peer is stored: reopening the same conversation keeps the draft, while
  // switching drops it so that text meant for one peer is not left for another.
  if (selected_direct_peer != peer) dm_draft.clear();
  selected_direct_peer = peer;
  sidebar_tab = SidebarTab::Messages;
  scroll_messages_to_bottom = true;
  focus_composer = true;
}

// ---- labels ----

const PeerListEntry* GuiState::listed_peer(const PeerId& peer) const {
  PeerIndex& index = peer_index_;
  // The index is rebuilt when the list's storage, its size or the change stamp differs from what
  // it was built with. It stores positions, so a hit is still checked against the entry's current
  // id below.
  if (!index.built || index.data != peer_list.data() || index.size != peer_list.size() ||
      index.stamp != change_stamp_) {
    index.at.clear();
    index.at.reserve(peer_list.size());
    // The first entry of an id wins, as a scan from the front finds it.
    for (std::size_t i = 0; i < peer_list.size(); ++i)
      index.at.try_emplace(peer_list[i].peer_id, i);
    index.data = peer_list.data();
    index.size = peer_list.size();
    index.stamp = change_stamp_;
    index.built = true;
  }
  const auto it = index.at.find(peer);
  if (it != index.at.end() && peer_list[it->second].peer_id == peer) return &peer_list[it->second];
  // An id absent from the index counts as unlisted, without a scan; the scan below is only for a
  // position that now holds another id.
  if (it == index.at.end()) return nullptr;
  // An id changed in place since the index was built.
  for (const auto& entry : peer_list)
    if (entry.peer_id == peer) return &entry;
  return nullptr;
}

// Prefers the node's name in full, then the listed name cut to 12 bytes, then eight hex digits.
std::string GuiState::peer_display_label(const PeerId& peer) const {
  if (auto name = node->peer_display_name(peer)) return *name;
  if (const PeerListEntry* entry = listed_peer(peer)) return cut_to_bytes(entry->display_name, 12);
  return short_hex(peer);
}

std::string GuiState::registry_or_hex_label(const PeerId& peer) const {
  if (auto name = node->peer_display_name(peer)) return *name;
  return short_hex(peer);
}

std::string GuiState::remote_video_label(const PeerId& peer) const {
  return cut_to_bytes(registry_or_hex_label(peer), 16);
}

// Looks at the peer list alone and not at the node's names, and cuts to 8 bytes to fit narrow
// rows.
std::string GuiState::short_list_label(const PeerId& peer) const {
  if (const PeerListEntry* entry = listed_peer(peer)) return cut_to_bytes(entry->display_name, 8);
  return short_hex(peer);
}

std::string GuiState::format_call_context(const VoiceTarget& target) const {
  // For a hub channel `first` is the hub and `second` the channel; for a direct call they are the
  // two peers, in either order, and the label names the one that is not the local peer.
  if (target.kind == VoiceTarget::Kind::HubChannel) {
    for (const auto& hub : hub_list) {
      if (hub.hub_id != target.first) continue;
      for (const auto& channel : hub.channels)
        if (channel.channel_id == target.second)
          return fmt::format("{} / {}", hub.name, channel.name);
      break;
    }
    // A hub or channel that is not in the list is shown by the short hex of both ids.
    return fmt::format("{}:{}", short_hex(target.first), short_hex(target.second));
  }
  if (target.first == local_id_) return "Direct call with " + peer_display_label(target.second);
  if (target.second == local_id_) return "Direct call with " + peer_display_label(target.first);
  return "Direct call";
}

// ---- typing, receipts, identity ----

void GuiState::send_typing_state(const HubId& hub, const ChannelId& channel, bool typing) {
  const ChannelKey key{hub, channel};
  if (typing) {
    const Instant now = clocks->monotonic();
    // Repeats for the same channel are held back: after a notice at 10 s, typing at 12 s sends
    // nothing and at 13 s sends again. Another channel is announced at once.
    if (typing_target == key && (now < typing_sent_at || now - typing_sent_at < kTypingInterval))
      return;
    post(SupervisorCommand(SupervisorCommand::SendTyping{true, hub, channel}));
    typing_target = key;
    typing_sent_at = now;
    return;
  }
  // A stop is sent only for the channel last announced as typing.
  if (typing_target != key) return;
  post(SupervisorCommand(SupervisorCommand::SendTyping{false, hub, channel}));
  typing_target.reset();
}

void GuiState::stop_typing() {
  if (!typing_target) return;
  // Copied first, because the reset destroys the key that the command still needs.
  const ChannelKey key = *typing_target;
  typing_target.reset();
  post(SupervisorCommand(SupervisorCommand::SendTyping{false, key.hub, key.channel}));
}

void GuiState::send_read_receipt(const HubId& hub, const ChannelId& channel, const MessageId& id) {
  // The set remembers each receipt, so acknowledging a channel again whenever it is opened posts
  // only the new ones.
  if (!read_receipts_sent_.insert(ReceiptKey{hub, channel, id}).second) return;
  post(SupervisorCommand(SupervisorCommand::SendReadReceipt{hub, channel, id}));
}

void GuiState::acknowledge_channel_messages(const HubId& hub, const ChannelId& channel) {
  // Uses find, so that asking about a channel without cached messages adds no empty entry.
  auto it = message_cache.find(ChannelKey{hub, channel});
  if (it == message_cache.end()) return;
  // One's own messages are not acknowledged to oneself.
  for (const auto& message : it->second)
    if (message.message_id && message.sender != local_id_)
      send_read_receipt(hub, channel, *message.message_id);
}

// The node makes the identity event first; on failure nothing is published and only the status
// text changes. refresh_peer_name comes after the update because it reads the name back from the
// node.
void GuiState::set_display_name(const std::string& name) {
  mark_changed();
  auto event = node->update_identity(name, std::nullopt);
  if (!event) {
    status_text = fmt::format("Identity update failed: {}", event.error());
    return;
  }
  post(SupervisorCommand(SupervisorCommand::PublishEvent{std::move(*event), std::nullopt}));
  refresh_peer_name(local_id_);
  push_system_message(fmt::format("Display name set to {}", name));
  status_text = fmt::format("Display name updated to '{}'", name);
}

namespace {

// Brings a code to one spelling, so that a typed code and one derived from a link compare equal.
// Text that cannot be read as a code is kept as it is.
std::string code_key(std::string_view code) {
  return net::discovery::read_typed_code(code).value_or(std::string(code));
}

}  // namespace

void GuiState::remember_invite_code(std::string code) {
  std::string key = code_key(code);
  // A repeated request moves its code to the back instead of storing it twice, so the limit drops
  // the codes requested longest ago.
  std::erase(requested_invite_codes, key);
  requested_invite_codes.push_back(std::move(key));
  while (requested_invite_codes.size() > kRequestedCodesLimit) requested_invite_codes.pop_front();
}

// Joins only when the code computed from the link's token is among those the user requested. An
// unknown prefix, an undecodable link and an unrequested code all end in the same message below,
// without joining.
void GuiState::handle_invite_code_answer(const std::string& link) {
  namespace nd = net::discovery;
  const std::string_view text(link);
  const bool invite_prefix =
      text.starts_with(nd::kInviteLinkPrefix) || text.starts_with(nd::kOldInviteLinkPrefix);
  if (invite_prefix) {
    if (auto decoded = nd::decode_invite_link(text)) {
      const std::string code = code_key(nd::short_invite_code(decoded->token));
      auto it = std::find(requested_invite_codes.begin(), requested_invite_codes.end(), code);
      if (it != requested_invite_codes.end()) {
        // Removed before joining, so a second answer for the same code no longer matches.
        requested_invite_codes.erase(it);
        (void)join_from_invite_link(*this, *decoded);
        return;
      }
    }
  }
  status_text = "The answer for the invite code did not match it; nothing was joined.";
  logger()->warn("ignoring an invite answer that matches no requested code");
}

std::vector<RelayTestResult> GuiState::take_relay_test_results() {
  std::vector<RelayTestResult> out;
  while (auto result = relay_test_rx->try_receive()) {
    // The map keeps the latest result for each key, while the returned list holds every result in
    // order of arrival. The copy into the map must precede the move.
    relay_test_results[result->first] = result->second;
    out.push_back(std::move(*result));
  }
  return out;
}

void GuiState::notify(ToastCategory category, std::string_view title, std::string_view body) {
  toasts.show_desktop_toast(app_preferences.notifications, category, title, body);
}

void GuiState::record_media_error(std::string_view text) {
  media_errors.record_media_error(clocks->system_ms(), text);
}

void GuiState::record_media_error_owned(std::string text) {
  media_errors.record_media_error_owned(clocks->system_ms(), std::move(text));
}

// Chooses the short repaint interval of a running frame; a voice session, the camera or screen
// sharing is enough on its own.
bool GuiState::media_live() const {
  return voice_session.has_value() || media->camera_active() || media->screen_active();
}

}  // namespace vovere::gui
