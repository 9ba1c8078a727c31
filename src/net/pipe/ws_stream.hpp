#pragma once
// The WebSocket connection of a pipe after the upgrade, and the two operations on it:
// ws_read_frame on its read half, ws_write_frame on its write half.
//
// The two halves share one connection; one read and one write may be pending at the same
// time (the pipe's reader task reads while its pump task writes), from coroutines on the
// connection's executor.

#include <cstddef>
#include <expected>
#include <memory>
#include <system_error>
#include <tuple>
#include <utility>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl.hpp>

#include "core/bytes.hpp"
#include "net/pipe/duplex_pipe.hpp"
#include "net/pipe/ws_frame.hpp"

namespace vovere::net {

// Completion token of the pipe code: errors come back as values, never as exceptions.
inline constexpr auto ws_use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// The byte stream under the WebSocket: a TCP socket (ws://), TLS over one (wss://), or an
// in-memory stream in tests.
class WsConnection {
 public:
  using IoResult = std::tuple<std::error_code, std::size_t>;
  virtual ~WsConnection() = default;
  virtual asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) = 0;
  virtual asio::awaitable<IoResult> write_some(asio::const_buffer buffer) = 0;
  virtual asio::awaitable<std::error_code> flush() { co_return std::error_code{}; }
  // Ends the sending direction; errors are of no interest to anybody.
  virtual void shutdown_write() = 0;
};

template <typename S>
class AsioWsConnection final : public WsConnection {
 public:
  explicit AsioWsConnection(S stream) : stream_(std::move(stream)) {}
  S& stream() { return stream_; }

  asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override {
    co_return co_await stream_.async_read_some(buffer, ws_use_tuple);
  }
  asio::awaitable<IoResult> write_some(asio::const_buffer buffer) override {
    co_return co_await stream_.async_write_some(buffer, ws_use_tuple);
  }
  void shutdown_write() override {
    if constexpr (std::is_same_v<S, DuplexStream>) {
      stream_.shutdown_write();
    } else {
      // For wss:// the TCP write direction is shut without a TLS close_notify: the reader
      // task may still be reading from the same session.
      std::error_code ignored;
      stream_.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    }
  }

 private:
  S stream_;
};

template <typename S>
std::shared_ptr<WsConnection> make_ws_connection(S stream) {
  return std::make_shared<AsioWsConnection<S>>(std::move(stream));
}

class WsReadHalf {
 public:
  // `pending`: bytes already received after the response head; they are read first.
  WsReadHalf(std::shared_ptr<WsConnection> connection, core::Bytes pending = {})
      : connection_(std::move(connection)), buffer_(std::move(pending)) {}

 private:
  friend asio::awaitable<std::expected<WsFrame, std::error_code>> ws_read_frame(WsReadHalf&);
  // Makes at least `n` unread bytes available in buffer_; early eof when the stream ends.
  asio::awaitable<std::error_code> fill(std::size_t n);

  std::shared_ptr<WsConnection> connection_;
  core::Bytes buffer_;
  std::size_t offset_ = 0;  // bytes of buffer_ already taken
};

class WsWriteHalf {
 public:
  explicit WsWriteHalf(std::shared_ptr<WsConnection> connection)
      : connection_(std::move(connection)) {}
  WsConnection& connection() { return *connection_; }

 private:
  std::shared_ptr<WsConnection> connection_;
};

// Reads one frame: its opcode and unmasked payload. Errors: WsError::EarlyEof when the stream
// ends before or inside the frame, WsError::MessageTooLarge for a 64-bit length above
// kMaxFrameLength (nothing of the payload read), or the stream's own error.
asio::awaitable<std::expected<WsFrame, std::error_code>> ws_read_frame(WsReadHalf& half);

// Writes one masked frame with a fresh random key in one complete write, then flushes.
// Errors: WsError::WriteZero when a write accepts nothing, or the stream's own error.
asio::awaitable<std::error_code> ws_write_frame(WsWriteHalf& half, std::uint8_t opcode,
                                                core::ByteView payload);

}  // namespace vovere::net
