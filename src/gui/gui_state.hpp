#pragma once
// The running window's state: selection, the hub, channel and peer lists, the message caches,
// the status line, the dialogs' fields, preferences, the call, and the handles to the node.
// Owned and touched by the window thread only.
//
// Field names used elsewhere for the same fields:
//   status_text = status_line             own_short_id = short_peer_id
//   advertised_addr = advertise_addr      selected_hub/selected_channel = selection
//   scroll_messages_to_bottom = scroll_to_bottom
//   typing_target = typing_mark           selected_direct_peer = selected_dm_peer
//   direct_call_peer = selected_call_peer app_preferences = preferences
//   call_muted/call_deafened = muted/deafened
//   voice_participants = the call participants table
//   profile_staging_path = profile_folder_path
//   show_search_window = show_search_archive   search_summary = search_status
//   devices.audio_device_error = audio_inventory_error
//   devices.camera_device_error = camera_inventory_error
//   devices.microphone_list/speaker_list/camera_list = audio_inputs/audio_outputs/cameras
//   CachedMessage: receipts = read_by, time = time_ms, is_system = is_notice
//   ChannelListEntry: kind 1 = is_voice   PeerListEntry: display_name = name
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "core/keyed_hash.hpp"
#include "core/socket_addr.hpp"
#include "events/event_id.hpp"
#include "gui/commands/message_rule.hpp"
#include "gui/media_port.hpp"
#include "gui/screens/settings/settings_state.hpp"
#include "gui/services/clocks.hpp"
#include "gui/services/diagnostics.hpp"
#include "gui/services/file_dialog.hpp"
#include "gui/services/notifications.hpp"
#include "gui/services/relay_test.hpp"
#include "media/ports.hpp"
#include "startup/launch.hpp"
#include "storage/archive.hpp"
#include "storage/archive_search.hpp"
#include "storage/history_direct_calls.hpp"
#include "storage/history_file_transfers.hpp"
#include "storage/preferences.hpp"
#include "supervisor/commands.hpp"
#include "supervisor/state.hpp"

namespace vovere::app {
class Node;
}

namespace vovere::gui {

class FrameHost;

using core::HubId;
using core::Id32;
using ChannelId = core::Id32;
using MessageId = core::Id32;
using supervisor::NodeEvent;
using supervisor::SupervisorCommand;

inline constexpr std::string_view kCheckLinkStatus =
    "Check the link in the Join window, then press Join to use it.";

enum class SidebarTab : std::uint8_t { Hubs = 0, Messages = 1, Calls = 2, Downloads = 3 };

// A hub channel, as a table key.
struct ChannelKey {
  HubId hub{};
  ChannelId channel{};
  bool operator==(const ChannelKey&) const = default;
  auto operator<=>(const ChannelKey&) const = default;
};
inline core::ByteView hash_bytes(const ChannelKey& key) {
  static_assert(sizeof(ChannelKey) == 64);
  return core::ByteView(reinterpret_cast<const std::uint8_t*>(&key), sizeof key);
}

struct ReceiptKey {
  HubId hub{};
  ChannelId channel{};
  MessageId message{};
  bool operator==(const ReceiptKey&) const = default;
};
inline core::ByteView hash_bytes(const ReceiptKey& key) {
  static_assert(sizeof(ReceiptKey) == 96);
  return core::ByteView(reinterpret_cast<const std::uint8_t*>(&key), sizeof key);
}

// One displayed message.
struct CachedMessage {
  std::string author;  // "system" for local notices
  std::string text;    // "[deleted]" after a delete
  std::map<std::string, std::uint32_t> reactions;
  std::set<std::string> receipts;
  std::uint64_t time = 0;  // Unix ms
  std::optional<MessageId> message_id;
  bool is_system = false;
  bool edited = false;
  bool deleted = false;
  // The author's id where the source carries one; notices have none.
  std::optional<PeerId> sender;

