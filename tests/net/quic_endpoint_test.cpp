// QUIC endpoint and QUIC peer links over loopback.

#include "net/quic/quic_endpoint.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "net/framing.hpp"
#include "net/quic/quic_link.hpp"
#include "net/quic/quic_tls.hpp"
#include "net/runtime.hpp"
#include "support/run_both.hpp"

namespace vovere::net {
namespace {

using testing::both;

using namespace std::chrono_literals;

// Port 0 lets the system pick a free port, so several endpoints can live side by side in one test;
// the real port is read back with local_addr().
core::SocketAddr loopback(std::uint16_t port = 0) {
  return core::SocketAddr::v4({127, 0, 0, 1}, port);
}

// Fills a buffer from a linear congruential generator, so the same size and seed give the same
// bytes again. Tests pass the message index as the seed, which makes a swapped or damaged body
// show up in a plain comparison.
core::Bytes pattern(std::size_t size, std::uint32_t seed) {
  core::Bytes out(size);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1103515245u + 12345u;
    // The top byte is taken because the low bits of a generator modulo 2^32 repeat after very
    // short periods.
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

// The timer runs on the executor of the awaiting coroutine, so the io context keeps serving
// sockets during the pause.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(use_tuple);
}

// A UDP forwarder between one client and a server that drops, duplicates and reorders some
// datagrams (deterministically), or swallows everything once `blackhole` is set.
class LossyRelay {
 public:
  // The relay starts receiving from its own constructor, and the coroutine keeps a pointer to this
  // object, so the relay must stay at one address. The three rates are shares of one roll between
  // 0 and 1, and their sum should therefore not exceed 1.
  LossyRelay(asio::io_context& io, core::SocketAddr server, double drop, double duplicate,
             double reorder)
      : socket_(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)),
        server_(to_udp_endpoint(server)),
        drop_(drop),
        duplicate_(duplicate),
        reorder_(reorder) {
    asio::co_spawn(io, run(), asio::detached);
  }
  // Closing the socket cancels the pending receive, which then completes with operation_aborted
  // and lets run() return.
  ~LossyRelay() {
    std::error_code ignored;
    socket_.close(ignored);
  }
  core::SocketAddr addr() const { return from_endpoint(socket_.local_endpoint()); }
  bool blackhole = false;
  int dropped = 0, duplicated = 0, reordered = 0;

 private:
  // One roll decides the fate of a packet through adjoining ranges. With rates 0.05, 0.03 and 0.03
  // (drop, duplicate, reorder), a roll below 0.05 drops it, below 0.08 holds it back, below 0.11
  // sends it twice, and anything higher passes it on once. While another packet is already held, a
  // roll of 0.06 does not hold this one but sends it twice.
  asio::awaitable<void> run() {
    // No UDP payload exceeds this size, so a datagram is not truncated on the way through.
    std::vector<std::uint8_t> buf(65536);
    std::uniform_real_distribution<double> dist(0, 1);
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buf), from, use_tuple);
      // Cancellation has to be told apart from other receive errors: it ends the loop, while an
      // error on a single receive is skipped by the next line.
      if (ec == asio::error::operation_aborted || !socket_.is_open()) co_return;
      if (ec) continue;
      // Swallowed packets are still read from the socket, but they take no roll and are not
      // counted as dropped.
      if (blackhole) continue;
      asio::ip::udp::endpoint to;
      if (from == server_) {
        // Until a client has sent something, there is no address to which a server packet could
        // go.
        if (!client_) continue;
        to = *client_;
      } else {
        // Whoever is not the server counts as the client, and the latest sender replaces the
        // earlier one. The relay therefore serves one client at a time.
        client_ = from;
        to = server_;
      }
      std::vector<std::uint8_t> packet(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      const double roll = dist(rng_);
      if (roll < drop_) {
        ++dropped;
        continue;
      }
      // At most one packet is held back. It leaves right behind the next packet that is forwarded,
      // in whichever direction that one travels, so two neighbours change places.
      if (roll < drop_ + reorder_ && held_.empty()) {
        ++reordered;
        held_ = std::move(packet);
        // The destination is kept with the packet, because the packet that releases it may be
        // going the other way.
        held_to_ = to;
        continue;
      }
      forward(packet, to);
      if (roll < drop_ + reorder_ + duplicate_) {
        ++duplicated;
        forward(packet, to);
      }
      if (!held_.empty()) {
        forward(held_, held_to_);
        held_.clear();
      }
    }
  }
  void forward(const std::vector<std::uint8_t>& packet, const asio::ip::udp::endpoint& to) {
    std::error_code ignored;
    // A failed send is just one more lost datagram, which QUIC has to recover from anyway.
    socket_.send_to(asio::buffer(packet), to, 0, ignored);
  }

  asio::ip::udp::socket socket_;
  asio::ip::udp::endpoint server_;
  std::optional<asio::ip::udp::endpoint> client_;
  double drop_, duplicate_, reorder_;
  // The fixed seed gives the same sequence of rolls in each run; which packet meets which roll
  // still depends on timing.
  std::mt19937 rng_{20261219};
  std::vector<std::uint8_t> held_;
  asio::ip::udp::endpoint held_to_;
};

