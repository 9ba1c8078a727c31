// open_pipe against the test pairing service: the upgrade request, every upgrade and pairing
// failure, the pairing wait, and byte streams between two paired clients.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <chrono>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/core.h>
#include <gtest/gtest.h>

#include "net/pipe/open_pipe.hpp"
#include "net/pipe/ws_handshake.hpp"
#include "net/pipe/ws_stream.hpp"
#include "pipe_fixture.hpp"

namespace vovere::net {
namespace {

using namespace std::chrono_literals;
using test::PipeServer;
using test::PipeServerMode;
using test::PipeServerOptions;
using test::read_exactly;
using test::read_to_end;
using test::run_test;
using test::server_frame;

PipeSettings test_settings() {
  PipeSettings settings;
  settings.trust.extra_pems = {test::test_ca().ca_pem};
  return settings;
}

// `text` is taken by value because the buffer only refers to it: the coroutine frame keeps the
// string alive until the write completes. The stream is a reference, so the caller must keep it
// until the call is awaited.
asio::awaitable<void> write_text(DuplexStream& stream, std::string text) {
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(text), ws_use_tuple);
  // Coroutines here use EXPECT, since the plain `return` inside an ASSERT does not compile in a
  // coroutine.
  EXPECT_FALSE(ec) << ec.message();
  (void)n;
}

// Waits (in small steps, without any time limit of its own) until `done` holds.
asio::awaitable<void> wait_until(std::function<bool()> done) {
  // Client and service share one io_context, so waiting has to suspend. A blocking loop would keep
  // the service from ever making `done` true.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!done()) {
    timer.expires_after(2ms);
    co_await timer.async_wait(ws_use_tuple);
  }
}

// Two clients that the service pairs by one token.
asio::awaitable<std::tuple<NetResult<DuplexStream>, NetResult<DuplexStream>>> open_two(const PipeServer& server) {
  using namespace asio::experimental::awaitable_operators;
  // Lives in this coroutine's frame, which stays until both opens are finished.
  const auto settings = test_settings();
  // Both opens must run at the same time: the first client is paired only when the second arrives,
  // so awaiting them one after the other would use up the first one's 5 s wait.
  co_return co_await (open_pipe(server.url(), "same", 5s, settings) &&
                      open_pipe(server.url(), "same", 5s, settings));
}

class PipeOpen : public ::testing::TestWithParam<bool> {
 protected:
  bool tls() const { return GetParam(); }
  PipeServerOptions options(PipeServerMode mode) const {
    PipeServerOptions out;
    out.mode = mode;
    out.tls = tls();
    return out;
  }
  // As a fixture member it outlives the PipeServer that a test body creates on it and that holds a
  // reference to it.
  asio::io_context io_;
};

TEST_P(PipeOpen, RequestLine) {
  auto opts = options(PipeServerMode::Script);
  // The script sends the pairing text itself, so a single client is enough to complete open_pipe.
  opts.script = {server_frame(ws_opcode::kText, R"({"paired":true})")};
  PipeServer server(io_, opts);
  // The closure is a temporary that lives until run_test returns, which keeps the captures valid
  // for the coroutine. Creating the awaitable in one statement and running it in a later one would
  // leave it with a destroyed closure.
  run_test(io_, [&]() -> asio::awaitable<void> {
    auto stream = co_await open_pipe(server.url("/pipe///"), "abc", 5s, test_settings());
    EXPECT_TRUE(stream) << (stream ? "" : stream.error().display());
  }());
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string& head = server.requests()[0];
  EXPECT_TRUE(head.starts_with("GET /pipe/abc HTTP/1.1\r\n")) << head;
  const auto connection = head.find("\r\nConnection: Upgrade\r\n");
  const auto upgrade = head.find("\r\nUpgrade: websocket\r\n");
  const auto version = head.find("\r\nSec-WebSocket-Version: 13\r\n");
  const auto key = head.find("\r\nSec-WebSocket-Key: ");
  // The substr below needs this position. The other three need no such check: a missing header
  // gives npos, the largest value, and then one of the order comparisons fails.
  ASSERT_NE(key, std::string::npos) << head;
  EXPECT_LT(connection, upgrade);
  EXPECT_LT(upgrade, version);
  EXPECT_LT(version, key);
  // The match begins with its own line break; + 2 steps over it, or this search would find that
  // one again.
  const auto key_end = head.find("\r\n", key + 2);
  // 21 is the length of "\r\nSec-WebSocket-Key: ", 2 + 17 + 2 characters.
  const std::string key_text = head.substr(key + 21, key_end - key - 21);
  // Sixteen random-size-independent bytes in base64 always take 24 characters, the last two being
  // padding.
  EXPECT_EQ(key_text.size(), 24u);
  EXPECT_TRUE(key_text.ends_with("==")) << key_text;
  EXPECT_NE(head.find(fmt::format("\r\nHost: 127.0.0.1:{}\r\n", server.port())), std::string::npos);
}

