// Admission of inbound QUIC connections: half-open caps, Retry, the server's handshake
// time-out and the closing connection's answers, against datagrams sent from raw UDP sockets.

#include <chrono>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "net/framing.hpp"
#include "net/quic/quic_endpoint.hpp"
#include "net/quic/quic_link.hpp"
#include "net/quic/quic_tls.hpp"
#include "net/runtime.hpp"
#include "support/run_both.hpp"

namespace vovere::net {
namespace {

using testing::both;
using namespace std::chrono_literals;

core::SocketAddr loopback(std::uint8_t last = 1, std::uint16_t port = 0) {
  return core::SocketAddr::v4({127, 0, 0, last}, port);
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(use_tuple);
}

// The destination connection id of a long-header packet.
std::string long_header_dcid(const core::Bytes& d) {
  if (d.size() < 6 || d[5] > 20 || d.size() < 6u + d[5]) return {};
  return std::string(d.begin() + 6, d.begin() + 6 + d[5]);
}

bool is_initial(const core::Bytes& d) {
  return !d.empty() && (d[0] & 0xf0) == 0xc0;
}
bool is_retry(const core::Bytes& d) {
  return !d.empty() && (d[0] & 0xf0) == 0xf0;
}

// A UDP socket on a loopback address of its own, standing in for a hostile sender.
class RawPeer {
 public:
  RawPeer(asio::io_context& io, std::uint8_t last) : socket_(io) {
    std::error_code ec;
    socket_.open(asio::ip::udp::v4(), ec);
    if (!ec) socket_.bind(to_udp_endpoint(loopback(last)), ec);
    if (!ec) socket_.non_blocking(true, ec);
    ok_ = !ec;
  }
  bool ok() const { return ok_; }
  core::SocketAddr addr() const { return from_endpoint(socket_.local_endpoint()); }
  void send(const core::Bytes& d, const core::SocketAddr& to) {
    std::error_code ignored;
    socket_.send_to(asio::buffer(d), to_udp_endpoint(to), 0, ignored);
  }
  // Every datagram already queued on the socket.
  std::vector<core::Bytes> drain() {
    std::vector<core::Bytes> out;
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      asio::ip::udp::endpoint from;
      std::error_code ec;
      std::size_t n = socket_.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec) break;
      out.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
    return out;
  }

 private:
  asio::ip::udp::socket socket_;
  bool ok_ = false;
};

class QuicAdmissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = quic_tls_setup();
    auto b = quic_tls_setup();
    ASSERT_TRUE(a && b);
    tls_a_ = std::move(*a);
    tls_b_ = std::move(*b);
  }

  QuicEndpoint bind(const QuicTlsConfigs& tls, QuicSettings settings = {}, std::uint8_t last = 1) {
    auto endpoint =
        QuicEndpoint::bind(io_.get_executor(), loopback(last), tls.server, tls.client, settings);
    EXPECT_TRUE(endpoint) << endpoint.error().display();
    return endpoint ? std::move(*endpoint) : QuicEndpoint{};
  }

  template <typename T>
  std::optional<T> run(asio::awaitable<T> task, std::chrono::seconds guard = 120s) {
    std::optional<T> out;
    bool done = false;
    auto store = [&](asio::awaitable<T> t) -> asio::awaitable<void> {
      out.emplace(co_await std::move(t));
      done = true;
    };
    asio::co_spawn(io_, store(std::move(task)), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    const auto deadline = std::chrono::steady_clock::now() + guard;
    while (!done && std::chrono::steady_clock::now() < deadline) io_.run_one_for(100ms);
    EXPECT_TRUE(done) << "task did not finish";
    return out;
  }

  // Client Initials, each of its own dial attempt with its own connection ids: real ones a
  // throw-away client endpoint sends to `peer`, which stands where the server would be.
  std::vector<core::Bytes> capture_initials(RawPeer& peer, std::size_t count) {
    std::vector<core::Bytes> out;
    std::set<std::string> seen;
    const core::SocketAddr target = peer.addr();  // the dial attempts refer to it
    while (out.size() < count) {
      auto dialer = bind(tls_a_);
      const std::size_t batch = std::min<std::size_t>(count - out.size(), 200);
      for (std::size_t i = 0; i < batch; ++i) {
        asio::co_spawn(io_, dialer.connect(target), asio::detached);
      }
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      std::size_t got = 0;
      while (got < batch && std::chrono::steady_clock::now() < deadline) {
        io_.run_one_for(10ms);
        for (auto& d : peer.drain()) {
          if (!is_initial(d) || !seen.insert(long_header_dcid(d)).second) continue;
          out.push_back(std::move(d));
          ++got;
        }
      }
      dialer.close();
      io_.poll();
      io_.restart();
      if (got < batch) break;
    }
    io_.poll();
    io_.restart();  // the context ran out of work with the dialer gone
    peer.drain();
    return out;
  }

  // Dials `server` from a fresh endpoint on 127.0.0.1 and sends one message across.
  bool normal_client_exchanges(QuicEndpoint& server) {
    auto client = bind(tls_b_);
    auto result = run([&]() -> asio::awaitable<bool> {
      auto accept = [&]() -> asio::awaitable<NetResult<core::Bytes>> {
        for (;;) {
          auto incoming = co_await server.accept();
          if (!incoming) co_return std::unexpected(incoming.error());
          // Half-open attempts of the flood are in the queue too; only ours completes.
          if (incoming->remote_addr() != client.local_addr()) continue;
          auto link = co_await quic_accept_link(std::move(*incoming));
          if (!link) co_return std::unexpected(link.error());
          co_return co_await link->link.quic_connection()->recv_frame();
        }
      };
      auto send = [&]() -> asio::awaitable<bool> {
        auto link = co_await quic_connect_link(client, server.local_addr());
        if (!link) {
          ADD_FAILURE() << link.error().display();
          co_return false;
        }
        auto sent = co_await link->link.quic_connection()->send_frame(core::as_bytes("hello"));
        co_await sleep_for(50ms);
        co_return sent.has_value();
      };
      auto [got, sent] = co_await both(accept(), send());
      co_return sent&& got&&* got == core::Bytes{'h', 'e', 'l', 'l', 'o'};
    }());
    return result && *result;
  }

  asio::io_context io_;
  QuicTlsConfigs tls_a_;
  QuicTlsConfigs tls_b_;
};