class QuicTest : public ::testing::Test {
 protected:
  // Makes two separate identities, so that a test can tell from a certificate hash which side it
  // is talking to. Derived fixtures must run this before they bind, because bind() takes its
  // configurations from here.
  void SetUp() override {
    auto a = quic_tls_setup();
    auto b = quic_tls_setup();
    ASSERT_TRUE(a && b) << (a ? b.error().display() : a.error().display());
    tls_a_ = std::move(*a);
    tls_b_ = std::move(*b);
  }

  // Gives the endpoint both a server and a client configuration, so it can accept and dial. A
  // failure is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
  // value; the caller then gets a default-constructed endpoint.
  QuicEndpoint bind(const QuicTlsConfigs& tls, QuicSettings settings = {}) {
    auto endpoint =
        QuicEndpoint::bind(io_.get_executor(), loopback(), tls.server, tls.client, settings);
    EXPECT_TRUE(endpoint) << endpoint.error().display();
    return endpoint ? std::move(*endpoint) : QuicEndpoint{};
  }

  // Runs the io context until `task` finished; a hang guard ends the wait (the test then fails).
  template <typename T>
  std::optional<T> run(asio::awaitable<T> task, std::chrono::seconds guard = 120s) {
    std::optional<T> out;
    bool done = false;
    // The wrapper is a coroutine lambda that reads its captures through the closure, hence the
    // named local that lives through the loop below.
    auto store = [&](asio::awaitable<T> t) -> asio::awaitable<void> {
      out.emplace(co_await std::move(t));
      done = true;
    };
    // An exception from the task is rethrown in the completion handler, leaves through run_one_for
    // and so reaches the test instead of being lost.
    asio::co_spawn(io_, store(std::move(task)), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    // The loop below waits in slices of at most 100 ms, so this deadline is noticed even when no
    // event arrives.
    const auto deadline = std::chrono::steady_clock::now() + guard;
    while (!done && std::chrono::steady_clock::now() < deadline) io_.run_one_for(100ms);
    EXPECT_TRUE(done) << "task did not finish";
    return out;
  }

  // Dials `to` from `from` and accepts on `to`; both established links.
  struct LinkPair {
    NetResult<EstablishedLink> dialed;
    NetResult<EstablishedLink> accepted;
  };
  // Dialing and accepting run concurrently, since a handshake needs both ends to act. The
  // accepting half takes the next connection that reaches `to`, whoever dialed it. With `via` the
  // client dials that address, such as a relay, instead of the endpoint itself.
  asio::awaitable<LinkPair> connect_pair(const QuicEndpoint& from, const QuicEndpoint& to,
                                         std::optional<core::SocketAddr> via = std::nullopt) {
    auto accept = [&to]() -> asio::awaitable<NetResult<EstablishedLink>> {
      auto incoming = co_await to.accept();
      if (!incoming) co_return std::unexpected(incoming.error());
      co_return co_await quic_accept_link(std::move(*incoming));
    };
    auto [dialed, accepted] =
        co_await both(quic_connect_link(from, via.value_or(to.local_addr())), accept());
    co_return LinkPair{std::move(dialed), std::move(accepted)};
  }

  // Declared first, so it is destroyed after the other members here and after those of derived
  // fixtures; endpoints, timers and sockets on it go before it does.
  asio::io_context io_;
  QuicTlsConfigs tls_a_;
  QuicTlsConfigs tls_b_;
};

TEST_F(QuicTest, HandshakeBothWaysWithMutualCertificates) {
  auto a = bind(tls_a_);
  auto b = bind(tls_b_);
  // Each endpoint serves and dials at once on its one socket.
  auto links = run([&]() -> asio::awaitable<std::pair<LinkPair, LinkPair>> {
    auto [ab, ba] = co_await both(connect_pair(a, b), connect_pair(b, a));
    co_return std::pair{std::move(ab), std::move(ba)};
  }());
  ASSERT_TRUE(links);
  for (auto* pair : {&links->first, &links->second}) {
    ASSERT_TRUE(pair->dialed) << pair->dialed.error().display();
    ASSERT_TRUE(pair->accepted) << pair->accepted.error().display();
  }
  // Each side must report the certificate of the other: on the first link a dialed b, so the
  // dialed end holds the hash of b and the accepted end that of a.
  EXPECT_EQ(links->first.dialed->peer_certificate_hash, tls_b_.certificate_hash);
  EXPECT_EQ(links->first.accepted->peer_certificate_hash, tls_a_.certificate_hash);
  EXPECT_EQ(links->second.dialed->peer_certificate_hash, tls_a_.certificate_hash);
  EXPECT_EQ(links->second.accepted->peer_certificate_hash, tls_b_.certificate_hash);
  EXPECT_EQ(links->first.dialed->link.kind(), LinkKind::Quic);
  EXPECT_EQ(links->first.dialed->link.peer_addr(), b.local_addr());

  // Messages cross in both directions on both links.
  auto exchange = run([&]() -> asio::awaitable<bool> {
    bool ok = true;
    for (auto* pair : {&links->first, &links->second}) {
      // The link is moved into its read and write halves, which die at the end of this loop round.
      // That ends the connection, and the last part of the test relies on it.
      auto [dr, dw] = split_tls_stream(std::move(pair->dialed->link));
      auto [ar, aw] = split_tls_stream(std::move(pair->accepted->link));
      ok = ok && co_await tcp_send_frame_split(dw, core::as_bytes("ping"));
      auto got = co_await recv_frame(ar);
      ok = ok && got && *got == core::Bytes{'p', 'i', 'n', 'g'};
      ok = ok && co_await tcp_send_frame_split(aw, core::as_bytes("pong"));
      got = co_await recv_frame(dr);
      ok = ok && got && *got == core::Bytes{'p', 'o', 'n', 'g'};
    }
    co_return ok;
  }());
  ASSERT_TRUE(exchange);
  EXPECT_TRUE(*exchange);

  // The halves are gone: every connection closes, and both ends forget it after the closing
  // and draining periods.
  auto forgotten = run([&]() -> asio::awaitable<bool> {
    while (a.connection_count() + b.connection_count() > 0) co_await sleep_for(20ms);
    co_return true;
  }());
  EXPECT_TRUE(forgotten);
}

// Dialing with a client configuration the server must refuse.
struct RefusedCase {
  const char* name;
  bool with_certificate;
  std::vector<std::string> alpn;
  const char* alert;  // in the reason on both sides
};

TEST_F(QuicTest, RefusedHandshakes) {
  // The alerts are those TLS 1.3 defines: 120 for no common application protocol, 116 for a
  // required certificate that was not sent. Each case breaks just one thing and keeps the other in
  // order.
  const RefusedCase cases[] = {
      {"ALPN mismatch", true, {"other/1"}, "TLS alert 120"},
      {"no client certificate", false, {"vovere/1"}, "TLS alert 116"},
  };
  auto server = bind(tls_a_);
  auto client_endpoint = bind(tls_b_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto certificate = make_node_certificate(kQuicCertificateName);
    ASSERT_TRUE(certificate);
    QuicTlsOptions options;
    // Without this branch the options hold no certificate, so the client has none to present when
    // the server asks for it.
    if (c.with_certificate) {
      options.certificate_der = certificate->certificate_der;
      options.private_key_der = certificate->private_key_der;
    }
    options.alpn = c.alpn;
    auto client = QuicTlsConfig::make(QuicTlsConfig::Role::Client, options);
    ASSERT_TRUE(client) << client.error().display();

    // This works on the connection level, below the link functions, so the errors of connect() and
    // accept() are seen directly.
    auto result = run(
        [&]() -> asio::awaitable<std::pair<NetResult<QuicConnection>, NetResult<QuicConnection>>> {
          auto accept = [&]() -> asio::awaitable<NetResult<QuicConnection>> {
            auto incoming = co_await server.accept();
            if (!incoming) co_return std::unexpected(incoming.error());
            co_return co_await incoming->accept();
          };
          auto [dialed, accepted] =
              co_await both(client_endpoint.connect(server.local_addr(), *client), accept());
          co_return std::pair{std::move(dialed), std::move(accepted)};
        }());
    ASSERT_TRUE(result);
    // In TLS 1.3 a client can finish its own part of the handshake before the server has judged
    // its certificate. The dialing side must still report the refusal here, not a connection that
    // dies later.
    ASSERT_FALSE(result->first);
    ASSERT_FALSE(result->second);
    EXPECT_EQ(result->first.error().kind(), NetErrorKind::ConnectionFailed);
    EXPECT_EQ(result->first.error().addr(), server.local_addr().to_string());
    EXPECT_EQ(result->second.error().kind(), NetErrorKind::ConnectionFailed);
    // The accepting side names no address in its error, whereas the dialing side names the one it
    // dialed.
    EXPECT_EQ(result->second.error().addr(), "unknown");
    EXPECT_FALSE(result->second.error().reason().empty());
    EXPECT_NE(result->first.error().reason().find(c.alert), std::string::npos)
        << result->first.error().display();
    EXPECT_NE(result->second.error().reason().find(c.alert), std::string::npos)
        << result->second.error().display();
  }
}

TEST_F(QuicTest, StrayDatagramsOpenNothingAndDisturbNothing) {
  auto server = bind(tls_a_);
  auto client = bind(tls_b_);
  asio::ip::udp::socket stray(io_, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto target = to_udp_endpoint(server.local_addr());
  std::mt19937 rng(7);
  struct Kind {
    const char* name;
    std::uint8_t first;  // header form bits of the first byte
    std::size_t size;
  };
  // 0x40 sets the fixed bit alone, which marks a short header; 0xc0 adds the long header bit. 1200
  // bytes is the least that a datagram with a client's Initial packet may have, so the 100-byte
  // kind fails on size and the padded one gets as far as its contents.
  const Kind kinds[] = {
      {"short header, unknown id", 0x40, 60},
      {"long header Initial, too small", 0xc0, 100},
      {"long header Initial, padded garbage", 0xc0, 1200},
      {"unknown version", 0xc0, 1200},
      {"empty", 0x00, 0},
  };
  for (const auto& kind : kinds) {
    for (int i = 0; i < 50; ++i) {
      core::Bytes d(kind.size);
      for (auto& b : d) b = static_cast<std::uint8_t>(rng());
      // The upper four bits come from the kind and the lower four stay random: 0xc0 with a random
      // 0x5b gives 0xcb. In version 1 the cleared type bits of such a long header mean Initial.
      if (!d.empty()) d[0] = kind.first | (d[0] & 0x0f);
      // Two kinds share the same first byte and size, so the name tells them apart: the unknown
      // version keeps its random version bytes. The size test keeps the writes up to d[4] inside
      // the buffer.
      if (kind.size >= 5 && kind.first == 0xc0 &&
          std::string_view(kind.name) != "unknown version") {
        d[1] = d[2] = d[3] = 0;
        d[4] = 1;  // QUIC version 1
      }
      std::error_code ignored;
      // The io context is not running yet, so the datagrams pile up in the server's socket buffer;
      // losing some of the 250 does not matter to the test.
      stray.send_to(asio::buffer(d), target, 0, ignored);
    }
  }
  auto pair = run([&]() -> asio::awaitable<LinkPair> {
    // Gives the server time to work through the stray datagrams before a real handshake starts.
    co_await sleep_for(100ms);
    co_return co_await connect_pair(client, server);
  }());
  ASSERT_TRUE(pair);
  ASSERT_TRUE(pair->dialed) << pair->dialed.error().display();
  ASSERT_TRUE(pair->accepted) << pair->accepted.error().display();
  // Only the real connection is counted, so the forged Initial packets left no connection state
  // behind.
  EXPECT_EQ(server.connection_count(), 1u);
}

TEST_F(QuicTest, Ipv6Loopback) {
  const auto v6 = core::SocketAddr::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0);
  // Calls the endpoint's bind directly, because the fixture's helper would record a failure where
  // this test wants to skip.
  auto a = QuicEndpoint::bind(io_.get_executor(), v6, tls_a_.server, tls_a_.client);
  auto b = QuicEndpoint::bind(io_.get_executor(), v6, tls_b_.server, tls_b_.client);
  if (!a || !b) GTEST_SKIP() << "no IPv6 loopback here";
  auto pair = run(connect_pair(*a, *b));
  ASSERT_TRUE(pair);
  ASSERT_TRUE(pair->dialed) << pair->dialed.error().display();
  ASSERT_TRUE(pair->accepted) << pair->accepted.error().display();
  EXPECT_EQ(pair->dialed->link.peer_addr(), b->local_addr());
  EXPECT_TRUE(pair->accepted->link.peer_addr().is_v6());
  auto got = run([&]() -> asio::awaitable<NetResult<core::Bytes>> {
    auto sent = co_await pair->dialed->link.quic_connection()->send_frame(core::as_bytes("v6"));
    // ASSERT contains a plain return, which a coroutine does not allow, so checks inside
    // coroutines use EXPECT.
    EXPECT_TRUE(sent);
    co_return co_await pair->accepted->link.quic_connection()->recv_frame();
  }());
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, (core::Bytes{'v', '6'}));
}

