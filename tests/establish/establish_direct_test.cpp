/*
 * Races dials to one or more addresses against peers made for the purpose: ports without a
 * listener, a TLS listener without QUIC, a namespace that drops what it receives, and ports that
 * count connections. The checks cover which path wins, the error text with its address count, and
 * how long a race takes. Each race borrows the QUIC endpoint and the TCP TLS configuration through
 * pointers, so both are made first and outlive it, and the endpoint is closed after the last race.
 */
#include <gtest/gtest.h>

#include "establish/direct.hpp"
#include "net/quic/quic_tls.hpp"
#include "net/runtime.hpp"
#include "net/tls/provider.hpp"
#include "net/tls/tls_stream.hpp"
#include "supervisor/fixture.hpp"
#include "support/netns.hpp"

namespace vovere::establish {
namespace {

using namespace std::chrono_literals;
using test::run_task;

// A loopback port on which nothing listens (TCP refuses, QUIC stays silent).
core::SocketAddr closed_port(asio::io_context& io) {
  // Binding to port 0 lets the system choose a free number; the socket closes on return, which
  // leaves that port without a listener.
  asio::ip::udp::socket probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = probe.local_endpoint().port();
  return core::SocketAddr::v4({127, 0, 0, 1}, port);
}

TEST(RaceDirectPaths, BlockedEmptyAndNothingAnswers) {
  net::ensure_tls_crypto_provider();
  asio::io_context io;
  auto quic_tls = net::quic_tls_setup();
  auto tcp_tls = net::tcp_tls_setup();
  ASSERT_TRUE(quic_tls && tcp_tls);
  auto client = net::QuicEndpoint::bind(io.get_executor(), *core::SocketAddr::parse("127.0.0.1:0"),
                                        nullptr, quic_tls->client);
  ASSERT_TRUE(client);
  DirectDialers dialers{{&*client, io.get_executor()}, &*tcp_tls, false};

  std::vector<std::chrono::milliseconds> waits;
  // Takes the place of the real sleep: it notes the requested wait and returns at once, so the
  // blocked race ends without spending its 4 s.
  Sleep record = [&](std::chrono::milliseconds d) -> asio::awaitable<void> {
    waits.push_back(d);
    co_return;
  };
  auto blocked_dialers = dialers;
  blocked_dialers.direct_paths_blocked = true;
  auto blocked = run_task(io, race_direct_paths({closed_port(io)}, blocked_dialers, record));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "direct paths are blocked");
  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>{4000ms});

  auto empty = run_task(io, race_direct_paths({}, dialers, record));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "all direct connection attempts failed for 0 address(es)");

  const auto started = std::chrono::steady_clock::now();
  auto three = run_task(io, race_direct_paths({closed_port(io), closed_port(io), closed_port(io)},
                                              dialers, record));
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error(), "all direct connection attempts failed for 3 address(es)");
  // TCP is refused at once, but a silent QUIC attempt has to run out, so the bound is generous.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(waits.size(), 1u) << "only the blocked race sleeps";
  client->close();
}

// A loopback TCP+TLS listener (no QUIC) that completes every handshake and keeps the streams.
struct TlsOnlyPeer {
  asio::io_context& io;
  net::TcpTlsConfigs tls = std::move(*net::tcp_tls_setup());
  asio::ip::tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::vector<std::shared_ptr<void>> kept;
  // accept() starts from the constructor body, when the acceptor is already listening, and keeps
  // using this object, so the peer must not move and has to outlive the runs of io.
  explicit TlsOnlyPeer(asio::io_context& context) : io(context) {
    asio::co_spawn(io, accept(), asio::detached);
  }
  core::SocketAddr addr() const { return core::SocketAddr::v4({127, 0, 0, 1}, acceptor.local_endpoint().port()); }
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(net::use_tuple);
      if (ec) co_return;
      const auto endpoint = socket.remote_endpoint(ec);
      const auto remote = core::SocketAddr::v4(endpoint.address().to_v4().to_bytes(), endpoint.port());
      auto accepted = co_await net::tls_accept_stream(std::move(socket), *tls.server, remote);
      // Destroying a stream would end the connection under the client, so accepted ones are held
      // until the peer goes. A failed handshake is dropped and the loop goes on with the next
      // connection.
      if (accepted) kept.push_back(std::make_shared<decltype(accepted)>(std::move(accepted)));
    }
  }
};

