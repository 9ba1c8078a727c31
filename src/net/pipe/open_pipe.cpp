/*
 * Turns a pipe URL and token into a byte stream carried over a WebSocket. It connects and sends an
 * HTTP upgrade, checks the answer, then reads frames until the other side is paired. After that
 * two detached tasks move bytes between the socket and one end of an in-memory pipe, and the
 * caller gets the other end. Errors built here name their stage: "client", "connect" or "wait".
 */
#include "net/pipe/open_pipe.hpp"

#include <exception>
#include <memory>
#include <optional>

#include <asio/ssl.hpp>
#include <fmt/core.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "crypto/random.hpp"
#include "net/pipe/deadline.hpp"
#include "net/pipe/pipe_tasks.hpp"
#include "net/pipe/ws_handshake.hpp"
#include "net/pipe/ws_stream.hpp"
#include "net/tls/tls_stream.hpp"

namespace vovere::net {

namespace {

using asio::ip::tcp;

// Tested before each read of up to 4096 bytes, so at most 65535 + 4096 = 69631 bytes are ever
// held.
constexpr std::size_t kMaxResponseHead = 64 * 1024;

struct Upgraded {
  std::shared_ptr<WsConnection> connection;
  HttpResponseHead head;
  core::Bytes leftover;  // bytes received after the response head
};

// The HTTP client's TLS settings: verify the service against the trusted roots.
std::expected<std::shared_ptr<asio::ssl::context>, std::string> build_client_context(
    const PipeTrust& trust) {
  std::shared_ptr<asio::ssl::context> context;
  // The constructor reports failure by throwing, so the exception is turned into the returned text
  // here; the calls below use an error code.
  try {
    context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  std::error_code ec;
  context->set_verify_mode(asio::ssl::verify_peer, ec);
  // Without system_roots only the extra PEMs count as roots; with neither, no service certificate
  // can be verified.
  if (!ec && trust.system_roots) context->set_default_verify_paths(ec);
  if (ec) return std::unexpected(ec.message());
  for (const auto& pem : trust.extra_pems) {
    context->add_certificate_authority(asio::buffer(pem), ec);
    if (ec) return std::unexpected("trusted certificate: " + ec.message());
  }
  return context;
}

asio::awaitable<NetResult<Upgraded>> send_upgrade(HttpTarget target, std::string request,
                                                  std::shared_ptr<asio::ssl::context> context,
                                                  std::chrono::milliseconds connect_timeout) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  // With ws_use_tuple the error arrives as the first tuple element and is not thrown.
  auto [resolve_ec, endpoints] =
      co_await resolver.async_resolve(target.host, std::to_string(target.port), ws_use_tuple);
  if (resolve_ec) {
    co_return std::unexpected(pipe_error(
        "connect", fmt::format("could not resolve {}: {}", target.host, resolve_ec.message())));
  }
  tcp::socket socket(executor);
  // This limit covers the TCP connect alone. Name resolution, the TLS handshake and the HTTP
  // exchange are bounded only by the request timeout that the caller puts around this whole
  // coroutine.
  auto connected =
      co_await with_deadline(asio::async_connect(socket, endpoints, ws_use_tuple), connect_timeout);
  if (!connected) co_return std::unexpected(pipe_error("connect", "TCP connect timed out"));
  if (auto ec = std::get<0>(*connected)) {
    co_return std::unexpected(pipe_error("connect", "TCP connect failed: " + ec.message()));
  }
  // Pipe links carry the same small interactive frames as direct TCP links.
  tls_detail::set_tcp_no_delay(socket);

  std::shared_ptr<WsConnection> connection;
  if (target.tls) {
    // The SSL object keeps its own reference to the underlying SSL_CTX, so the stream can outlive
    // `context`.
    asio::ssl::stream<tcp::socket> tls(std::move(socket), *context);
    SSL* ssl = tls.native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // A wildcard must fill a whole label: "*.example.com" can match, "f*.example.com" cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // The expected name must be set before the handshake, which does the checking; without it a
    // trusted certificate for another host would pass. An IP address is matched as an address and
    // sent without SNI, which allows only host names. The length 0 means the name is
    // NUL-terminated.
    const bool names_ok = target.host_is_ip
                              ? X509_VERIFY_PARAM_set1_ip_asc(param, target.host.c_str()) == 1
                              : (X509_VERIFY_PARAM_set1_host(param, target.host.c_str(), 0) == 1 &&
                                 SSL_set_tlsext_host_name(ssl, target.host.c_str()) == 1);
    if (!names_ok) co_return std::unexpected(pipe_error("connect", "invalid host name"));
    auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, ws_use_tuple);
    if (ec) {
      co_return std::unexpected(
          pipe_error("connect", "TLS with the service failed: " + ec.message()));
    }
    connection = make_ws_connection(std::move(tls));
  } else {
    connection = make_ws_connection(std::move(socket));
  }

  std::size_t written = 0;
  // One write may take only part of the request, so the loop goes on from the count written so
  // far.
  while (written < request.size()) {
    auto [ec, n] = co_await connection->write_some(
        asio::buffer(request.data() + written, request.size() - written));
    if (ec) {
      co_return std::unexpected(
          pipe_error("connect", "sending the request failed: " + ec.message()));
    }
    written += n;
  }

