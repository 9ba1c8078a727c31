/*
 * Drives a node's connection side over real loopback sockets. Client and node share node.io, so
 * neither side's handlers move unless run_task, run_until or run_for turns that context. The node
 * cases adjust a loopback_config, call start, then spawn_run, dial the bound address, and finish
 * with stop. Assertions rest on three outlets: node events, the shared supervisor state and
 * captured log lines. The gate case needs no node and runs pass_connection_gate on an io_context
 * of its own.
 */
#include "supervisor/links.hpp"

#include <asio/ssl.hpp>
#include <gtest/gtest.h>

#include "crypto/handshake.hpp"
#include "crypto/random.hpp"
#include "fixture.hpp"
#include "net/framing.hpp"
#include "net/quic/quic_link.hpp"
#include "net/tcp_dialer.hpp"
#include "support/minimal_handler.hpp"

namespace vovere::supervisor::test {
namespace {

using testing::TempDir;
using Steady = std::chrono::steady_clock;

struct Client {
  // Each instance draws a fresh random seed, so clients do not share a peer id. The same keys go
  // into the Hello, which is why id() can be compared with the peer the node reports.
  crypto::IdentityKeys keys = crypto::derive_identity_keys(crypto::random_array<32>());
  PeerId id() const { return keys.peer_id(); }
};

// Runs the dialer's side of the Hello exchange; the link's halves on success.
asio::awaitable<std::expected<std::pair<net::LinkReadHalf, net::LinkWriteHalf>, std::string>>
dial_hello(net::EstablishedLink established, const Client& client,
           const net::CertificateHash& own_hash) {
  // The link test looks up the client under hub 0x77 afterwards, so this id and the one in that
  // lookup have to change together.
  return testing::dial_minimal_hello(std::move(established), client.keys, own_hash,
                                     {core::Id32{0x77}});
}

// The predicate itself takes the event off the queue, so a returned event is consumed. It is the
// first one queued, of whatever kind; nothing is skipped to find a match. Empty means the limit
// ran out.
std::optional<NodeEvent> next_event(NodeUnderTest& node, std::chrono::milliseconds limit = 5s) {
  std::optional<NodeEvent> event;
  run_until(
      node.io, [&] { return (event = node.events->try_receive()).has_value(); }, limit);
  return event;
}

struct LinkCase {
  // Becomes the suffix of the generated test name, so it must be unique and limited to letters,
  // digits and underscores.
  const char* name;
  bool quic;
};

class RealNode : public ::testing::TestWithParam<LinkCase> {};

TEST_P(RealNode, ADialedLinkRunsTheMinimalHandlerAndCarriesMessages) {
  TempDir dir;
  NodeUnderTest node;
  auto record = std::make_shared<testing::HandlerRecord>();
  SupervisorSeams seams;
  // The minimal handler writes into record, which is how the test later sees that a client message
  // reached the node.
  seams.handle_connection = testing::minimal_handler(record);
  auto config = loopback_config(dir.path);
  config.advertise_addr = core::SocketAddr::v4({203, 0, 113, 9}, 0);  // no gate wait
  ASSERT_TRUE(node.start(std::move(config), std::move(seams)));
  node.spawn_run();

  Client client;
  auto tcp = net::tcp_tls_setup();
  auto quic_tls = net::quic_tls_setup();
  ASSERT_TRUE(tcp && quic_tls);
  auto endpoint = net::QuicEndpoint::bind(
      node.io.get_executor(), core::SocketAddr::v4({127, 0, 0, 1}, 0), nullptr, quic_tls->client);
  ASSERT_TRUE(endpoint);
  const bool quic = GetParam().quic;
  // The coroutine reads its captures through the temporary closure. That holds because run_task
  // drives it to a result before this full expression ends.
  auto dialed = run_task(node.io, [&]() -> asio::awaitable<net::NetResult<net::EstablishedLink>> {
    if (quic) co_return co_await net::quic_connect_link(*endpoint, node.supervisor->quic_addr());
    co_return co_await net::tcp_connect_tls(*tcp, node.supervisor->bind_addr());
  }());
  ASSERT_TRUE(dialed) << dialed.error().display();
  // TCP and QUIC setups each carry their own certificate hash, and the Hello has to use the one
  // belonging to the transport that was dialed.
  const auto own_hash = quic ? quic_tls->certificate_hash : tcp->certificate_hash;
  auto halves = run_task(node.io, dial_hello(std::move(*dialed), client, own_hash));
  ASSERT_TRUE(halves) << halves.error();

  // Waiting for the event first gives the node time to register the peer; looking at the
  // connection tables straight after the Hello could be too early.
  auto event = next_event(node);
  ASSERT_TRUE(event.has_value());
  const auto* connected = event->get_if<NodeEvent::PeerConnected>();
  ASSERT_NE(connected, nullptr) << event->name();
  EXPECT_EQ(connected->peer, client.id());
  node.supervisor->shared()->with([&](SupervisorShared& s) {
    EXPECT_TRUE(s.connections.contains(client.id()));
    EXPECT_TRUE(s.hub_peers.peers(events::PeerScope::hub(core::Id32{0x77})).contains(client.id()));
  });

  // Node to client through the registered queue, client to node through the link.
  ASSERT_TRUE(node.supervisor->shared()->with([&](SupervisorShared& s) {
    return s.send_direct(client.id(), net::PeerMessage::Ping{42}, 1);
  }));
  auto ping = run_task(node.io, net::recv_message(halves->first));
  ASSERT_TRUE(ping);
  ASSERT_TRUE(ping->is<net::PeerMessage::Ping>());
  EXPECT_EQ(ping->get_if<net::PeerMessage::Ping>()->nonce, 42u);
  ASSERT_TRUE(
      run_task(node.io, net::tcp_send_message_split(halves->second, net::PeerMessage::Pong{7})));
  // A finished send says nothing about the node having read the bytes, so the context is run until
  // the handler has counted the Pong.
  ASSERT_TRUE(run_until(node.io, [&] { return record->received_count() == 1; }));

  EXPECT_TRUE(node.stop());
  endpoint->close();
}

// The same test body runs once per transport, with names ending in /tcp and /quic.
INSTANTIATE_TEST_SUITE_P(Links, RealNode,
                         ::testing::Values(LinkCase{"tcp", false}, LinkCase{"quic", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Reads until the peer closes; true when it closed within the limit.
bool closed_within(NodeUnderTest& node, asio::ip::tcp::socket& socket,
                   std::chrono::milliseconds limit) {
  // Any read error counts as closed, whether an orderly end or a reset. A single read is issued,
  // so the peer is expected to send nothing: incoming bytes would complete it without setting the
  // flag.
  bool closed = false;
  std::array<std::uint8_t, 64> buffer{};
  socket.async_read_some(asio::buffer(buffer), [&](std::error_code ec, std::size_t) {
    if (ec) closed = true;
  });
  return run_until(
      node.io, [&] { return closed; }, limit);
}

TEST(Accept, ASilentTcpClientIsClosedAtTheHandshakeDeadline) {
  TempDir dir;
  auto& logs = LogCapture::get();
  NodeUnderTest node;
  auto config = loopback_config(dir.path);
  config.settings.tcp_accept.handshake_deadline = 300ms;
  ASSERT_TRUE(node.start(std::move(config)));
  node.spawn_run();
  logs.clear();
  asio::ip::tcp::socket silent(node.io);
  silent.connect(net::to_tcp_endpoint(node.supervisor->bind_addr()));
  const auto start = Steady::now();
  ASSERT_TRUE(closed_within(node, silent, 5s));
  // The 250 ms floor sits a little under the 300 ms deadline to allow for timing slack, while
  // still ruling out a node that closes the socket on arrival.
  EXPECT_GE(Steady::now() - start, 250ms);
  EXPECT_EQ(logs.count("failed to accept connection"), 1u);
  EXPECT_EQ(logs.count("transport=tcp"), 1u);
  EXPECT_TRUE(node.stop());
}

// The silent socket that has waited longest is the one to go, not the newcomer.
TEST(Accept, ASocketBeyondThePendingCapTakesThePlaceOfTheOldestWhichIsClosedAtOnce) {
  TempDir dir;
  NodeUnderTest node;
  auto config = loopback_config(dir.path);
  // Ten seconds is far longer than the whole test, so a socket closed within it was displaced by
  // the cap of two and did not run into the deadline.
  config.settings.tcp_accept.handshake_deadline = 10s;
  config.settings.tcp_accept.max_pending = 2;
  ASSERT_TRUE(node.start(std::move(config)));
  node.spawn_run();
  std::vector<asio::ip::tcp::socket> held;
  for (int i = 0; i < 2; ++i) {
    held.emplace_back(node.io);
    held.back().connect(net::to_tcp_endpoint(node.supervisor->bind_addr()));
  }
  // Lets the node accept both sockets before the third arrives. Without this the cap might not be
  // reached yet, and held[0] would not be known as the oldest waiting one.
  node.io.run_for(100ms);
  asio::ip::tcp::socket third(node.io);
  third.connect(net::to_tcp_endpoint(node.supervisor->bind_addr()));
  EXPECT_TRUE(closed_within(node, held[0], 2s));
  // Leaves time for a wrongful second eviction to show before the survivors are examined.
  node.io.run_for(300ms);
  // Still open: a read finds nothing yet rather than the end.
  for (auto* open : {&third, &held[1]}) {
    // Non-blocking mode makes the read return at once: would_block means open with no data,
    // whereas a closed peer would give end of file.
    open->non_blocking(true);
    std::array<std::uint8_t, 8> buffer{};
    std::error_code ec;
    (void)open->read_some(asio::buffer(buffer), ec);
    EXPECT_EQ(ec, asio::error::would_block) << ec.message();
  }
  EXPECT_TRUE(node.stop());
}

TEST(Accept, ATlsClientWithoutACertificateIsRefusedWithATcpWarning) {
  TempDir dir;
  auto& logs = LogCapture::get();
  NodeUnderTest node;
  ASSERT_TRUE(node.start(loopback_config(dir.path)));
  node.spawn_run();
  logs.clear();
  asio::ssl::context context(asio::ssl::context::tls_client);
  // The client accepts whatever certificate the node presents, so a failure cannot come from the
  // client's own checking. The context loads no certificate, which is what the node must object
  // to.
  context.set_verify_mode(asio::ssl::verify_none);
  asio::ssl::stream<asio::ip::tcp::socket> client(node.io, context);
  client.lowest_layer().connect(net::to_tcp_endpoint(node.supervisor->bind_addr()));
  bool done = false;
  // The handshake result is ignored on purpose: under TLS 1.3 a client can finish successfully
  // before the server rejects the missing certificate. The node's log line is the evidence
  // instead.
  client.async_handshake(asio::ssl::stream_base::client, [&](std::error_code) { done = true; });
  ASSERT_TRUE(run_until(
      node.io, [&] { return done; }, 5s));
  ASSERT_TRUE(run_until(
      node.io, [&] { return logs.count("failed to accept connection") == 1; }, 5s));
  EXPECT_EQ(logs.count("transport=tcp"), 1u);
  EXPECT_TRUE(node.stop());
}

TEST(Accept, BlockedDirectPathsDropArrivalsWithoutALogLine) {
  TempDir dir;
  auto& logs = LogCapture::get();
  NodeUnderTest node;
  ASSERT_TRUE(node.start(loopback_config(dir.path)));
  // Set before the loop starts, so that the very first arrival already meets the block.
  node.supervisor->set_direct_paths_blocked(true);
  node.spawn_run();
  logs.clear();
  asio::ip::tcp::socket socket(node.io);
  socket.connect(net::to_tcp_endpoint(node.supervisor->bind_addr()));
  EXPECT_TRUE(closed_within(node, socket, 2s));
  EXPECT_EQ(logs.count("failed to accept connection"), 0u);
  EXPECT_TRUE(node.stop());
}

// The watched value means "still pending", so false opens the gate. Each row bounds the wait from
// both sides: in "discovered first" the value flips at 100 ms, and a result between 80 and 600 ms
// cannot be the 2000 ms deadline.
TEST(Gate, OpensOnDiscoveryTheDeadlineOrAGoneSender) {
  asio::io_context io;
  const struct {
    const char* name;
    bool initially_pending;
    std::optional<int> discovered_after_ms;
    bool drop_sender;
    // Relative to the start of the case; -10 gives a deadline that has already passed when the
    // gate is entered.
    int deadline_ms;
    int min_ms;
    int max_ms;
  } cases[] = {
      {"not pending", false, std::nullopt, false, 2000, 0, 150},
      {"deadline passed", true, std::nullopt, false, -10, 0, 150},
      {"discovered first", true, 100, false, 2000, 80, 600},
      {"deadline first", true, std::nullopt, false, 300, 280, 900},
      {"sender gone", true, std::nullopt, true, 2000, 0, 150},
  };
  for (const auto& c : cases) {
    auto sender = std::make_unique<WatchSender<bool>>(c.initially_pending);
    auto receiver = sender->subscribe(io.get_executor());
    // The sender goes while its last value is still true, so only its absence can open the gate.
    if (c.drop_sender) sender.reset();
    const auto start = Steady::now();
    bool passed = false;
    asio::co_spawn(io,
                   pass_connection_gate(receiver, start + std::chrono::milliseconds(c.deadline_ms)),
                   [&](std::exception_ptr) { passed = true; });
    if (c.discovered_after_ms) {
      // Running the context during the delay puts the gate into its wait before the value changes,
      // so the wake-up is tested and not just the initial check.
      run_until(io, [&] {
        return Steady::now() - start >= std::chrono::milliseconds(*c.discovered_after_ms);
      });
      sender->send(false);
    }
    ASSERT_TRUE(run_until(
        io, [&] { return passed; }, 3s))
        << c.name;
    const auto took = Steady::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(c.min_ms)) << c.name;
    EXPECT_LE(took, std::chrono::milliseconds(c.max_ms)) << c.name;
  }
}

TEST(ConnectionTask, OnlyAFailingHandlerLeavesOneDebugLine) {
  const struct {
    const char* name;
    bool fail;
    std::size_t lines;
  } cases[] = {{"clean", false, 0}, {"failing", true, 1}};
  for (const auto& c : cases) {
    TempDir dir;
    auto& logs = LogCapture::get();
    NodeUnderTest node;
    bool ran = false;
    SupervisorSeams seams;
    seams.handle_connection =
        [&, fail = c.fail](ConnectionContext) -> asio::awaitable<std::expected<void, std::string>> {
      ran = true;
      if (fail) co_return std::unexpected(std::string("peer went silent"));
      co_return std::expected<void, std::string>{};
    };
    auto config = loopback_config(dir.path);
    config.advertise_addr = core::SocketAddr::v4({203, 0, 113, 9}, 0);
    ASSERT_TRUE(node.start(std::move(config), std::move(seams)));
    node.spawn_run();
    logs.clear();
    auto tcp = net::tcp_tls_setup();
    ASSERT_TRUE(tcp);
    // No Hello follows the TLS dial, because the stub handler never reads from the connection.
    auto dialed = run_task(node.io, net::tcp_connect_tls(*tcp, node.supervisor->bind_addr()));
    ASSERT_TRUE(dialed);
    ASSERT_TRUE(run_until(node.io, [&] { return ran; })) << c.name;
    // The wait above ends as soon as the handler starts. This extra time lets the line about its
    // end be written, or lets a wrong one appear in the clean case.
    node.io.run_for(50ms);
    EXPECT_EQ(logs.count("connection handler finished"), c.lines) << c.name;
    EXPECT_EQ(logs.count("accepted connection"), 1u) << c.name;
    EXPECT_EQ(logs.count("transport=Tcp"), 1u) << c.name;
    EXPECT_TRUE(node.stop());
  }
}

}  // namespace
}  // namespace vovere::supervisor::test