TEST_F(QuicTest, ConfigurationWithoutInitialSuiteFails) {
  struct Case {
    const char* priority;
    bool ok;
  };
  // QUIC version 1 protects its Initial packets with AES-128-GCM, so a priority list must leave
  // that suite enabled under TLS 1.3. The second entry offers only other ciphers, and the third
  // offers no TLS 1.3 at all; both end in the same error.
  const Case cases[] = {
      {kQuicTlsPriority.data(), true},
      {"NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-256-GCM:+CHACHA20-POLY1305", false},
      {"NORMAL:-VERS-ALL:+VERS-TLS1.2", false},
  };
  auto certificate = make_node_certificate(kQuicCertificateName);
  ASSERT_TRUE(certificate);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.priority);
    QuicTlsOptions options;
    options.certificate_der = certificate->certificate_der;
    options.private_key_der = certificate->private_key_der;
    options.priority = c.priority;
    auto config = QuicTlsConfig::make(QuicTlsConfig::Role::Server, options);
    EXPECT_EQ(config.has_value(), c.ok);
    if (!config) {
      EXPECT_EQ(config.error().display(), "certificate error: no initial cipher suite found");
    }
  }
}

// Holds one established link for the whole test, with the dialing end as sender_ and the accepting
// end as receiver_.
class QuicLinkTest : public QuicTest {
 protected:
  void SetUp() override {
    QuicTest::SetUp();
    connect(QuicSettings{});
  }