TEST(RaceDirectPaths, ATcpOnlyPeerWinsOverTcpFirstOrAsAnAlternateAddress) {
  net::ensure_tls_crypto_provider();
  asio::io_context io;
  auto quic_tls = net::quic_tls_setup();
  auto tcp_tls = net::tcp_tls_setup();
  ASSERT_TRUE(quic_tls && tcp_tls);
  auto client = net::QuicEndpoint::bind(io.get_executor(), *core::SocketAddr::parse("127.0.0.1:0"),
                                        nullptr, quic_tls->client);
  ASSERT_TRUE(client);
  const DirectDialers dialers{{&*client, io.get_executor()}, &*tcp_tls, false};
  TlsOnlyPeer peer(io);
  struct Case {
    const char* name;
    std::vector<core::SocketAddr> addrs;
    std::string log;
  };
  const std::vector<Case> cases{
      {"one TCP-only address", {peer.addr()}, "cascade: race won addr=" + peer.addr().to_string() + " method=TCP"},
      {"three, only the third answers",
       {closed_port(io), closed_port(io), peer.addr()},
       "cascade: alternate address connected addr=" + peer.addr().to_string() + " method=TCP-alt"},
  };
  for (const auto& c : cases) {
    auto& logs = test::LogCapture::get();
    // The capture is shared between cases, so earlier lines are cleared to let the count of 1
    // refer to this race.
    logs.clear();
    const auto started = std::chrono::steady_clock::now();
    auto raced = run_task(io, race_direct_paths(c.addrs, dialers));
    ASSERT_TRUE(raced) << c.name << ": " << raced.error();
    EXPECT_EQ(raced->link.kind(), net::LinkKind::Tls) << c.name;
    EXPECT_EQ(logs.count(c.log), 1u) << c.name;
    // Well before the TCP time-out: the QUIC attempt to the silent first address is dropped.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4000ms) << c.name;
  }
  client->close();
}

TEST(RaceDirectPaths, ThreeSilentAddressesFailAtTheRaceBoundWithTheirCount) {
  VOVERE_REQUIRE_NETNS();
  if (vovere::testing::run_shell("command -v nft") != 0) {
    // Without nft the test fails in CI and is skipped elsewhere, so CI cannot pass without having
    // run it.
    if (vovere::testing::in_ci()) FAIL() << "nft is not installed";
    GTEST_SKIP() << "nft is not installed";
  }
  net::ensure_tls_crypto_provider();
  auto quic_tls = net::quic_tls_setup();
  auto tcp_tls = net::tcp_tls_setup();
  ASSERT_TRUE(quic_tls && tcp_tls);
  vovere::testing::NetnsLab lab;
  const auto client = lab.add_namespace("c");
  const auto server = lab.add_namespace("s");
  lab.add_veth(lab.name("c0"), client, lab.name("s0"), server);
  lab.run_must(client, "ip addr add 10.77.0.1/24 dev " + lab.name("c0"));
  lab.run_must(server, "ip addr add 10.77.0.2/24 dev " + lab.name("s0"));
  // Dropping the packets, rather than leaving the ports closed, keeps the server from sending a
  // refusal, so each attempt has to run to its time-out.
  lab.nft(server, "table inet f { chain input { type filter hook input priority 0; policy accept;\n"
                  " iifname \"" + lab.name("s0") + "\" drop\n }\n}");
  // Filled in by the lambda below. An ASSERT inside the lambda returns from the lambda alone, so
  // the outer test finds out by checking that raced holds a value.
  std::optional<std::expected<net::EstablishedLink, std::string>> raced;
  std::chrono::steady_clock::duration took{};
  vovere::testing::NetnsLab::run_in_namespace(client, [&] {
    // The io_context and endpoint are made inside the namespace, because a socket belongs to the
    // network namespace in which it is opened.
    asio::io_context io;
    auto endpoint = net::QuicEndpoint::bind(io.get_executor(), *core::SocketAddr::parse("10.77.0.1:0"), nullptr,
                                            quic_tls->client);
    ASSERT_TRUE(endpoint);
    const DirectDialers dialers{{&*endpoint, io.get_executor()}, &*tcp_tls, false};
    const auto started = std::chrono::steady_clock::now();
    raced.emplace(run_task(io,
                           race_direct_paths({*core::SocketAddr::parse("10.77.0.2:4433"),
                                              *core::SocketAddr::parse("10.77.0.2:4434"),
                                              *core::SocketAddr::parse("10.77.0.2:4435")},
                                             dialers)));
    took = std::chrono::steady_clock::now() - started;
    endpoint->close();
  });
  ASSERT_TRUE(raced);
  ASSERT_FALSE(*raced);
  EXPECT_EQ(raced->error(), "all direct connection attempts failed for 3 address(es)");
  // Every attempt runs to its 4 s time-out; the 4.5 s bound holds over them all.
  EXPECT_GE(took, 3900ms);
  // Dialled one after another, three time-outs of 4 s would take 12 s, so this bound also shows
  // that the attempts overlap.
  EXPECT_LT(took, kDirectRaceBound + 700ms);
}

