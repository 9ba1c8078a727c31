/*
 * Defines two closed sets of messages, one going into the supervisor and one coming out of it.
 * Payloads are plain structs in the command and node_event namespaces; SupervisorCommand and
 * NodeEvent wrap them in a variant and re-export their names. The tag of a value is its position
 * in the variant, so the order of the alternatives carries meaning: the name tables follow it, and
 * an insertion in the middle shifts the tags after it. A sender builds a payload and lets it
 * convert to the wrapper; a receiver picks it out by type with is or get_if.
 */
#pragma once
// The requests made of the supervisor (SupervisorCommand, tags 0 to 58) and the notifications
// it and the link tasks send to the window (NodeEvent, tags 0 to 38). Every value owns its
// payload, so it outlives whatever it was built from.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/bytes.hpp"
#include "core/socket_addr.hpp"
#include "crypto/media_keys.hpp"
#include "events/event_envelope.hpp"
#include "net/wire/peer_message.hpp"
#include "net/wire/records.hpp"
#include "storage/archive.hpp"
#include "storage/archive_search.hpp"
#include "storage/history_direct_calls.hpp"
#include "storage/history_direct_messages.hpp"
#include "storage/history_file_transfers.hpp"
#include "storage/local_secrets.hpp"
#include "storage/preferences.hpp"