  // The server is bound before the relay is made, since the relay needs its address. Settings
  // apply to both ends. A fatal failure in here only leaves this function, so a test that calls it
  // would go on.
  void connect(QuicSettings settings, bool through_relay = false) {
    client_ = bind(tls_a_, settings);
    server_ = bind(tls_b_, settings);
    if (through_relay) relay_.emplace(io_, server_.local_addr(), 0.05, 0.03, 0.03);
    auto pair =
        run(connect_pair(client_, server_, relay_ ? std::optional(relay_->addr()) : std::nullopt));
    ASSERT_TRUE(pair && pair->dialed && pair->accepted);
    // The shared pointers keep both connections in use after `pair` goes out of scope.
    sender_ = pair->dialed->link.quic_connection();
    receiver_ = pair->accepted->link.quic_connection();
  }

  // Sends the bodies in order on one link while the other side receives them.
  void send_and_check(const std::vector<core::Bytes>& bodies) {
    auto received = run([&]() -> asio::awaitable<std::vector<core::Bytes>> {
      auto send = [&]() -> asio::awaitable<bool> {
        for (const auto& body : bodies) {
          auto ok = co_await sender_->send_frame(body);
          if (!ok) {
            ADD_FAILURE() << ok.error().display();
            co_return false;
          }
        }
        co_return true;
      };
      auto receive = [&]() -> asio::awaitable<std::vector<core::Bytes>> {
        std::vector<core::Bytes> out;
        // Stops at the first receive error; the size check after the run then reports how many
        // bodies are short.
        while (out.size() < bodies.size()) {
          auto body = co_await receiver_->recv_frame();
          if (!body) {
            ADD_FAILURE() << body.error().display();
            break;
          }
          out.push_back(std::move(*body));
        }
        co_return out;
      };
      auto [sent, got] = co_await both(send(), receive());
      EXPECT_TRUE(sent);
      co_return got;
    }());
    ASSERT_TRUE(received);
    ASSERT_EQ(received->size(), bodies.size());
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      // A fatal check stops at the first difference, so one shifted message does not produce
      // thousands of reports.
      ASSERT_EQ((*received)[i], bodies[i]) << "message " << i;
    }
  }

  QuicEndpoint client_;
  QuicEndpoint server_;
  std::optional<LossyRelay> relay_;
  // Declared after the endpoints and the relay, so the connections are released before these.
  std::shared_ptr<QuicLinkConnection> sender_;
  std::shared_ptr<QuicLinkConnection> receiver_;
};

