/*
 * Races direct connection attempts on loopback and checks the error text in three cases: direct
 * paths blocked, no addresses given, and three addresses where nobody answers. A recording sleep
 * is passed in place of a real timer, so the test sees which race asks to wait. All three cases
 * share one io_context, one QUIC client endpoint and one list of recorded waits, so the count at
 * the end covers them together.
 */
#include "supervisor/establish_direct.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "net/quic/quic_tls.hpp"
#include "net/tls/provider.hpp"

namespace vovere::supervisor {
namespace {

using namespace std::chrono_literals;
using test::run_task;

// A loopback port on which nothing listens (TCP refuses, QUIC stays silent).
core::SocketAddr closed_port(asio::io_context& io) {
  // Port 0 lets the system pick a free port; the probe socket closes on return and gives it up
  // again.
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
  Sleep record = [&](std::chrono::milliseconds d) -> asio::awaitable<void> {
    // Finishes without waiting, so the 4000 ms are recorded but not spent.
    waits.push_back(d);
    co_return;
  };
  // Blocking is set on a copy, so the two later races still run unblocked.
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
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(waits.size(), 1u) << "only the blocked race sleeps";
  client->close();
}

}  // namespace
}  // namespace vovere::supervisor