TEST_P(PipeOpen, FailuresOfTheUpgradeAndTheWait) {
  struct Case {
    const char* name;
    PipeServerMode mode;
    // Read by the service in Refuse mode only; the other rows leave it at 0.
    int status = 0;
    std::vector<core::Bytes> script = {};
    bool close_after_script = false;
    // The expected error after the common "transport error: " prefix.
    const char* text = "";
  };
  // The length is 0x02100001 = 34,603,009, one byte over the limit of the frame decoder. No
  // payload follows, so the client has to give up on the header alone.
  core::Bytes too_large = {0x82, 127, 0, 0, 0, 0, 0x02, 0x10, 0, 1};
  // Failures up to the checked upgrade answer are reported as "pipe connect", later ones as "pipe
  // wait". Texts that are no pairing signal are skipped, not treated as errors: in that row the
  // failure comes from the socket closing afterwards.
  const Case cases[] = {
      {"status 200", PipeServerMode::Refuse, 200, {}, false, "pipe connect: refused: 200 OK"},
      {"status 403",
       PipeServerMode::Refuse,
       403,
       {},
       false,
       "pipe connect: refused: 403 Forbidden"},
      {"accept key in another case",
       PipeServerMode::BadAcceptKey,
       0,
       {},
       false,
       "pipe connect: not a WebSocket answer"},
      {"no accept key",
       PipeServerMode::NoAcceptKey,
       0,
       {},
       false,
       "pipe connect: not a WebSocket answer"},
      {"no answer", PipeServerMode::Silent, 0, {}, false, "pipe connect: timed out"},
      {"never paired",
       PipeServerMode::NeverPair,
       0,
       {},
       false,
       "pipe wait: the other end never came"},
      {"close frame",
       PipeServerMode::Script,
       0,
       {server_frame(ws_opcode::kClose, "\x03\xe8")},
       false,
       "pipe wait: closed"},
      {"texts that are not the pairing signal, then the end",
       PipeServerMode::Script,
       0,
       {server_frame(ws_opcode::kText, "paired"),
        server_frame(ws_opcode::kText, R"({"paired":false})"),
        server_frame(ws_opcode::kText, R"({"paired":"yes"})")},
       true,
       "pipe wait: early eof"},
      {"end inside a frame",
       PipeServerMode::Script,
       0,
       {core::Bytes{0x81, 0x10, '{'}},
       true,
       "pipe wait: early eof"},
      {"oversized frame",
       PipeServerMode::Script,
       0,
       {too_large},
       false,
       "pipe wait: message too large"},
  };
  for (const auto& c : cases) {
    // run_test stops the context it was given, so each case gets a new one, with a new service on
    // it.
    asio::io_context io;
    auto opts = options(c.mode);
    opts.refuse_status = c.status;
    opts.script = c.script;
    opts.close_after_script = c.close_after_script;
    PipeServer server(io, opts);
    auto settings = test_settings();
    // Two separate limits: this one bounds the upgrade and ends the "no answer" row, while the 300
    // ms passed to open_pipe bounds the pairing wait and ends "never paired". Both are short
    // because those rows run until the limit.
    settings.request_timeout = 300ms;
    std::string text;
    run_test(io, [&]() -> asio::awaitable<void> {
      auto stream = co_await open_pipe(server.url(), "tok", 300ms, settings);
      EXPECT_FALSE(stream) << c.name;
      if (!stream) text = stream.error().display();
    }());
    EXPECT_EQ(text, std::string("transport error: ") + c.text) << c.name;
  }
}