TEST_F(QuicLinkTest, OneMessage) {
  send_and_check({core::Bytes{1, 2, 3}});
}

TEST_F(QuicLinkTest, TenThousandSmallMessagesOnOneLink) {
  // Far more messages than the peer's concurrent stream limit: credit must come back.
  std::vector<core::Bytes> bodies;
  // Sizes cycle from 1 to 40 bytes: index 39 gives 40 and index 40 gives 1 again.
  for (std::uint32_t i = 0; i < 10'000; ++i) bodies.push_back(pattern(1 + i % 40, i));
  send_and_check(bodies);
}

TEST_F(QuicLinkTest, LargestMessage) {
  // The one-byte message behind the largest one shows that the link's credit recovers.
  send_and_check({pattern(kMaxFrameSize, 7), {9}});
}

TEST_F(QuicLinkTest, OverLimitMessageIsRefusedBeforeSending) {
  auto result = run(sender_->send_frame(core::Bytes(kMaxFrameSize + 1)));
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().display(), "message too large: 16777217 bytes (max: 16777216)");
  // A normal message still arrives, so the refused one left nothing half sent on the link.
  send_and_check({{42}});
}

// Frames written by hand on raw streams of the dialed connection.
TEST_F(QuicLinkTest, StreamContentEdgeCases) {
  // A frame is a four-byte big-endian length followed by the body: {0, 0, 0, 2} announces two
  // bytes, and {1, 0, 0, 1} announces 16777217, one over the limit. That length is refused from
  // the prefix alone. In the cut-short errors the count covers only the part being read, so three
  // body bytes are reported without the four of the prefix.
  struct Case {
    const char* name;
    core::Bytes stream;  // everything written before FIN
    std::optional<core::Bytes> body;
    const char* error;
  };
  const Case cases[] = {
      {"extra bytes after the body are ignored",
       {0, 0, 0, 2, 'h', 'i', 'x', 'x'},
       core::Bytes{'h', 'i'},
       ""},
      {"empty body", {0, 0, 0, 0}, core::Bytes{}, ""},
      {"body cut short",
       {0, 0, 0, 10, 1, 2, 3},
       std::nullopt,
       "transport error: stream finished early (3 bytes read)"},
      {"prefix cut short",
       {0, 0},
       std::nullopt,
       "transport error: stream finished early (2 bytes read)"},
      {"length over the limit",
       {1, 0, 0, 1},
       std::nullopt,
       "message too large: 16777217 bytes (max: 16777216)"},
  };
  // Raw access to the connection under the link: a second connection on the same endpoints.
  auto raw = run(
      [&]() -> asio::awaitable<std::pair<NetResult<QuicConnection>, NetResult<QuicConnection>>> {
        auto accept = [&]() -> asio::awaitable<NetResult<QuicConnection>> {
          auto incoming = co_await server_.accept();
          if (!incoming) co_return std::unexpected(incoming.error());
          co_return co_await incoming->accept();
        };
        auto [dialed, accepted] = co_await both(client_.connect(server_.local_addr()), accept());
        co_return std::pair{std::move(dialed), std::move(accepted)};
      }());
  ASSERT_TRUE(raw && raw->first && raw->second);
  const QuicConnection& out = *raw->first;
  const QuicConnection& in = *raw->second;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = run([&]() -> asio::awaitable<NetResult<core::Bytes>> {
      // The stream has to be finished after the write, since the reader can tell a short frame
      // from a slow one only by the end of the stream. The id is released last, after its final
      // use.
      auto id = co_await out.open_bi();
      EXPECT_TRUE(id);
      EXPECT_TRUE(co_await out.write(*id, c.stream));
      EXPECT_TRUE(co_await out.finish(*id));
      out.release(*id);
      // Each frame has a stream of its own, so a broken frame costs only that stream and the next
      // case can reuse the connection.
      co_return co_await quic_recv_frame(in);
    }());
    ASSERT_TRUE(got);
    if (c.body) {
      ASSERT_TRUE(*got) << got->error().display();
      EXPECT_EQ(**got, *c.body);
    } else {
      ASSERT_FALSE(*got);
      EXPECT_EQ(got->error().display(), c.error);
    }
  }
  // After all of that, the next stream still carries the next message.
  const core::Bytes last{5, 6};
  auto next = run([&]() -> asio::awaitable<NetResult<core::Bytes>> {
    auto sent = co_await quic_send_frame(out, last);
    EXPECT_TRUE(sent);
    co_return co_await quic_recv_frame(in);
  }());
  ASSERT_TRUE(next && *next);
  EXPECT_EQ(**next, last);
}