  bool operator==(const CachedMessage&) const = default;
};

// One channel's messages, ascending by time; equal times put a message without an id first,
// then ids by their bytes; equal keys keep their order.
class ChannelMessages {
 public:
  const std::vector<CachedMessage>& messages() const { return messages_; }
  std::size_t size() const { return messages_.size(); }
  bool empty() const { return messages_.empty(); }
  auto begin() const { return messages_.begin(); }
  auto end() const { return messages_.end(); }
  const CachedMessage& operator[](std::size_t i) const { return messages_[i]; }

  void clear();
  // Inserts with the cache's rules (replace by id, drop an equal notice) and keeps the order.
  void insert(CachedMessage message);
  // Appends at the end without ordering (a notice for the open conversation).
  void append_unordered(CachedMessage message);
  // Puts a list left out of order by append_unordered in order again.
  void settle();
  CachedMessage* find(const MessageId& id);
  // For changes that keep the message's time and id (labels, readers, texts).
  CachedMessage& at(std::size_t i) { return messages_[i]; }

 private:
  void place(std::size_t from);
  void sort_all();
  std::vector<CachedMessage> messages_;
  core::KeyedMap<MessageId, std::uint32_t> ids_;  // id -> how many cached messages carry it
  bool ordered_ = true;
};

struct ChannelListEntry {
  std::string name;
  ChannelId channel_id{};
  std::uint32_t unread = 0;
  std::uint8_t kind = 0;  // 0 text, 1 voice
  bool is_voice() const { return kind == 1; }
  bool operator==(const ChannelListEntry&) const = default;
};

struct HubListEntry {
  std::string name;
  std::vector<ChannelListEntry> channels;
  HubId hub_id{};
  std::uint64_t member_count = 0;
  bool operator==(const HubListEntry&) const = default;
};

// How a peer's current link was made.
enum class PeerRoute : std::uint8_t {
  Direct = 0,
  Relay = 1,
  Lan = 2,
  HolePunch = 3,
  Bootstrap = 4
};

struct PeerListEntry {
  std::string display_name;
  PeerId peer_id{};
  PeerRoute route = PeerRoute::Direct;
  bool via_tcp = false;  // over TCP+TLS
  bool operator==(const PeerListEntry&) const = default;
};

struct PresenceEntry {
  std::optional<std::string> text;
  net::PresenceStatus status = net::PresenceStatus::Online;
  bool operator==(const PresenceEntry&) const = default;
};

struct TypingMark {
  std::string label;
  Instant at{};
};

// A direct call's log entry. Open while `ended_at` is absent.
struct CallRecord {
  Id32 call_id{};
  PeerId peer_id{};
  VoiceTarget target;
  bool outgoing = false;
  std::uint64_t started_at = 0;
  std::optional<std::uint64_t> answered_at;
  std::optional<std::uint64_t> ended_at;

  bool open() const { return !ended_at; }
  // "ended", "active", "dialing" or "ringing".
  std::string_view state_text() const;
  bool operator==(const CallRecord&) const = default;
};

struct VoiceParticipant {
  std::string label;
  StreamId stream_id{};
  bool sending_audio = false;  // shown as speaking
};

// The call's voice session while a call is joined (the media library's own object holds the
// codecs and jitter buffers).
struct VoiceSessionState {
  StreamId local_stream{};
  std::uint8_t codec = 0;
};
// The audio engine of the call: which directions run.
struct AudioEngineState {
  bool started = false;
  bool capture = false;
  bool playback = false;
  // The device each running direction is on; the error of a direction that is unavailable.
  std::string capture_device;
  std::string playback_device;
  std::optional<std::string> capture_error;
  std::optional<std::string> playback_error;
};

// What became of a control command.
enum class PostOutcome : std::uint8_t { Sent, Queued, NotTaken };

// A jump target's highlight, kept for a while on the monotonic clock.
struct JumpHighlight {
  MessageId message{};
  Instant until{};
};

// The handles the running state is built from.
struct GuiParts {
  std::shared_ptr<app::Node> node;
  supervisor::CommandSender command_tx;
  // Voice frames and video fragments; without it they go on the command channel.
  supervisor::MediaSender media_tx;
  supervisor::ChannelReceiver<NodeEvent> event_rx;
  startup::ShutdownSender shutdown_tx;
  std::shared_ptr<media::DeviceListSlot> device_list_rx;
  core::SocketAddr listen_addr;
  std::optional<core::SocketAddr> advertised_addr;
  std::filesystem::path profile_exe_path;
  std::filesystem::path profile_staging_path;
};

// The services the state calls out to; every one has a real default.
struct GuiDeps {
  std::shared_ptr<const Clocks> clocks = system_clocks();
  std::shared_ptr<MediaPort> media = std::make_shared<NoMediaPort>();
  Notifier notifier = system_notifier();
  std::shared_ptr<FileDialog> file_dialog = std::make_shared<SystemFileDialog>();
};

// The parts of a launch: the node, both channels (the events taken over once), the shutdown
// watch and the device mailbox.
GuiParts parts_from_launch(startup::GuiState& launched);

class GuiState {
 public:
  static constexpr std::size_t kBacklogLimit = 4096;
  static constexpr std::size_t kRequestedCodesLimit = 64;
  static constexpr std::uint32_t kHistoryPageSize = 50;