TEST_P(PipeOpen, PingDuringTheWaitIsAnswered) {
  auto opts = options(PipeServerMode::Script);
  // The ping comes before the pairing text, so it has to be answered while open_pipe is still
  // waiting.
  opts.script = {server_frame(ws_opcode::kPing, "ping payload"),
                 server_frame(ws_opcode::kText, R"({"paired": true, "peer": "other"})")};
  PipeServer server(io_, opts);
  run_test(io_, [&]() -> asio::awaitable<void> {
    auto stream = co_await open_pipe(server.url(), "tok", 5s, test_settings());
    EXPECT_TRUE(stream);
    // open_pipe can return before the service has read the pong. Leaving now would stop the
    // io_context and the frame might never be recorded.
    co_await wait_until([&] { return !server.received().empty(); });
  }());
  ASSERT_FALSE(server.received().empty());
  const core::Bytes payload = {'p', 'i', 'n', 'g', ' ', 'p', 'a', 'y', 'l', 'o', 'a', 'd'};
  // The pong repeats the ping's payload and is the first frame the client sends.
  EXPECT_EQ(server.received()[0], (WsFrame{ws_opcode::kPong, payload}));
}

TEST_P(PipeOpen, BinaryBeforeThePairingIsTheFirstData) {
  auto opts = options(PipeServerMode::Script);
  // No pairing text is sent at all: a binary frame counts as proof of the pairing, and its bytes
  // must still reach the reader.
  opts.script = {server_frame(ws_opcode::kBinary, "early"),
                 server_frame(ws_opcode::kBinary, "+more")};
  PipeServer server(io_, opts);
  run_test(io_, [&]() -> asio::awaitable<void> {
    auto stream = co_await open_pipe(server.url(), "tok", 5s, test_settings());
    EXPECT_TRUE(stream);
    if (stream) {
      // Frame borders vanish in the stream: 5 bytes of "early" and 5 of "+more" are read as one
      // run of 10.
      EXPECT_EQ(co_await read_exactly(*stream, 10), "early+more");
    }
  }());
}

TEST_P(PipeOpen, TwoClientsWithOneTokenExchangeBytes) {
  PipeServer server(io_, options(PipeServerMode::Pair));
  run_test(io_, [&]() -> asio::awaitable<void> {
    auto [a, b] = co_await open_two(server);
    EXPECT_TRUE(a && b);
    // Leaves before a failed result is dereferenced; the EXPECT above only records the failure.
    if (!a || !b) co_return;
    co_await write_text(*a, "from a");
    EXPECT_EQ(co_await read_exactly(*b, 6), "from a");
    const std::string big(200'000, 'b');
    co_await write_text(*b, big);
    // The bytes may arrive in several pieces, so the read goes on until the full count is there.
    EXPECT_EQ(co_await read_exactly(*a, big.size()), big);
    // Dropping one end sends its close frame; the other end reads end of stream.
    a->close();
    // All data was consumed above, so only the end of the stream is left to read.
    EXPECT_EQ(co_await read_to_end(*b), "");
  }());
  bool close_relayed = false;
  // The list holds the frames of both directions in one order, so the close frame is searched for
  // instead of expected at a fixed place.
  for (const auto& frame : server.relayed()) {
    if (frame == WsFrame{ws_opcode::kClose, {0x03, 0xE8}}) close_relayed = true;
  }
  EXPECT_TRUE(close_relayed);
}

// The process's TCP sockets connected to `port` on loopback, and whether each has TCP_NODELAY.
std::vector<bool> nodelay_of_sockets_to(std::uint16_t port) {
  std::vector<bool> out;
  // The streams do not expose their sockets, so the descriptors are probed by number. Those that
  // are closed or no connected socket fail getpeername and are skipped.
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_storage peer{};
    socklen_t len = sizeof(peer);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    if (peer.ss_family != AF_INET) continue;
    // Matches the client ends only: a socket accepted by the service has the client's own port as
    // its peer. The port is stored in network byte order, hence ntohs.
    if (ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port) != port) continue;
    int on = 0;
    socklen_t on_len = sizeof(on);
    if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &on_len) != 0) continue;
    out.push_back(on != 0);
  }
  return out;
}

