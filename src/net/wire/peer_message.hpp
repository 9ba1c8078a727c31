/*
 * Defines each peer message as a plain struct whose static fields function lists its members in
 * wire order, and gathers the structs in PeerMessage, a variant wrapper. The codec walks those
 * lists both to write and to read, so the structs hold no encoding logic. A kind's position in the
 * variant yields its tag, which tag_of computes at compile time and PeerMessageKinds uses as a bit
 * number. PiecewiseEncoding is an alternative output for the same codec that refers to large byte
 * fields in place, which ties its lifetime to the message.
 */
#pragma once
// The messages two nodes exchange: a closed set of 45 variants whose index is the tag written
// first on the wire, followed by the variant's fields in declaration order.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/compact.hpp"
#include "events/event_codec.hpp"
#include "events/event_envelope.hpp"
#include "events/event_id.hpp"
#include "net/wire/records.hpp"

namespace vovere::net {

namespace wire_detail {

// A list of signed event records.
template <typename T>
struct SignedEvents {
  // Refers to the list inside the message, so decoding through the marker fills the message
  // itself. T is const when writing and mutable when reading.
  T& ref;
};
template <typename T>
SignedEvents<T> signed_events(T& ref) {
  return {ref};
}

// The codec's put reaches this through its last branch, by argument lookup, as the marker has
// neither a variant nor a field list. The output is a plain Bytes&, so a PiecewiseEncoding
// converts to its buffer here.
template <typename T>
void put_record(Bytes& out, const SignedEvents<T>& events) {
  events::encode_signed_events(events.ref, out);
}
// The list is assigned as a whole after all of it has decoded.
template <typename T>
DecodeResult<void> get_record(Cursor& in, SignedEvents<T>& events) {
  VOVERE_TRY(events.ref, events::decode_signed_events(in));
  return {};
}

}  // namespace wire_detail

// The largest voice payload a codec of this system makes, by codec byte: an Opus packet of one
// 20 ms frame (a frame of at most 1,275 bytes after its one-byte header), and one 20 ms frame of
// 16-bit raw PCM at the call's 48 kHz mono (any other byte decodes as raw PCM).
inline constexpr std::size_t kMaxOpusVoicePayload = 1276;
// 48,000 samples a second for 0.020 s are 960 samples, of 2 bytes each: 1,920 bytes.
inline constexpr std::size_t kMaxRawVoicePayload = 960 * 2;
// Codec 0 gives 1,276; every other value, 1 as well as 255, gives 1,920. Decoding a VoiceData does
// not apply this limit.
constexpr std::size_t max_voice_payload(std::uint8_t codec) {
  return codec == 0 ? kMaxOpusVoicePayload : kMaxRawVoicePayload;
}

namespace peer_message {

// tag 0
struct Hello {
  HelloPayload payload;
  // Taking auto& lets one list serve a const message when writing and a mutable one when reading,
  // so the two directions cannot drift apart. Reordering the list here or in any struct below
  // changes the wire format.
  static auto fields(auto& s) { return wire_detail::fields(s.payload); }
  bool operator==(const Hello&) const = default;
};
// tag 1
struct HelloAck {
  // The same payload type as Hello, so only the tag tells the two apart on the wire.
  HelloPayload payload;
  static auto fields(auto& s) { return wire_detail::fields(s.payload); }
  bool operator==(const HelloAck&) const = default;
};
// tag 2
struct PeerRecordsRequest {
  // With no fields, the tag is the entire message; reading the empty tuple succeeds without
  // consuming input.
  static auto fields(auto&) { return std::tuple<>(); }
  bool operator==(const PeerRecordsRequest&) const = default;
};
// tag 3
struct PeerRecords {
  std::vector<PeerRecordEntry> records;
  static auto fields(auto& s) { return wire_detail::fields(s.records); }
  bool operator==(const PeerRecords&) const = default;
};
// tag 4
struct Dht {
  DhtMessage message;
  static auto fields(auto& s) { return wire_detail::fields(s.message); }
  bool operator==(const Dht&) const = default;
};
// tag 5
struct RelayConnectRequest {
  std::uint64_t request_id = 0;
  Id32 target{};
  SocketAddr addr;
  // The address is listed without a marker and so goes out in text form, unlike those of
  // HolePunchInfo.
  static auto fields(auto& s) { return wire_detail::fields(s.request_id, s.target, s.addr); }
  bool operator==(const RelayConnectRequest&) const = default;
};
// tag 6
struct RelayConnectOffer {
  std::uint64_t request_id = 0;
  // Stands where RelayConnectRequest has target; the two layouts are otherwise identical.
  Id32 requester{};
  SocketAddr addr;
  static auto fields(auto& s) { return wire_detail::fields(s.request_id, s.requester, s.addr); }
  bool operator==(const RelayConnectOffer&) const = default;
};
// tag 7
struct RelayConnectResponse {
  std::uint64_t request_id = 0;
  Id32 target{};
  bool accepted = false;
  // Written as a presence tag, then the text if there is one. The codec does not tie it to
  // accepted, so a reason can accompany either answer.
  std::optional<std::string> reason;
  static auto fields(auto& s) {
    return wire_detail::fields(s.request_id, s.target, s.accepted, s.reason);
  }
  bool operator==(const RelayConnectResponse&) const = default;
};
// tag 8
struct RelayRouteRequest {
  Id32 requester{};
  Id32 target{};
  std::uint64_t circuit_id = 0;
  // The circuit id comes last here but first in RelayRouteResponse.
  static auto fields(auto& s) { return wire_detail::fields(s.requester, s.target, s.circuit_id); }
  bool operator==(const RelayRouteRequest&) const = default;
};
// tag 9
struct RelayRouteResponse {
  std::uint64_t circuit_id = 0;
  bool accepted = false;
  std::optional<std::string> reason;
  static auto fields(auto& s) { return wire_detail::fields(s.circuit_id, s.accepted, s.reason); }
  bool operator==(const RelayRouteResponse&) const = default;
};
// tag 10
struct RelayData {
  std::uint64_t circuit_id = 0;
  // Carried as opaque bytes behind a length. From 32 KiB up, the piecewise encoder refers to it
  // instead of copying it, so it must stay unchanged until the pieces are sent.
  Bytes payload;
  static auto fields(auto& s) { return wire_detail::fields(s.circuit_id, s.payload); }
  bool operator==(const RelayData&) const = default;
};
// tag 11
struct HolePunchInfo {
  std::uint64_t circuit_id = 0;
  Id32 peer{};
  std::vector<SocketAddr> addresses;
  // Unix milliseconds.
  std::uint64_t started_at = 0;
  static auto fields(auto& s) {
    // The marker selects the enum form for each address in the list. Without it the code would
    // still compile, but the addresses would be written as text and peers could not read them.
    return wire_detail::fields(s.circuit_id, s.peer, wire_detail::addr_wire(s.addresses),
                               s.started_at);
  }
  bool operator==(const HolePunchInfo&) const = default;
};
// tag 12
struct RelayClose {
  std::uint64_t circuit_id = 0;
  static auto fields(auto& s) { return wire_detail::fields(s.circuit_id); }
  bool operator==(const RelayClose&) const = default;
};
// tag 13
struct EventNotice {
  events::EventId event_id;
  static auto fields(auto& s) { return wire_detail::fields(s.event_id); }
  bool operator==(const EventNotice&) const = default;
};
// tag 14
struct EventRequest {
  std::vector<events::EventId> event_ids;
  static auto fields(auto& s) { return wire_detail::fields(s.event_ids); }
  bool operator==(const EventRequest&) const = default;
};
// tag 15
struct EventBatch {
  std::vector<events::EventEnvelope> events;
  // The marker hands the whole list to the event codec; a bare vector would be written element by
  // element by the field codec instead.
  static auto fields(auto& s) { return wire_detail::fields(wire_detail::signed_events(s.events)); }
  bool operator==(const EventBatch&) const = default;
};
// tag 16
struct DirectMessage {
  Id32 sender{};
  Id32 recipient{};
  std::uint64_t session_value = 0;
  std::uint64_t counter = 0;
  Bytes ciphertext;
  // Session nonce prefix, then the counter big-endian.
  core::ByteArray<12> nonce{};
  static auto fields(auto& s) {
    // The counter travels both as its own field and inside the nonce; decoding reads the two
    // independently and does not compare them.
    return wire_detail::fields(s.sender, s.recipient, s.session_value, s.counter, s.ciphertext,
                               s.nonce);
  }
  bool operator==(const DirectMessage&) const = default;
};
// tag 17
struct ChannelMessage {
  Id32 sender{};
  Id32 message_id{};
  Id32 hub_id{};
  Id32 channel_id{};
  std::uint64_t counter = 0;
  Bytes ciphertext;
  // The length is fixed by the type, at 24 bytes against 12 in DirectMessage, while the signature
  // after it carries its own length and decodes at any size.
  core::ByteArray<24> nonce{};
  // Checked (64 bytes) when the message is opened, not here.
  Bytes signature;
  static auto fields(auto& s) {
    return wire_detail::fields(s.sender, s.message_id, s.hub_id, s.channel_id, s.counter,
                               s.ciphertext, s.nonce, s.signature);
  }
  bool operator==(const ChannelMessage&) const = default;
};
// tag 18
struct FrontierExchange {
  Id32 hub_id{};
  std::vector<events::EventId> tips;
  static auto fields(auto& s) { return wire_detail::fields(s.hub_id, s.tips); }
  bool operator==(const FrontierExchange&) const = default;
};
// tag 19
struct SyncRequest {
  Id32 hub_id{};
  std::vector<events::EventId> known_tips;
  std::vector<events::EventId> extra_ids;
  // Each list has its own count, so the reader knows where known_tips ends and extra_ids begins;
  // either may be empty.
  static auto fields(auto& s) { return wire_detail::fields(s.hub_id, s.known_tips, s.extra_ids); }
  bool operator==(const SyncRequest&) const = default;
};
// tag 20
struct SyncResponse {
  Id32 hub_id{};
  std::vector<events::EventEnvelope> events;
  bool flag = false;
  std::optional<HubSnapshot> snapshot;
  std::optional<Frontier> proof;
  static auto fields(auto& s) {
    // Snapshot and proof each have their own presence tag, so either can be sent without the
    // other. The flag sits between the events and the snapshot.
    return wire_detail::fields(s.hub_id, wire_detail::signed_events(s.events), s.flag, s.snapshot,
                               s.proof);
  }
  bool operator==(const SyncResponse&) const = default;
};
// tag 21
struct PresenceUpdate {
  PresenceStatus status = PresenceStatus::Online;
  // Absent and empty differ on the wire: no value is a presence tag alone, while an empty text is
  // a tag followed by a zero length.
  std::optional<std::string> status_text;
  // Unix milliseconds.
  std::uint64_t updated_at = 0;
  static auto fields(auto& s) { return wire_detail::fields(s.status, s.status_text, s.updated_at); }
  bool operator==(const PresenceUpdate&) const = default;
};
// tag 22
struct TypingUpdate {
  Id32 update_id{};
  Id32 hub_id{};
  Id32 channel_id{};
  bool typing = false;
  // Unix milliseconds.
  std::uint64_t sent_at = 0;
  static auto fields(auto& s) {
    return wire_detail::fields(s.update_id, s.hub_id, s.channel_id, s.typing, s.sent_at);
  }
  bool operator==(const TypingUpdate&) const = default;
};
// tag 23
struct ReadReceipt {
  Id32 update_id{};
  Id32 hub_id{};
  Id32 channel_id{};
  Id32 message_id{};
  // Unix milliseconds.
  std::uint64_t read_at = 0;
  static auto fields(auto& s) {
    return wire_detail::fields(s.update_id, s.hub_id, s.channel_id, s.message_id, s.read_at);
  }
  bool operator==(const ReadReceipt&) const = default;
};
// tag 24
struct Ping {
  std::uint64_t nonce = 0;
  static auto fields(auto& s) { return wire_detail::fields(s.nonce); }
  bool operator==(const Ping&) const = default;
};
// tag 25
struct Pong {
  // Laid out like Ping; nothing in these types links the two nonces, so whoever answers has to
  // copy the value over.
  std::uint64_t nonce = 0;
  static auto fields(auto& s) { return wire_detail::fields(s.nonce); }
  bool operator==(const Pong&) const = default;
};
// tag 26
struct HubJoinRequest {
  Id32 hub_id{};
  // The option is unwrapped before the bytes are written, so a present token gets a presence tag,
  // a length and its content.
  std::optional<Bytes> invite_token;
  static auto fields(auto& s) { return wire_detail::fields(s.hub_id, s.invite_token); }
  bool operator==(const HubJoinRequest&) const = default;
};
// tag 27
struct HubJoinAnswer {
  bool accepted = false;
  std::optional<std::string> reason;
  static auto fields(auto& s) { return wire_detail::fields(s.accepted, s.reason); }
  bool operator==(const HubJoinAnswer&) const = default;
};
// tag 28
struct VoiceJoin {
  VoiceTarget target;
  StreamId stream_id{};
  // A raw byte, not an enum, so decoding accepts all 256 values and leaves unknown codecs to the
  // receiver.
  std::uint8_t codec = 0;
  static auto fields(auto& s) { return wire_detail::fields(s.target, s.stream_id, s.codec); }
  bool operator==(const VoiceJoin&) const = default;
};
// tag 29
struct VoiceLeave {
  VoiceTarget target;
  static auto fields(auto& s) { return wire_detail::fields(s.target); }
  bool operator==(const VoiceLeave&) const = default;
};
// tag 30
struct VoiceData {
  VoiceTarget target;
  StreamId stream_id{};
  // Unsigned 32-bit, so counting past 4,294,967,295 continues at 0; code that orders packets must
  // allow for that.
  std::uint32_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint8_t codec = 0;
  Bytes payload;
  static auto fields(auto& s) {
    return wire_detail::fields(s.target, s.stream_id, s.sequence, s.timestamp, s.codec, s.payload);
  }
  bool operator==(const VoiceData&) const = default;
};
// tag 31
struct VoiceActivity {
  VoiceTarget target;
  bool speaking = false;
  static auto fields(auto& s) { return wire_detail::fields(s.target, s.speaking); }
  bool operator==(const VoiceActivity&) const = default;
};
// tag 32
struct VideoJoin {
  VoiceTarget target;
  StreamId stream_id{};
  std::uint8_t codec = 0;
  static auto fields(auto& s) { return wire_detail::fields(s.target, s.stream_id, s.codec); }
  bool operator==(const VideoJoin&) const = default;
};
// tag 33
struct VideoLeave {
  VoiceTarget target;
  static auto fields(auto& s) { return wire_detail::fields(s.target); }
  bool operator==(const VideoLeave&) const = default;
};
// tag 34
struct VideoData {
  VoiceTarget target;
  StreamId stream_id{};
  std::uint32_t frame_number = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Index and count are read as two separate 16-bit numbers and not compared with each other, so a
  // frame can have at most 65,535 fragments by count.
  std::uint16_t fragment_index = 0;
  std::uint16_t fragment_count = 0;
  // 64 bits wide, where VoiceData has a 32-bit timestamp.
  std::uint64_t timestamp = 0;
  bool delta = false;
  std::uint8_t codec = 0;
  Bytes payload;
  static auto fields(auto& s) {
    return wire_detail::fields(s.target, s.stream_id, s.frame_number, s.width, s.height,
                               s.fragment_index, s.fragment_count, s.timestamp, s.delta, s.codec,
                               s.payload);
  }
  bool operator==(const VideoData&) const = default;
};
// tag 35
struct VideoKeyframeRequest {
  VoiceTarget target;
  StreamId stream_id{};
  static auto fields(auto& s) { return wire_detail::fields(s.target, s.stream_id); }
  bool operator==(const VideoKeyframeRequest&) const = default;
};
// tag 36
struct ScreenShareJoin {
  VoiceTarget target;
  StreamId stream_id{};
  std::uint8_t codec = 0;
  static auto fields(auto& s) { return wire_detail::fields(s.target, s.stream_id, s.codec); }
  bool operator==(const ScreenShareJoin&) const = default;
};
// tag 37
struct ScreenShareLeave {
  VoiceTarget target;
  static auto fields(auto& s) { return wire_detail::fields(s.target); }
  bool operator==(const ScreenShareLeave&) const = default;
};
// tag 38
struct ScreenShareData {
  // Field for field the layout of VideoData. It is a separate type because the variant picks the
  // tag by type, here 38 instead of 34; an alias would put the same type in the variant twice and
  // break lookups by type.
  VoiceTarget target;
  StreamId stream_id{};
  std::uint32_t frame_number = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint16_t fragment_index = 0;
  std::uint16_t fragment_count = 0;
  std::uint64_t timestamp = 0;
  bool delta = false;
  std::uint8_t codec = 0;
  Bytes payload;
  static auto fields(auto& s) {
    return wire_detail::fields(s.target, s.stream_id, s.frame_number, s.width, s.height,
                               s.fragment_index, s.fragment_count, s.timestamp, s.delta, s.codec,
                               s.payload);
  }
  bool operator==(const ScreenShareData&) const = default;
};
// tag 39
struct ScreenShareKeyframeRequest {
  VoiceTarget target;
  StreamId stream_id{};
  static auto fields(auto& s) { return wire_detail::fields(s.target, s.stream_id); }
  bool operator==(const ScreenShareKeyframeRequest&) const = default;
};
// tag 40
struct MessageEdit {
  Id32 update_id{};
  Id32 hub_id{};
  Id32 channel_id{};
  Id32 message_id{};
  // Read as plain bytes, whereas the emoji of the reaction messages goes through the string
  // decoder.
  Bytes new_content;
  static auto fields(auto& s) {
    return wire_detail::fields(s.update_id, s.hub_id, s.channel_id, s.message_id, s.new_content);
  }
  bool operator==(const MessageEdit&) const = default;
};
// tag 41
struct MessageDelete {
  Id32 update_id{};
  Id32 hub_id{};
  Id32 channel_id{};
  Id32 message_id{};
  static auto fields(auto& s) {
    return wire_detail::fields(s.update_id, s.hub_id, s.channel_id, s.message_id);
  }
  bool operator==(const MessageDelete&) const = default;
};
// tag 42
struct ReactionAdd {
  Id32 update_id{};
  Id32 hub_id{};
  Id32 channel_id{};
  Id32 message_id{};
  std::string emoji;
  static auto fields(auto& s) {
    return wire_detail::fields(s.update_id, s.hub_id, s.channel_id, s.message_id, s.emoji);
  }
  bool operator==(const ReactionAdd&) const = default;
};
// tag 43
struct ReactionRemove {
  Id32 update_id{};
  Id32 hub_id{};
  Id32 channel_id{};
  Id32 message_id{};
  // The same fields as ReactionAdd, so a change to one layout usually concerns the other.
  std::string emoji;
  static auto fields(auto& s) {
    return wire_detail::fields(s.update_id, s.hub_id, s.channel_id, s.message_id, s.emoji);
  }
  bool operator==(const ReactionRemove&) const = default;
};
// tag 44
struct Blob {
  BlobMessage message;
  static auto fields(auto& s) { return wire_detail::fields(s.message); }
  bool operator==(const Blob&) const = default;
};

}  // namespace peer_message

// Owns exactly one message of any kind. The codec recognises it as a tagged record by its member
// names Variant and value, so renaming either would break encoding and decoding.
struct PeerMessage {
  using Hello = peer_message::Hello;
  using HelloAck = peer_message::HelloAck;
  using PeerRecordsRequest = peer_message::PeerRecordsRequest;
  using PeerRecords = peer_message::PeerRecords;
  using Dht = peer_message::Dht;
  using RelayConnectRequest = peer_message::RelayConnectRequest;
  using RelayConnectOffer = peer_message::RelayConnectOffer;
  using RelayConnectResponse = peer_message::RelayConnectResponse;
  using RelayRouteRequest = peer_message::RelayRouteRequest;
  using RelayRouteResponse = peer_message::RelayRouteResponse;
  using RelayData = peer_message::RelayData;
  using HolePunchInfo = peer_message::HolePunchInfo;
  using RelayClose = peer_message::RelayClose;
  using EventNotice = peer_message::EventNotice;
  using EventRequest = peer_message::EventRequest;
  using EventBatch = peer_message::EventBatch;
  using DirectMessage = peer_message::DirectMessage;
  using ChannelMessage = peer_message::ChannelMessage;
  using FrontierExchange = peer_message::FrontierExchange;
  using SyncRequest = peer_message::SyncRequest;
  using SyncResponse = peer_message::SyncResponse;
  using PresenceUpdate = peer_message::PresenceUpdate;
  using TypingUpdate = peer_message::TypingUpdate;
  using ReadReceipt = peer_message::ReadReceipt;
  using Ping = peer_message::Ping;
  using Pong = peer_message::Pong;
  using HubJoinRequest = peer_message::HubJoinRequest;
  using HubJoinAnswer = peer_message::HubJoinAnswer;
  using VoiceJoin = peer_message::VoiceJoin;
  using VoiceLeave = peer_message::VoiceLeave;
  using VoiceData = peer_message::VoiceData;
  using VoiceActivity = peer_message::VoiceActivity;
  using VideoJoin = peer_message::VideoJoin;
  using VideoLeave = peer_message::VideoLeave;
  using VideoData = peer_message::VideoData;
  using VideoKeyframeRequest = peer_message::VideoKeyframeRequest;
  using ScreenShareJoin = peer_message::ScreenShareJoin;
  using ScreenShareLeave = peer_message::ScreenShareLeave;
  using ScreenShareData = peer_message::ScreenShareData;
  using ScreenShareKeyframeRequest = peer_message::ScreenShareKeyframeRequest;
  using MessageEdit = peer_message::MessageEdit;
  using MessageDelete = peer_message::MessageDelete;
  using ReactionAdd = peer_message::ReactionAdd;
  using ReactionRemove = peer_message::ReactionRemove;
  using Blob = peer_message::Blob;

