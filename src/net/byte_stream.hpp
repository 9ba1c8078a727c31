#pragma once
// A boxed duplex byte stream: the object a TLS link holds (a TLS session over a TCP socket or
// over a pipe's byte stream). One read and one write may be pending at the same time, from
// coroutines on the stream's executor (see runtime.hpp).

#include <cstddef>
#include <memory>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>

#include <asio.hpp>

#include "net/runtime.hpp"

namespace vovere::net {

class ByteStream {
 public:
  using IoResult = std::tuple<std::error_code, std::size_t>;

  virtual ~ByteStream() = default;
  // Reads at least one byte unless it fails; end of stream is asio::error::eof or, for TLS
  // without close_notify, asio::ssl::error::stream_truncated.
  virtual asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) = 0;
  virtual asio::awaitable<IoResult> write_some(asio::const_buffer buffer) = 0;
  // Reads until the buffer is full or the stream fails; the count is what arrived.
  virtual asio::awaitable<IoResult> read_exactly(asio::mutable_buffer buffer) {
    std::size_t done = 0;
    while (done < buffer.size()) {
      auto [ec, n] = co_await read_some(buffer + done);
      if (ec) co_return IoResult{ec, done};
      if (n == 0) co_return IoResult{asio::error::eof, done};
      done += n;
    }
    co_return IoResult{std::error_code{}, done};
  }
  // Writes the whole buffer unless the stream fails or accepts no byte (count short, no error).
  virtual asio::awaitable<IoResult> write_all(asio::const_buffer buffer) {
    std::size_t done = 0;
    while (done < buffer.size()) {
      auto [ec, n] = co_await write_some(buffer + done);
      if (ec || n == 0) co_return IoResult{ec, done};
      done += n;
    }
    co_return IoResult{std::error_code{}, done};
  }
  // Pushes written bytes to the peer. TLS writes complete only once their records were handed
  // to the transport, so for them this does nothing.
  virtual asio::awaitable<std::error_code> flush() = 0;
  // Closes the transport at once; pending operations end with an error.
  virtual void close() = 0;
};

namespace stream_detail {

template <typename S>
void close_lowest(S& stream) {
  std::error_code ignored;
  if constexpr (requires { stream.lowest_layer().close(ignored); }) {
    stream.lowest_layer().close(ignored);
  } else if constexpr (requires { stream.close(ignored); }) {
    stream.close(ignored);
  } else if constexpr (requires { stream.close(); }) {
    stream.close();
  }
}

}  // namespace stream_detail

// Boxes any Asio-style async stream (async_read_some / async_write_some).
template <typename S>
class AsioByteStream final : public ByteStream {
 public:
  template <typename... Args>
  explicit AsioByteStream(Args&&... args) : stream_(std::forward<Args>(args)...) {}

  S& stream() { return stream_; }

  asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override {
    co_return co_await stream_.async_read_some(buffer, use_tuple);
  }
  asio::awaitable<IoResult> write_some(asio::const_buffer buffer) override {
    co_return co_await stream_.async_write_some(buffer, use_tuple);
  }
  asio::awaitable<IoResult> read_exactly(asio::mutable_buffer buffer) override {
    auto [ec, n] = co_await asio::async_read(stream_, buffer, use_tuple);
    if (!ec && n < buffer.size()) ec = asio::error::eof;
    co_return IoResult{ec, n};
  }
  asio::awaitable<IoResult> write_all(asio::const_buffer buffer) override {
    co_return co_await asio::async_write(stream_, buffer, use_tuple);
  }
  asio::awaitable<std::error_code> flush() override { co_return std::error_code{}; }
  void close() override { stream_detail::close_lowest(stream_); }

 private:
  S stream_;
};

template <typename S>
std::unique_ptr<ByteStream> box_stream(S stream) {
  return std::make_unique<AsioByteStream<S>>(std::move(stream));
}

}  // namespace vovere::net