  // Builds the state at its initial values and fills the hub lists.
  GuiState(GuiParts parts, GuiDeps deps = {});
  GuiState(const GuiState&) = delete;
  GuiState& operator=(const GuiState&) = delete;
  ~GuiState();

  // ---- selection and navigation ----
  std::optional<std::size_t> selected_hub;
  std::optional<std::size_t> selected_channel;
  SidebarTab sidebar_tab = SidebarTab::Hubs;
  std::optional<PeerId> selected_direct_peer;
  bool scroll_messages_to_bottom = true;
  bool focus_composer = true;
  std::optional<MessageId> jump_to_message;
  std::optional<ChannelKey> typing_target;
  Instant typing_sent_at{};

  // ---- node handles ----
  std::shared_ptr<app::Node> node;
  supervisor::CommandSender command_tx;
  supervisor::MediaSender media_tx;
  supervisor::ChannelReceiver<NodeEvent> event_rx;
  startup::ShutdownSender shutdown_tx;
  std::shared_ptr<media::DeviceListSlot> device_list_rx;  // dropped once read
  // The relay tests' results: each test thread sends through a RelayTestSender copy.
  std::shared_ptr<RelayTestMailbox> relay_test_rx = std::make_shared<RelayTestMailbox>();

  // ---- lists and texts ----
  std::vector<HubListEntry> hub_list;
  std::vector<PeerListEntry> peer_list;
  std::string status_text = "Ready";
  std::string own_short_id;
  core::KeyedMap<ChannelKey, ChannelMessages> message_cache;
  std::vector<CachedMessage> activity_log;
  MediaErrorLog media_errors;
  core::KeyedMap<PeerId, std::vector<CachedMessage>> dm_cache;
  // The message ids of each conversation in dm_cache, so that a repeat is known at once.
  core::KeyedMap<PeerId, core::KeyedSet<MessageId>> dm_message_ids;
  core::KeyedMap<PeerId, std::uint64_t> unread_direct;
  core::KeyedMap<PeerId, PresenceEntry> presence;
  core::KeyedMap<ChannelKey, core::KeyedMap<PeerId, TypingMark>> typing_peers;
  core::KeyedMap<ChannelKey, bool> channel_has_older;
  std::optional<HubId> pending_hub_selection;
  std::vector<CallRecord> call_log;                        // oldest first
  std::vector<storage::FileTransferEvent> file_transfers;  // arrival order, one per transfer id
  std::optional<Id32> selected_transfer;

  // ---- archive search ----
  std::string search_query;
  std::vector<storage::ArchiveSearchResult> search_results;
  std::string search_summary;
  bool search_running = false;
  bool show_search_window = false;
  std::uint8_t search_scope = 0;  // 0 current channel, 1 current hub, 2 all local

