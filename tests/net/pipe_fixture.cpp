/*
 * Runs a small WebSocket pairing server for the pipe tests, with a certificate authority made at
 * run time for its wss form. accept_loop starts one serve coroutine per connection, which reads
 * the request head and answers by mode. It then parks the client until a second one asks for the
 * same path, plays a script, or records frames. Two relay coroutines, one per direction, join a
 * pair. The lists and maps they share have no lock, so one thread must drive the io_context.
 * run_test drives a test's coroutine on that context.
 */
#include "pipe_fixture.hpp"

#include <stdexcept>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "net/pipe/ws_handshake.hpp"

namespace vovere::net::test {

namespace {

using asio::ip::tcp;
using TcpConnection = AsioWsConnection<tcp::socket>;
using TlsConnection = AsioWsConnection<asio::ssl::stream<tcp::socket>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own memory and has no terminator, so it is copied by size before
  // BIO_free.
  std::string out(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return out;
}

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher and no passphrase: the key is written unencrypted, so loading it needs no password
  // callback.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return out;
}

// The context gives OpenSSL both certificates because some values are computed from them: "hash"
// from the subject's key, "keyid" from the issuer's key identifier. For a self-signed certificate
// both are the same.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, so ext is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// The result is owned by the caller and unfinished: issuer, extensions and signature are still to
// be set.
X509* new_cert(EVP_PKEY* key, const char* common_name, long serial) {
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Starts an hour in the past, so a small clock difference does not make the certificate not yet
  // valid.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  return cert;
}

TestCa make_test_ca() {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* server_key = EVP_EC_gen("P-256");
  check(ca_key && server_key, "key");
  X509* ca = new_cert(ca_key, "vovere pipe test CA", 1);
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  add_extension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Must be on the CA before the server certificate is built, whose "keyid" extension copies it.
  add_extension(ca, ca, NID_subject_key_identifier, "hash");
  // Signing comes after the extensions because the signature covers them; one added later would
  // break it.
  check(X509_sign(ca, ca_key, EVP_sha256()) > 0, "sign CA");

  X509* server = new_cert(server_key, "127.0.0.1", 2);
  X509_set_issuer_name(server, X509_get_subject_name(ca));
  add_extension(server, ca, NID_basic_constraints, "critical,CA:FALSE");
  // Clients that dial the numeric address are matched against the IP entry, and those that use the
  // name against the DNS entry.
  add_extension(server, ca, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  add_extension(server, ca, NID_ext_key_usage, "serverAuth");
  add_extension(server, ca, NID_authority_key_identifier, "keyid");
  check(X509_sign(server, ca_key, EVP_sha256()) > 0, "sign server");

  TestCa out{pem_of(ca), pem_of(server), pem_of(server_key)};
  X509_free(ca);
  X509_free(server);
  EVP_PKEY_free(ca_key);
  EVP_PKEY_free(server_key);
  return out;
}

// Loops because write_some may take only part of the bytes. The result is true in a condition when
// the write failed, so callers leave with "if (co_await write_all(...)) co_return". Empty input
// succeeds without a write.
asio::awaitable<std::error_code> write_all(WsConnection& connection, core::ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto [ec, n] =
        co_await connection.write_some(asio::buffer(bytes.data() + done, bytes.size() - done));
    if (ec) co_return ec;
    done += n;
  }
  co_return std::error_code{};
}

// Turns "Ab3=" into "aB3=". An accept key changed this way differs only in case, so a client that
// compared without regard to case would take it.
std::string swap_case(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return text;
}

// Finds a header by name without regard to case and returns its value without leading spaces. A
// missing header and an empty one both give an empty string.
std::string header_value(std::string_view head, std::string_view name) {
  std::size_t pos = 0;
  while (pos < head.size()) {
    auto end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(pos, end - pos);
    pos = end + 2;
    auto colon = line.find(':');
    // The colon must stand right after a name of the wanted length. For "Sec-WebSocket-Key" that
    // is index 17, so "Upgrade: websocket", with its colon at 7, is skipped without comparing
    // letters.
    if (colon == std::string_view::npos || colon != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(line[i])) !=
          std::tolower(static_cast<unsigned char>(name[i]))) {
        same = false;
      }
    }
    if (!same) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    return std::string(value);
  }
  return {};
}

}  // namespace

const TestCa& test_ca() {
  // Built on first use and then shared, so the root a test trusts is the one that signed each
  // server's certificate. If make_test_ca throws, the next call tries again.
  static const TestCa ca = make_test_ca();
  return ca;
}