  using Variant =
      std::variant<Hello, HelloAck, PeerRecordsRequest, PeerRecords, Dht, RelayConnectRequest,
                   RelayConnectOffer, RelayConnectResponse, RelayRouteRequest, RelayRouteResponse,
                   RelayData, HolePunchInfo, RelayClose, EventNotice, EventRequest, EventBatch,
                   DirectMessage, ChannelMessage, FrontierExchange, SyncRequest, SyncResponse,
                   PresenceUpdate, TypingUpdate, ReadReceipt, Ping, Pong, HubJoinRequest,
                   HubJoinAnswer, VoiceJoin, VoiceLeave, VoiceData, VoiceActivity, VideoJoin,
                   VideoLeave, VideoData, VideoKeyframeRequest, ScreenShareJoin, ScreenShareLeave,
                   ScreenShareData, ScreenShareKeyframeRequest, MessageEdit, MessageDelete,
                   ReactionAdd, ReactionRemove, Blob>;

  // Sizes the name table and bounds the tags PeerMessageKinds accepts, so both follow the variant.
  static constexpr std::size_t kVariantCount = std::variant_size_v<Variant>;

  Variant value;

  // Holds the first alternative, a default Hello with tag 0. The decoder needs this constructor,
  // as it creates an empty message before filling it.
  PeerMessage() = default;
  // Converts implicitly from any of the structs, so a Ping can be passed where a message is
  // expected. The constraint admits only exact alternatives; without it, this forwarding
  // constructor would be preferred over the copy constructor for a non-const PeerMessage.
  template <wire_detail::AlternativeOf<Variant> T>
  PeerMessage(T&& v) : value(std::forward<T>(v)) {}

