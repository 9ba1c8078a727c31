// The bounded TLS accept step: handshake deadline and the caps on handshakes in flight.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/tls/accept_limits.hpp"
#include "tls_test_support.hpp"

namespace vovere::net {
namespace {

using namespace std::chrono_literals;
using test::spawn;
using Clock = std::chrono::steady_clock;

core::SocketAddr v4(std::uint8_t last, std::uint16_t port) {
  return core::SocketAddr::v4({10, 0, 0, last}, port);
}

TEST(HandshakeGate, CapsInTotalAndPerAddress) {
  const AcceptLimits limits{1s, 3, 2};
  HandshakeGate gate;
  using R = HandshakeGate::Refusal;
  struct Step {
    core::SocketAddr source;
    R expected;
  };
  // Ports do not matter; the third from 10.0.0.1 and the fourth in total are refused.
  const Step steps[] = {
      {v4(1, 1000), R::None}, {v4(1, 1001), R::None},  {v4(1, 1002), R::PerAddress},
      {v4(2, 1000), R::None}, {v4(3, 1000), R::Total},
  };
  std::vector<HandshakeGate::Ticket> held;
  for (const auto& step : steps) {
    auto [ticket, refusal] = gate.try_enter(step.source, limits);
    EXPECT_EQ(refusal, step.expected) << step.source.to_string();
    EXPECT_EQ(static_cast<bool>(ticket), step.expected == R::None);
    if (ticket) held.push_back(std::move(ticket));
  }
  EXPECT_EQ(gate.pending(), 3u);
  EXPECT_EQ(gate.pending_from(v4(1, 9)), 2u);
  // A released place is free again, and a moved ticket releases once.
  HandshakeGate::Ticket moved = std::move(held.front());
  held.erase(held.begin());
  moved.release();
  moved.release();
  EXPECT_EQ(gate.pending(), 2u);
  EXPECT_EQ(gate.try_enter(v4(1, 7), limits).second, R::None);
  held.clear();
  EXPECT_EQ(gate.pending(), 0u);
  EXPECT_EQ(gate.pending_from(v4(1, 9)), 0u);
}

TEST(HandshakeGate, AFullGateGivesTheOldestEvictablePlaceToANewcomer) {
  const AcceptLimits limits{1s, 3, 2};
  HandshakeGate gate;
  using R = HandshakeGate::Refusal;
  std::vector<int> evicted;
  const auto evict = [&](int n) {
    return HandshakeGate::Evict([&evicted, n] { evicted.push_back(n); });
  };
  std::vector<HandshakeGate::Ticket> held;
  struct Step {
    core::SocketAddr source;
    int evictable;  // 0: entered without an eviction step
    R expected;
    std::vector<int> evicted_so_far;
  };
  const Step steps[] = {
      {v4(1, 1), 1, R::None, {}},
      {v4(2, 1), 0, R::None, {}},
      {v4(3, 1), 3, R::None, {}},
      // Full: the oldest evictable place goes, the unevictable one is passed over.
      {v4(4, 1), 4, R::None, {1}},
      {v4(5, 1), 5, R::None, {1, 3}},
      {v4(5, 2), 6, R::None, {1, 3, 4}},
      // The per-address cap refuses without evicting anybody.
      {v4(5, 3), 7, R::PerAddress, {1, 3, 4}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.source.to_string());
    auto [ticket, refusal] = gate.try_enter(
        step.source, limits, step.evictable ? evict(step.evictable) : HandshakeGate::Evict{});
    EXPECT_EQ(refusal, step.expected);
    EXPECT_EQ(evicted, step.evicted_so_far);
    EXPECT_LE(gate.pending(), 3u);
    if (ticket) held.push_back(std::move(ticket));
  }
  EXPECT_EQ(gate.pending_from(v4(1, 9)), 0u);
  EXPECT_EQ(gate.pending_from(v4(4, 9)), 0u);
  EXPECT_EQ(gate.pending_from(v4(5, 9)), 2u);
  // An evicted ticket's release frees nothing a second time.
  held.front().release();
  EXPECT_EQ(gate.pending(), 3u);
  // Places that cannot be evicted keep the total refusing.
  HandshakeGate fixed;
  std::vector<HandshakeGate::Ticket> kept;
  for (std::uint8_t i = 1; i <= 3; ++i)
    kept.push_back(std::move(fixed.try_enter(v4(i, 1), limits).first));
  EXPECT_EQ(fixed.try_enter(v4(9, 1), limits, evict(9)).second, R::Total);
}

// A listener whose accept task runs the bounded TLS step on every socket and records how each
// ended and when.
class TlsAcceptTest : public test::TlsLinkFixture {
 protected:
  struct Outcome {
    NetResult<TlsStreamResult> result;
    Clock::duration after;  // from the accept of the socket
  };

  void start_listener(AcceptLimits limits, std::size_t sockets) {
    limits_ = limits;
    acceptor_ = std::make_unique<asio::ip::tcp::acceptor>(listen(asio::ip::address_v4::loopback()));
    addr_ = from_endpoint(acceptor_->local_endpoint());
    spawn(io_, accept_loop(sockets));
  }