  // ---- dialogs and inputs (owned by the screens) ----
  std::string composer_text;
  std::string dm_draft;
  std::optional<MessageId> editing_message;
  std::string edit_text;
  std::string dialog_text_input;
  std::string join_code_input;
  bool show_join_with_code = false;
  bool show_create_hub = false;
  bool show_create_channel = false;
  bool show_connect_peer = false;
  bool show_settings = false;
  bool show_hub_settings = false;
  bool show_channel_settings = false;
  std::optional<std::string> invite_legacy_text;  // = invite_text
  std::optional<std::string> invite_link;
  std::optional<std::string> invite_code;
  std::string display_name_input;
  std::string profile_metadata_input;
  std::string status_text_input;
  std::uint8_t presence_choice = 0;
  std::string retention_input;
  std::string role_name_input;
  std::string role_spec_input = "writer";
  std::string channel_name_input;
  std::string channel_topic_input;
  std::string new_relay_url;
  std::string new_relay_label;
  std::string relay_status;
  std::map<std::string, std::string> relay_test_results;  // URL -> latest result
  std::uint8_t settings_tab = 0;
  std::uint8_t diagnostics_tab = 0;
  // Short codes asked for in this run, oldest first; an invite answer must match one.
  std::deque<std::string> requested_invite_codes;
  // The settings screens' drafts, refill marks, caches and workers.
  screens::SettingsScreensState settings_screens;

  // ---- preferences and devices ----
  storage::AppPreferences app_preferences;
  // The microphones, speakers and cameras of the last listing, and its errors.
  media::DeviceState devices;

  // ---- diagnostics ----
  Instant launch_time{};
  core::SocketAddr listen_addr;
  core::SocketAddr advertised_addr;
  std::filesystem::path profile_exe_path;
  std::filesystem::path profile_staging_path;
  std::uint64_t relay_paths = 0;
  std::uint64_t relay_circuits = 0;
  std::uint64_t relay_abusive_peers = 0;
  std::uint64_t dht_abusive_peers = 0;
  bool show_diagnostics = false;
  DiagnosticsExport export_job;

  // ---- call and media ----
  std::optional<VoiceTarget> call_target;
  std::optional<PeerId> direct_call_peer;
  std::optional<VoiceSessionState> voice_session;
  std::optional<AudioEngineState> audio_engine;
  std::optional<StreamId> local_voice_stream;
  bool call_muted = false;
  bool call_deafened = false;
  core::KeyedMap<PeerId, VoiceParticipant> voice_participants;
  // Shared with the media threads: packets and bytes sent and received, keyframe requests
  // sent, packets dropped.
  std::shared_ptr<media::MediaCounters> media_counters = std::make_shared<media::MediaCounters>();
  // The window of the running frame, for the slash command that closes it; none without one.
  FrameHost* window = nullptr;
  Instant media_counters_since{};
  // The status line's text about the frames of a remote stream, while it is shown.
  struct StreamStatus {
    MediaKind kind = MediaKind::Camera;
    PeerId peer{};
    std::string text;
    Instant at{};
  };
  std::optional<StreamStatus> stream_status;

  // ---- window screens ----
  // Channel messages the node did not take, by id: the sealed and signed command, posted again
  // as it is by Retry.
  std::map<MessageId, SupervisorCommand> unsent_channel_messages;
  std::optional<JumpHighlight> jump_highlight;
  // Attach's open dialog, and the channel it was clicked on.
  PendingFileDialog attach_dialog;
  std::optional<ChannelKey> attach_target;

  // ---- services ----
  std::shared_ptr<const Clocks> clocks;
  std::shared_ptr<MediaPort> media;
  std::shared_ptr<FileDialog> file_dialog;
  DesktopToasts toasts;

