#include "net/framing.hpp"

#include <algorithm>

#include "net/frame_budget.hpp"
#include <optional>
#include <utility>

namespace vovere::net {

namespace {

// First buffer for a body, and the growth bound: small against a length announced by a peer
// that may never send the bytes.
constexpr std::size_t kInitialBodyBuffer = 64 * 1024;
// Receive buffers up to this size are reused from frame to frame.
constexpr std::size_t kRetainedFrameBuffer = 2 * 1024 * 1024;
// Largest plaintext of one TLS record.
constexpr std::size_t kFrameHeadRecord = 16 * 1024;
// A Tls read half reads into room for this much at first, and doubles the room after each
// read that filled it, up to one record's plaintext: an idle link keeps a small buffer, a busy
// one takes whole records.
constexpr std::size_t kReadAheadStart = 2 * 1024;
constexpr std::size_t kReadAheadSize = kFrameHeadRecord;

NetError io_error(const std::error_code& ec) {
  return NetError::transport(ec.message());
}

asio::awaitable<NetResult<void>> write_all(ByteStream& stream, core::ByteView bytes) {
  if (bytes.empty()) co_return NetResult<void>{};
  auto [ec, n] = co_await stream.write_all(asio::buffer(bytes.data(), bytes.size()));
  if (ec) co_return std::unexpected(io_error(ec));
  if (n < bytes.size()) co_return std::unexpected(NetError::transport("write zero"));
  co_return NetResult<void>{};
}

asio::awaitable<NetResult<void>> read_exact(ByteStream& stream, std::uint8_t* out,
                                            std::size_t len) {
  auto [ec, n] = co_await stream.read_exactly(asio::buffer(out, len));
  if (ec) co_return std::unexpected(io_error(ec));
  co_return NetResult<void>{};
}

// Writes `bytes` and pushes them to the peer.
asio::awaitable<NetResult<void>> write_flushed(ByteStream& stream, core::ByteView bytes) {
  if (auto ok = co_await write_all(stream, bytes); !ok) co_return ok;
  if (auto ec = co_await stream.flush()) co_return std::unexpected(io_error(ec));
  co_return NetResult<void>{};
}

// Reads the rest of a body of `announced` bytes into `body`, which holds its first bytes. The
// buffer grows with the bytes that arrive, never to the announced length at once; each step
// fills the buffer before it grows again.
asio::awaitable<NetResult<void>> read_body_rest(ByteStream& stream, core::Bytes& body,
                                                std::size_t announced, FrameHold* hold = nullptr) {
  std::size_t filled = body.size();
  while (filled < announced) {
    const std::size_t next = next_frame_buffer_size(filled, announced);
    if (hold && !co_await hold->grow_to(next))
      co_return std::unexpected(NetError::transport("unfinished frames over the node's budget"));
    body.resize(next);
    if (auto ok = co_await read_exact(stream, body.data() + filled, body.size() - filled); !ok)
      co_return ok;
    filled = body.size();
  }
  co_return NetResult<void>{};
}

}  // namespace

NetResult<void> check_frame_size(std::size_t size, std::size_t max) {
  max = std::min(max, kMaxFrameSize);
  if (size > max) return std::unexpected(NetError::message_too_large(size, max));
  return {};
}

std::size_t next_frame_buffer_size(std::size_t filled, std::size_t announced) {
  const std::size_t step = std::max(filled, kInitialBodyBuffer);
  return std::min(announced, filled + step);
}

std::array<std::uint8_t, 4> encode_frame_length(std::uint32_t length) {
  return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

std::uint32_t decode_frame_length(const std::array<std::uint8_t, 4>& prefix) {
  return (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
         (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
}

namespace {

// Writes a frame given as pieces. A TLS stream sends each write as its own record and segment,
// and a lone small record would hold the rest back behind the peer's delayed acknowledgement,
// so small pieces are gathered into writes of one record's worth; the rest of a large piece,
// once such a write is full, goes without copying. The prefix thus leaves together with the
// first part of the body.
class FrameWriter {
 public:
  explicit FrameWriter(ByteStream& stream) : stream_(stream) {}

  asio::awaitable<NetResult<void>> put(core::ByteView piece) {
    while (!piece.empty()) {
      if (fill_ == 0 && piece.size() >= stage_.size()) co_return co_await write_all(stream_, piece);
      const std::size_t take = std::min(stage_.size() - fill_, piece.size());
      std::copy_n(piece.begin(), take, stage_.begin() + static_cast<std::ptrdiff_t>(fill_));
      fill_ += take;
      piece = piece.subspan(take);
      if (fill_ == stage_.size()) {
        if (auto ok = co_await drain(); !ok) co_return ok;
      }
    }
    co_return NetResult<void>{};
  }

  asio::awaitable<NetResult<void>> finish() {
    if (auto ok = co_await drain(); !ok) co_return ok;
    if (auto ec = co_await stream_.flush()) co_return std::unexpected(io_error(ec));
    co_return NetResult<void>{};
  }

 private:
  asio::awaitable<NetResult<void>> drain() {
    const std::size_t n = std::exchange(fill_, 0);
    co_return co_await write_all(stream_, core::ByteView(stage_.data(), n));
  }

  ByteStream& stream_;
  std::array<std::uint8_t, kFrameHeadRecord> stage_;
  std::size_t fill_ = 0;
};

asio::awaitable<NetResult<void>> write_message_frame(ByteStream& stream,
                                                     const PiecewiseEncoding& encoded) {
  const std::size_t size = encoded.size();
  if (auto ok = check_frame_size(size); !ok) co_return ok;
  FrameWriter writer(stream);
  const auto prefix = encode_frame_length(static_cast<std::uint32_t>(size));
  if (auto ok = co_await writer.put(prefix); !ok) co_return ok;
  const core::ByteView bytes(encoded.bytes);
  std::size_t at = 0;
  for (const auto& piece : encoded.borrowed) {
    if (auto ok = co_await writer.put(bytes.subspan(at, piece.at - at)); !ok) co_return ok;
    if (auto ok = co_await writer.put(piece.content); !ok) co_return ok;
    at = piece.at;
  }
  if (auto ok = co_await writer.put(bytes.subspan(at)); !ok) co_return ok;
  co_return co_await writer.finish();
}

enum class Gathered : std::uint8_t { Added, Large, TooLarge };

// Appends the whole frame of `message` (prefix and body) to `frames`. A message with large byte
// fields is left for write_message_frame (Large), and one over the limit is refused
// (TooLarge, the error in `too_large`); `frames` then stays as it was.
Gathered gather_frame(const PeerMessage& message, core::Bytes& frames,
                      std::optional<NetError>& too_large) {
  const std::size_t start = frames.size();
  PiecewiseEncoding encoded;
  encoded.bytes = std::move(frames);
  encoded.bytes.resize(start + 4);
  encode_peer_message(message, encoded);
  frames = std::move(encoded.bytes);
  if (!encoded.borrowed.empty()) {
    frames.resize(start);
    return Gathered::Large;
  }
  const std::size_t size = frames.size() - start - 4;
  if (auto ok = check_frame_size(size); !ok) {
    frames.resize(start);
    too_large.emplace(std::move(ok.error()));
    return Gathered::TooLarge;
  }
  const auto prefix = encode_frame_length(static_cast<std::uint32_t>(size));
  std::copy(prefix.begin(), prefix.end(), frames.begin() + static_cast<std::ptrdiff_t>(start));
  return Gathered::Added;
}

// One message on a Tls stream: a small one in a single write, a large one piecewise.
asio::awaitable<NetResult<void>> send_message_on(ByteStream& stream, const PeerMessage& message) {
  core::Bytes frame;
  std::optional<NetError> too_large;
  switch (gather_frame(message, frame, too_large)) {
    case Gathered::Added:
      co_return co_await write_flushed(stream, frame);
    case Gathered::TooLarge:
      co_return std::unexpected(std::move(*too_large));
    case Gathered::Large:
      break;
  }
  PiecewiseEncoding encoded;
  encode_peer_message(message, encoded);
  co_return co_await write_message_frame(stream, encoded);
}

// Reads what the stream has, up to the read-ahead's room, after the bytes not yet consumed.
asio::awaitable<NetResult<void>> fill_read_ahead(ByteStream& stream, LinkReadHalf::ReadAhead& ahead) {
  if (ahead.begin == ahead.end) {
    ahead.begin = ahead.end = 0;
  } else if (ahead.begin > 0) {
    std::copy(ahead.bytes.begin() + static_cast<std::ptrdiff_t>(ahead.begin),
              ahead.bytes.begin() + static_cast<std::ptrdiff_t>(ahead.end), ahead.bytes.begin());
    ahead.end -= ahead.begin;
    ahead.begin = 0;
  }
  if (ahead.bytes.size() < kReadAheadStart) ahead.bytes.resize(kReadAheadStart);
  auto [ec, n] = co_await stream.read_some(
      asio::buffer(ahead.bytes.data() + ahead.end, ahead.bytes.size() - ahead.end));
  if (ec) co_return std::unexpected(io_error(ec));
  if (n == 0) co_return std::unexpected(io_error(asio::error::eof));
  ahead.end += n;
  if (ahead.end == ahead.bytes.size() && ahead.bytes.size() < kReadAheadSize)
    ahead.bytes.resize(std::min(ahead.bytes.size() * 2, kReadAheadSize));
  co_return NetResult<void>{};
}

// The next frame of a Tls read half, taken from the read-ahead when it arrived there whole.
asio::awaitable<NetResult<core::ByteView>> recv_tls_frame(ByteStream& stream, LinkReadHalf& half,
                                                          std::size_t limit) {
  auto& ahead = half.read_ahead();
  while (ahead.end - ahead.begin < 4) {
    if (auto ok = co_await fill_read_ahead(stream, ahead); !ok)
      co_return std::unexpected(std::move(ok.error()));
  }
  std::array<std::uint8_t, 4> prefix{};
  std::copy_n(ahead.bytes.begin() + static_cast<std::ptrdiff_t>(ahead.begin), 4, prefix.begin());
  ahead.begin += 4;
  const std::size_t announced = decode_frame_length(prefix);
  if (auto ok = check_frame_size(announced, limit); !ok) co_return std::unexpected(std::move(ok.error()));
  const std::size_t have = ahead.end - ahead.begin;
  if (announced <= have) {
    const core::ByteView frame(ahead.bytes.data() + ahead.begin, announced);
    ahead.begin += announced;
    co_return frame;
  }
  core::Bytes& body = half.frame_buffer();
  body.assign(ahead.bytes.begin() + static_cast<std::ptrdiff_t>(ahead.begin),
              ahead.bytes.begin() + static_cast<std::ptrdiff_t>(ahead.end));
  ahead.begin = ahead.end = 0;
  // What the body holds counts against the node's budget until the frame is complete.
  FrameHold* hold = half.frame_hold();
  auto ok = co_await read_body_rest(stream, body, announced, hold);
  if (hold) hold->release();
  if (!ok) co_return std::unexpected(std::move(ok.error()));
  co_return core::ByteView(body);
}

}  // namespace

asio::awaitable<NetResult<void>> write_frame(ByteStream& stream, core::ByteView body) {
  if (auto ok = check_frame_size(body.size()); !ok) co_return ok;
  FrameWriter writer(stream);
  const auto prefix = encode_frame_length(static_cast<std::uint32_t>(body.size()));
  if (auto ok = co_await writer.put(prefix); !ok) co_return ok;
  if (auto ok = co_await writer.put(body); !ok) co_return ok;
  co_return co_await writer.finish();
}

asio::awaitable<NetResult<void>> read_frame_into(ByteStream& stream, core::Bytes& body,
                                                 std::size_t limit) {
  std::array<std::uint8_t, 4> prefix{};
  if (auto ok = co_await read_exact(stream, prefix.data(), prefix.size()); !ok) {
    body.clear();
    co_return ok;
  }
  const std::size_t announced = decode_frame_length(prefix);
  if (auto ok = check_frame_size(announced, limit); !ok) {
    body.clear();
    co_return ok;
  }
  // A buffer that already holds room for the body (one reused from frame to frame) is read
  // into at once: nothing is allocated, and bytes it already has are not cleared first.
  if (announced <= body.capacity()) {
    body.resize(announced);
    co_return co_await read_exact(stream, body.data(), body.size());
  }
  body.clear();
  co_return co_await read_body_rest(stream, body, announced);
}

asio::awaitable<NetResult<core::Bytes>> read_frame(ByteStream& stream) {
  core::Bytes body;
  if (auto ok = co_await read_frame_into(stream, body); !ok) co_return std::unexpected(ok.error());
  co_return body;
}

asio::awaitable<NetResult<void>> tcp_send_frame(PeerLink& link, core::ByteView body) {
  if (auto* stream = link.tls_stream()) co_return co_await write_frame(*stream, body);
  if (auto ok = check_frame_size(body.size()); !ok) co_return ok;
  if (!link.quic_connection()) co_return std::unexpected(NetError::transport("closed stream"));
  co_return co_await link.quic_connection()->send_frame(body);
}

asio::awaitable<NetResult<void>> tcp_send_frame_split(LinkWriteHalf& half, core::ByteView body) {
  if (auto* stream = half.tls_stream()) co_return co_await write_frame(*stream, body);
  if (auto ok = check_frame_size(body.size()); !ok) co_return ok;
  if (!half.quic_connection()) co_return std::unexpected(NetError::transport("closed stream"));
  co_return co_await half.quic_connection()->send_frame(body);
}

asio::awaitable<NetResult<core::ByteView>> recv_frame_view(LinkReadHalf& half,
                                                        std::size_t limit) {
  core::Bytes& buffer = half.frame_buffer();
  // A buffer grown by an unusually large frame is not kept for the frames after it.
  if (buffer.capacity() > kRetainedFrameBuffer) core::Bytes().swap(buffer);
  if (auto* stream = half.tls_stream()) co_return co_await recv_tls_frame(*stream, half, limit);
  if (!half.quic_connection()) co_return std::unexpected(NetError::transport("closed stream"));
  auto frame = co_await half.quic_connection()->recv_frame(limit, half.frame_hold());
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  buffer = std::move(*frame);
  co_return core::ByteView(buffer);
}

asio::awaitable<NetResult<core::Bytes>> recv_frame(LinkReadHalf& half) {
  auto frame = co_await recv_frame_view(half);
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  co_return core::Bytes(frame->begin(), frame->end());
}

asio::awaitable<NetResult<void>> tcp_send_message(PeerLink& link, const PeerMessage& message) {
  if (auto* stream = link.tls_stream()) co_return co_await send_message_on(*stream, message);
  const core::Bytes body = encode_peer_message(message);
  co_return co_await tcp_send_frame(link, body);
}

asio::awaitable<NetResult<void>> tcp_send_message_split(LinkWriteHalf& half,
                                                        const PeerMessage& message) {
  if (auto* stream = half.tls_stream()) co_return co_await send_message_on(*stream, message);
  const core::Bytes body = encode_peer_message(message);
  co_return co_await tcp_send_frame_split(half, body);
}

asio::awaitable<NetResult<std::size_t>> tcp_send_messages_split(
    LinkWriteHalf& half, std::span<const PeerMessage> messages, std::vector<std::size_t>& oversized) {
  if (messages.empty()) co_return std::size_t{0};
  auto* stream = half.tls_stream();
  if (!stream) {
    auto sent = co_await tcp_send_message_split(half, messages.front());
    if (!sent && sent.error().kind() == NetErrorKind::MessageTooLarge) oversized.push_back(0);
    else if (!sent) co_return std::unexpected(std::move(sent.error()));
    co_return std::size_t{1};
  }
  core::Bytes frames;
  std::size_t taken = 0;
  while (taken < messages.size() && frames.size() < kFrameHeadRecord) {
    std::optional<NetError> too_large;
    const auto gathered = gather_frame(messages[taken], frames, too_large);
    if (gathered == Gathered::TooLarge) {
      oversized.push_back(taken++);
      continue;
    }
    if (gathered == Gathered::Large) {
      // Alone in its write: after the frames gathered so far have gone.
      if (!frames.empty()) break;
      PiecewiseEncoding encoded;
      encode_peer_message(messages[taken], encoded);
      if (auto ok = co_await write_message_frame(*stream, encoded); !ok) {
        if (ok.error().kind() != NetErrorKind::MessageTooLarge) co_return std::unexpected(std::move(ok.error()));
        oversized.push_back(taken);
      }
      co_return taken + 1;
    }
    ++taken;
  }
  if (!frames.empty()) {
    if (auto ok = co_await write_flushed(*stream, frames); !ok) co_return std::unexpected(std::move(ok.error()));
  }
  co_return taken;
}

asio::awaitable<NetResult<PeerMessage>> recv_message(LinkReadHalf& half, std::size_t limit) {
  auto body = co_await recv_frame_view(half, limit);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto message = decode_peer_message(*body);
  if (!message) co_return std::unexpected(NetError::from_decode(message.error()));
  co_return std::move(*message);
}

}  // namespace vovere::net
