#pragma once
// Message framing: a 4-byte big-endian body length, then the body (one encoded PeerMessage).
// TLS links carry frames back to back; QUIC links carry one frame per stream (the QUIC
// transport does that part behind QuicLinkConnection).
//
// Frames are bodies of at most kMaxFrameSize bytes, inclusive on both sides. The byte-level
// operations are below; the PeerMessage-typed ones encode and decode around them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <asio.hpp>

#include "core/bytes.hpp"
#include "net/byte_stream.hpp"
#include "net/net_error.hpp"
#include "net/peer_link.hpp"
#include "net/wire/peer_message.hpp"

namespace vovere::net {

inline constexpr std::size_t kMaxFrameSize = 16'777'216;

// MessageTooLarge { size, max } when size exceeds the limit (kMaxFrameSize unless lower).
NetResult<void> check_frame_size(std::size_t size, std::size_t max = kMaxFrameSize);

// Buffer growth while a body arrives: the receiver never allocates the announced length up
// front, only what has arrived plus a bounded step. Returns the next buffer size for a body of
// `announced` bytes of which `filled` have arrived (filled < announced).
std::size_t next_frame_buffer_size(std::size_t filled, std::size_t announced);

std::array<std::uint8_t, 4> encode_frame_length(std::uint32_t length);
std::uint32_t decode_frame_length(const std::array<std::uint8_t, 4>& prefix);

// Writes one frame on a stream: limit check (nothing written on failure), then the prefix
// with the first TLS record's worth of the body (copied), the rest of the body without
// copying, and a flush. I/O failures: TransportError with the
// I/O error's text ("write zero" when a write accepts no byte).
asio::awaitable<NetResult<void>> write_frame(ByteStream& stream, core::ByteView body);

// Reads the next frame's body into `body` (replacing its contents). A length over the limit
// fails with MessageTooLarge before any body byte is read; end of stream or an I/O error fails
// with TransportError carrying the error's text (also between two frames).
// A lower `limit` is checked the same way.
asio::awaitable<NetResult<void>> read_frame_into(ByteStream& stream, core::Bytes& body,
                                                 std::size_t limit = kMaxFrameSize);
asio::awaitable<NetResult<core::Bytes>> read_frame(ByteStream& stream);

// Frames on links. A Quic link or half goes through its QuicLinkConnection.
// Send on an unsplit link (the dialer's first message).
asio::awaitable<NetResult<void>> tcp_send_frame(PeerLink& link, core::ByteView body);
// Send through a write half; callers sharing a half let one frame finish before the next.
asio::awaitable<NetResult<void>> tcp_send_frame_split(LinkWriteHalf& half, core::ByteView body);
// The next inbound frame of a read half (one reader per half). The view points into the
// half's receive buffers and stays valid until the next receive on the half. A Tls half reads
// up to one TLS record's worth at a time and takes the frames that arrived together from that
// read; the limit is checked as soon as a length is in, before the body is awaited, and a
// body longer than what arrived is read as read_frame_into reads one.
asio::awaitable<NetResult<core::ByteView>> recv_frame_view(LinkReadHalf& half,
                                                        std::size_t limit = kMaxFrameSize);
// The same, copied out.
asio::awaitable<NetResult<core::Bytes>> recv_frame(LinkReadHalf& half);

// PeerMessages in frames: the encoding is checked against the limit before anything is
// written (MessageTooLarge { size: encoded length }); a body that does not decode fails with
// SerializationError and the decoder's text (an empty body among them). Bytes after the
// message inside a body are ignored. On a Tls link the large byte fields of a message are
// written from the message itself, not copied into an encoding first.
asio::awaitable<NetResult<void>> tcp_send_message(PeerLink& link, const PeerMessage& message);
asio::awaitable<NetResult<void>> tcp_send_message_split(LinkWriteHalf& half,
                                                        const PeerMessage& message);
// One write's worth from the front of `messages`, in order, through a write half; returns how
// many messages it took. On a Tls link the frames of small messages share one write until it
// holds about one TLS record's worth; a message with large byte fields goes in a write of its
// own, written from the message itself. A Quic link takes one message (one frame). A message
// over the frame limit is taken but not written: its index goes to `oversized`. An I/O failure
// fails the call.
asio::awaitable<NetResult<std::size_t>> tcp_send_messages_split(
    LinkWriteHalf& half, std::span<const PeerMessage> messages, std::vector<std::size_t>& oversized);
asio::awaitable<NetResult<PeerMessage>> recv_message(LinkReadHalf& half,
                                                     std::size_t limit = kMaxFrameSize);

}  // namespace vovere::net
