/*
 * Tests how a host learns its public address, from checking one STUN reply up to whole discovery
 * behind a NAT. A shared table of replies goes first straight through the checker and then over a
 * loopback UDP socket, so both paths must give the same address or error text. Small UDP and HTTP
 * servers, run as coroutines on the client's own io_context, then script silence, retries and
 * fallbacks. The later tests use a real STUN server or network namespaces, and where a needed tool
 * is missing they skip, or fail in CI.
 */
#include "net/discovery/stun.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "discovery/discovery_support.hpp"
#include "discovery/nat_lab.hpp"
#include "net/runtime.hpp"
#include "support/netns.hpp"

namespace vovere::net::discovery {
namespace {

using core::Bytes;
using test_support::addr;
using test_support::run_until_done;
using namespace std::chrono_literals;

const StunTransactionId kId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// A STUN message: type, header length, cookie, transaction id, then the attribute bytes.
Bytes message(std::uint16_t type, const StunTransactionId& id, const Bytes& attrs,
              std::optional<std::uint16_t> length = std::nullopt,
              std::uint32_t cookie = kStunMagicCookie) {
  // The length and cookie can be overridden to make a header that does not match its body; without
  // a length the size of attrs is used.
  const std::uint16_t len = length.value_or(static_cast<std::uint16_t>(attrs.size()));
  Bytes out = {static_cast<std::uint8_t>(type >> 8),    static_cast<std::uint8_t>(type),
               static_cast<std::uint8_t>(len >> 8),     static_cast<std::uint8_t>(len),
               static_cast<std::uint8_t>(cookie >> 24), static_cast<std::uint8_t>(cookie >> 16),
               static_cast<std::uint8_t>(cookie >> 8),  static_cast<std::uint8_t>(cookie)};
  out.insert(out.end(), id.begin(), id.end());
  out.insert(out.end(), attrs.begin(), attrs.end());
  return out;
}

// The length field holds the value's size without the padding: attr(0x8028, {1, 2, 3}) has length
// 3 but takes 8 bytes, four of header, three of value and one zero. A given length replaces the
// true one and leaves the bytes as they are.
Bytes attr(std::uint16_t type, const Bytes& value, std::optional<std::uint16_t> length = {}) {
  const std::uint16_t len = length.value_or(static_cast<std::uint16_t>(value.size()));
  Bytes out = {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
               static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
  out.insert(out.end(), value.begin(), value.end());
  while (out.size() % 4 != 0) out.push_back(0);
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// MAPPED-ADDRESS of 198.18.3.4:5000 and an XOR-MAPPED-ADDRESS of 203.0.113.7:40000.
const Bytes kMapped = attr(0x0001, {0, 1, 0x13, 0x88, 198, 18, 3, 4});
// Port and address are XORed with the magic cookie 0x2112A442: 0xBD52 ^ 0x2112 = 0x9C40 = 40000,
// and 0xEA ^ 0x21 = 0xCB = 203. The result differs from kMapped, so a test can tell which
// attribute was used.
const Bytes kXorMapped = attr(0x0020, {0x00, 0x01, 0xBD, 0x52, 0xEA, 0x12, 0xD5, 0x45});
// Family byte 2 marks IPv6, with a 16-byte address. A reply that holds just this attribute counts
// as having no mapped address.
const Bytes kMappedV6 = attr(
    0x0001, Bytes{0, 2, 0x13, 0x88, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});

// answer builds the reply from the transaction id it is given, so one table works both with the
// fixed kId and with the id of a live query. want is the address or the exact error text.
struct StunCase {
  const char* name;
  std::function<Bytes(const StunTransactionId&)> answer;
  std::expected<SocketAddr, std::string> want;
};

std::vector<StunCase> stun_cases() {
  // Captured by copy below, as the returned cases outlive this function.
  const StunTransactionId other = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  return {
      {"19 bytes",
       [](auto& id) {
         Bytes m = message(0x0101, id, {});
         m.resize(19);
         return m;
       },
       std::unexpected("response too short (19 bytes)")},
      {"error response", [](auto& id) { return message(0x0111, id, kMapped); },
       std::unexpected("unexpected message type 0x0111")},
      {"wrong cookie", [](auto& id) { return message(0x0101, id, kMapped, {}, 0x2112A443); },
       std::unexpected("wrong magic cookie 0x2112a443")},
      {"foreign transaction id", [other](auto&) { return message(0x0101, other, kMapped); },
       std::unexpected("transaction ID mismatch")},
      {"length past the bytes", [](auto& id) { return message(0x0101, id, kMapped, 16); },
       std::unexpected("response truncated")},
      {"attribute past the length, address before it",
       [](auto& id) {
         // The second attribute claims 40 bytes and has 4. The address found before it still
         // counts, and the broken tail is not reported as an error.
         return message(0x0101, id, cat({kMapped, attr(0x8022, {1, 2, 3, 4}, 40)}));
       },
       addr("198.18.3.4:5000")},
      {"family 2 only", [](auto& id) { return message(0x0101, id, kMappedV6); },
       std::unexpected("no mapped-address attribute found in STUN response")},
      {"no attributes", [](auto& id) { return message(0x0101, id, {}); },
       std::unexpected("no mapped-address attribute found in STUN response")},
      {"short address value",
       [](auto& id) {
         // Seven bytes, where an IPv4 value needs eight. Padding fills it to eight on the wire, so
         // the parser has to go by the declared length.
         return message(0x0101, id, attr(0x0020, {0, 1, 2, 3, 4, 5, 6}));
       },
       std::unexpected("no mapped-address attribute found in STUN response")},
      {"mapped then xor",
       [](auto& id) {
         // The XOR form wins wherever it stands; this order shows that the parser does not settle
         // for the first address it meets.
         return message(0x0101, id, cat({kMapped, kXorMapped}));
       },
       addr("203.0.113.7:40000")},
      {"xor then mapped",
       [](auto& id) {
         return message(0x0101, id, cat({kXorMapped, kMapped}));
       },
       addr("203.0.113.7:40000")},
      {"mapped only, unknown attribute first",
       [](auto& id) {
         // The 3-byte value is followed by one byte of padding. A parser that did not skip it
         // would look for the next attribute one byte too early.
         return message(0x0101, id, cat({attr(0x8028, {1, 2, 3}), kMapped}));
       },
       addr("198.18.3.4:5000")},
      {"bytes beyond the length ignored",
       [](auto& id) {
         return cat({message(0x0101, id, kMapped), kXorMapped});
       },
       addr("198.18.3.4:5000")},
  };
}

TEST(StunResponse, RefusalsComeInTheOrderOfTheChecks) {
  for (const auto& c : stun_cases()) {
    EXPECT_EQ(check_stun_response(c.answer(kId), kId), c.want) << c.name;
  }
  const auto request = stun_binding_request(kId);
  EXPECT_EQ(Bytes(request.begin(), request.end()), message(0x0001, kId, {}));
}

// A UDP server on loopback that answers each request through `answer` (nothing for nullopt).
struct UdpFixture {
  asio::ip::udp::socket socket;
  // Ids in order of arrival. The size after adding one is the number passed to answer, so the
  // first request is number 1.
  std::vector<StunTransactionId> seen;
  std::function<std::optional<Bytes>(const StunTransactionId&, int)> answer;

  explicit UdpFixture(asio::io_context& io)
      : socket(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  std::string server() const {
    return "127.0.0.1:" + std::to_string(socket.local_endpoint().port());
  }

  // Runs until a receive fails. The coroutine uses this object, so the fixture has to stay alive
  // while io is being run.
  asio::awaitable<void> serve() {
    for (;;) {
      std::array<std::uint8_t, 512> buffer{};
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), from, use_tuple);
      if (ec) co_return;
      // Only a bare 20-byte request is recorded and answered; its id sits at bytes 8 to 19.
      if (n != 20) continue;
      StunTransactionId id;
      std::copy(buffer.begin() + 8, buffer.begin() + 20, id.begin());
      seen.push_back(id);
      if (auto reply = answer(id, static_cast<int>(seen.size()))) {
        co_await socket.async_send_to(asio::buffer(*reply), from, use_tuple);
      }
    }
  }
};

// The same table, now through a real socket and with the query's own id. The 3 s timeout and the 2
// s bound together show that a bad reply fails the query, instead of being dropped while it waits
// for a better one.
TEST(QueryStunServer, AnswersFromAHostileFixture) {
  for (const auto& c : stun_cases()) {
    asio::io_context io;
    UdpFixture fixture(io);
    fixture.answer = [&](const StunTransactionId& id, int) { return c.answer(id); };
    asio::co_spawn(io, fixture.serve(), asio::detached);
    const auto started = std::chrono::steady_clock::now();
    auto got = run_until_done(io, query_stun_server(fixture.server(), 3s));
    EXPECT_EQ(got, c.want) << c.name;
    // A foreign answer ends the attempt at once.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << c.name;
  }
}

TEST(QueryStunServer, SilenceTimesOutAfterThreeSeconds) {
  asio::io_context io;
  UdpFixture fixture(io);
  // The socket is bound but does not answer, so the query ends by its own timeout and not by a
  // network error.
  fixture.answer = [](const StunTransactionId&, int) { return std::nullopt; };
  asio::co_spawn(io, fixture.serve(), asio::detached);
  const auto started = std::chrono::steady_clock::now();
  auto got = run_until_done(io, query_stun_server(fixture.server(), 3s));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(got, std::unexpected(std::string("STUN response timed out after 3 s")));
  EXPECT_GE(took, 3s);
  // One request: the query itself does not retry. Repeating is left to discover_public_address.
  EXPECT_EQ(fixture.seen.size(), 1u);
}

TEST(QueryStunServer, NameErrors) {
  asio::io_context io;
  auto got = run_until_done(io, query_stun_server("[::1]:3478", 1s));
  EXPECT_EQ(got, std::unexpected(std::string("no IPv4 address resolved for [::1]:3478")));
  // The .invalid domain is reserved and does not resolve. The text after the prefix can differ
  // between systems, so it is not compared.
  got = run_until_done(io, query_stun_server("no-such-host.invalid:3478", 1s));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().starts_with("DNS lookup failed for no-such-host.invalid:3478: "))
      << got.error();
}

// Short timeouts keep the silent servers cheap: two STUN attempts without an answer cost about 600
// ms.
PublicAddressSettings settings_with(std::vector<std::string> servers,
                                    std::vector<EchoService> echo = {}) {
  PublicAddressSettings s;
  s.stun_servers = std::move(servers);
  s.echo_services = std::move(echo);
  s.stun_timeout = 300ms;
  s.echo_connect_timeout = 1s;
  s.echo_read_timeout = 500ms;
  return s;
}

TEST(DiscoverPublicAddress, RetriesOnceWithANewIdThenMovesOn) {
  asio::io_context io;
  UdpFixture first(io), second(io);
  const StunTransactionId foreign = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
  // The first server answers foreign ids, then a private address: both attempts fail.
  first.answer = [&](const StunTransactionId& id, int n) -> std::optional<Bytes> {
    // kMapped holds an address that discovery accepts further down, so this attempt can fail only
    // because of the id.
    if (n == 1) return message(0x0101, foreign, kMapped);
    // The id is right but the address is private, so the reply parses and discovery then refuses
    // it.
    return message(0x0101, id, attr(0x0001, {0, 1, 0x13, 0x88, 192, 168, 1, 20}));
  };
  // The second fails once (silence), then gives the documentation vector (not global) ...
  second.answer = [&](const StunTransactionId& id, int n) -> std::optional<Bytes> {
    if (n == 1) return std::nullopt;
    return message(0x0101, id, kMapped);
  };
  asio::co_spawn(io, first.serve(), asio::detached);
  asio::co_spawn(io, second.serve(), asio::detached);
  auto got = run_until_done(
      io, discover_public_address(4433, settings_with({first.server(), second.server()})));
  EXPECT_EQ(got, addr("198.18.3.4:4433"));
  ASSERT_EQ(first.seen.size(), 2u);
  // A new id per attempt keeps a late answer to the first from being taken for an answer to the
  // second.
  EXPECT_NE(first.seen[0], first.seen[1]);
  ASSERT_EQ(second.seen.size(), 2u);
  EXPECT_NE(second.seen[0], second.seen[1]);
}

TEST(DiscoverPublicAddress, RefusesDocumentationAddressesFromStun) {
  asio::io_context io;
  UdpFixture fixture(io);
  fixture.answer = [&](const StunTransactionId& id, int) {
    return message(0x0101, id, kXorMapped);
  };
  asio::co_spawn(io, fixture.serve(), asio::detached);
  EXPECT_EQ(run_until_done(io, query_stun_server(fixture.server(), 1s)), addr("203.0.113.7:40000"));
  auto got = run_until_done(io, discover_public_address(4433, settings_with({fixture.server()})));
  EXPECT_EQ(got, std::nullopt);
  // One request from the raw query, which hands the address back, and two from discovery, which
  // retries after a refused address as it does after silence.
  EXPECT_EQ(fixture.seen.size(), 3u);
}

// An HTTP server on loopback that answers every connection with `reply`, then (optionally)
// stays silent before closing.
struct EchoFixture {
  asio::ip::tcp::acceptor acceptor;
  std::string reply;
  std::chrono::milliseconds silence{0};
  std::vector<std::string> requests;