namespace vovere::supervisor {

using core::Bytes;
using core::HubId;
using core::Id32;
using core::PeerId;
using core::SocketAddr;
using ChannelId = core::Id32;
using MessageId = core::Id32;
using StreamId = net::StreamId;
using VoiceTarget = crypto::VoiceTarget;
using ArchiveSearchScope = storage::ArchiveSearchScope;

// A hub join waiting for a link: the hub and the invite token (its first 32 bytes name the
// invite).
struct PendingJoin {
  // The empty braces on the id fields here and below value-initialise them, so a payload built
  // without its ids holds no indeterminate bytes.
  HubId hub{};
  Bytes token;
  bool operator==(const PendingJoin&) const = default;
};

// A knock as the knock follower opened it.
struct OpenedKnock {
  PeerId sender{};
  Id32 sender_static_key{};
  Id32 random{};
  std::uint64_t knock_time = 0;  // Unix ms
  std::string pipe_url;
  bool operator==(const OpenedKnock&) const = default;
};

// The fields of one camera or screen-share fragment.
struct MediaFragment {
  Bytes payload;
  // Camera and screen-share fragments share this struct and no field tells them apart; the command
  // or event type around it does.
  StreamId stream_id{};
  std::uint64_t send_time = 0;
  std::uint32_t frame_number = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint16_t fragment_index = 0;
  // Index and count are 16-bit, so a frame can be cut into at most 65535 fragments.
  std::uint16_t fragment_count = 0;
  VoiceTarget target;
  bool keyframe = false;
  std::uint8_t codec = 0;
  // Compares the payload bytes as well as the header fields, so two fragments are equal only when
  // their contents are.
  bool operator==(const MediaFragment&) const = default;
};

namespace command {
struct PublicAddressDiscovered {
  // May be absent, so a handler has to test it before use, unlike the address in UpnpPortMapped.
  std::optional<SocketAddr> address;
};
struct UpnpPortMapped {
  SocketAddr address;
};
struct JoinWithInviteCode {
  std::string code;
};
struct ConnectToAddress {
  SocketAddr addr;
  // No value means that the dial names an address but not whose it is.
  std::optional<PeerId> peer;
  // The default 0 equals neither of the two flag constants below; a sender who wants their
  // treatment sets one of them.
  std::uint8_t flag = 0;
  // How the address was found; the link it makes is reported so.
  storage::PeerPathKind path = storage::PeerPathKind::Direct;
};
// The flag of the connect the user asks for, and of the launch's bootstrap connects.
inline constexpr std::uint8_t kUserConnectFlag = 1;
// A dial to a publisher of a DHT record: fallbacks as above, retried only while the record lives.
inline constexpr std::uint8_t kRecordConnectFlag = 2;
struct ReconnectHubMember {
  std::vector<SocketAddr> addresses;
  PeerId peer{};
  // The attempt count and its limit travel in the command, so a retry can be judged from the
  // request itself. Both start at 0 unless the sender sets them.
  std::uint32_t attempt = 0;
  std::uint32_t max_attempts = 0;
};
struct DisconnectPeer {
  PeerId peer{};
};
struct SendChannelMessage {
  // The wire message comes ready-made: whoever sends the command has already filled in its fields.
  net::PeerMessage::ChannelMessage message;
};
struct SendAttachment {
  // Just the path travels, not the bytes, so the file has to be there still when the command is
  // handled.
  std::string path;
  HubId hub{};
  ChannelId channel{};
};
struct JoinHub {
  std::vector<SocketAddr> addresses;
  Bytes token;
  SocketAddr addr;
  HubId hub{};
  // Set when the join is meant for one known peer; without a value the addresses alone say whom to
  // reach.
  std::optional<PeerId> expected_peer;
};
struct JoinViaInviteLink {
  std::string link;
};
struct StartInviteSignaling {
  Bytes token;
  std::optional<std::string> link;
  HubId hub{};
  // Tells the two ends of the same invite apart: true for the side that invited, false by default
  // for the other.
  bool inviter = false;
};
struct AnswerKnock {
  // The opened knock is carried whole, including the sender's static key and the pipe address, so
  // the answer needs no second lookup of it.
  OpenedKnock knock;
};
struct Knock {
  PeerId peer{};
};
struct StartNatPunch {
  SocketAddr addr;
  std::vector<SocketAddr> addresses;
  PeerId peer{};
  HubId hub{};
  // Present when a hub join waits for the link that the punch is to make; a punch for its own sake
  // leaves it empty.
  std::optional<PendingJoin> join;
};
struct PublishEvent {
  events::EventEnvelope event;
  // Names a hub beside the event; without a value the request ties the event to none.
  std::optional<HubId> hub;
};
struct JoinVoice {
  VoiceTarget target;
  std::uint8_t codec = 0;
  StreamId stream_id{};
};
// The fields of JoinVoice plus a peer, which makes it a request about that one peer and not about
// the call as a whole.
struct AnnounceVoiceJoin {
  VoiceTarget target;
  std::uint8_t codec = 0;
  PeerId peer{};
  StreamId stream_id{};
};
struct LeaveVoice {
  VoiceTarget target;
};
struct SendVoiceFrame {
  Bytes payload;
  StreamId stream_id{};
  // Sequence and timestamp are unsigned 32-bit, so counting past 4294967295 goes on from 0.
  std::uint32_t sequence = 0;
  std::uint32_t timestamp = 0;
  VoiceTarget target;
  std::uint8_t codec = 0;
};
struct StartVideo {
  VoiceTarget target;
  std::uint8_t codec = 0;
  StreamId stream_id{};
};
struct StopVideo {
  VoiceTarget target;
};
// Same layout as SendScreenShareFragment, yet a separate type: the variant tells requests apart by
// type, and the shared MediaFragment does not say which kind it is.
struct SendVideoFragment {
  MediaFragment fragment;
};
struct RequestVideoKeyframe {
  VoiceTarget target;
  // The target says where the stream is shown, the stream id which one there has to send a
  // keyframe.
  StreamId stream_id{};
};
struct StartScreenShare {
  VoiceTarget target;
  std::uint8_t codec = 0;
  StreamId stream_id{};
};
struct StopScreenShare {
  VoiceTarget target;
};
struct SendScreenShareFragment {
  MediaFragment fragment;
};
struct RequestScreenShareKeyframe {
  VoiceTarget target;
  StreamId stream_id{};
};
// Carries no message id and no time, in contrast to StoreDirectMessage, whose sender already knows
// both.
struct SendDirectMessage {
  std::string text;
  PeerId recipient{};
};
struct StoreDirectMessage {
  std::string text;
  MessageId message_id{};
  // Conversation and sender are separate ids so that a message the node wrote itself can be filed
  // under the other peer.
  PeerId conversation{};
  PeerId sender{};
  std::uint64_t time = 0;
};
// An empty payload: the type is the whole request. It still takes its own place, and so its own
// tag, in the variant.
struct LoadDirectMessages {};
struct RecordDirectCall {
  // Answer and end times are optional, so a call that was not picked up is stated as having no
  // answer time instead of a 0 that reads like a real one.
  std::optional<std::uint64_t> answered_at;
  std::optional<std::uint64_t> ended_at;
  Id32 call_id{};
  PeerId peer{};
  std::uint64_t started_at = 0;
  VoiceTarget target;
  bool outgoing = false;
};
struct LoadDirectCalls {};
struct LoadFileTransfers {};
struct LoadChannelHistoryPage {
  // Works as a cursor together with before_id. Say a channel has rows 3, 2 and 1, all at time 500,
  // and pages of two: the first page ends at row 2. Asking with before 500 and before_id 2 then
  // brings row 1, while the time alone, read as strictly older, would pass over it.
  std::optional<std::uint64_t> before;
  HubId hub{};
  ChannelId channel{};
  // Zero unless set, so a sender states the page size it wants.
  std::uint32_t limit = 0;
  // ChannelHistoryPage has a field of the same name, which lets the window tell a fresh start from
  // a page to add to what it shows.
  bool reset = false;
  // With `before`: rows of that time are older when their id is lower, so a page that ends
  // inside one millisecond is followed by the rest of it.
  std::optional<MessageId> before_id;
};
struct SearchChannelArchive {
  // ArchiveSearchResults carries the query and the scope as well, so an answer can be matched to
  // the search it belongs to.
  std::string query;
  std::uint32_t limit = 0;
  ArchiveSearchScope scope;
};
struct LoadMessageContext {
  HubId hub{};
  ChannelId channel{};
  MessageId anchor{};
  // The two sides of the anchor have their own counts, so the context need not be symmetric;
  // MessageContext likewise reports has_older and has_newer separately.
  std::uint32_t older = 0;
  std::uint32_t newer = 0;
};
struct LoadAppPreferences {};
struct SaveAppPreferences {
  // The whole record, not a change to it: fields left at their defaults are sent too, so a caller
  // who alters one setting starts from the loaded preferences.
  storage::AppPreferences preferences;
};
struct EditMessage {
  // The complete new text, not a difference; it goes as it is to the archive and to the hub's
  // peers.
  std::string text;
  HubId hub{};
  ChannelId channel{};
  MessageId message_id{};
};
// The message id picks the archived row, and the archive's author and permission rule decides on
// it before a peer hears of the delete.
struct DeleteMessage {
  HubId hub{};
  ChannelId channel{};
  MessageId message_id{};
};
struct AddReaction {
  std::string emoji;
  HubId hub{};
  ChannelId channel{};
  MessageId message_id{};
};
struct RemoveReaction {
  // A reaction is named by message and emoji together, so this has to be the same string that was
  // added.
  std::string emoji;
  HubId hub{};
  ChannelId channel{};
  MessageId message_id{};
};
struct SendTyping {
  // One command covers both directions: true when typing starts, false, the default, when it
  // stops.
  bool typing = false;
  HubId hub{};
  ChannelId channel{};
};
// Has no time field, since the handler stamps the receipt from the supervisor's clock.
struct SendReadReceipt {
  HubId hub{};
  ChannelId channel{};
  MessageId message_id{};
};
struct SetPresence {
  // The handler replaces the own presence as a whole, so a command without a text clears the
  // earlier one: setting a status with "lunch" and then another with no value leaves no text.
  std::optional<std::string> status_text;
  net::PresenceStatus status = net::PresenceStatus::Online;
};
struct KickMember {
  HubId hub{};
  PeerId target{};
  // Optional here and in BanMember; the commands that lift or limit, from UnbanMember to
  // UndeafenMember, have no place for a reason.
  std::optional<std::string> reason;
};
struct BanMember {
  HubId hub{};
  PeerId target{};
  std::optional<std::string> reason;
};
struct UnbanMember {
  HubId hub{};
  PeerId target{};
};
// Muting and unmuting are two commands, as are deafening and undeafening, so the direction is in
// the type and there is no flag to set wrongly.
struct MuteMember {
  HubId hub{};
  PeerId target{};
};
struct UnmuteMember {
  HubId hub{};
  PeerId target{};
};
struct DeafenMember {
  HubId hub{};
  PeerId target{};
};
struct UndeafenMember {
  HubId hub{};
  PeerId target{};
};
// No hub id is passed in; the id of a new hub is not the requester's to choose here. CreateChannel
// leaves out the channel id in the same way.
struct CreateHub {
  std::string hub_name;
  std::optional<std::string> description;
};
struct CreateChannel {
  HubId hub{};
  std::string channel_name;
  std::uint8_t channel_type = 0;
};
struct DeleteChannel {
  HubId hub{};
  ChannelId channel{};
};
struct RenameChannel {
  // The channel is addressed by its id and the name is mere data, so messages and commands that
  // refer to the channel by id are not touched by a rename.
  HubId hub{};
  ChannelId channel{};
  std::string new_name;
};
struct UpsertRole {
  HubId hub{};
  // The only field that says which role is meant, as no role id is carried. Permissions and
  // position go along with it, including their 0 defaults when the sender leaves them out.
  std::string role_name;
  std::uint64_t permissions = 0;
  std::uint32_t position = 0;
};
struct ListHubs {};
struct HubStats {
  HubId hub{};
};
// Identity events were applied: relayed payloads that wait for a sender's key may open.
struct IdentityKeysArrived {};
}  // namespace command

// Holds exactly one request. The aliases let handlers and senders write
// SupervisorCommand::EditMessage without knowing the payload namespace, and the variant below
// lists the same names in tag order.
struct SupervisorCommand {
  using PublicAddressDiscovered = command::PublicAddressDiscovered;
  using UpnpPortMapped = command::UpnpPortMapped;
  using JoinWithInviteCode = command::JoinWithInviteCode;
  using ConnectToAddress = command::ConnectToAddress;
  using ReconnectHubMember = command::ReconnectHubMember;
  using DisconnectPeer = command::DisconnectPeer;
  using SendChannelMessage = command::SendChannelMessage;
  using SendAttachment = command::SendAttachment;
  using JoinHub = command::JoinHub;
  using JoinViaInviteLink = command::JoinViaInviteLink;
  using StartInviteSignaling = command::StartInviteSignaling;
  using AnswerKnock = command::AnswerKnock;
  using Knock = command::Knock;
  using StartNatPunch = command::StartNatPunch;
  using PublishEvent = command::PublishEvent;
  using JoinVoice = command::JoinVoice;
  using AnnounceVoiceJoin = command::AnnounceVoiceJoin;
  using LeaveVoice = command::LeaveVoice;
  using SendVoiceFrame = command::SendVoiceFrame;
  using StartVideo = command::StartVideo;
  using StopVideo = command::StopVideo;
  using SendVideoFragment = command::SendVideoFragment;
  using RequestVideoKeyframe = command::RequestVideoKeyframe;
  using StartScreenShare = command::StartScreenShare;
  using StopScreenShare = command::StopScreenShare;
  using SendScreenShareFragment = command::SendScreenShareFragment;
  using RequestScreenShareKeyframe = command::RequestScreenShareKeyframe;
  using SendDirectMessage = command::SendDirectMessage;
  using StoreDirectMessage = command::StoreDirectMessage;
  using LoadDirectMessages = command::LoadDirectMessages;
  using RecordDirectCall = command::RecordDirectCall;
  using LoadDirectCalls = command::LoadDirectCalls;
  using LoadFileTransfers = command::LoadFileTransfers;
  using LoadChannelHistoryPage = command::LoadChannelHistoryPage;
  using SearchChannelArchive = command::SearchChannelArchive;
  using LoadMessageContext = command::LoadMessageContext;
  using LoadAppPreferences = command::LoadAppPreferences;
  using SaveAppPreferences = command::SaveAppPreferences;
  using EditMessage = command::EditMessage;
  using DeleteMessage = command::DeleteMessage;
  using AddReaction = command::AddReaction;
  using RemoveReaction = command::RemoveReaction;
  using SendTyping = command::SendTyping;
  using SendReadReceipt = command::SendReadReceipt;
  using SetPresence = command::SetPresence;
  using KickMember = command::KickMember;
  using BanMember = command::BanMember;
  using UnbanMember = command::UnbanMember;
  using MuteMember = command::MuteMember;
  using UnmuteMember = command::UnmuteMember;
  using DeafenMember = command::DeafenMember;
  using UndeafenMember = command::UndeafenMember;
  using CreateHub = command::CreateHub;
  using CreateChannel = command::CreateChannel;
  using DeleteChannel = command::DeleteChannel;
  using RenameChannel = command::RenameChannel;
  using UpsertRole = command::UpsertRole;
  using ListHubs = command::ListHubs;
  using HubStats = command::HubStats;
  using IdentityKeysArrived = command::IdentityKeysArrived;