// Builds one unfragmented frame: 0x80 marks it as final, and the length byte has no mask bit
// because servers send unmasked.
core::Bytes server_frame(std::uint8_t opcode, core::ByteView payload) {
  core::Bytes out{static_cast<std::uint8_t>(0x80 | opcode)};
  const std::uint64_t n = payload.size();
  if (n <= 125) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n <= 0xFFFF) {
    // 126 announces a two-byte length, high byte first: 300 becomes 126, 1, 44.
    out.push_back(126);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    // 127 announces an eight-byte length, high byte first: 70000 ends in the bytes 1, 17, 112
    // after five zeros.
    out.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8)
      out.push_back(static_cast<std::uint8_t>(n >> shift));
  }
  core::append(out, payload);
  return out;
}

core::Bytes server_frame(std::uint8_t opcode, std::string_view text) {
  return server_frame(opcode, core::as_bytes(text));
}

// One connection in a form that hides whether it is TLS. serve fills the members in as the
// connection advances, so reader is unusable until the request head has been read.
struct PipeServer::Client {
  std::shared_ptr<WsConnection> connection;
  WsReadHalf reader;
  std::function<void()> close;
};

PipeServer::PipeServer(asio::io_context& io, PipeServerOptions options)
    : io_(io),
      options_(std::move(options)),
      tls_context_(asio::ssl::context::tls_server),
      acceptor_(io, tcp::endpoint(asio::ip::make_address(options_.bind), options_.port)) {
  // Read back from the socket because port 0 lets the system choose. The acceptor is already
  // bound, so url() works before the context runs.
  port_ = acceptor_.local_endpoint().port();
  if (options_.tls) {
    const auto& ca = test_ca();
    tls_context_.use_certificate_chain(asio::buffer(ca.server_cert_pem));
    tls_context_.use_private_key(asio::buffer(ca.server_key_pem), asio::ssl::context::pem);
  }
  asio::co_spawn(io_, accept_loop(), asio::detached);
}

PipeServer::~PipeServer() {
  stop();
}

std::string PipeServer::url(std::string_view path) const {
  return fmt::format("{}://{}:{}{}", options_.tls ? "wss" : "ws", options_.bind, port_, path);
}

void PipeServer::stop() {
  if (stopped_) return;
  stopped_ = true;
  std::error_code ignored;
  acceptor_.close(ignored);
  close_all();
}

// Closing the sockets makes pending reads fail, which ends the coroutines behind them. The
// acceptor stays open, so new clients can still connect unless stop() closed it.
void PipeServer::close_all() {
  for (auto& weak : clients_) {
    if (auto client = weak.lock()) client->close();
  }
  waiting_.clear();
}