struct FloodCase {
  const char* name;
  QuicSettings settings;
  std::vector<std::uint8_t> sources;  // last byte of each flooding loopback address
  std::size_t max_half_open;          // what the flood may hold at the server
  bool retries;                       // whether the flood is answered with Retry packets
};

QuicSettings flood_settings(std::size_t total, std::size_t per_source, std::size_t retry_total,
                            std::size_t retry_per_source) {
  QuicSettings s;
  s.max_half_open = total;
  s.max_half_open_per_source = per_source;
  s.retry_above_half_open = retry_total;
  s.retry_above_half_open_per_source = retry_per_source;
  s.server_handshake_timeout = 1000ms;
  return s;
}

// Half-open Initials (valid, never followed up) from one or two addresses while a normal
// client connects: the server's state stays within the caps and the client gets through.
TEST_F(QuicAdmissionTest, HalfOpenInitialFloodHoldsBoundedStateWhileANormalClientConnects) {
  const FloodCase cases[] = {
      {"defaults: Retry above four from one source", flood_settings(256, 16, 32, 4), {2}, 4, true},
      {"no Retry: per-source cap", flood_settings(256, 16, 1000, 1000), {2}, 16, false},
      {"no Retry: total cap", flood_settings(24, 16, 1000, 1000), {2, 3}, 24, false},
  };
  RawPeer probe(io_, 2);
  if (!probe.ok()) GTEST_SKIP() << "no 127.0.0.2 here";
  constexpr std::size_t kInitials = 2000;
  auto initials = capture_initials(probe, kInitials);
  ASSERT_EQ(initials.size(), kInitials);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = bind(tls_b_, c.settings);
    std::vector<std::unique_ptr<RawPeer>> flooders;
    for (auto last : c.sources) {
      flooders.push_back(std::make_unique<RawPeer>(io_, last));
      ASSERT_TRUE(flooders.back()->ok());
    }
    std::size_t retries = 0;
    std::size_t peak = 0;
    // The flood, in bursts, with the server running between them.
    for (std::size_t i = 0; i < initials.size(); ++i) {
      flooders[i % flooders.size()]->send(initials[i], server.local_addr());
      if (i % 50 == 49) {
        for (int k = 0; k < 20; ++k) io_.poll();
        peak = std::max(peak, server.half_open_count());
        for (auto& f : flooders) {
          for (const auto& d : f->drain()) retries += is_retry(d) ? 1 : 0;
        }
      }
    }
    // Let the server take the rest of the flood; well within the handshake time-out.
    const auto settle = std::chrono::steady_clock::now() + 300ms;
    while (std::chrono::steady_clock::now() < settle) {
      io_.run_one_for(5ms);
      peak = std::max(peak, server.half_open_count());
      for (auto& f : flooders) {
        for (const auto& d : f->drain()) retries += is_retry(d) ? 1 : 0;
      }
    }
    EXPECT_LE(peak, c.max_half_open);
    EXPECT_GE(peak, std::min<std::size_t>(c.max_half_open, 4));
    EXPECT_LE(server.connection_count(), c.max_half_open);
    if (c.retries) {
      EXPECT_GE(retries, kInitials * 9 / 10);
    } else {
      EXPECT_EQ(retries, 0u);
    }

    // The normal client connects, on a second flood still if the caps leave it room.
    EXPECT_TRUE(normal_client_exchanges(server));

    // The half-open attempts go at the server's handshake time-out.
    auto emptied = run([&]() -> asio::awaitable<bool> {
      co_await sleep_for(1500ms);
      co_return server.half_open_count() == 0;
    }());
    EXPECT_TRUE(emptied && *emptied) << server.half_open_count();
  }
}

