// Scaled-down floods against a real node on loopback: what they may cost the log, and the
// one penalty-and-throttle path that every refusal of a peer's input takes.
#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "net/quic/quic_link.hpp"
#include "net/quic/quic_tls.hpp"
#include "net/runtime.hpp"
#include "support/scripted_peer.hpp"

namespace vovere::peer {
namespace {

using namespace std::chrono_literals;
using supervisor::SupervisorShared;
using supervisor::test::LogCapture;
using udp = asio::ip::udp;

// Passes a QUIC client's datagrams on to the node and, of the node's answers, only its Retry
// packets back: the node's side of each connection stays in its handshake until the client
// gives it up or a newer one takes its place.
struct OneWayUdp {
  udp::socket socket;
  udp::endpoint node;
  std::array<std::uint8_t, 2048> buffer{};
  udp::endpoint from;
  udp::endpoint client;

  OneWayUdp(asio::io_context& io, const core::SocketAddr& to)
      : socket(io, udp::endpoint(asio::ip::address_v4::loopback(), 0)),
        node(asio::ip::make_address_v4("127.0.0.1"), to.port) {
    asio::co_spawn(io, forward(), asio::detached);
  }
  core::SocketAddr addr() const {
    return core::SocketAddr::v4({127, 0, 0, 1}, socket.local_endpoint().port());
  }
  asio::awaitable<void> forward() {
    for (;;) {
      auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), from, net::use_tuple);
      if (ec == asio::error::operation_aborted || !socket.is_open()) co_return;
      if (ec || n == 0) continue;
      if (from == node) {
        const bool retry = (buffer[0] & 0xf0) == 0xf0;  // long header, type Retry
        if (retry) (void)co_await socket.async_send_to(asio::buffer(buffer.data(), n), client, net::use_tuple);
        continue;
      }
      client = from;
      (void)co_await socket.async_send_to(asio::buffer(buffer.data(), n), node, net::use_tuple);
    }
  }
  void close() {
    std::error_code ignored;
    socket.close(ignored);
  }
};

struct QuicClient {
  net::QuicTlsConfigs tls = *net::quic_tls_setup();
  net::QuicEndpoint endpoint;
  explicit QuicClient(asio::io_context& io)
      : endpoint(*net::QuicEndpoint::bind(io.get_executor(), core::SocketAddr::v4({127, 0, 0, 1}, 0),
                                          nullptr, tls.client)) {}
  ~QuicClient() { endpoint.close(); }
};

// Lines of the node's own logger at `level` that hold `text`.
std::size_t lines_at(std::string_view level, std::string_view text) {
  std::size_t n = 0;
  const std::string prefix = fmt::format("vovere::supervisor {} ", level == "warn" ? "warning" : level);
  for (const auto& line : LogCapture::get().lines())
    if (line.rfind(prefix, 0) == 0 && line.find(text) != std::string::npos) ++n;
  return n;
}

// A dialler that gives its QUIC attempt up during the handshake (the loser of its QUIC/TCP
// race) is no fault of anyone's: the node logs it at debug.
TEST(AcceptLog, ARaceLosersCloseDuringTheHandshakeIsLoggedAtDebug) {
  LogCapture::get().clear();
  HandlerNode node;
  OneWayUdp relay(node.node.io, node.node.supervisor->quic_addr());
  QuicClient client(node.node.io);
  using namespace asio::experimental::awaitable_operators;
  bool gave_up = false;
  const auto to = relay.addr();
  asio::co_spawn(
      node.node.io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer patience(node.node.io, 300ms);
        auto first = co_await (client.endpoint.connect(to) || patience.async_wait(net::use_tuple));
        gave_up = first.index() == 1;
      },
      asio::detached);
  ASSERT_TRUE(run_until(node.node.io, [&] {
    return gave_up && LogCapture::get().count("closed by peer during the handshake") > 0;
  }, 10s));
  EXPECT_EQ(lines_at("debug", "failed to accept connection"), 1u);
  EXPECT_EQ(lines_at("debug", "closed by peer during the handshake"), 1u);
  EXPECT_EQ(lines_at("warn", "failed to accept connection"), 0u);
  relay.close();
}

// QUIC attempts that answer the node's Retry and then go silent give their places to newer
// ones: each eviction is a debug line, never a warning.
TEST(AcceptLog, EvictedQuicAttemptsAreLoggedAtDebugByTheErrorsKind) {
  LogCapture::get().clear();
  HandlerNode node({}, {}, {}, {}, [](supervisor::SupervisorConfig& config) {
    // Past two attempts each must answer a Retry; once four wait, a validated one evicts.
    config.settings.quic.max_half_open = 4;
    config.settings.quic.max_half_open_per_source = 64;
    config.settings.quic.retry_above_half_open = 2;
    config.settings.quic.retry_above_half_open_per_source = 64;
  });
  OneWayUdp relay(node.node.io, node.node.supervisor->quic_addr());
  QuicClient client(node.node.io);
  // Outlives the attempts: each reads it when it starts.
  const auto to = relay.addr();
  for (int i = 0; i < 10; ++i) {
    asio::co_spawn(node.node.io, client.endpoint.connect(to), asio::detached);
    (void)run_until(node.node.io, [] { return false; }, 20ms);
  }
  EXPECT_TRUE(run_until(node.node.io, [&] {
    return lines_at("debug", "failed to accept connection") >= 6;
  }, 10s));
  EXPECT_EQ(lines_at("warn", "failed to accept connection"), 0u);
  relay.close();
}