  // The wire tag, 0 to 44.
  std::uint32_t tag() const { return static_cast<std::uint32_t>(value.index()); }
  // The variant's name, for logs.
  std::string_view name() const;

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  // Null when another kind is held. The pointer leads into this message and dangles once value is
  // given another kind or the message is destroyed.
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }

  // Both the kind and the fields must match: a Ping and a Pong with nonce 7 are unequal.
  bool operator==(const PeerMessage&) const = default;
};

// The wire tag of a message kind.
template <typename Kind, std::size_t I = 0>
constexpr std::uint32_t tag_of() {
  // Walks the variant from index 0 until the type matches. For HelloAck, index 0 is Hello, so it
  // recurses, and index 1 matches and gives tag 1.
  if constexpr (std::is_same_v<std::variant_alternative_t<I, PeerMessage::Variant>, Kind>) {
    return I;
  } else {
    // A type that is not a message kind recurses past the last alternative and fails to compile.
    return tag_of<Kind, I + 1>();
  }
}

// A set of message kinds, named by their types and tested by tag.
class PeerMessageKinds {
 public:
  // Sets one bit per kind: Ping and Pong set bits 24 and 25, a mask of 50,331,648. Naming a kind
  // twice changes nothing, and no kinds at all give an empty set. The 64-bit one matters, as tags
  // from 32 up would not fit a 32-bit shift.
  template <typename... Kinds>
  static constexpr PeerMessageKinds of() {
    PeerMessageKinds kinds;
    ((kinds.mask_ |= std::uint64_t{1} << tag_of<Kinds>()), ...);
    return kinds;
  }
  [[nodiscard]] constexpr bool contains(std::size_t tag) const {
    // The range test comes first because shifting a 64-bit value by 64 or more is undefined. A tag
    // of 45 or higher is simply not in the set.
    return tag < PeerMessage::kVariantCount && ((mask_ >> tag) & 1) != 0;
  }

