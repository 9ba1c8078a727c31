/*
 * Turns a PeerMessage into wire bytes and back by handing it whole to the generic field codec, so
 * no message kind needs code of its own here. Compile-time checks pin the variant's order, which
 * the codec writes as the tag. One encoder appends to a caller's buffer, another wraps it to
 * return a fresh one, and the third lets the codec call back into borrow, so that large byte
 * fields are referenced rather than copied.
 */
#include "net/wire/peer_message.hpp"

#include <array>

namespace vovere::net {

namespace {

// Tags are fixed by the protocol; the variant order must not drift.
static_assert(tag_of<PeerMessage::Hello>() == 0);
static_assert(tag_of<PeerMessage::HelloAck>() == 1);
static_assert(tag_of<PeerMessage::PeerRecordsRequest>() == 2);
static_assert(tag_of<PeerMessage::PeerRecords>() == 3);
static_assert(tag_of<PeerMessage::Dht>() == 4);
static_assert(tag_of<PeerMessage::RelayConnectRequest>() == 5);
static_assert(tag_of<PeerMessage::RelayConnectOffer>() == 6);
static_assert(tag_of<PeerMessage::RelayConnectResponse>() == 7);
static_assert(tag_of<PeerMessage::RelayRouteRequest>() == 8);
static_assert(tag_of<PeerMessage::RelayRouteResponse>() == 9);
static_assert(tag_of<PeerMessage::RelayData>() == 10);
static_assert(tag_of<PeerMessage::HolePunchInfo>() == 11);
static_assert(tag_of<PeerMessage::RelayClose>() == 12);
static_assert(tag_of<PeerMessage::EventNotice>() == 13);
static_assert(tag_of<PeerMessage::EventRequest>() == 14);
static_assert(tag_of<PeerMessage::EventBatch>() == 15);
static_assert(tag_of<PeerMessage::DirectMessage>() == 16);
static_assert(tag_of<PeerMessage::ChannelMessage>() == 17);
static_assert(tag_of<PeerMessage::FrontierExchange>() == 18);
static_assert(tag_of<PeerMessage::SyncRequest>() == 19);
static_assert(tag_of<PeerMessage::SyncResponse>() == 20);
static_assert(tag_of<PeerMessage::PresenceUpdate>() == 21);
static_assert(tag_of<PeerMessage::TypingUpdate>() == 22);
static_assert(tag_of<PeerMessage::ReadReceipt>() == 23);
static_assert(tag_of<PeerMessage::Ping>() == 24);
static_assert(tag_of<PeerMessage::Pong>() == 25);
static_assert(tag_of<PeerMessage::HubJoinRequest>() == 26);
static_assert(tag_of<PeerMessage::HubJoinAnswer>() == 27);
static_assert(tag_of<PeerMessage::VoiceJoin>() == 28);
static_assert(tag_of<PeerMessage::VoiceLeave>() == 29);
static_assert(tag_of<PeerMessage::VoiceData>() == 30);
static_assert(tag_of<PeerMessage::VoiceActivity>() == 31);
static_assert(tag_of<PeerMessage::VideoJoin>() == 32);
static_assert(tag_of<PeerMessage::VideoLeave>() == 33);
static_assert(tag_of<PeerMessage::VideoData>() == 34);
static_assert(tag_of<PeerMessage::VideoKeyframeRequest>() == 35);
static_assert(tag_of<PeerMessage::ScreenShareJoin>() == 36);
static_assert(tag_of<PeerMessage::ScreenShareLeave>() == 37);
static_assert(tag_of<PeerMessage::ScreenShareData>() == 38);
static_assert(tag_of<PeerMessage::ScreenShareKeyframeRequest>() == 39);
static_assert(tag_of<PeerMessage::MessageEdit>() == 40);
static_assert(tag_of<PeerMessage::MessageDelete>() == 41);
static_assert(tag_of<PeerMessage::ReactionAdd>() == 42);
static_assert(tag_of<PeerMessage::ReactionRemove>() == 43);
static_assert(tag_of<PeerMessage::Blob>() == 44);
// Catches a kind appended at the end, which the tag checks above would let through.
static_assert(PeerMessage::kVariantCount == 45);

// Looked up by variant index, so the order must follow the variant. A missing name would still
// compile and leave an empty one at the end.
constexpr std::array<std::string_view, PeerMessage::kVariantCount> kNames = {
    "Hello",
    "HelloAck",
    "PeerRecordsRequest",
    "PeerRecords",
    "Dht",
    "RelayConnectRequest",
    "RelayConnectOffer",
    "RelayConnectResponse",
    "RelayRouteRequest",
    "RelayRouteResponse",
    "RelayData",
    "HolePunchInfo",
    "RelayClose",
    "EventNotice",
    "EventRequest",
    "EventBatch",
    "DirectMessage",
    "ChannelMessage",
    "FrontierExchange",
    "SyncRequest",
    "SyncResponse",
    "PresenceUpdate",
    "TypingUpdate",
    "ReadReceipt",
    "Ping",
    "Pong",
    "HubJoinRequest",
    "HubJoinAnswer",
    "VoiceJoin",
    "VoiceLeave",
    "VoiceData",
    "VoiceActivity",
    "VideoJoin",
    "VideoLeave",
    "VideoData",
    "VideoKeyframeRequest",
    "ScreenShareJoin",
    "ScreenShareLeave",
    "ScreenShareData",
    "ScreenShareKeyframeRequest",
    "MessageEdit",
    "MessageDelete",
    "ReactionAdd",
    "ReactionRemove",
    "Blob"};

}  // namespace

std::string_view PeerMessage::name() const {
  return kNames[value.index()];
}

void encode_peer_message(const PeerMessage& message, Bytes& out) {
  wire_detail::put(out, message);
}

// Equals the length of the flat encoding: the codec has already put each borrowed field's length
// prefix into bytes. With 10 bytes there and one piece of 40,000, the total is 40,010.
std::size_t PiecewiseEncoding::size() const {
  std::size_t total = bytes.size();
  for (const auto& piece : borrowed) total += piece.content.size();
  return total;
}

// Called by the codec right after it has written the field's length, so only content is handled
// here. 32,767 bytes are copied; 32,768 are kept as a view.
void PiecewiseEncoding::borrow(core::ByteView content) {
  if (content.size() < kBorrowedFieldSize) {
    core::append(bytes, content);
    return;
  }
  // The offset counts bytes only, not earlier borrowed content: a piece at 12 followed by 3
  // ordinary bytes puts the next piece at 15, whatever the first one's size.
  borrowed.push_back({bytes.size(), content});
}

// Signed event lists are written through a Bytes& and so are copied at any size.
void encode_peer_message(const PeerMessage& message, PiecewiseEncoding& out) {
  wire_detail::put(out, message);
}

Bytes encode_peer_message(const PeerMessage& message) {
  Bytes out;
  encode_peer_message(message, out);
  return out;
}

// The cursor is local, so the caller does not learn how many bytes the message took.
core::DecodeResult<PeerMessage> decode_peer_message(core::ByteView bytes) {
  core::Cursor in(bytes);
  return wire_detail::read<PeerMessage>(in);
}

}  // namespace vovere::net