  asio::awaitable<void> accept_loop(std::size_t sockets) {
    for (std::size_t i = 0; i < sockets; ++i) {
      auto [ec, socket] = co_await acceptor_->async_accept(use_tuple);
      if (ec) co_return;
      spawn(io_, handshake(std::move(socket)));
    }
  }

  asio::awaitable<void> handshake(asio::ip::tcp::socket socket) {
    const auto start = Clock::now();
    std::error_code ec;
    const auto remote = from_endpoint(socket.remote_endpoint(ec));
    auto result =
        co_await tls_accept_stream(std::move(socket), *server_tls_.server, remote, limits_, gate_);
    outcomes_.push_back(Outcome{std::move(result), Clock::now() - start});
  }

  // A raw TCP client that sends `bytes` and then waits for the server to close the socket;
  // records when the close arrived.
  asio::awaitable<void> raw_client(core::Bytes bytes,
                                   std::optional<Clock::duration>& closed_after) {
    asio::ip::tcp::socket socket(io_);
    auto [ec] = co_await socket.async_connect(to_tcp_endpoint(addr_), use_tuple);
    if (ec) co_return;
    const auto start = Clock::now();
    if (!bytes.empty()) {
      auto [wec, n] = co_await asio::async_write(socket, asio::buffer(bytes), use_tuple);
      if (wec) co_return;
    }
    std::array<std::uint8_t, 256> sink{};
    for (;;) {
      auto [rec, n] = co_await socket.async_read_some(asio::buffer(sink), use_tuple);
      if (rec) break;
    }
    closed_after = Clock::now() - start;
  }

  // A TCP client from 127.0.0.`last` that never speaks; sets `closed` when the server closes.
  // The socket stays in silent_, so that the test can hang up before the gate goes.
  asio::awaitable<void> silent_client(std::uint8_t last, bool& closed) {
    auto socket = silent_.emplace_back(std::make_shared<asio::ip::tcp::socket>(io_));
    std::error_code ec;
    socket->open(asio::ip::tcp::v4(), ec);
    socket->bind(asio::ip::tcp::endpoint(
                     asio::ip::address_v4(asio::ip::address_v4::bytes_type{127, 0, 0, last}), 0),
                 ec);
    if (ec) co_return;
    auto [cec] = co_await socket->async_connect(to_tcp_endpoint(addr_), use_tuple);
    if (cec) co_return;
    std::array<std::uint8_t, 64> sink{};
    auto [rec, n] = co_await socket->async_read_some(asio::buffer(sink), use_tuple);
    if (rec != asio::error::operation_aborted) closed = true;
  }
  std::vector<std::shared_ptr<asio::ip::tcp::socket>> silent_;

  std::size_t count_ok() const {
    std::size_t n = 0;
    for (const auto& o : outcomes_) n += o.result.has_value() ? 1 : 0;
    return n;
  }