  using Variant =
      std::variant<PublicAddressDiscovered, UpnpPortMapped, JoinWithInviteCode, ConnectToAddress,
                   ReconnectHubMember, DisconnectPeer, SendChannelMessage, SendAttachment, JoinHub,
                   JoinViaInviteLink, StartInviteSignaling, AnswerKnock, Knock, StartNatPunch,
                   PublishEvent, JoinVoice, AnnounceVoiceJoin, LeaveVoice, SendVoiceFrame,
                   StartVideo, StopVideo, SendVideoFragment, RequestVideoKeyframe, StartScreenShare,
                   StopScreenShare, SendScreenShareFragment, RequestScreenShareKeyframe,
                   SendDirectMessage, StoreDirectMessage, LoadDirectMessages, RecordDirectCall,
                   LoadDirectCalls, LoadFileTransfers, LoadChannelHistoryPage, SearchChannelArchive,
                   LoadMessageContext, LoadAppPreferences, SaveAppPreferences, EditMessage,
                   DeleteMessage, AddReaction, RemoveReaction, SendTyping, SendReadReceipt,
                   SetPresence, KickMember, BanMember, UnbanMember, MuteMember, UnmuteMember,
                   DeafenMember, UndeafenMember, CreateHub, CreateChannel, DeleteChannel,
                   RenameChannel, UpsertRole, ListHubs, HubStats, IdentityKeysArrived>;
  // Taken from the variant itself; it sizes the name table in commands.cpp and feeds the assertion
  // after the struct.
  static constexpr std::size_t kVariantCount = std::variant_size_v<Variant>;