// Two frames written back to back would otherwise wait for the service's delayed
// acknowledgement, about 40 ms, before the second leaves.
TEST_P(PipeOpen, TheSocketsToTheServiceSendWithoutNaglesDelay) {
  PipeServer server(io_, options(PipeServerMode::Pair));
  std::vector<bool> nodelay;
  run_test(io_, [&]() -> asio::awaitable<void> {
    auto [a, b] = co_await open_two(server);
    EXPECT_TRUE(a && b);
    if (!a || !b) co_return;
    // Has to happen while both streams are open, since closed sockets can no longer be found by
    // the scan.
    nodelay = nodelay_of_sockets_to(server.port());
    a->close();
    b->close();
  }());
  // Two entries are expected, so the test also fails when the scan misses one of the client
  // sockets.
  EXPECT_EQ(nodelay, (std::vector<bool>{true, true}));
}

TEST_P(PipeOpen, ServiceClosingMidStreamEndsBothStreams) {
  auto opts = options(PipeServerMode::Pair);
  // The single frame written below reaches this count, so the service closes both sockets right
  // after relaying it.
  opts.close_after_frames = 1;
  PipeServer server(io_, opts);
  run_test(io_, [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    const auto settings = test_settings();
    auto [a, b] = co_await (open_pipe(server.url(), "t", 5s, settings) &&
                            open_pipe(server.url(), "t", 5s, settings));
    EXPECT_TRUE(a && b);
    if (!a || !b) co_return;
    co_await write_text(*a, "only");
    // The data relayed before the close must still be delivered, and only then the end.
    EXPECT_EQ(co_await read_to_end(*b), "only");
    // The sender was sent nothing, and its stream ends as well.
    EXPECT_EQ(co_await read_to_end(*a), "");
  }());
}

// Bool() yields false and true; the lambda turns them into readable test name endings.
INSTANTIATE_TEST_SUITE_P(WsAndWss, PipeOpen, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "wss" : "ws"; });

TEST(PipeOpenErrors, ConnectAndClientFailures) {
  asio::io_context io;
  std::uint16_t closed_port = 0;
  {
    // Binding to port 0 gets a free port from the system. The acceptor closes at the end of this
    // block, so nothing listens there when the client connects.
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = probe.local_endpoint().port();
  }
  PipeServerOptions wss;
  wss.mode = PipeServerMode::NeverPair;
  wss.tls = true;
  PipeServer server(io, wss);
  run_test(io, [&]() -> asio::awaitable<void> {
    auto refused = co_await open_pipe(fmt::format("ws://127.0.0.1:{}/pipe", closed_port), "t", 1s);
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_TRUE(refused.error().display().starts_with(
          "transport error: pipe connect: TCP connect failed: "))
          << refused.error().display();
    }

    PipeSettings untrusted;
    // Without the system roots and the test CA, no trusted root matches the service's certificate,
    // and the TLS handshake fails.
    untrusted.trust.system_roots = false;
    auto unverified = co_await open_pipe(server.url(), "t", 1s, untrusted);
    EXPECT_FALSE(unverified);
    if (!unverified) {
      EXPECT_TRUE(unverified.error().display().starts_with(
          "transport error: pipe connect: TLS with the service failed: "))
          << unverified.error().display();
    }

    PipeSettings broken;
    // This PEM text cannot be read, so the failure belongs to the "client" step, the setup, and
    // not to "connect".
    broken.trust.extra_pems = {"not a certificate"};
    auto client = co_await open_pipe(server.url(), "t", 1s, broken);
    EXPECT_FALSE(client);
    if (!client) {
      EXPECT_TRUE(client.error().display().starts_with("transport error: pipe client: "))
          << client.error().display();
    }

    // The upper-case scheme is refused in the "url" step, with the URL repeated unchanged.
    auto scheme = co_await open_pipe("WS://127.0.0.1/pipe/", "t", 1s);
    EXPECT_FALSE(scheme);
    if (!scheme) {
      EXPECT_EQ(scheme.error().display(),
                "transport error: pipe url: not ws:// or wss://: WS://127.0.0.1/pipe/");
    }
  }());
}

}  // namespace
}  // namespace vovere::net
