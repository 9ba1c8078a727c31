/*
 * Reads and writes WebSocket frames over a WsConnection, with stream errors returned as values.
 * Reading parses a header out of the read half's buffer, asking fill for more bytes until one is
 * complete, then takes the payload from what is left in that buffer and the rest straight from the
 * connection. The buffer and its offset survive between calls, so reads on one half must follow
 * one another. Writing encodes a whole frame, sends it piece by piece and flushes.
 */
#include "net/pipe/ws_stream.hpp"

#include <algorithm>
#include <cstring>

#include "crypto/random.hpp"

namespace vovere::net {

namespace {

constexpr std::size_t kReadChunk = 16 * 1024;

// A TLS peer that drops TCP without close_notify shows up as stream_truncated; it is treated like
// a plain eof.
bool is_end_of_stream(const std::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

}  // namespace

asio::awaitable<std::error_code> WsReadHalf::fill(std::size_t n) {
  // Taken bytes are dropped first, so the buffer does not grow with every frame.
  if (offset_ > 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset_));
    offset_ = 0;
  }
  while (buffer_.size() - offset_ < n) {
    const std::size_t old = buffer_.size();
    buffer_.resize(old + kReadChunk);
    auto [ec, got] =
        co_await connection_->read_some(asio::buffer(buffer_.data() + old, kReadChunk));
    buffer_.resize(old + got);
    if (got == 0 && !ec) ec = asio::error::eof;
    if (ec) co_return is_end_of_stream(ec) ? make_error_code(WsError::EarlyEof) : ec;
  }
  co_return std::error_code{};
}

asio::awaitable<std::expected<WsFrame, std::error_code>> ws_read_frame(WsReadHalf& half) {
  WsFrameHeader header;
  for (;;) {
    auto parsed = parse_frame_header(core::ByteView(half.buffer_).subspan(half.offset_));
    if (auto* error = std::get_if<std::error_code>(&parsed)) co_return std::unexpected(*error);
    if (auto* header_found = std::get_if<WsFrameHeader>(&parsed)) {
      header = *header_found;
      break;
    }
    if (auto ec = co_await half.fill(std::get<std::size_t>(parsed))) co_return std::unexpected(ec);
  }
  half.offset_ += header.size;

  WsFrame frame;
  frame.opcode = header.opcode;
  frame.payload.assign(static_cast<std::size_t>(header.length), 0);
  const std::size_t length = frame.payload.size();
  // Bytes past this frame stay buffered for the next call: with 10 unread bytes and a length of 6,
  // 6 are copied and 4 remain.
  const std::size_t buffered = std::min(length, half.buffer_.size() - half.offset_);
  if (buffered > 0) std::memcpy(frame.payload.data(), half.buffer_.data() + half.offset_, buffered);
  half.offset_ += buffered;
  std::size_t have = buffered;
  while (have < length) {
    auto [ec, got] = co_await half.connection_->read_some(
        asio::buffer(frame.payload.data() + have, length - have));
    have += got;
    if (got == 0 && !ec) ec = asio::error::eof;
    // An error that comes with the last missing byte is not reported here; the frame is complete.
    if (ec && have < length) {
      co_return std::unexpected(is_end_of_stream(ec) ? make_error_code(WsError::EarlyEof) : ec);
    }
  }
  if (header.masked) apply_mask(frame.payload, header.key);
  co_return frame;
}

asio::awaitable<std::error_code> ws_write_frame(WsWriteHalf& half, std::uint8_t opcode,
                                                core::ByteView payload) {
  const auto frame = encode_frame(opcode, payload, crypto::random_array<4>());
  std::size_t written = 0;
  while (written < frame.size()) {
    auto [ec, n] = co_await half.connection().write_some(
        asio::buffer(frame.data() + written, frame.size() - written));
    if (ec) co_return ec;
    if (n == 0) co_return make_error_code(WsError::WriteZero);
    written += n;
  }
  co_return co_await half.connection().flush();
}

}  // namespace vovere::net