// Sockets beyond the per-address cap of TLS handshakes: each is refused, and the warning is
// written once, then at most every ten seconds with the count held back.
TEST(AcceptLog, RefusalsByThePerAddressCapWarnOnce) {
  LogCapture::get().clear();
  HandlerNode node({}, {}, {}, {}, [](supervisor::SupervisorConfig& config) {
    config.settings.tcp_accept.max_pending_per_address = 4;
  });
  std::vector<asio::ip::tcp::socket> sockets;
  const auto to = node.node.supervisor->bind_addr();
  for (int i = 0; i < 40; ++i) {
    sockets.emplace_back(node.node.io);
    std::error_code ec;
    sockets.back().connect(asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), to.port), ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  // The refused ones are closed by the node.
  (void)run_until(node.node.io, [] { return false; }, 1s);
  EXPECT_EQ(lines_at("warn", "failed to accept connection"), 1u);
  for (auto& s : sockets) s.close();
}

// Peers that connect, say Hello and hang up, each with a new identity: the node's per-link
// lines are written once, then at most every ten seconds, and a peer still gets in.
TEST(LinkLog, IdentityChurnWritesEachPerLinkLineOnceAnInterval) {
  LogCapture::get().clear();
  HandlerNode node;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 30; ++i) {
    ScriptedPeer churn;
    ASSERT_TRUE(identify(churn, node)) << i;
    churn.hang_up(node.node);
    ASSERT_TRUE(node.wait_event<NodeEvent::PeerDisconnected>()) << i;
  }
  const auto intervals =
      static_cast<std::size_t>((std::chrono::steady_clock::now() - start) / 10s) + 1;
  EXPECT_LE(lines_at("info", "hello peer="), intervals);
  EXPECT_LE(lines_at("info", "peer disconnected"), intervals);
  ScriptedPeer real;
  EXPECT_TRUE(identify(real, node));
  real.hang_up(node.node);
}

// Every refusal of a peer's input costs a peer that shares no hub with the node, whichever
// handler refused it: five ban it and end its link.
TEST(RefusalPath, ManifestsFromAStrangerAndMediaBeyondItsLimiterEndInABan) {
  const std::uint64_t now = 1'700'000'000'000;
  struct Case {
    const char* name;
    std::function<std::vector<net::PeerMessage>(HandlerNode&, const PeerId&)> flood;
    const char* warning;
  };
  const Case cases[] = {
      {"blob manifests of a hub it is not in",
       [](HandlerNode&, const PeerId& peer) {
         std::vector<net::PeerMessage> out;
         for (std::uint8_t i = 0; i < 40; ++i) {
           net::BlobManifest manifest;
           manifest.blob_id = core::Id32{i, 0x4b};
           manifest.file_name = "x.bin";
           manifest.sender = peer;
           manifest.hub_id = core::Id32{0x99};
           out.push_back(net::PeerMessage::Blob{net::BlobMessage{net::BlobMessage::Manifest{manifest}}});
         }
         return out;
       },
       "dropping blob manifest"},
      {"typing updates of a member beyond the media limiter",
       [](HandlerNode& node, const PeerId& peer) {
         auto n = node.node.supervisor->node();
         const auto hub = n->create_hub("Talk").value();
         const core::Id32 invite{0x1c};
         EXPECT_TRUE(n->create_invite(hub, invite, std::nullopt, std::nullopt));
         EXPECT_TRUE(n->accept_invite(hub, invite, peer));
         net::PeerMessage::TypingUpdate typing;
         typing.hub_id = hub;
         return std::vector<net::PeerMessage>(4010, typing);
       },
       "rate limited"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IdentifiedLink link({}, [now] { return now; });
    ASSERT_TRUE(link.identified);
    // The link ends under the flood: sends after the ban fail.
    for (const auto& m : c.flood(link.node, link.peer.id()))
      if (!link.peer.send(link.node.node, m)) break;
    ASSERT_TRUE(link.node.wait_event<NodeEvent::PeerDisconnected>(60s)) << "banned";
    EXPECT_EQ(LogCapture::get().count("banning peer"), 1u);
    EXPECT_EQ(LogCapture::get().count(c.warning), 1u) << "the warning is throttled";
    link.node.shared([&](SupervisorShared& s) {
      EXPECT_TRUE(s.admission.scores.is_banned(link.peer.id()));
    });
  }
}

}  // namespace
}  // namespace vovere::peer
