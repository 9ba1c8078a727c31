// dial_through_pipe: two nodes' TLS links through the test pairing service, in both TLS roles,
// and the failures of the TLS step over the pipe.

#include <chrono>
#include <string>

#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "net/framing.hpp"
#include "net/pipe/dial_through_pipe.hpp"
#include "net/tls/provider.hpp"
#include "pipe_fixture.hpp"

namespace vovere::net {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using test::PipeServer;
using test::PipeServerOptions;
using test::run_test;

using DialResult = std::expected<PipeLink, std::string>;

// Makes two node identities afresh for each test. settings_ is fresh too, so a test can shorten
// its timeouts without touching the others.
class PipeDial : public ::testing::Test {
 protected:
  // Runs once before the first SetUp, so the crypto provider is in place when tcp_tls_setup builds
  // the configurations.
  static void SetUpTestSuite() { ensure_tls_crypto_provider(); }
  void SetUp() override {
    auto a = tcp_tls_setup();
    auto b = tcp_tls_setup();
    ASSERT_TRUE(a && b);
    node_a_ = std::move(*a);
    node_b_ = std::move(*b);
    // Needed by the wss cases: the service's certificate is signed by a CA generated at run time,
    // which no system store holds.
    settings_.trust.extra_pems = {test::test_ca().ca_pem};
  }
  asio::io_context io_;
  TcpTlsConfigs node_a_;
  TcpTlsConfigs node_b_;
  PipeSettings settings_;
};

core::Bytes bytes_of(std::string_view text) {
  return core::Bytes(text.begin(), text.end());
}

TEST_F(PipeDial, LinksExchangeFramesInBothRoles) {
  struct Case {
    bool wss;
    bool a_is_client;
  };
  // The two flags are independent: wss encrypts each node's connection to the service, while
  // a_is_client picks the roles of the TLS session that runs between the nodes inside the pipe.
  for (const Case c :
       {Case{false, true}, Case{false, false}, Case{true, true}, Case{true, false}}) {
    // Each case needs its own context, because run_test leaves the one it used stopped and does
    // not restart it.
    asio::io_context io;
    PipeServerOptions options;
    options.tls = c.wss;
    PipeServer server(io, options);
    std::optional<DialResult> a;
    std::optional<DialResult> b;
    std::vector<std::string> received;
    run_test(io, [&]() -> asio::awaitable<void> {
      // The dials must run at the same time. The service holds the first to arrive until a second
      // asks for the same path, so awaiting them in turn would leave the first without a partner.
      auto [ra, rb] =
          co_await (dial_through_pipe(server.url(), "tok", node_a_, c.a_is_client, settings_) &&
                    dial_through_pipe(server.url(), "tok", node_b_, !c.a_is_client, settings_));
      a.emplace(std::move(ra));
      b.emplace(std::move(rb));
      // A gtest ASSERT expands to a plain return, which a coroutine may not contain. The failure
      // is therefore left in a and b and reported after run_test.
      if (!*a || !*b) co_return;
      auto [a_read, a_write] = split_tls_stream(std::move((*a)->link));
      auto [b_read, b_write] = split_tls_stream(std::move((*b)->link));
      // A TLS record carries at most 16384 bytes, so 100,000 bytes need at least seven records and
      // the receiver must join them into one frame. All three sends also finish before the first
      // recv_frame call.
      const std::string big(100'000, 'z');
      EXPECT_TRUE(co_await tcp_send_frame_split(a_write, bytes_of("hello from a")));
      EXPECT_TRUE(co_await tcp_send_frame_split(a_write, bytes_of(big)));
      EXPECT_TRUE(co_await tcp_send_frame_split(b_write, bytes_of("hello from b")));
      // b_read comes twice because a sent two frames. This order fixes the indices checked below:
      // 0 and 1 are from a, 2 is from b.
      for (auto* half : {&b_read, &b_read, &a_read}) {
        auto frame = co_await recv_frame(*half);
        EXPECT_TRUE(frame) << (frame ? "" : frame.error().display());
        if (frame) received.emplace_back(frame->begin(), frame->end());
      }
    }());
    ASSERT_TRUE(a && *a) << (a ? a->error() : "no result");
    ASSERT_TRUE(b && *b) << (b ? b->error() : "no result");
    // Each side must see the other node's certificate, not the service's, which shows that the
    // inner TLS session ends at the nodes even when the outer connection is wss.
    EXPECT_EQ((*a)->peer_certificate_hash, node_b_.certificate_hash);
    EXPECT_EQ((*b)->peer_certificate_hash, node_a_.certificate_hash);
    EXPECT_EQ((*a)->own_certificate_hash, node_a_.certificate_hash);
    EXPECT_EQ((*b)->own_certificate_hash, node_b_.certificate_hash);
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0], "hello from a");
    EXPECT_EQ(received[1], std::string(100'000, 'z'));
    EXPECT_EQ(received[2], "hello from b");
  }
}

TEST_F(PipeDial, LinkIsTlsWithTheUnspecifiedAddress) {
  PipeServer service(io_, PipeServerOptions{});
  std::optional<DialResult> a;
  run_test(io_, [&]() -> asio::awaitable<void> {
    auto [ra, rb] = co_await (dial_through_pipe(service.url(), "x", node_a_, true, settings_) &&
                              dial_through_pipe(service.url(), "x", node_b_, false, settings_));
    a.emplace(std::move(ra));
    EXPECT_TRUE(rb);
  }());
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->link.kind(), LinkKind::Tls);
  // The peer is reached through the service, so the link reports the unspecified address and not
  // that of the service.
  EXPECT_EQ((*a)->link.peer_addr(), core::SocketAddr::unspecified_v4());
}

TEST_F(PipeDial, BothServersTimeOut) {
  // The service relays nothing, so the first side to give up does not end the other's wait.
  PipeServerOptions options;
  // With this off, relay() in the fixture drops frames and also leaves the partner open when one
  // side ends.
  options.relay_frames = false;
  PipeServer service(io_, options);
  settings_.tls_timeout = 300ms;
  std::optional<DialResult> a;
  std::optional<DialResult> b;
  run_test(io_, [&]() -> asio::awaitable<void> {
    // Both take the server role, so each waits for an opening TLS message that neither sends.
    auto [ra, rb] = co_await (dial_through_pipe(service.url(), "x", node_a_, false, settings_) &&
                              dial_through_pipe(service.url(), "x", node_b_, false, settings_));
    a.emplace(std::move(ra));
    b.emplace(std::move(rb));
  }());
  ASSERT_TRUE(a && b);
  ASSERT_FALSE(*a);
  ASSERT_FALSE(*b);
  EXPECT_EQ(a->error(), "TLS over the pipe timed out");
  EXPECT_EQ(b->error(), "TLS over the pipe timed out");
}

TEST_F(PipeDial, PeerThatNeverSpeaksTlsTimesOut) {
  PipeServer service(io_, PipeServerOptions{});
  settings_.tls_timeout = 300ms;
  std::optional<DialResult> a;
  run_test(io_, [&]() -> asio::awaitable<void> {
    // open_pipe completes at pairing, but the && holds its result until the dial ends too. The
    // silent end thus stays open, and the client meets silence and not an end of stream.
    auto [ra, silent] = co_await (dial_through_pipe(service.url(), "x", node_a_, true, settings_) &&
                                  open_pipe(service.url(), "x", 5s, settings_));
    a.emplace(std::move(ra));
    EXPECT_TRUE(silent);
  }());
  ASSERT_TRUE(a);
  ASSERT_FALSE(*a);
  EXPECT_EQ(a->error(), "TLS over the pipe timed out");
}

TEST_F(PipeDial, FailuresGiveTheirDisplayTexts) {
  PipeServer service(io_, PipeServerOptions{});
  // Only the dial without a partner should use this up, but the two later dials must also pair
  // within 200 ms.
  settings_.pairing_timeout = 200ms;
  std::optional<DialResult> lonely;
  std::optional<DialResult> client;
  std::optional<DialResult> server;
  run_test(io_, [&]() -> asio::awaitable<void> {
    // No one else asks for "alone", so this dial waits out the pairing timeout before the next
    // step starts.
    lonely.emplace(co_await dial_through_pipe(service.url(), "alone", node_a_, true, settings_));
    // The other side writes bytes that are no TLS.
    auto garbage = [&]() -> asio::awaitable<void> {
      auto stream = co_await open_pipe(service.url(), "g", 5s, settings_);
      EXPECT_TRUE(stream);
      if (!stream) co_return;
      const std::string junk(64, 'j');
      co_await asio::async_write(*stream, asio::buffer(junk), ws_use_tuple);
      char c;
      // Returns on the first byte or at the end of the stream. A TLS client speaks first, so its
      // opening bytes may already be waiting.
      co_await stream->async_read_some(asio::buffer(&c, 1), ws_use_tuple);
    };
    client.emplace(
        co_await (dial_through_pipe(service.url(), "g", node_a_, true, settings_) && garbage()));
    // Same junk against the server role, under a new token so that the pair cannot mix with
    // clients of the earlier steps.
    auto garbage2 = [&]() -> asio::awaitable<void> {
      auto stream = co_await open_pipe(service.url(), "h", 5s, settings_);
      if (!stream) co_return;
      const std::string junk(64, 'j');
      co_await asio::async_write(*stream, asio::buffer(junk), ws_use_tuple);
      char c;
      // A TLS server sends nothing until it has been spoken to, so this read keeps the stream open
      // until the server reacts to the junk.
      co_await stream->async_read_some(asio::buffer(&c, 1), ws_use_tuple);
    };
    server.emplace(
        co_await (dial_through_pipe(service.url(), "h", node_b_, false, settings_) && garbage2()));
  }());
  ASSERT_TRUE(lonely && !*lonely);
  EXPECT_EQ(lonely->error(), "transport error: pipe wait: the other end never came");
  ASSERT_TRUE(client && !*client);
  // Only the prefix is compared, since the rest is the detail of the TLS failure. The client role
  // says "connect" where the server role below says "handshake".
  EXPECT_TRUE(client->error().starts_with("transport error: TLS connect failed: "))
      << client->error();
  ASSERT_TRUE(server && !*server);
  EXPECT_TRUE(server->error().starts_with("transport error: TLS handshake failed: "))
      << server->error();
}

}  // namespace
}  // namespace vovere::net
