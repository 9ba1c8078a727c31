#include "net/framing.hpp"

#include <algorithm>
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
  // The buffer grows with the bytes that arrive, never to the announced length at once.
  // Each step fills the buffer before it grows again.
  std::size_t filled = 0;
  while (filled < announced) {
    body.resize(next_frame_buffer_size(filled, announced));
    if (auto ok = co_await read_exact(stream, body.data() + filled, body.size() - filled); !ok)
      co_return ok;
    filled = body.size();
  }
  co_return NetResult<void>{};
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
  if (auto* stream = half.tls_stream()) {
    if (auto ok = co_await read_frame_into(*stream, buffer, limit); !ok)
      co_return std::unexpected(std::move(ok.error()));
    co_return core::ByteView(buffer);
  }
  if (!half.quic_connection()) co_return std::unexpected(NetError::transport("closed stream"));
  auto frame = co_await half.quic_connection()->recv_frame(limit);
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
  if (auto* stream = link.tls_stream()) {
    PiecewiseEncoding encoded;
    encode_peer_message(message, encoded);
    co_return co_await write_message_frame(*stream, encoded);
  }
  const core::Bytes body = encode_peer_message(message);
  co_return co_await tcp_send_frame(link, body);
}

asio::awaitable<NetResult<void>> tcp_send_message_split(LinkWriteHalf& half,
                                                        const PeerMessage& message) {
  if (auto* stream = half.tls_stream()) {
    PiecewiseEncoding encoded;
    encode_peer_message(message, encoded);
    co_return co_await write_message_frame(*stream, encoded);
  }
  const core::Bytes body = encode_peer_message(message);
  co_return co_await tcp_send_frame_split(half, body);
}

asio::awaitable<NetResult<PeerMessage>> recv_message(LinkReadHalf& half, std::size_t limit) {
  auto body = co_await recv_frame_view(half, limit);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto message = decode_peer_message(*body);
  if (!message) co_return std::unexpected(NetError::from_decode(message.error()));
  co_return std::move(*message);
}

}  // namespace vovere::net