asio::awaitable<void> PipeServer::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(ws_use_tuple);
    // Also the normal way out: stop() closes the acceptor, which fails the pending accept.
    if (ec) co_return;
    // Like a real pairing service: relayed frames go out without Nagle's delay.
    std::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> PipeServer::serve(tcp::socket socket) {
  auto client = std::make_shared<Client>(Client{nullptr, WsReadHalf(nullptr), {}});
  if (options_.tls) {
    auto connection = std::make_shared<TlsConnection>(
        asio::ssl::stream<tcp::socket>(std::move(socket), tls_context_));
    auto [ec] =
        co_await connection->stream().async_handshake(asio::ssl::stream_base::server, ws_use_tuple);
    if (ec) co_return;
    client->connection = connection;
    client->close = [weak = std::weak_ptr(connection)] {
      std::error_code ignored;
      // Closes the TCP socket under the TLS layer without a TLS goodbye, so the client sees the
      // connection cut.
      if (auto c = weak.lock()) c->stream().lowest_layer().close(ignored);
    };
  } else {
    auto connection = std::make_shared<TcpConnection>(std::move(socket));
    client->connection = connection;
    client->close = [weak = std::weak_ptr(connection)] {
      std::error_code ignored;
      if (auto c = weak.lock()) c->stream().close(ignored);
    };
  }
  clients_.push_back(client);
  // stop() may have run during the TLS handshake, when close_all could not yet find this client in
  // the list.
  if (stopped_) client->close();

  std::string head;
  char chunk[1024];
  // Bytes read past the blank line stay in head and never reach the frame reader. That works
  // because a WebSocket client waits for the answer before it sends frames.
  while (head.find("\r\n\r\n") == std::string::npos) {
    auto [ec, n] = co_await client->connection->read_some(asio::buffer(chunk));
    if (ec) co_return;
    head.append(chunk, n);
  }
  requests_.push_back(head);
  // Skips the four characters of "GET " and stops at the next space: "GET /x HTTP/1.1" gives "/x".
  const auto path = head.substr(4, head.find(' ', 4) - 4);
  // Never answers but goes on reading, so the client has to give up by itself; its leaving ends
  // the loop.
  if (options_.mode == PipeServerMode::Silent) {
    for (;;) {
      auto [ec, n] = co_await client->connection->read_some(asio::buffer(chunk));
      if (ec) break;
    }
    co_return;
  }
  const auto key = header_value(head, "Sec-WebSocket-Key");
  client->reader = WsReadHalf(client->connection);

  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  switch (options_.mode) {
    case PipeServerMode::Refuse:
      answer = fmt::format("HTTP/1.1 {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                           status_text(options_.refuse_status));
      (void)co_await write_all(*client->connection, core::as_bytes(answer));
      // Ends only the sending side, after the refusal has been written.
      client->connection->shutdown_write();
      co_return;
    case PipeServerMode::BadAcceptKey:
      answer += "Sec-WebSocket-Accept: " + swap_case(websocket_accept_key(key)) + "\r\n\r\n";
      break;
    case PipeServerMode::NoAcceptKey:
      answer += "\r\n";
      break;
    default:
      answer += "Sec-WebSocket-Accept: " + websocket_accept_key(key) + "\r\n\r\n";
      break;
  }
  core::Bytes first(answer.begin(), answer.end());
  // The first script entry goes out in the same write as the handshake answer, so a client may get
  // both in one read and must keep what follows the head. The later script loop therefore starts
  // at 1.
  if (options_.mode == PipeServerMode::Script && !options_.script.empty()) {
    core::append(first, options_.script.front());
  }
  if (co_await write_all(*client->connection, first)) co_return;

  if (options_.mode == PipeServerMode::Pair) {
    auto it = waiting_.find(path);
    if (it == waiting_.end()) {
      // serve ends here, and the map entry keeps the client alive until a partner asks for the
      // same path.
      waiting_.emplace(path, client);
      co_return;
    }
    auto partner = it->second;
    // Removed before the first await below, since another serve could run there and take the same
    // partner for a third client.
    waiting_.erase(it);
    const auto pairing = server_frame(ws_opcode::kText, options_.pairing_text);
    if (co_await write_all(*partner->connection, pairing)) co_return;
    if (co_await write_all(*client->connection, pairing)) co_return;
    // Started only after both pairing messages are out, so they come before any relayed frame and
    // no two writes on one connection overlap.
    asio::co_spawn(io_, relay(partner, client), asio::detached);
    asio::co_spawn(io_, relay(client, partner), asio::detached);
    co_return;
  }

  if (options_.mode == PipeServerMode::Script) {
    for (std::size_t i = 1; i < options_.script.size(); ++i) {
      if (co_await write_all(*client->connection, options_.script[i])) co_return;
    }
    if (options_.close_after_script) {
      client->close();
      co_return;
    }
  }
  // Record what the client sends until it goes away.
  for (;;) {
    auto frame = co_await ws_read_frame(client->reader);
    if (!frame) co_return;
    received_.push_back(*frame);
    // Called after the frame is stored, so the callback can already find it in the list.
    if (on_frame_) on_frame_();
  }
}

// Carries frames one way until a read or write fails. Frames are built anew without a mask,
// keeping opcode and payload.
asio::awaitable<void> PipeServer::relay(std::shared_ptr<Client> from, std::shared_ptr<Client> to) {
  for (;;) {
    auto frame = co_await ws_read_frame(from->reader);
    if (!frame) break;
    relayed_.push_back(*frame);
    if (on_frame_) on_frame_();
    // Still reads and records when relaying is off, so the sender's writes are not held up.
    if (!options_.relay_frames) continue;
    if (co_await write_all(*to->connection, server_frame(frame->opcode, frame->payload))) break;
    // relayed_ counts both directions together. With a limit of 3, two frames one way and one the
    // other close both ends, after the third has been passed on.
    if (options_.close_after_frames && relayed_.size() >= *options_.close_after_frames) {
      from->close();
      to->close();
      co_return;
    }
  }
  // Passes the end of one side on to the other, whose own relay then ends too.
  if (options_.relay_frames) to->close();
}

// Runs the task to its end on io and rethrows what it threw. The context is left stopped, so a
// second call on it needs a restart first.
void run_test(asio::io_context& io, asio::awaitable<void> task) {
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    error = e;
    done = true;
    // A server's pending accept would otherwise keep run() from returning after the task is done.
    io.stop();
  });
  io.run();
  if (error) std::rethrow_exception(error);
  // Reached when run() returns with the task still suspended, for example because no work was left
  // to wake it.
  if (!done) throw std::runtime_error("test task did not finish");
}

// Returns what arrived before the first error of whatever kind; unlike an end-of-stream check, it
// does not tell them apart.
asio::awaitable<std::string> read_to_end(DuplexStream& stream) {
  std::string out;
  char chunk[1000];
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), ws_use_tuple);
    out.append(chunk, n);
    if (ec) co_return out;
  }
}

asio::awaitable<std::string> read_exactly(DuplexStream& stream, std::size_t n) {
  std::string out(n, '\0');
  auto [ec, got] = co_await asio::async_read(stream, asio::buffer(out), ws_use_tuple);
  EXPECT_FALSE(ec) << ec.message();
  // After a short read this cuts the string to the bytes that came, so the zero filler is not
  // taken for data.
  out.resize(got);
  co_return out;
}

}  // namespace vovere::net::test