  core::Bytes received;
  for (;;) {
    // Rebuilt on each pass, because resizing `received` can move its bytes.
    const std::string_view text(reinterpret_cast<const char*>(received.data()), received.size());
    if (auto end = find_head_end(text)) {
      auto head = parse_response_head(text.substr(0, *end));
      if (!head) co_return std::unexpected(pipe_error("connect", head.error()));
      // Frames may arrive in the same read as the head. If 230 bytes came and the head ends at
      // 200, the last 30 go into `leftover`, or they would be lost to the frame reader.
      co_return Upgraded{
          connection, std::move(*head),
          core::Bytes(received.begin() + static_cast<std::ptrdiff_t>(*end), received.end())};
    }
    if (received.size() >= kMaxResponseHead) {
      co_return std::unexpected(pipe_error("connect", "response head too large"));
    }
    const std::size_t old = received.size();
    // Grows the buffer for the read, then trims it to the bytes that arrived, so no filler reaches
    // the parser.
    received.resize(old + 4096);
    auto [ec, n] = co_await connection->read_some(asio::buffer(received.data() + old, 4096));
    received.resize(old + n);
    // stream_truncated is a TLS connection ended without a close notice; it is treated like a
    // plain end of stream.
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      co_return std::unexpected(
          pipe_error("connect", "connection closed before the response head"));
    }
    if (ec) {
      co_return std::unexpected(
          pipe_error("connect", "reading the response failed: " + ec.message()));
    }
  }
}

// Reads frames until the pairing signal: the early data (possibly empty) or the "wait" error.
asio::awaitable<NetResult<core::Bytes>> wait_for_pairing(WsReadHalf& read, WsWriteHalf& write) {
  for (;;) {
    auto frame = co_await ws_read_frame(read);
    if (!frame) co_return std::unexpected(pipe_error("wait", frame.error().message()));
    switch (frame->opcode) {
      case ws_opcode::kContinuation:
      case ws_opcode::kBinary:
        // Data arriving before any signal also proves the pairing. Its payload is returned because
        // it already belongs to the peer's byte stream.
        co_return std::move(frame->payload);
      case ws_opcode::kText:
        // Any other text is ignored and the wait goes on.
        if (is_pairing_signal(frame->payload)) co_return core::Bytes{};
        break;
      case ws_opcode::kClose:
        co_return std::unexpected(pipe_error("wait", make_error_code(WsError::Closed).message()));
      case ws_opcode::kPing:
        // The pong repeats the ping's payload, as WebSocket requires. Writing directly is fine
        // here, as the pump task that later owns the write half has not started.
        if (auto ec = co_await ws_write_frame(write, ws_opcode::kPong, frame->payload)) {
          co_return std::unexpected(pipe_error("wait", ec.message()));
        }
        break;
      default:
        break;
    }
  }
}

}  // namespace

// The wait is bounded by the `pairing_timeout` argument; the field of that name in `settings` is
// not read here.
asio::awaitable<NetResult<DuplexStream>> open_pipe(std::string pipe_url, std::string token,
                                                   std::chrono::milliseconds pairing_timeout,
                                                   PipeSettings settings) {
  auto url = pipe_request_url(pipe_url, token);
  if (!url) co_return std::unexpected(std::move(url.error()));
  // Fresh for each call, and kept because the service's answer is checked against this same key.
  const std::string key = websocket_key(crypto::random_array<16>());
  auto context = build_client_context(settings.trust);
  if (!context) co_return std::unexpected(pipe_error("client", context.error()));
  auto target = parse_http_url(*url);
  if (!target) co_return std::unexpected(pipe_error("connect", target.error()));

  const auto request = build_upgrade_request(*target, key);
  auto answer = co_await with_deadline(
      send_upgrade(*target, request, std::move(*context), settings.connect_timeout),
      settings.request_timeout);
  // An empty optional is the time limit; an error inside it comes from send_upgrade with its stage
  // already set.
  if (!answer) co_return std::unexpected(pipe_error("connect", "timed out"));
  if (!*answer) co_return std::unexpected(std::move(answer->error()));
  Upgraded upgraded = std::move(**answer);
  if (auto checked = check_upgrade_answer(upgraded.head, key); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }

  WsReadHalf ws_read(upgraded.connection, std::move(upgraded.leftover));
  WsWriteHalf ws_write(upgraded.connection);
  // Drops this coroutine's own handle, so it does not keep the connection alive beside the two
  // halves.
  upgraded.connection.reset();
  auto paired = co_await with_deadline(wait_for_pairing(ws_read, ws_write), pairing_timeout);
  if (!paired) co_return std::unexpected(pipe_error("wait", "the other end never came"));
  if (!*paired) co_return std::unexpected(std::move(paired->error()));

  auto executor = co_await asio::this_coro::executor;
  auto [tls_end, socket_end] = make_duplex_pipe(executor, kPipeBufferSize);
  // Shared because both tasks work on this end, and either may finish last.
  auto local = std::make_shared<DuplexStream>(std::move(socket_end));
  // Only the pump task gets the write half, so the reader task is given the sending side of a pong
  // queue instead. The queue is built on the signal that wakes this end's reader.
  auto [pong_sender, pong_receiver] = make_pong_queue(local->read_signal());
  // The tasks outlive this coroutine, so all they need is moved in or shared, never referenced.
  // They run on the pipe's own executor, which its unlocked state requires. The early data goes to
  // the reader task along with the read half.
  asio::co_spawn(
      executor,
      pipe_reader_task(std::move(**paired), local, std::move(ws_read), std::move(pong_sender)),
      asio::detached);
  asio::co_spawn(executor, pipe_pump_task(local, std::move(pong_receiver), std::move(ws_write)),
                 asio::detached);
  co_return std::move(tls_end);
}

}  // namespace vovere::net