  Variant value;

  // There is no empty command: a default-built one holds the first alternative,
  // PublicAddressDiscovered without an address, and has tag 0.
  SupervisorCommand() = default;
  // Not explicit, so a payload can be passed where a command is expected, and a temporary payload
  // is moved in. The constraint matters: without it this template would be a better match than the
  // copy constructor for a non-const SupervisorCommand.
  template <typename T>
  requires net::wire_detail::AlternativeOf<T, Variant> SupervisorCommand(T&& v)
      : value(std::forward<T>(v)) {}

  // 0 to 59.
  std::uint8_t tag() const { return static_cast<std::uint8_t>(value.index()); }
  // The variant's name, for logs.
  std::string_view name() const { return tag_name(tag()); }
  // Static, so a bare tag number can be named without a command at hand; a number outside the
  // table gives "unknown".
  static std::string_view tag_name(std::uint8_t tag);

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <typename T>
  const T* get_if() const {
    // Null when the command is of another kind. The pointer leads into this object, so it is good
    // only until the command is assigned to or destroyed.
    return std::get_if<T>(&value);
  }
};
// Adding or removing a kind stops the build here, a reminder to bring the name table and the tag
// ranges in the comments along.
static_assert(SupervisorCommand::kVariantCount == 60);

namespace node_event {
struct AdvertisedAddressChanged {
  SocketAddr address;
};
// Shares its name with the wire message but is a separate type for the window: it has the text as
// a string and a label for the sender beside the sender's id.
struct ChannelMessage {
  HubId hub{};
  ChannelId channel{};
  MessageId message_id{};
  std::string sender_label;
  std::string content;
  std::uint64_t time = 0;
  PeerId sender{};
};
struct ChannelHistoryPage {
  HubId hub{};
  ChannelId channel{};
  std::vector<storage::ChannelHistoryItem> messages;  // oldest first
  bool reset = false;
  // Says whether older rows remain, so the window knows if it is worth asking for another page.
  bool has_more = false;
};
struct ArchiveSearchResults {
  ArchiveSearchScope scope;
  std::string query;
  std::vector<storage::ArchiveSearchResult> results;
};
struct MessageContext {
  HubId hub{};
  ChannelId channel{};
  MessageId anchor{};
  std::vector<storage::ChannelHistoryItem> messages;
  bool has_older = false;
  bool has_newer = false;
};
struct PeerConnected {
  std::string label;
  PeerId peer{};
  bool first_flag = false;   // the link is a rendezvous pipe
  bool second_flag = false;  // the link is a TLS stream
  // How the link was made.
  storage::PeerPathKind path = storage::PeerPathKind::Direct;
};
struct PeerDisconnected {
  PeerId peer{};
};
struct RelayStats {
  std::uint64_t relay_routes = 0;
  std::uint64_t relay_circuits = 0;
  std::uint64_t relay_abusive = 0;
  std::uint64_t dht_abusive = 0;
};
struct HubJoined {
  HubId hub{};
};
struct HubJoinRejected {
  std::string reason;
};
struct StatusText {
  std::string text;
};
struct InviteCodeResolved {
  // The link is in the form that JoinViaInviteLink takes.
  std::string link;
};
struct InviteCodeUnanswered {
  // Repeats the code from JoinWithInviteCode, so the window can tell which entry went unanswered.
  std::string code;
  // When no rendezvous service answered at all: the first error.
  std::optional<std::string> unreachable{};
};
struct NatPunchNeeded {
  std::string link;
  SocketAddr addr;
};
struct HubsChanged {
  // Just the id is sent; what changed in the hub is not part of the event.
  HubId hub{};
};
struct IdentityUpdated {
  PeerId peer{};
};
struct AppPreferences {
  // The same record type that SaveAppPreferences takes, so loaded preferences can be altered and
  // sent back.
  storage::AppPreferences preferences;
};
struct PresenceChanged {
  PeerId peer{};
  net::PresenceStatus status = net::PresenceStatus::Online;
  std::optional<std::string> status_text;
};
struct TypingIndicator {
  bool typing = false;
  PeerId peer{};
  HubId hub{};
  ChannelId channel{};
};
// Names who read what, but not when: the time in the wire message is not passed on.
struct ReadReceipt {
  PeerId reader{};
  HubId hub{};
  ChannelId channel{};
  MessageId message_id{};
};
struct MessageEdited {
  // The complete text after the edit, which replaces what the window shows for that message id.
  std::string content;
  HubId hub{};
  ChannelId channel{};
  MessageId message_id{};
};
struct MessageDeleted {
  HubId hub{};
  ChannelId channel{};
  MessageId message_id{};
};
struct ReactionAdded {
  std::string emoji;
  HubId hub{};
  ChannelId channel{};
  MessageId message_id{};
};
struct ReactionRemoved {
  std::string emoji;
  HubId hub{};
  ChannelId channel{};
  MessageId message_id{};
};
struct VoiceJoined {
  PeerId peer{};
  VoiceTarget target;
  StreamId stream_id{};
  std::uint8_t codec = 0;
};
struct VoiceLeft {
  PeerId peer{};
  VoiceTarget target;
};
struct VoiceFrame {
  PeerId peer{};
  VoiceTarget target;
  StreamId stream_id{};
  std::uint32_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint8_t codec = 0;
  Bytes payload;
};
// The four Media structs are bases for the camera and screen-share events below. They are not
// alternatives of the variant, so they cannot be sent by themselves.
struct MediaStarted {
  PeerId peer{};
  VoiceTarget target;
  StreamId stream_id{};
  std::uint8_t codec = 0;
};
struct MediaStopped {
  PeerId peer{};
  VoiceTarget target;
};
struct MediaFrame {
  PeerId peer{};
  MediaFragment fragment;
};
struct MediaKeyframeRequested {
  PeerId peer{};
  VoiceTarget target;
  StreamId stream_id{};
};
// Empty derivations give equal layouts distinct types, which the variant needs to tell camera from
// screen share and to look them up by type. As aggregates with a base they take the base's fields
// in inner braces: VideoStopped{{peer, target}}.
struct VideoStarted : MediaStarted {};
struct VideoStopped : MediaStopped {};
struct VideoFrame : MediaFrame {};
struct VideoKeyframeRequested : MediaKeyframeRequested {};
struct ScreenShareStarted : MediaStarted {};
struct ScreenShareStopped : MediaStopped {};
struct ScreenShareFrame : MediaFrame {};
struct ScreenShareKeyframeRequested : MediaKeyframeRequested {};
struct AttachmentDownloaded {
  // The first 4 bytes of the sender's id as 8 lower-case hex digits.
  std::string sender_label;
  std::string file_name;
  // The archived file message.
  MessageId message_id{};
  // Hub and channel are optional because a file may arrive outside a hub's channel; test them
  // before use.
  std::optional<HubId> hub;
  std::optional<ChannelId> channel;
  std::string blob_id;  // lower-case hex
  std::uint64_t size = 0;
};
}  // namespace node_event

// The outgoing counterpart of SupervisorCommand, built the same way. Three alternatives are
// storage records, so rows restored from history can be sent on without conversion.
struct NodeEvent {
  using AdvertisedAddressChanged = node_event::AdvertisedAddressChanged;
  using ChannelMessage = node_event::ChannelMessage;
  using ChannelHistoryPage = node_event::ChannelHistoryPage;
  using ArchiveSearchResults = node_event::ArchiveSearchResults;
  using MessageContext = node_event::MessageContext;
  using PeerConnected = node_event::PeerConnected;
  using PeerDisconnected = node_event::PeerDisconnected;
  using RelayStats = node_event::RelayStats;
  using HubJoined = node_event::HubJoined;
  using HubJoinRejected = node_event::HubJoinRejected;
  using StatusText = node_event::StatusText;
  using InviteCodeResolved = node_event::InviteCodeResolved;
  using InviteCodeUnanswered = node_event::InviteCodeUnanswered;
  using NatPunchNeeded = node_event::NatPunchNeeded;
  using HubsChanged = node_event::HubsChanged;
  using IdentityUpdated = node_event::IdentityUpdated;
  // The records the history restore routines build.
  using DirectMessage = storage::DirectMessageEvent;
  using DirectCall = storage::DirectCallEvent;
  using FileTransfer = storage::FileTransferEvent;
  using AppPreferences = node_event::AppPreferences;
  using PresenceChanged = node_event::PresenceChanged;
  using TypingIndicator = node_event::TypingIndicator;
  using ReadReceipt = node_event::ReadReceipt;
  using MessageEdited = node_event::MessageEdited;
  using MessageDeleted = node_event::MessageDeleted;
  using ReactionAdded = node_event::ReactionAdded;
  using ReactionRemoved = node_event::ReactionRemoved;
  using VoiceJoined = node_event::VoiceJoined;
  using VoiceLeft = node_event::VoiceLeft;
  using VoiceFrame = node_event::VoiceFrame;
  using VideoStarted = node_event::VideoStarted;
  using VideoStopped = node_event::VideoStopped;
  using VideoFrame = node_event::VideoFrame;
  using VideoKeyframeRequested = node_event::VideoKeyframeRequested;
  using ScreenShareStarted = node_event::ScreenShareStarted;
  using ScreenShareStopped = node_event::ScreenShareStopped;
  using ScreenShareFrame = node_event::ScreenShareFrame;
  using ScreenShareKeyframeRequested = node_event::ScreenShareKeyframeRequested;
  using AttachmentDownloaded = node_event::AttachmentDownloaded;