TEST_F(QuicLinkTest, PeerMessagesInSendingOrder) {
  // Typed messages on the raw connection under the link, and a frame that does not decode.
  auto result = run([&]() -> asio::awaitable<std::vector<std::string>> {
    auto accept = [&]() -> asio::awaitable<NetResult<QuicConnection>> {
      auto incoming = co_await server_.accept();
      if (!incoming) co_return std::unexpected(incoming.error());
      co_return co_await incoming->accept();
    };
    auto [out, in] = co_await both(client_.connect(server_.local_addr()), accept());
    std::vector<std::string> seen;
    // Returns an empty list, which the size check after the run turns into a failure.
    if (!out || !in) co_return seen;
    EXPECT_TRUE(co_await quic_send_message(*out, PeerMessage(PeerMessage::PeerRecordsRequest{})));
    EXPECT_TRUE(co_await quic_send_frame(*out, core::Bytes{}));
    EXPECT_TRUE(co_await quic_send_message(*out, PeerMessage(PeerMessage::PeerRecordsRequest{})));
    // The empty frame in the middle must come out as a decoding error in its own place, without
    // ending the receive side or swapping its neighbours.
    for (int i = 0; i < 3; ++i) {
      auto message = co_await quic_recv_message(*in);
      seen.push_back(message ? std::string(message->name()) : message.error().display());
    }
    co_return seen;
  }());
  ASSERT_TRUE(result);
  ASSERT_EQ(result->size(), 3u);
  EXPECT_EQ((*result)[0], (*result)[2]);
  EXPECT_TRUE((*result)[1].starts_with("serialization error: ")) << (*result)[1];
}