  explicit EchoFixture(asio::io_context& io)
      : acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }

  // Serves one connection at a time and closes it when the loop body ends. The close also marks
  // the end of the reply, as the replies used here carry no Content-Length.
  asio::awaitable<void> serve() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
      if (ec) co_return;
      std::string request;
      std::array<char, 1024> buffer;
      while (request.find("\r\n\r\n") == std::string::npos) {
        auto [rec, n] = co_await socket.async_read_some(asio::buffer(buffer), use_tuple);
        if (rec) break;
        request.append(buffer.data(), n);
      }
      requests.push_back(request);
      co_await asio::async_write(socket, asio::buffer(reply), use_tuple);
      if (silence.count() > 0) {
        // The socket stays open during the wait, so the client sees no end of data and has to stop
        // by its own read timeout.
        asio::steady_timer wait(socket.get_executor(), silence);
        co_await wait.async_wait(use_tuple);
      }
    }
  }
};

TEST(FetchEchoIp, ReadsTheBodyRule) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";
  // Without a blank line the whole reply is taken as the body. Spaces and a line feed around the
  // address are dropped, and of a comma list the first entry counts. In the two long replies the
  // bytes beyond the cut are not seen: the trailing x does no harm, and an address after 2048
  // spaces leaves an empty text to parse.
  const struct {
    const char* name;
    std::string reply;
    std::chrono::milliseconds silence;
    std::expected<SocketAddr, std::string> want;
  } cases[] = {
      {"address and line feed", head + "203.0.113.7\n", 0ms, addr("203.0.113.7:0")},
      {"comma list", head + "203.0.113.7, 198.51.100.2", 0ms, addr("203.0.113.7:0")},
      {"IPv6 between spaces", head + " 2001:db8::1 ", 0ms, addr("[2001:db8::1]:0")},
      {"status line only", "HTTP/1.1 200 OK", 0ms,
       std::unexpected(std::string("parse IP 'HTTP/1.1 200 OK': invalid IP address syntax"))},
      {"no head at all", "8.8.8.8", 0ms, addr("8.8.8.8:0")},
      {"part then silence", head + "198.18.0.1", 1500ms, addr("198.18.0.1:0")},
      {"not UTF-8", head + "\xff\xfe", 0ms, std::unexpected(std::string("non-utf8 response"))},
      {"over 2048 bytes", head + "8.8.8.8" + std::string(3000, ' ') + "x", 0ms, addr("8.8.8.8:0")},
      {"body cut at 2048 bytes", head + std::string(2048, ' ') + "8.8.8.8", 0ms,
       std::unexpected(std::string("parse IP '': invalid IP address syntax"))},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    EchoFixture fixture(io);
    fixture.reply = c.reply;
    fixture.silence = c.silence;
    asio::co_spawn(io, fixture.serve(), asio::detached);
    auto settings = settings_with({});
    settings.echo_port = fixture.port();
    const auto started = std::chrono::steady_clock::now();
    auto got = run_until_done(io, fetch_echo_ip({"127.0.0.1", "/ip", "fixture"}, settings));
    EXPECT_EQ(got, c.want) << c.name;
    if (c.silence.count() > 0) {
      // The fixture stays silent for 1500 ms and the client stops after its 500 ms read timeout;
      // the part received by then is used as the body.
      EXPECT_GE(std::chrono::steady_clock::now() - started, settings.echo_read_timeout) << c.name;
    }
    ASSERT_EQ(fixture.requests.size(), 1u) << c.name;
    EXPECT_EQ(
        fixture.requests[0],
        "GET /ip HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nUser-Agent: vovere/1\r\n\r\n");
  }
}