 private:
  // One bit per kind: 45 are in use, and a 65th kind would need a wider mask.
  static_assert(PeerMessage::kVariantCount <= 64);
  std::uint64_t mask_ = 0;
};

// Appends the tag byte and the fields.
void encode_peer_message(const PeerMessage& message, Bytes& out);

// The same encoding in pieces, for writers that send it without assembling it: `bytes` holds
// the encoding with the content of byte fields of at least kBorrowedFieldSize left out, and
// each left-out field's content (a view into the message, valid while it lives) belongs in
// front of bytes[at]. The pieces in order are exactly encode_peer_message's bytes.
struct PiecewiseEncoding {
  static constexpr std::size_t kBorrowedFieldSize = 32 * 1024;
  struct Borrowed {
    // An index into bytes. With 20 bytes and one piece at 12, send the first 12, the content, then
    // the other 8. It equals bytes.size() when the field ends the message, so the content then
    // goes last.
    std::size_t at;
    core::ByteView content;
  };
  Bytes bytes;
  // Filled in wire order, so the offsets never decrease; pieces with equal offsets go out in list
  // order.
  std::vector<Borrowed> borrowed;

  std::size_t size() const;
  // Lets the core encoders, which append to a Bytes, write the lengths and small fields straight
  // into this buffer.
  operator Bytes&() { return bytes; }
  // The codec detects this member by its call form; if the signature stopped matching, it would
  // silently go back to copying every byte field.
  void borrow(core::ByteView content);
};
// Do not pass a temporary message: the borrowed views would dangle as soon as the call's full
// expression ends.
void encode_peer_message(const PeerMessage& message, PiecewiseEncoding& out);
[[nodiscard]] Bytes encode_peer_message(const PeerMessage& message);

// Decodes one message from the front of `bytes`; bytes after it are ignored.
[[nodiscard]] core::DecodeResult<PeerMessage> decode_peer_message(core::ByteView bytes);

}  // namespace vovere::net