// A loopback TCP port that counts the connections made to it and closes each at once.
struct CountingPort {
  asio::ip::tcp::acceptor acceptor;
  int accepted = 0;
  explicit CountingPort(asio::io_context& io) : acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io, accept(), asio::detached);
  }
  core::SocketAddr addr() const { return core::SocketAddr::v4({127, 0, 0, 1}, acceptor.local_endpoint().port()); }
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(net::use_tuple);
      if (ec) co_return;
      // The socket is destroyed at the end of this pass, which closes the connection, so the TLS
      // handshake cannot complete and the race finds no winner.
      ++accepted;
    }
  }
};

TEST(RaceDirectPaths, OneRaceDialsAtMostTheFirstEightAddresses) {
  net::ensure_tls_crypto_provider();
  asio::io_context io;
  auto quic_tls = net::quic_tls_setup();
  auto tcp_tls = net::tcp_tls_setup();
  ASSERT_TRUE(quic_tls && tcp_tls);
  auto client = net::QuicEndpoint::bind(io.get_executor(), *core::SocketAddr::parse("127.0.0.1:0"),
                                        nullptr, quic_tls->client);
  ASSERT_TRUE(client);
  const DirectDialers dialers{{&*client, io.get_executor()}, &*tcp_tls, false};
  // Each port's accept() coroutine keeps a pointer to its object. Holding the ports by unique_ptr
  // keeps their addresses fixed when the vector grows.
  std::vector<std::unique_ptr<CountingPort>> ports;
  std::vector<core::SocketAddr> addrs;
  for (int i = 0; i < 20; ++i) {
    ports.push_back(std::make_unique<CountingPort>(io));
    addrs.push_back(ports.back()->addr());
  }
  auto raced = run_task(io, race_direct_paths(addrs, dialers));
  ASSERT_FALSE(raced);
  // 20 addresses go in and the error reports 8: the count covers the addresses dialled, not those
  // passed in.
  EXPECT_EQ(raced.error(), "all direct connection attempts failed for 8 address(es)");
  for (std::size_t i = 0; i < ports.size(); ++i) {
    // The check allows more than one dial to an address within the bound, but from the ninth
    // address on a single connection is a failure.
    if (i < 8)
      EXPECT_GE(ports[i]->accepted, 1) << "address " << i << " is dialled";
    else
      EXPECT_EQ(ports[i]->accepted, 0) << "address " << i << " is beyond the bound";
  }
  client->close();
}

}  // namespace
}  // namespace vovere::establish