TEST_F(QuicLinkTest, SendAfterCloseFailsToOpenAStream) {
  auto result = run([&]() -> asio::awaitable<std::pair<NetResult<void>, NetResult<core::Bytes>>> {
    // The receiving side goes away; the sender learns of it from the peer's close.
    receiver_.reset();
    // Sends may still go out until the close arrives; after the first failure, every send
    // fails at opening its stream.
    for (int i = 0; i < 200; ++i) {
      if (!co_await sender_->send_frame(core::as_bytes("late"))) break;
      co_await sleep_for(20ms);
    }
    // The send that broke the loop may have failed at any step, so the error is taken from a fresh
    // one, made when the connection is known to be closed.
    auto sent = co_await sender_->send_frame(core::as_bytes("late"));
    auto got = co_await sender_->recv_frame();
    co_return std::pair{std::move(sent), std::move(got)};
  }());
  ASSERT_TRUE(result);
  ASSERT_FALSE(result->first);
  EXPECT_TRUE(result->first.error().text().starts_with("open_bi failed: "))
      << result->first.error().display();
  ASSERT_FALSE(result->second);
  EXPECT_TRUE(result->second.error().text().starts_with("accept_bi failed: "));
}

class QuicLossyTest : public QuicLinkTest {
 protected:
  // Skips the SetUp of QuicLinkTest, which would set up a direct link first.
  void SetUp() override {
    QuicTest::SetUp();
    connect(QuicSettings{}, true);
  }
};