  using Variant =
      std::variant<AdvertisedAddressChanged, ChannelMessage, ChannelHistoryPage,
                   ArchiveSearchResults, MessageContext, PeerConnected, PeerDisconnected,
                   RelayStats, HubJoined, HubJoinRejected, StatusText, InviteCodeResolved,
                   InviteCodeUnanswered, NatPunchNeeded, HubsChanged, IdentityUpdated,
                   DirectMessage, DirectCall, FileTransfer, AppPreferences, PresenceChanged,
                   TypingIndicator, ReadReceipt, MessageEdited, MessageDeleted, ReactionAdded,
                   ReactionRemoved, VoiceJoined, VoiceLeft, VoiceFrame, VideoStarted, VideoStopped,
                   VideoFrame, VideoKeyframeRequested, ScreenShareStarted, ScreenShareStopped,
                   ScreenShareFrame, ScreenShareKeyframeRequested, AttachmentDownloaded>;
  static constexpr std::size_t kVariantCount = std::variant_size_v<Variant>;

  Variant value;

  // Holds AdvertisedAddressChanged with a default address, tag 0, so a default-built event is not
  // to be taken for "nothing".
  NodeEvent() = default;
  template <typename T>
  requires net::wire_detail::AlternativeOf<T, Variant> NodeEvent(T&& v)
      : value(std::forward<T>(v)) {}

  // 0 to 38.
  std::uint8_t tag() const { return static_cast<std::uint8_t>(value.index()); }
  // A variant left without a value by a throwing assignment has index npos, which the cast in tag
  // turns into 255; the name is then "unknown".
  std::string_view name() const { return tag_name(tag()); }
  static std::string_view tag_name(std::uint8_t tag);

  template <typename T>
  bool is() const {
    // Matches the exact alternative: asking for VideoStarted is false for ScreenShareStarted
    // although they share a base, and asking for the base itself does not compile.
    return std::holds_alternative<T>(value);
  }
  template <typename T>
  const T* get_if() const {
    // Null for another kind; otherwise a pointer into this event, to be used while the event lives
    // unchanged.
    return std::get_if<T>(&value);
  }
};
static_assert(NodeEvent::kVariantCount == 39);

}  // namespace vovere::supervisor