// Above the Retry threshold a client's first Initial is answered with a Retry; the client
// comes back with the token and completes the handshake.
TEST_F(QuicAdmissionTest, ClientThatReceivesCompletesThroughRetry) {
  QuicSettings settings;
  settings.retry_above_half_open = 0;
  auto server = bind(tls_b_, settings);
  EXPECT_TRUE(normal_client_exchanges(server));
  EXPECT_TRUE(normal_client_exchanges(server));
}

// Forwards between one client and the server, keeping the last short-header datagram the
// client sent; `forwarding` off swallows everything.
class RecordingRelay {
 public:
  RecordingRelay(asio::io_context& io, core::SocketAddr server)
      : socket_(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)),
        server_(to_udp_endpoint(server)) {
    asio::co_spawn(io, run(), asio::detached);
  }
  ~RecordingRelay() {
    std::error_code ignored;
    socket_.close(ignored);
  }
  core::SocketAddr addr() const { return from_endpoint(socket_.local_endpoint()); }
  void replay_to_server() {
    std::error_code ignored;
    socket_.send_to(asio::buffer(last_short_), server_, 0, ignored);
  }
  bool forwarding = true;
  std::size_t from_server = 0;
  core::Bytes last_short_;

 private:
  asio::awaitable<void> run() {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buf), from, use_tuple);
      if (ec == asio::error::operation_aborted || !socket_.is_open()) co_return;
      if (ec) continue;
      core::Bytes packet(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      std::error_code ignored;
      if (from == server_) {
        ++from_server;
        if (forwarding && client_) socket_.send_to(asio::buffer(packet), *client_, 0, ignored);
      } else {
        client_ = from;
        if (!packet.empty() && (packet[0] & 0x80) == 0) last_short_ = packet;
        if (forwarding) socket_.send_to(asio::buffer(packet), server_, 0, ignored);
      }
    }
  }

  asio::ip::udp::socket socket_;
  asio::ip::udp::endpoint server_;
  std::optional<asio::ip::udp::endpoint> client_;
};

// Stands between one client endpoint and the server on a loopback address of its own: the
// client's datagrams go on, and of the server's only Retry packets come back. The client
// proves it receives and then goes silent, as a flood of half-open attempts does.
class SilencingRelay {
 public:
  SilencingRelay(asio::io_context& io, std::uint8_t last, core::SocketAddr server)
      : socket_(io), server_(to_udp_endpoint(server)) {
    std::error_code ec;
    socket_.open(asio::ip::udp::v4(), ec);
    if (!ec) socket_.bind(to_udp_endpoint(loopback(last)), ec);
    ok_ = !ec;
    if (ok_) asio::co_spawn(io, run(), asio::detached);
  }
  ~SilencingRelay() {
    std::error_code ignored;
    socket_.close(ignored);
  }
  bool ok() const { return ok_; }
  core::SocketAddr addr() const { return from_endpoint(socket_.local_endpoint()); }

 private:
  asio::awaitable<void> run() {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buf), from, use_tuple);
      if (ec == asio::error::operation_aborted || !socket_.is_open()) co_return;
      if (ec) continue;
      core::Bytes packet(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      std::error_code ignored;
      if (from == server_) {
        if (client_ && is_retry(packet))
          socket_.send_to(asio::buffer(packet), *client_, 0, ignored);
      } else {
        client_ = from;
        socket_.send_to(asio::buffer(packet), server_, 0, ignored);
      }
    }
  }

  asio::ip::udp::socket socket_;
  asio::ip::udp::endpoint server_;
  std::optional<asio::ip::udp::endpoint> client_;
  bool ok_ = false;
};