TEST_F(QuicLossyTest, MessagesArriveIntactAndInOrderThroughALossyRelay) {
  std::vector<core::Bytes> bodies;
  for (std::uint32_t i = 0; i < 300; ++i) {
    // Each tenth message is large enough to span many datagrams: index 10 has 200'010 bytes, index
    // 1 only 38. Together they give the relay plenty of packets to disturb.
    bodies.push_back(pattern(i % 10 == 0 ? 200'000 + i : 1 + (i * 37) % 3000, i));
  }
  send_and_check(bodies);
  // Without these counts the test could pass on a relay that never interfered.
  EXPECT_GT(relay_->dropped, 0);
  EXPECT_GT(relay_->duplicated, 0);
  EXPECT_GT(relay_->reordered, 0);
}

// Batches of datagrams go out one sendmmsg at a time and come in without coalescing.
class QuicWithoutOffloadTest : public QuicLinkTest {
 protected:
  void SetUp() override {
    QuicTest::SetUp();
    QuicSettings settings;
    settings.udp_offload = false;
    connect(settings);
  }
};

TEST_F(QuicWithoutOffloadTest, LargeAndSmallMessagesArriveIntactAndInOrder) {
  std::vector<core::Bytes> bodies;
  for (std::uint32_t i = 0; i < 200; ++i) {
    // Index 20 has 1'048'596 bytes and index 1 has 54, so long runs of full datagrams alternate
    // with short ones.
    bodies.push_back(pattern(i % 20 == 0 ? (1u << 20) + i : 1 + (i * 53) % 5000, i));
  }
  send_and_check(bodies);
}

class QuicIdleTest : public QuicLinkTest {
 protected:
  // Does not connect yet, because each test chooses its own timeouts first.
  void SetUp() override { QuicTest::SetUp(); }
};

TEST_F(QuicIdleTest, SilentPeerIsClosedAfterTheIdleTimeout) {
  QuicSettings settings;
  settings.idle_timeout = 1000ms;
  // Keep-alives still go out every 200 ms here, but unanswered ones must not hold the link open.
  settings.keep_alive_interval = 200ms;
  connect(settings, true);
  // Set only after the handshake, so an established link falls silent in both directions.
  relay_->blackhole = true;
  auto result = run(
      [&]() -> asio::awaitable<NetResult<core::Bytes>> {
        // The peer no longer answers: the receive loop ends once the link is idle too long.
        co_return co_await sender_->recv_frame();
      }(),
      60s);
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().display(), "transport error: accept_bi failed: timed out");
}

TEST_F(QuicIdleTest, KeepAliveHoldsAQuietLinkOpen) {
  QuicSettings settings;
  settings.idle_timeout = 2000ms;
  settings.keep_alive_interval = 250ms;
  connect(settings);
  // The pause runs inside the io context so that keep-alives are sent. It lasts 5 s, two and a
  // half times the idle timeout.
  run([&]() -> asio::awaitable<bool> {
    co_await sleep_for(5000ms);
    co_return true;
  }());
  send_and_check({pattern(100, 1)});
}

TEST_F(QuicTest, ManyConcurrentConnectionsOnOneEndpoint) {
  constexpr int kClients = 40;
  auto server = bind(tls_a_);
  std::vector<QuicEndpoint> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(bind(tls_b_));
  auto received = run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    // Counts both ends of each connection, 80 in all, so the wait ends only when the last client
    // and the last server coroutine are through.
    int pending = kClients * 2;
    // A timer that never expires serves as an event: cancelling it wakes the coroutine waiting
    // below.
    auto done = std::make_shared<asio::steady_timer>(io_, asio::steady_timer::time_point::max());
    auto finish = [&] {
      if (--pending == 0) done->cancel();
    };
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kClients; ++i) {
            auto incoming = co_await server.accept();
            if (!incoming) break;
            // Each handshake gets its own coroutine, so a slow client does not hold up the accept
            // loop.
            asio::co_spawn(
                io_,
                [&, inc = std::move(*incoming)]() mutable -> asio::awaitable<void> {
                  auto link = co_await quic_accept_link(std::move(inc));
                  if (link) {
                    auto body = co_await link->link.quic_connection()->recv_frame();
                    if (body) out.emplace_back(body->begin(), body->end());
                  }
                  // Called after a failure as well; otherwise one bad link would leave the count
                  // above zero until the guard ran out.
                  finish();
                },
                asio::detached);
          }
        },
        asio::detached);
    // Holds the client connections until all messages are in, because dropping the last reference
    // could close one before its message arrived.
    std::vector<std::shared_ptr<QuicLinkConnection>> keep;
    for (int i = 0; i < kClients; ++i) {
      // The callable itself is handed to co_spawn, which keeps it and its captured index alive
      // while the coroutine runs.
      asio::co_spawn(
          io_,
          [&, i]() -> asio::awaitable<void> {
            auto link = co_await quic_connect_link(clients[i], server.local_addr());
            if (link) {
              auto connection = link->link.quic_connection();
              keep.push_back(connection);
              (void)co_await connection->send_frame(core::as_bytes("client " + std::to_string(i)));
            }
            finish();
          },
          asio::detached);
    }
    co_await done->async_wait(use_tuple);
    co_return out;
  }());
  ASSERT_TRUE(received);
  EXPECT_EQ(received->size(), static_cast<std::size_t>(kClients));
  std::sort(received->begin(), received->end());
  // After sorting, equal texts would be neighbours; finding none among 40 means each client was
  // heard once.
  EXPECT_EQ(std::unique(received->begin(), received->end()), received->end());
}

}  // namespace
}  // namespace vovere::net