  // ---- posting ----
  // A control command: sent, or queued behind earlier ones while the channel is full; not
  // taken when the channel is closed or the backlog is full.
  PostOutcome post(SupervisorCommand command);
  // Voice frames, video fragments and keyframe requests: sent at once or dropped. Frames and
  // fragments take the media channel when there is one; the rest, and everything without it,
  // the command channel, and they are dropped while control commands wait.
  bool post_media(SupervisorCommand command);
  // Sends what waits, in order, until the channel is full.
  void flush_backlog();
  std::size_t backlog_size() const { return backlog_.size(); }

  // ---- hub lists and selection ----
  void refresh_hub_lists();
  void select_channel(const HubId& hub, const ChannelId& channel, bool request_history);
  void refresh_peer_name(const PeerId& peer);
  // The selected hub's and channel's entries, when both indices are valid.
  const HubListEntry* selected_hub_entry() const;
  const ChannelListEntry* selected_channel_entry() const;
  std::optional<ChannelKey> selected_channel_key() const;
  void clear_unread_direct(const PeerId& peer);

  // ---- message cache ----
  void insert_cached_message(const HubId& hub, const ChannelId& channel,
                             std::vector<CachedMessage> messages, bool replace_all);
  CachedMessage* find_cached_message(const HubId& hub, const ChannelId& channel,
                                     const MessageId& id);
  void count_reaction(const HubId& hub, const ChannelId& channel, const MessageId& id,
                      const std::string& emoji);
  void uncount_reaction(const HubId& hub, const ChannelId& channel, const MessageId& id,
                        const std::string& emoji);
  void apply_message_delete(const HubId& hub, const ChannelId& channel, const MessageId& id);
  void push_system_message(std::string_view text);
  void push_activity_notice(std::string text);
  void record_media_error(std::string_view text);
  void record_media_error_owned(std::string text);

  // ---- typing, receipts, identity ----
  void send_typing_state(const HubId& hub, const ChannelId& channel, bool typing);
  void stop_typing();
  void send_read_receipt(const HubId& hub, const ChannelId& channel, const MessageId& id);
  void acknowledge_channel_messages(const HubId& hub, const ChannelId& channel);
  void set_display_name(const std::string& name);
  // Remembers a short code asked for with JoinWithInviteCode (at most 64, oldest dropped).
  void remember_invite_code(std::string code);
  // The relay tests' results that arrived since the last call, in arrival order; also kept in
  // relay_test_results.
  std::vector<RelayTestResult> take_relay_test_results();

  // ---- the pump ----
  void pump_node_events();
  void apply_event(NodeEvent event);

  // ---- calls ----
  void join_voice_call(const VoiceTarget& target);
  void leave_call();
  void dial_peer(const PeerId& peer);
  void upsert_call_record(const PeerId& peer, const VoiceTarget& target, bool outgoing);
  void mark_call_answered(const PeerId& peer);
  void end_call_record(const PeerId& peer);
  bool is_current_call_target(const VoiceTarget& target, const PeerId& peer) const;
  // The other party of the current direct call.
  std::optional<PeerId> current_remote_side() const;
  // Whether a voice session, the camera or the screen share is live (repaints every 10 ms).
  bool media_live() const;
  // Clears the status line's text about a remote stream's frames once that stream has ended or
  // sent no frame for 5 s (and forgets it once another text took its place).
  void expire_stream_status();

  // ---- change stamp ----
  // Raised when what the screens' models read may have changed: an event applied, the hub
  // lists rebuilt, a frame with input (its clicks and keys run actions). Cached models key on
  // it, on `serial()` and on the sizes and places of the lists they read, so a list replaced
  // or resized without a raise still rebuilds them; a change in place needs `mark_changed`.
  std::uint64_t change_stamp() const { return change_stamp_; }
  void mark_changed() { ++change_stamp_; }
  // Distinct for every state made in this process.
  std::uint64_t serial() const { return serial_; }