// Clients that answer Retry and then go silent fill the half-open table from many addresses,
// each under the per-source cap: a new client that passes Retry still gets in, in the place
// of the oldest half-open attempt, and the table stays within its cap.
TEST_F(QuicAdmissionTest, AFullHalfOpenTableMakesRoomForAClientThatPassedRetry) {
  QuicSettings settings;
  settings.max_half_open = 32;
  settings.max_half_open_per_source = 16;
  settings.retry_above_half_open = 0;            // every first Initial gets a Retry
  settings.server_handshake_timeout = 60'000ms;  // the flood holds its places for the whole test
  auto server = bind(tls_b_, settings);
  constexpr std::uint8_t kRelays = 4;
  constexpr int kPerRelay = 16;
  std::vector<std::unique_ptr<SilencingRelay>> relays;
  // The dial tasks hold their endpoint by address: the vector must not move them.
  std::vector<QuicEndpoint> flooders;
  flooders.reserve(kRelays);
  // And the address they dial, by reference.
  std::vector<core::SocketAddr> targets;
  targets.reserve(kRelays);
  for (std::uint8_t r = 0; r < kRelays; ++r) {
    relays.push_back(std::make_unique<SilencingRelay>(io_, static_cast<std::uint8_t>(10 + r),
                                                      server.local_addr()));
    if (!relays.back()->ok()) GTEST_SKIP() << "no 127.0.0." << 10 + r << " here";
    flooders.push_back(bind(tls_a_));
    targets.push_back(relays.back()->addr());
    for (int i = 0; i < kPerRelay; ++i)
      asio::co_spawn(io_, flooders.back().connect(targets.back()), asio::detached);
  }
  // Until the table is full, and a while more for the rest of the flood.
  std::size_t peak = 0;
  const auto filled = std::chrono::steady_clock::now() + 20s;
  while (server.half_open_count() < settings.max_half_open &&
         std::chrono::steady_clock::now() < filled) {
    io_.run_one_for(5ms);
  }
  ASSERT_EQ(server.half_open_count(), settings.max_half_open);
  const auto settle = std::chrono::steady_clock::now() + 300ms;
  while (std::chrono::steady_clock::now() < settle) {
    io_.run_one_for(5ms);
    peak = std::max(peak, server.half_open_count());
  }
  EXPECT_LE(peak, settings.max_half_open);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_TRUE(normal_client_exchanges(server));
    EXPECT_LE(server.half_open_count(), settings.max_half_open);
  }
  for (auto& f : flooders) f.close();
}

// A connection closing at the server repeats its close for the first few datagrams that
// still arrive from the peer, not for each of them.
TEST_F(QuicAdmissionTest, ClosingConnectionAnswersAtMostAFewDatagrams) {
  QuicSettings settings;
  settings.idle_timeout = 60000ms;  // the closing period outlasts the replay
  auto server = bind(tls_b_, settings);
  auto client = bind(tls_a_, settings);
  RecordingRelay relay(io_, server.local_addr());
  auto links = run(
      [&]() -> asio::awaitable<std::pair<NetResult<EstablishedLink>, NetResult<EstablishedLink>>> {
        auto accept = [&]() -> asio::awaitable<NetResult<EstablishedLink>> {
          auto incoming = co_await server.accept();
          if (!incoming) co_return std::unexpected(incoming.error());
          co_return co_await quic_accept_link(std::move(*incoming));
        };
        auto [dialed, accepted] = co_await both(quic_connect_link(client, relay.addr()), accept());
        if (dialed && accepted) {
          (void)co_await dialed->link.quic_connection()->send_frame(core::as_bytes("hi"));
          (void)co_await accepted->link.quic_connection()->recv_frame();
          co_await sleep_for(50ms);
        }
        co_return std::pair{std::move(dialed), std::move(accepted)};
      }());
  ASSERT_TRUE(links && links->first && links->second);
  ASSERT_FALSE(relay.last_short_.empty());

  relay.forwarding = false;  // the client never hears of the close and keeps its state
  links->second = std::unexpected(NetError::transport("dropped"));  // the server side closes
  auto answers = run([&]() -> asio::awaitable<std::size_t> {
    co_await sleep_for(5ms);
    const std::size_t before = relay.from_server;
    for (int i = 0; i < 30; ++i) {
      relay.replay_to_server();
      co_await sleep_for(1ms);
    }
    co_await sleep_for(20ms);
    co_return relay.from_server - before;
  }());
  ASSERT_TRUE(answers);
  EXPECT_GE(*answers, 1u);
  EXPECT_LE(*answers, settings.max_close_answers);
}

}  // namespace
}  // namespace vovere::net