  AcceptLimits limits_;
  HandshakeGate gate_;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
  core::SocketAddr addr_;
  std::vector<Outcome> outcomes_;
};

// The start of a TLS ClientHello cut short: a record header announcing 512 bytes, the
// handshake header and a few bytes of the hello.
core::Bytes partial_client_hello() {
  return {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03, 0x11, 0x22};
}

TEST_F(TlsAcceptTest, SilentAndStalledClientsAreClosedAtTheDeadlineWhileANormalClientIsServed) {
  const auto deadline = 1s;
  start_listener(AcceptLimits{deadline, 16, 16}, 5);
  std::vector<std::optional<Clock::duration>> closed(4);
  spawn(io_, raw_client({}, closed[0]));
  spawn(io_, raw_client({}, closed[1]));
  spawn(io_, raw_client(partial_client_hello(), closed[2]));
  spawn(io_, raw_client(partial_client_hello(), closed[3]));
  std::optional<NetResult<EstablishedLink>> dialed;
  spawn(io_, tcp_connect_tls(client_tls_, addr_), dialed);
  // Bounded, so that sockets left open fail the test instead of hanging it.
  io_.run_for(deadline + 10s);

  ASSERT_TRUE(dialed && *dialed) << (dialed ? dialed->error().display() : "not run");
  ASSERT_EQ(outcomes_.size(), 5u);
  EXPECT_EQ(count_ok(), 1u);
  for (const auto& o : outcomes_) {
    if (o.result) {
      EXPECT_EQ(o.result->peer_certificate_hash, client_tls_.certificate_hash);
      EXPECT_LT(o.after, deadline);
      using Box = AsioByteStream<asio::ssl::stream<asio::ip::tcp::socket>>;
      auto* box = dynamic_cast<Box*>(o.result->stream.get());
      ASSERT_NE(box, nullptr);
      asio::ip::tcp::no_delay option;
      box->stream().lowest_layer().get_option(option);
      EXPECT_TRUE(option.value());
      continue;
    }
    EXPECT_EQ(o.result.error().kind(), NetErrorKind::Timeout) << o.result.error().display();
    EXPECT_GE(o.after, deadline);
    EXPECT_LT(o.after, deadline + 5s);
  }
  for (const auto& c : closed) {
    ASSERT_TRUE(c.has_value());
    EXPECT_LT(*c, deadline + 5s);
  }
  EXPECT_EQ(gate_.pending(), 0u);
}

TEST_F(TlsAcceptTest, TheCapRefusesExtraSocketsAtOnce) {
  const auto deadline = 2s;
  // Two places from 127.0.0.1: two silent clients hold them, the third socket is refused.
  start_listener(AcceptLimits{deadline, 8, 2}, 4);
  std::vector<std::optional<Clock::duration>> closed(3);
  auto clients = [&]() -> asio::awaitable<void> {
    spawn(io_, raw_client({}, closed[0]));
    spawn(io_, raw_client({}, closed[1]));
    // Let the first two take their places before the third arrives.
    asio::steady_timer pause(io_, 300ms);
    co_await pause.async_wait(use_tuple);
    spawn(io_, raw_client({}, closed[2]));
    co_return;
  };
  spawn(io_, clients());
  io_.run_for(1s);

  ASSERT_EQ(outcomes_.size(), 1u);
  ASSERT_FALSE(outcomes_[0].result);
  EXPECT_EQ(
      outcomes_[0].result.error().display(),
      "transport error: TLS handshake failed: too many handshakes in flight from this address");
  EXPECT_LT(outcomes_[0].after, 500ms);
  ASSERT_TRUE(closed[2].has_value());
  EXPECT_FALSE(closed[0].has_value());
  EXPECT_FALSE(closed[1].has_value());
  EXPECT_EQ(gate_.pending(), 2u);

  // The held places end at the deadline; a normal client then gets through.
  std::optional<NetResult<EstablishedLink>> dialed;
  auto late_dial = [&]() -> asio::awaitable<NetResult<EstablishedLink>> {
    asio::steady_timer pause(io_, deadline);
    co_await pause.async_wait(use_tuple);
    co_return co_await tcp_connect_tls(client_tls_, addr_);
  };
  spawn(io_, late_dial(), dialed);
  io_.restart();
  io_.run_for(deadline + 10s);
  ASSERT_TRUE(dialed && *dialed) << (dialed ? dialed->error().display() : "not run");
  ASSERT_EQ(outcomes_.size(), 4u);
  EXPECT_EQ(count_ok(), 1u);
  EXPECT_EQ(gate_.pending(), 0u);
}

// Silent sockets from several addresses, each under the per-address cap, hold every place of
// the gate for their whole deadline: a normal client still gets in, in the place of the oldest.
TEST_F(TlsAcceptTest, SilentSocketsFromManyAddressesGiveTheirPlacesToANormalClient) {
  const AcceptLimits limits{20s, 32, 16};
  constexpr std::uint8_t kAddresses = 4;
  constexpr int kPerAddress = 16;
  start_listener(limits, kAddresses * kPerAddress + 1);
  std::array<bool, kAddresses * kPerAddress> closed{};
  for (std::uint8_t a = 0; a < kAddresses; ++a)
    for (int i = 0; i < kPerAddress; ++i)
      spawn(io_, silent_client(static_cast<std::uint8_t>(20 + a), closed[a * kPerAddress + i]));
  const auto until = Clock::now() + 10s;
  while (outcomes_.size() < kAddresses * kPerAddress - limits.max_pending && Clock::now() < until)
    io_.run_one_for(10ms);
  ASSERT_EQ(outcomes_.size(), kAddresses * kPerAddress - limits.max_pending)
      << "the flood beyond the gate evicts the oldest silent sockets";
  EXPECT_EQ(gate_.pending(), limits.max_pending);

  std::optional<NetResult<EstablishedLink>> dialed;
  const auto start = Clock::now();
  spawn(io_, tcp_connect_tls(client_tls_, addr_), dialed);
  while (!dialed && Clock::now() < start + 10s) io_.run_one_for(10ms);
  ASSERT_TRUE(dialed && *dialed) << (dialed ? dialed->error().display() : "not connected in 10 s");
  EXPECT_LT(Clock::now() - start, 5s);
  io_.run_for(200ms);
  EXPECT_EQ(count_ok(), 1u);
  EXPECT_LE(gate_.pending(), limits.max_pending);
  std::size_t evicted = 0;
  for (const auto& o : outcomes_)
    if (!o.result) {
      EXPECT_EQ(o.result.error().display(),
                "transport error: TLS handshake failed: evicted for a newer connection");
      ++evicted;
    }
  EXPECT_EQ(evicted, kAddresses * kPerAddress - limits.max_pending + 1);
  std::size_t closed_count = 0;
  for (const bool c : closed) closed_count += c ? 1 : 0;
  EXPECT_EQ(closed_count, evicted) << "each evicted socket is closed";
  // The rest hang up, and their handshakes leave the gate.
  for (auto& socket : silent_) socket->close();
  const auto drained = Clock::now() + 5s;
  while (gate_.pending() > 0 && Clock::now() < drained) io_.run_one_for(10ms);
  EXPECT_EQ(gate_.pending(), 0u);
}

}  // namespace
}  // namespace vovere::net
