#pragma once
// A small rendezvous pipe service for the pipe tests, on 127.0.0.1 with ws:// or wss:// (a
// private test CA): it pairs the two clients that ask for the same path, sends each the pairing
// text and relays frames between them, and misbehaves on request.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>
#include <asio/ssl.hpp>

#include "core/bytes.hpp"
#include "net/pipe/duplex_pipe.hpp"
#include "net/pipe/ws_frame.hpp"
#include "net/pipe/ws_stream.hpp"

namespace vovere::net::test {

// A private certification authority and one server certificate for 127.0.0.1, in PEM.
struct TestCa {
  std::string ca_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
};
const TestCa& test_ca();

// A server frame: FIN set, unmasked, the shortest length form.
core::Bytes server_frame(std::uint8_t opcode, core::ByteView payload);
core::Bytes server_frame(std::uint8_t opcode, std::string_view text);

enum class PipeServerMode {
  Pair,          // pair by path, send the pairing text, relay frames
  NeverPair,     // upgrade, then never pair
  Refuse,        // answer with `refuse_status`
  BadAcceptKey,  // 101 with the accept key in another letter case
  NoAcceptKey,   // 101 without Sec-WebSocket-Accept
  Script,        // upgrade, send `script`, then record what the client sends
  Silent,        // read the request, never answer
};

struct PipeServerOptions {
  PipeServerMode mode = PipeServerMode::Pair;
  // Where the service listens (port 0: any free port).
  std::string bind = "127.0.0.1";
  std::uint16_t port = 0;
  bool tls = false;
  int refuse_status = 200;
  std::string pairing_text = R"({"paired":true})";
  // Script: chunks written one by one after the 101 answer (the first one in the same write).
  std::vector<core::Bytes> script;
  bool close_after_script = false;  // Script: then close the socket
  // Pair: after this many relayed frames, both sockets are closed (mid-stream).
  std::optional<std::size_t> close_after_frames;
  // Pair: false to pair and then relay nothing (frames are read and dropped).
  bool relay_frames = true;
};

class PipeServer {
 public:
  PipeServer(asio::io_context& io, PipeServerOptions options);
  ~PipeServer();

  // "ws://{bind}:{port}/pipe" or "wss://...".
  std::string url(std::string_view path = "/pipe") const;
  std::uint16_t port() const { return port_; }

  // Request heads received, in order.
  const std::vector<std::string>& requests() const { return requests_; }
  // Frames received from clients outside Pair mode (unmasked).
  const std::vector<WsFrame>& received() const { return received_; }
  // Frames relayed so far in Pair mode, with their opcodes, in both directions.
  const std::vector<WsFrame>& relayed() const { return relayed_; }
  // Calls `fn` whenever a client frame arrives (after recording it).
  void on_frame(std::function<void()> fn) { on_frame_ = std::move(fn); }

  void stop();

 private:
  struct Client;
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(asio::ip::tcp::socket socket);
  asio::awaitable<void> relay(std::shared_ptr<Client> from, std::shared_ptr<Client> to);
  void close_all();

  asio::io_context& io_;
  PipeServerOptions options_;
  asio::ssl::context tls_context_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::map<std::string, std::shared_ptr<Client>> waiting_;
  std::vector<std::weak_ptr<Client>> clients_;
  std::vector<std::string> requests_;
  std::vector<WsFrame> received_;
  std::vector<WsFrame> relayed_;
  std::function<void()> on_frame_;
  bool stopped_ = false;
};

// Runs `task` on `io` until it returns, then stops `io` (pipe tasks left running are
// destroyed with it). Rethrows an exception of the task.
void run_test(asio::io_context& io, asio::awaitable<void> task);

// Reads until the stream reports an error or its end.
asio::awaitable<std::string> read_to_end(DuplexStream& stream);
// Reads `n` bytes; a failure is a test failure and the bytes read so far are returned.
asio::awaitable<std::string> read_exactly(DuplexStream& stream, std::size_t n);

}  // namespace vovere::net::test