  // ---- labels ----
  const PeerId& local_peer_id() const;
  std::string peer_display_label(const PeerId& peer) const;
  std::string format_call_context(const VoiceTarget& target) const;
  // The registry name, else the first 4 id bytes as hex.
  std::string registry_or_hex_label(const PeerId& peer) const;
  // The peer list's name cut to 8 bytes, else the first 4 id bytes as hex.
  std::string short_list_label(const PeerId& peer) const;
  // A remote camera's or screen share's label: the registry name, else the first 4 id bytes
  // as hex; cut to 16 bytes.
  std::string remote_video_label(const PeerId& peer) const;

  // The invite code answer rule: acts only on an invite link whose code was asked for.
  void handle_invite_code_answer(const std::string& link);

  // ---- message update rule (the commands and the message menu) ----
  // The text that refuses `action` on the cached message before anything changes; none when
  // it may go on (also for a message that is not cached).
  std::optional<std::string_view> message_action_refusal(const HubId& hub, const ChannelId& channel,
                                                         const MessageId& message,
                                                         MessageAction action);

 private:
  void notify(ToastCategory category, std::string_view title, std::string_view body);
  void complete_pending_hub_selection();
  void rename_in_caches(const PeerId& peer, const std::string& old_name, bool old_name_shared);
  const PeerListEntry* listed_peer(const PeerId& peer) const;
  std::optional<std::size_t> hub_index(const HubId& hub) const;

  // Event handlers.
  void on_channel_message(const NodeEvent::ChannelMessage& e);
  void on_peer_connected(const NodeEvent::PeerConnected& e);
  void on_peer_disconnected(const NodeEvent::PeerDisconnected& e);
  void on_identity_updated(const NodeEvent::IdentityUpdated& e);
  void on_direct_message(const NodeEvent::DirectMessage& e);
  void on_file_transfer(const NodeEvent::FileTransfer& e);
  void on_direct_call(const NodeEvent::DirectCall& e);
  void on_voice_joined(const NodeEvent::VoiceJoined& e);
  void on_voice_left(const NodeEvent::VoiceLeft& e);
  void on_voice_frame(const NodeEvent::VoiceFrame& e);
  void on_stream_started(MediaKind kind, const supervisor::node_event::MediaStarted& e);
  void on_stream_stopped(MediaKind kind, const supervisor::node_event::MediaStopped& e);
  void on_fragment(MediaKind kind, const supervisor::node_event::MediaFrame& e);
  void on_keyframe_requested(MediaKind kind,
                             const supervisor::node_event::MediaKeyframeRequested& e);
  void call_side_of_disconnect(const PeerId& peer);
  void send_call_record(const CallRecord& record);

  std::deque<SupervisorCommand> backlog_;
  core::KeyedSet<ReceiptKey> read_receipts_sent_;
  Instant hub_lists_refreshed_at_{};
  // Each hub_list entry's graph tips when it was built (same index).
  std::vector<std::set<events::EventId>> hub_tips_;
  PeerId local_id_{};
  std::uint64_t change_stamp_ = 0;
  std::uint64_t serial_ = 0;
  // peer_list's places by id, for the labels; rebuilt when its key no longer matches.
  struct PeerIndex {
    const PeerListEntry* data = nullptr;
    std::size_t size = 0;
    std::uint64_t stamp = 0;
    bool built = false;
    core::KeyedMap<PeerId, std::size_t> at;
  };
  mutable PeerIndex peer_index_;

 public:
  const core::KeyedSet<ReceiptKey>& read_receipts_sent() const { return read_receipts_sent_; }
};

// Saves the whole preferences record; the answer of post().
PostOutcome send_settings_snapshot(GuiState& state);

// Cuts UTF-8 text to at most `max_bytes` bytes, never inside a character.
std::string cut_to_bytes(std::string_view text, std::size_t max_bytes);
// The first 4 bytes of an id as 8 lowercase hex digits.
std::string short_hex(const Id32& id);
// Full Unicode lower-casing.
std::string lower_case(std::string_view text);
// Archived rows as cached messages, in order.
std::vector<CachedMessage> cached_message_from_row(std::vector<storage::ChannelHistoryItem> rows);
// The whole record as the command that stores it.
SupervisorCommand record_command(const CallRecord& record);

}  // namespace vovere::gui