TEST(FetchEchoIp, ConnectFailures) {
  asio::io_context io;
  // Binding and then closing the acceptor yields a port where nothing listens, so the connection
  // is refused.
  asio::ip::tcp::acceptor closed(io,
                                 asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto settings = settings_with({});
  settings.echo_port = closed.local_endpoint().port();
  closed.close();
  auto got = run_until_done(io, fetch_echo_ip({"127.0.0.1", "/", "x"}, settings));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().starts_with("connect: ")) << got.error();
}

TEST(DiscoverPublicAddress, TriesStunThenEchoServicesInOrder) {
  asio::io_context io;
  UdpFixture stun(io);
  stun.answer = [](const StunTransactionId&, int) { return std::nullopt; };
  asio::co_spawn(io, stun.serve(), asio::detached);
  EchoFixture echo(io);
  echo.reply = "HTTP/1.1 200 OK\r\n\r\n203.0.113.7\n";
  asio::co_spawn(io, echo.serve(), asio::detached);
  auto settings =
      settings_with({stun.server()}, {{"127.0.0.1", "/api/", "doc"}, {"localhost", "/ip", "doc2"}});
  settings.echo_port = echo.port();
  // Every echo answer is a documentation address: refused, so nothing is found.
  EXPECT_EQ(run_until_done(io, discover_public_address(9, settings)), std::nullopt);
  // STUN gets its two attempts before the echo services are tried, and a refused echo answer moves
  // discovery on to the next service.
  EXPECT_EQ(stun.seen.size(), 2u);
  ASSERT_EQ(echo.requests.size(), 2u);
  EXPECT_TRUE(echo.requests[0].starts_with("GET /api/ HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  EXPECT_TRUE(echo.requests[1].starts_with("GET /ip HTTP/1.1\r\nHost: localhost\r\n"));

  // serve looks at reply when it writes, so changing it between runs is enough. This address is a
  // global one and is accepted.
  echo.reply = "HTTP/1.1 200 OK\r\n\r\n2606:4700::1111\n";
  EXPECT_EQ(run_until_done(io, discover_public_address(9, settings)), addr("[2606:4700::1111]:9"));
  // The result takes its port from the addresses passed in, here 77 in both.
  EXPECT_EQ(
      run_until_done(io, run_stun_discovery(addr("0.0.0.0:77"), addr("192.168.1.2:77"), settings)),
      addr("[2606:4700::1111]:77"));
}

// A real STUN server: coturn on loopback.
struct Coturn {
  pid_t pid = -1;
  std::uint16_t port = 0;
  std::string log_dir;
  // Stops the process and waits for it, so that neither a server nor a zombie is left when a test
  // returns early on a failed assertion.
  ~Coturn() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// Binds to port 0 to learn a free number. The socket closes on return, so the port is not reserved
// for the caller.
std::uint16_t free_udp_port() {
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return s.local_endpoint().port();
}

// Starts coturn on a free loopback port; its output goes to `log`.
void start_coturn(Coturn& server, const std::string& log) {
  server.port = free_udp_port();
  server.pid = ::fork();
  // The child replaces itself with turnserver. _exit is reached only if that fails, and it leaves
  // without running the exit handlers or flushing the buffers copied from the parent.
  if (server.pid == 0) {
    const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(log_fd, 1);
    ::dup2(log_fd, 2);
    const std::string port_arg = "--listening-port=" + std::to_string(server.port);
    ::execlp("turnserver", "turnserver", "-n", "--listening-ip=127.0.0.1", port_arg.c_str(),
             "--stun-only", "--no-tls", "--no-dtls", "--no-cli", "--log-file=stdout",
             "--simple-log", static_cast<char*>(nullptr));
    ::_exit(127);
  }
}

bool exited(Coturn& server) {
  if (server.pid <= 0) return true;
  // With WNOHANG, waitpid gives 0 while the process runs and its pid once it has ended. That call
  // also reaps it, so pid is cleared to keep the destructor from signalling a number the system
  // may have reused.
  if (::waitpid(server.pid, nullptr, WNOHANG) != server.pid) return false;
  server.pid = -1;
  return true;
}

TEST(QueryStunServer, AgainstCoturn) {
  if (vovere::testing::run_shell("command -v turnserver") != 0) {
    if (vovere::testing::in_ci()) FAIL() << "turnserver (coturn) is not installed";
    GTEST_SKIP() << "turnserver (coturn) is not installed";
  }
  char dir_template[] = "/tmp/vovere-coturn-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string log = std::string(dir_template) + "/coturn.log";
  Coturn server;
  asio::io_context io;
  std::expected<SocketAddr, std::string> got = std::unexpected(std::string("not run"));
  // The free port can be taken by another test before coturn binds it (coturn then ends):
  // a new port then. A loaded machine may need a while before the server answers.
  for (int start = 0; start < 3 && !got; ++start) {
    start_coturn(server, log);
    ASSERT_GT(server.pid, 0);
    const std::string entry = "127.0.0.1:" + std::to_string(server.port);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Each try waits at most 200 ms. The loop stops at the first answer, when the server exits, or
    // after 30 s; without an answer the outer loop starts again on a new port.
    while (!got && !exited(server) && std::chrono::steady_clock::now() < deadline)
      got = run_until_done(io, query_stun_server(entry, 200ms));
  }
  // The log is read and the directory removed before the ASSERT below, which returns from the test
  // on failure and still needs the text for its message.
  std::string log_text;
  {
    std::ifstream in(log);
    log_text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::filesystem::remove_all(dir_template);
  ASSERT_TRUE(got.has_value()) << got.error() << "\ncoturn:\n" << log_text;
  // With no NAT in between, the mapping is the client's own socket: the loopback address and a
  // port that cannot be the one the server holds.
  EXPECT_EQ(core::ipv4_to_string(got->v4_octets()), "127.0.0.1");
  EXPECT_NE(got->port, 0);
  EXPECT_NE(got->port, server.port);
}

}  // namespace
}  // namespace vovere::net::discovery

namespace vovere::net::discovery {
namespace {

using vovere::testing::NetnsLab;
using namespace std::chrono_literals;

using test_support::NatLab;

struct NatOutcome {
  std::expected<SocketAddr, std::string> mapped = std::unexpected(std::string("not run"));
  std::optional<SocketAddr> found;
};

// From the host: the raw mapping once the server answers, then the whole discovery.
NatOutcome discover_from_host(NatLab& nat, const std::string& server) {
  NatOutcome out;
  NetnsLab::run_in_namespace(nat.host, [&] {
    asio::io_context io;
    // Up to 50 tries of 200 ms give the server about 10 s to start answering.
    for (int i = 0; i < 50 && !out.mapped; ++i) {
      out.mapped = run_until_done(io, query_stun_server(server, 200ms));
    }
    PublicAddressSettings settings;
    settings.stun_servers = {server};
    // With no echo service to fall back on, an empty result can only come from the STUN part.
    settings.echo_services.clear();
    settings.stun_timeout = 1s;
    out.found = run_until_done(io, discover_public_address(40000, settings));
  });
  return out;
}

TEST(DiscoverPublicAddress, BehindNatWithCoturn) {
  VOVERE_REQUIRE_NETNS();
  if (vovere::testing::run_shell("command -v turnserver && command -v nft") != 0) {
    if (vovere::testing::in_ci()) FAIL() << "turnserver (coturn) or nft is not installed";
    GTEST_SKIP() << "turnserver (coturn) or nft is not installed";
  }
  const struct {
    const char* name;
    bool server_on_wan;
    const char* mapped_ip;
    std::optional<SocketAddr> found;
  } cases[] = {
      // The router's WAN address joined with the listening port, not the mapped port.
      {"coturn on the public segment", true, "45.76.20.1", addr("45.76.20.1:40000")},
      // Only a private mapping: refused, so nothing is found.
      {"coturn on the LAN side", false, "192.168.78.20", std::nullopt},
  };
  for (const auto& c : cases) {
    NatLab nat;
    // On the public segment the query crosses the router, and the server sees the WAN address. On
    // the LAN side nothing is translated, and the server sees the host's own 192.168.78.20.
    const std::string ip = c.server_on_wan ? "45.76.20.2" : "192.168.78.1";
    nat.start_coturn(c.server_on_wan ? nat.pub : nat.router, ip);
    auto got = discover_from_host(nat, ip + ":3478");
    ASSERT_TRUE(got.mapped.has_value()) << c.name << ": " << got.mapped.error();
    // Compares the address alone, because the router may choose another port for the mapping.
    EXPECT_EQ(core::ipv4_to_string(got.mapped->v4_octets()), c.mapped_ip) << c.name;
    EXPECT_EQ(got.found, c.found) << c.name;
  }
}

// An echo service on port 80 of the public segment that answers with the address it sees.
struct NatEcho {
  asio::io_context io;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
  std::thread worker;
  std::vector<std::string> requests;

  NatEcho(NatLab& nat, const std::string& ip) {
    // A socket stays in the namespace it was made in.
    NetnsLab::run_in_namespace(nat.pub, [&] {
      acceptor = std::make_unique<asio::ip::tcp::acceptor>(
          io, asio::ip::tcp::endpoint(asio::ip::make_address(ip), 80));
    });
    // Spawned before the thread starts, because run returns at once when there is no work.
    asio::co_spawn(io, serve(), asio::detached);
    worker = std::thread([this] { io.run(); });
  }
  // The close is posted so that it happens on the worker thread, which uses the acceptor. The
  // pending accept then fails, serve ends, run has no work left, and join returns.
  ~NatEcho() {
    asio::post(io, [this] { acceptor->close(); });
    worker.join();
  }
  asio::awaitable<void> serve() {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(use_tuple);
      if (ec) co_return;
      std::string request;
      std::array<char, 1024> buffer;
      while (request.find("\r\n\r\n") == std::string::npos) {
        auto [rec, n] = co_await socket.async_read_some(asio::buffer(buffer), use_tuple);
        if (rec) break;
        request.append(buffer.data(), n);
      }
      requests.push_back(request);
      // The error_code form does not throw if the client has already gone; the reply would then
      // carry the address of an empty endpoint, 0.0.0.0.
      std::error_code rec;
      const auto seen = socket.remote_endpoint(rec).address().to_string();
      const std::string reply = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + seen + "\n";
      co_await asio::async_write(socket, asio::buffer(reply), use_tuple);
    }
  }
};

TEST(DiscoverPublicAddress, EchoFallbackOnPort80BehindNat) {
  VOVERE_REQUIRE_NETNS();
  if (vovere::testing::run_shell("command -v nft") != 0) {
    if (vovere::testing::in_ci()) FAIL() << "nft is not installed";
    GTEST_SKIP() << "nft is not installed";
  }
  NatLab nat;
  NatEcho echo(nat, "45.76.20.2");
  std::optional<SocketAddr> found;
  std::chrono::steady_clock::duration took{};
  NetnsLab::run_in_namespace(nat.host, [&] {
    asio::io_context io;
    PublicAddressSettings settings;
    // No STUN server listens there: two silent attempts, then the echo service on port 80.
    settings.stun_servers = {"45.76.20.2:3478"};
    settings.echo_services = {{"45.76.20.2", "/ip", "nat-echo"}};
    settings.stun_timeout = 300ms;
    const auto started = std::chrono::steady_clock::now();
    found = run_until_done(io, discover_public_address(40000, settings));
    took = std::chrono::steady_clock::now() - started;
  });
  // The router's WAN address as the service saw it, joined with the listening port.
  EXPECT_EQ(found, addr("45.76.20.1:40000"));
  // Two silent STUN attempts of 300 ms each have to pass before the echo service is asked.
  EXPECT_GE(took, 600ms);
  ASSERT_EQ(echo.requests.size(), 1u);
  EXPECT_EQ(echo.requests[0],
            "GET /ip HTTP/1.1\r\nHost: 45.76.20.2\r\nConnection: close\r\nUser-Agent: vovere/1\r\n\r\n");
}

}  // namespace
}  // namespace vovere::net::discovery
