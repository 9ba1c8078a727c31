/*
 * Carries length-prefixed frames over QUIC, each frame on a bidirectional stream of its own, and
 * wraps a connection as a PeerLink. The sender opens a stream, writes the length prefix, body and
 * FIN in one go and releases the stream; the receiver accepts the next stream, checks the
 * announced length and then reads the body piece by piece. Peer messages are encoded and decoded
 * on top of these frames. Dialled and accepted connections both pass through the same certificate
 * step, which yields the peer's certificate hash together with the link.
 */
#include "net/quic/quic_link.hpp"

#include <array>

#include <fmt/format.h>

#include "net/frame_budget.hpp"
#include "net/framing.hpp"

namespace vovere::net {

// Hashes only the leaf, which comes first in the chain. An absent chain and an empty one get
// separate errors, and the second check also keeps front() from running on an empty vector.
NetResult<CertificateHash> quic_peer_certificate(const QuicConnection& connection) {
  auto chain = connection.peer_certificates();
  if (!chain)
    return std::unexpected(NetError::certificate("peer did not present a QUIC certificate"));
  if (chain->empty()) {
    return std::unexpected(NetError::certificate("peer QUIC certificate chain was empty"));
  }
  return certificate_hash(chain->front());
}

asio::awaitable<NetResult<void>> quic_send_frame(const QuicConnection& connection,
                                                 core::Bytes body) {
  // Checked before a stream is opened, so a frame that is refused uses up no stream credit.
  if (auto ok = check_frame_size(body.size()); !ok) co_return ok;
  auto id = co_await connection.open_bi();
  if (!id)
    co_return std::unexpected(NetError::transport(fmt::format("open_bi failed: {}", id.error())));
  const auto prefix = encode_frame_length(static_cast<std::uint32_t>(body.size()));
  std::vector<core::Bytes> parts;
  parts.reserve(2);
  parts.emplace_back(prefix.begin(), prefix.end());
  parts.push_back(std::move(body));
  auto sent = co_await connection.write_and_finish(*id, std::move(parts));
  // Runs whether or not the write succeeded, and only after it has finished, so no path leaves the
  // stream held.
  connection.release(*id);
  if (!sent) co_return std::unexpected(quic_write_error_text(sent.error()));
  co_return NetResult<void>{};
}

asio::awaitable<NetResult<core::Bytes>> quic_recv_frame(const QuicConnection& connection,
                                                        std::size_t limit, FrameHold* hold) {
  auto id = co_await connection.accept_bi();
  if (!id) {
    co_return std::unexpected(NetError::transport(fmt::format("accept_bi failed: {}", id.error())));
  }
  std::array<std::uint8_t, 4> prefix{};
  auto got = co_await connection.read_exact(*id, prefix);
  if (!got) {
    connection.release(*id);
    co_return std::unexpected(quic_read_error_text(got.error()));
  }
  const std::size_t announced = decode_frame_length(prefix);
  // The announced length is checked before any body buffer exists. If zero passes, the loop below
  // is skipped and the result is an empty body.
  if (auto ok = check_frame_size(announced, limit); !ok) {
    connection.release(*id);
    co_return std::unexpected(ok.error());
  }
  // The buffer grows with the bytes that arrive, never to the announced length at once, and
  // counts against the node's budget until the frame is complete.
  struct Held {
    FrameHold* hold;
    // Runs on every exit, including destruction of a suspended coroutine. Because held is declared
    // before body, a failed read frees the buffer before its budget is given back.
    ~Held() {
      if (hold) hold->release();
    }
  } held{hold};
  core::Bytes body;
  std::size_t filled = 0;
  while (filled < announced) {
    const std::size_t next = next_frame_buffer_size(filled, announced);
    // The budget must grant the new size before the buffer grows to it. With a null hold nothing
    // is counted.
    if (hold && !co_await hold->grow_to(next)) {
      connection.release(*id);
      co_return std::unexpected(NetError::transport("unfinished frames over the node's budget"));
    }
    body.resize(next);
    // The span is rebuilt each round because resize may move the buffer. Only the tail past filled
    // is read, so earlier bytes stay in place.
    got = co_await connection.read_exact(*id, std::span(body).subspan(filled));
    if (!got) {
      connection.release(*id);
      QuicReadError error = got.error();
      // read_exact reports only the bytes of its own call. With 4096 bytes already filled and 100
      // more before the stream ended, the error says 4196; the prefix is not included.
      if (error.kind == QuicReadError::Kind::FinishedEarly) error.value += filled;
      co_return std::unexpected(quic_read_error_text(error));
    }
    filled = body.size();
  }
  connection.release(*id);
  co_return body;
}

// The message is taken by reference and encoded once the coroutine runs, so it must stay alive
// until then, and the connection until the send completes.
asio::awaitable<NetResult<void>> quic_send_message(const QuicConnection& connection,
                                                   const PeerMessage& message) {
  co_return co_await quic_send_frame(connection, encode_peer_message(message));
}

asio::awaitable<NetResult<PeerMessage>> quic_recv_message(const QuicConnection& connection) {
  auto body = co_await quic_recv_frame(connection);
  if (!body) co_return std::unexpected(body.error());
  auto message = decode_peer_message(*body);
  if (!message) co_return std::unexpected(NetError::from_decode(message.error()));
  co_return std::move(*message);
}

namespace {

class QuicLink final : public QuicLinkConnection {
 public:
  explicit QuicLink(QuicConnection connection) : connection_(std::move(connection)) {}

  asio::awaitable<NetResult<void>> send_frame(core::ByteView body) override {
    // The stream keeps its bytes until the peer acknowledged them, so it owns a copy.
    co_return co_await quic_send_frame(connection_, connection_.copy_for_send(body));
  }
  asio::awaitable<NetResult<core::Bytes>> recv_frame(std::size_t limit) override {
    co_return co_await quic_recv_frame(connection_, limit);
  }
  asio::awaitable<NetResult<core::Bytes>> recv_frame(std::size_t limit, FrameHold* hold) override {
    co_return co_await quic_recv_frame(connection_, limit, hold);
  }
  core::SocketAddr remote_addr() const override { return connection_.remote_addr(); }
  void close() override { connection_.close(); }

 private:
  // The link's own handle; if no other copy exists, destroying the link closes the connection.
  QuicConnection connection_;
};

}  // namespace

PeerLink make_quic_link(QuicConnection connection) {
  return PeerLink::quic(std::make_shared<QuicLink>(std::move(connection)));
}

namespace {

// A connection whose peer shows no certificate is closed.
NetResult<EstablishedLink> establish_quic_link(QuicConnection connection) {
  // The hash is taken first because the connection is moved into the link on success.
  auto hash = quic_peer_certificate(connection);
  if (!hash) {
    connection.close();
    return std::unexpected(hash.error());
  }
  return EstablishedLink{make_quic_link(std::move(connection)), *hash};
}

}  // namespace

asio::awaitable<NetResult<EstablishedLink>> quic_connect_link(const QuicEndpoint& endpoint,
                                                              core::SocketAddr addr) {
  auto connection = co_await endpoint.connect(addr);
  if (!connection) co_return std::unexpected(connection.error());
  co_return establish_quic_link(std::move(*connection));
}

// Taking the attempt by value keeps it in the coroutine frame during the handshake, since dropping
// it would refuse the connection.
asio::awaitable<NetResult<EstablishedLink>> quic_accept_link(QuicIncoming incoming) {
  auto connection = co_await incoming.accept();
  if (!connection) co_return std::unexpected(connection.error());
  co_return establish_quic_link(std::move(*connection));
}

}  // namespace vovere::net
