#include "net/framing.hpp"

#include <algorithm>

namespace vovere::net {

namespace {

// First buffer for a body, and the growth bound: small against a length announced by a peer
// that may never send the bytes.
constexpr std::size_t kInitialBodyBuffer = 64 * 1024;

NetError io_error(const std::error_code& ec) {
  return NetError::transport(ec.message());
}

asio::awaitable<NetResult<void>> write_all(ByteStream& stream, core::ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto [ec, n] =
        co_await stream.write_some(asio::buffer(bytes.data() + done, bytes.size() - done));
    if (ec) co_return std::unexpected(io_error(ec));
    if (n == 0) co_return std::unexpected(NetError::transport("write zero"));
    done += n;
  }
  co_return NetResult<void>{};
}

asio::awaitable<NetResult<void>> read_exact(ByteStream& stream, std::uint8_t* out,
                                            std::size_t len) {
  std::size_t done = 0;
  while (done < len) {
    auto [ec, n] = co_await stream.read_some(asio::buffer(out + done, len - done));
    if (ec) co_return std::unexpected(io_error(ec));
    if (n == 0) co_return std::unexpected(io_error(asio::error::eof));
    done += n;
  }
  co_return NetResult<void>{};
}

}  // namespace

NetResult<void> check_frame_size(std::size_t size) {
  if (size > kMaxFrameSize)
    return std::unexpected(NetError::message_too_large(size, kMaxFrameSize));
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

asio::awaitable<NetResult<void>> write_frame(ByteStream& stream, core::ByteView body) {
  if (auto ok = check_frame_size(body.size()); !ok) co_return ok;
  const auto prefix = encode_frame_length(static_cast<std::uint32_t>(body.size()));
  if (auto ok = co_await write_all(stream, prefix); !ok) co_return ok;
  if (auto ok = co_await write_all(stream, body); !ok) co_return ok;
  if (auto ec = co_await stream.flush()) co_return std::unexpected(io_error(ec));
  co_return NetResult<void>{};
}

asio::awaitable<NetResult<void>> read_frame_into(ByteStream& stream, core::Bytes& body) {
  body.clear();
  std::array<std::uint8_t, 4> prefix{};
  if (auto ok = co_await read_exact(stream, prefix.data(), prefix.size()); !ok) co_return ok;
  const std::size_t announced = decode_frame_length(prefix);
  if (auto ok = check_frame_size(announced); !ok) co_return ok;
  // The buffer grows with the bytes that arrive, never to the announced length at once.
  std::size_t filled = 0;
  while (filled < announced) {
    body.resize(next_frame_buffer_size(filled, announced));
    auto [ec, n] =
        co_await stream.read_some(asio::buffer(body.data() + filled, body.size() - filled));
    if (ec) co_return std::unexpected(io_error(ec));
    if (n == 0) co_return std::unexpected(io_error(asio::error::eof));
    filled += n;
  }
  body.resize(filled);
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

asio::awaitable<NetResult<core::Bytes>> recv_frame(LinkReadHalf& half) {
  if (auto* stream = half.tls_stream()) co_return co_await read_frame(*stream);
  if (!half.quic_connection()) co_return std::unexpected(NetError::transport("closed stream"));
  co_return co_await half.quic_connection()->recv_frame();
}

}  // namespace vovere::net
