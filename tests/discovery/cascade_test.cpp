/*
 * Tests races between connection attempts at three levels: select_first_ok with timed scripts,
 * cascade_race and connect_alternate_tcp against QUIC and TLS peers on loopback, and cascade_race
 * through a packet filter between two network namespaces. Scripts write to a Trace, listeners to
 * tcp_events and a log sink to its own list, so the tests can check what became of the losers as
 * well as who won. In the loopback fixture the client and its peers share one io_context, so the
 * peers' coroutines advance only while a test runs that context.
 */
#include "net/discovery/cascade.hpp"

#include <mutex>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include "core/log.hpp"
#include "discovery/discovery_support.hpp"
#include "net/framing.hpp"
#include "net/quic/quic_link.hpp"
#include "net/quic/quic_tls.hpp"
#include "net/runtime.hpp"
#include "net/tls/provider.hpp"
#include "net/tls/tls_stream.hpp"
#include "support/netns.hpp"

namespace vovere::net::discovery {
namespace {

using test_support::run_until_done;
using namespace std::chrono_literals;

// An attempt that ends after `delay` (none: at once) with `value` or a failure, and notes whether
// it ran to its end or was cancelled.
struct Script {
  std::chrono::milliseconds delay;
  std::optional<int> value;
};
struct Trace {
  std::vector<std::string> events;
};

// The script is taken by value because an awaitable starts only when it is awaited or spawned, and
// a temporary such as {5s, 1} would be gone by then. The trace is held by reference and must
// outlive the coroutine.
asio::awaitable<std::optional<int>> scripted(Script s, Trace& trace, int id) {
  // With no delay the attempt ends on its first resume, without suspending, so several of them can
  // be finished before the race picks a winner.
  if (s.delay.count() > 0) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer t(executor, s.delay);
    auto [ec] = co_await t.async_wait(use_tuple);
    // The tuple form hands over a cancelled wait as an error code instead of an exception, which
    // lets the script record the cancellation before it ends.
    if (ec) {
      trace.events.push_back("cancelled " + std::to_string(id));
      co_return std::nullopt;
    }
  }
  trace.events.push_back("ended " + std::to_string(id));
  co_return s.value;
}

TEST(SelectFirstOk, PollingRule) {
  // Ties are settled by position, not by time. In the third case attempt 0 fails, attempt 2 is
  // moved into its place and is looked at before attempt 1, so 2 wins although all three have
  // ended. In the last case attempt 1 wins after 20 ms and the other two must report their
  // cancellation.
  const struct {
    const char* name;
    std::vector<Script> attempts;
    std::optional<int> want;
    std::vector<std::string> events;
  } cases[] = {
      {"empty list", {}, std::nullopt, {}},
      {"tie won by the front", {{0ms, 1}, {0ms, 2}}, 1, {"ended 0", "ended 1"}},
      {"a failure's place takes the last attempt",
       {{0ms, std::nullopt}, {0ms, 1}, {0ms, 2}},
       2,
       {"ended 0", "ended 1", "ended 2"}},
      {"every attempt fails",
       {{0ms, std::nullopt}, {20ms, std::nullopt}},
       std::nullopt,
       {"ended 0", "ended 1"}},
      {"the first success wins, the rest are cancelled",
       {{5s, 1}, {20ms, 2}, {5s, std::nullopt}},
       2,
       {"ended 1", "cancelled 0", "cancelled 2"}},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    Trace trace;
    std::vector<asio::awaitable<std::optional<int>>> attempts;
    // The position in the list serves as the id, so the trace names attempts by their starting
    // order, whatever the race moves around later.
    for (std::size_t i = 0; i < c.attempts.size(); ++i) {
      attempts.push_back(scripted(c.attempts[i], trace, static_cast<int>(i)));
    }
    const auto started = std::chrono::steady_clock::now();
    auto got = run_until_done(io, select_first_ok<int>(std::move(attempts)));
    EXPECT_EQ(got, c.want) << c.name;
    // Every attempt has ended when the race returns.
    EXPECT_EQ(trace.events, c.events) << c.name;
    // The last case holds two 5 s timers, so ending within 2 s shows that the losers were
    // cancelled and not waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << c.name;
  }
}

TEST(SelectFirstOk, DroppingTheRaceCancelsAndAwaitsEveryAttempt) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  Trace trace;
  std::vector<asio::awaitable<std::optional<int>>> attempts;
  attempts.push_back(scripted({5s, 1}, trace, 0));
  attempts.push_back(scripted({5s, 2}, trace, 1));
  auto outcome = run_until_done(io, [&]() -> asio::awaitable<int> {
    asio::steady_timer stop(co_await asio::this_coro::executor, 50ms);
    auto race = select_first_ok<int>(std::move(attempts));
    // The || operator cancels the side that lost and waits for it to end. The 50 ms timer beats
    // both 5 s attempts, so the race is cancelled from outside and must pass that on to its
    // attempts.
    auto r = co_await (std::move(race) || stop.async_wait(use_tuple));
    // The result is a variant: index 0 would be the race, index 1 is the timer.
    co_return static_cast<int>(r.index());
  }());
  EXPECT_EQ(outcome, 1);
  EXPECT_EQ(trace.events, (std::vector<std::string>{"cancelled 0", "cancelled 1"}));
}

class CascadeRace : public ::testing::Test {
 protected:
  // The provider is set up once for the suite, before the first SetUp asks for TLS configurations.
  static void SetUpTestSuite() { ensure_tls_crypto_provider(); }
  void SetUp() override {
    auto quic_server = quic_tls_setup();
    auto quic_client = quic_tls_setup();
    auto tcp_server = tcp_tls_setup();
    auto tcp_client = tcp_tls_setup();
    ASSERT_TRUE(quic_server && quic_client && tcp_server && tcp_client);
    quic_server_ = std::move(*quic_server);
    quic_client_ = std::move(*quic_client);
    tcp_server_ = std::move(*tcp_server);
    tcp_client_ = std::move(*tcp_client);
    // Port 0 lets the system choose a free port. The server configuration is null because this
    // endpoint only dials.
    auto client = QuicEndpoint::bind(io_.get_executor(), *SocketAddr::parse("127.0.0.1:0"), nullptr,
                                     quic_client_.client);
    ASSERT_TRUE(client) << client.error().display();
    client_ = std::move(*client);
  }

  // A peer on one port: a QUIC endpoint, a TLS listener, or both.
  struct Peer {
    std::optional<QuicEndpoint> quic;
    std::optional<asio::ip::tcp::acceptor> tcp;
    SocketAddr addr;
    // The listener's coroutine writes "accepted" and then one more entry telling how the
    // connection ended, so two entries mean that it has finished.
    std::vector<std::string> tcp_events;
  };
  // The peer lives on the heap because the coroutines spawned here keep a raw pointer to it. The
  // caller must keep it alive for as long as they may still use that pointer.
  std::unique_ptr<Peer> peer(bool quic, bool tcp) {
    auto p = std::make_unique<Peer>();
    // A UDP port whose number is also free for TCP.
    for (int i = 0; i < 20; ++i) {
      // Binding port 0 finds a free UDP number, and the probe is closed so that the QUIC endpoint
      // can take it. If TCP or QUIC then fails to bind that number, the loop tries another, 20
      // times at most.
      asio::ip::udp::socket probe(io_, {asio::ip::make_address("127.0.0.1"), 0});
      const auto port = probe.local_endpoint().port();
      probe.close();
      p->addr = SocketAddr::v4({127, 0, 0, 1}, port);
      std::error_code ec;
      // The acceptor is opened even when no TCP is wanted, to prove that the number is free.
      // Unless it is moved into the peer it closes at the end of this round, and later TCP
      // connects are refused.
      asio::ip::tcp::acceptor acceptor(io_);
      acceptor.open(asio::ip::tcp::v4(), ec);
      if (!ec) acceptor.bind({asio::ip::make_address("127.0.0.1"), port}, ec);
      if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
      if (ec) continue;
      if (tcp) p->tcp.emplace(std::move(acceptor));
      if (quic) {
        auto endpoint = QuicEndpoint::bind(io_.get_executor(), p->addr, quic_server_.server,
                                           quic_server_.client);
        if (!endpoint) continue;
        p->quic.emplace(std::move(*endpoint));
      }
      break;
    }
    if (p->quic) {
      // The lambda captures nothing and takes the peer as a parameter, because parameters are kept
      // in the coroutine frame while captures would vanish with the temporary lambda.
      asio::co_spawn(
          io_,
          [](Peer* peer) -> asio::awaitable<void> {
            for (;;) {
              auto incoming = co_await peer->quic->accept();
              if (!incoming) co_return;
              auto link = co_await quic_accept_link(std::move(*incoming));
              // A failed handshake returns to accept, so the endpoint can still serve a later
              // attempt.
              if (!link) continue;
              // Keep the link until the endpoint closes.
              co_await peer->quic->accept();
              co_return;
            }
          }(p.get()),
          asio::detached);
    }
    if (p->tcp) {
      asio::co_spawn(
          io_,
          [](Peer* peer, const TcpTlsConfigs* tls) -> asio::awaitable<void> {
            // One connection is accepted and no more, which is why each peer serves a single race
            // or connect.
            auto [ec, socket] = co_await peer->tcp->async_accept(use_tuple);
            if (ec) co_return;
            peer->tcp_events.push_back("accepted");
            // A losing client may have dropped its socket already. The overload with an error code
            // does not throw in that case.
            const auto remote = from_endpoint(socket.remote_endpoint(ec));
            auto accepted = co_await tls_accept_stream(std::move(socket), *tls->server, remote);
            if (!accepted) {
              peer->tcp_events.push_back("closed during the handshake");
              co_return;
            }
            auto link = PeerLink::tls(std::move(accepted->stream), remote);
            auto [reader, writer] = split_tls_stream(std::move(link));
            // The tests send no frame, so a link dropped by the client ends this wait without one
            // and "closed" is recorded.
            auto frame = co_await recv_frame(reader);
            peer->tcp_events.push_back(frame ? "frame" : "closed");
          }(p.get(), &tcp_server_),
          asio::detached);
    }
    return p;
  }

  // The dialer points at the fixture's endpoint and must not outlive the fixture.
  QuicDialer dialer() { return {&client_, io_.get_executor()}; }

  // Members are destroyed in reverse order, so the context outlives the endpoint that was bound on
  // its executor.
  asio::io_context io_;
  QuicTlsConfigs quic_server_, quic_client_;
  TcpTlsConfigs tcp_server_, tcp_client_;
  QuicEndpoint client_;
};

TEST_F(CascadeRace, QuicOnlyTcpOnlyAndBoth) {
  const struct {
    const char* name;
    bool quic, tcp;
    std::optional<LinkKind> kind;
  } cases[] = {
      {"QUIC only", true, false, LinkKind::Quic},
      {"TCP only", false, true, LinkKind::Tls},
      {"both", true, true, std::nullopt},  // whichever completes first
  };
  for (const auto& c : cases) {
    auto p = peer(c.quic, c.tcp);
    const auto connections_before = client_.connection_count();
    const auto started = std::chrono::steady_clock::now();
    auto kind = run_until_done(io_, [&]() -> asio::awaitable<std::optional<LinkKind>> {
      auto link = co_await cascade_race(p->addr, 1500ms, 4000ms, dialer(), tcp_client_);
      if (!link) co_return std::nullopt;
      // Only the kind leaves the coroutine. The link itself is destroyed here, so that its
      // connection can disappear from the client endpoint before the count below is checked.
      const LinkKind k = link->link.kind();
      co_return k;
    }());
    ASSERT_TRUE(kind.has_value()) << c.name;
    if (c.kind) {
      EXPECT_EQ(*kind, *c.kind) << c.name;
    }
    // Well before the TCP time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4000ms) << c.name;
    // The loser left nothing behind: the client endpoint forgets its connections (the winner's
    // link is gone too by now), and the TLS listener saw its socket close.
    run_until_done(io_, [&]() -> asio::awaitable<int> {
      auto executor = co_await asio::this_coro::executor;
      // Connections are forgotten some time after the link is gone, so this polls every 20 ms, for
      // about 6 s at most (300 rounds). Awaiting the timer keeps the context running, which lets
      // the cleanup proceed.
      for (int i = 0; i < 300 && client_.connection_count() > connections_before; ++i) {
        asio::steady_timer t(executor, 20ms);
        co_await t.async_wait(use_tuple);
      }
      // Waits about 2 s at most for the listener's second entry. When QUIC wins early the listener
      // may have seen no connection at all, so running out of rounds is not a failure in itself.
      for (int i = 0; i < 100 && c.tcp && p->tcp_events.size() < 2; ++i) {
        asio::steady_timer t(executor, 20ms);
        co_await t.async_wait(use_tuple);
      }
      co_return 0;
    }());
    EXPECT_EQ(client_.connection_count(), connections_before) << c.name;
    if (c.tcp && !p->tcp_events.empty()) {
      // Either no connection was accepted or it also ended. A lone "accepted" would mean that a
      // socket is still open.
      ASSERT_EQ(p->tcp_events.size(), 2u) << c.name;
      EXPECT_NE(p->tcp_events[1], "frame") << c.name;
    }
    if (p->quic) p->quic->close();
  }
}

TEST_F(CascadeRace, NothingAnswersFailsWhenBothAttemptsHaveFailed) {
  auto p = peer(false, false);  // the port is closed for UDP and TCP
  const auto started = std::chrono::steady_clock::now();
  auto ok = run_until_done(io_, [&]() -> asio::awaitable<bool> {
    // The QUIC limit is 300 ms and the TCP limit 4 s, far enough apart for the elapsed time to
    // show which one ended the race.
    auto link = co_await cascade_race(p->addr, 300ms, 4000ms, dialer(), tcp_client_);
    co_return link.has_value();
  }());
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(ok);
  // TCP is refused at once; the race ends with the QUIC attempt, not at 4 s.
  EXPECT_LT(took, 2s);
}

// The messages of the cascade's log target, as logged.
class CascadeLines final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  static std::shared_ptr<CascadeLines> get() {
    // The sink is registered on the first call only, and later calls share it.
    static const auto sink = [] {
      auto s = std::make_shared<CascadeLines>();
      log::add_sink(s);
      return s;
    }();
    return sink;
  }
  std::vector<std::string> take() {
    // This is the mutex that base_sink holds while it calls sink_it_, so a message logged from
    // another thread lands either in this batch or in the next.
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 protected:
  // The base class calls this with mutex_ already locked, so it must not be locked again here. The
  // views in msg last only for the call, hence the copy into a string. The raw payload is stored,
  // without time or level, so tests can compare whole lines.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view target(msg.logger_name.data(), msg.logger_name.size());
    if (target != "vovere_net::cascade") return;
    lines_.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

TEST_F(CascadeRace, TheWinnerIsLoggedOnceWithItsMethodAndAFailureNotAtAll) {
  auto lines = CascadeLines::get();
  const struct {
    const char* name;
    bool quic, tcp;
    bool alternate;    // connect_alternate_tcp instead of the race
    const char* line;  // with the peer's address after "addr="; empty: none
  } cases[] = {
      {"QUIC only", true, false, false, "cascade: race won addr=%a method=QUIC"},
      {"TCP only", false, true, false, "cascade: race won addr=%a method=TCP"},
      {"nothing answers", false, false, false, ""},
      {"alternate address", false, true, true,
       "cascade: alternate address connected addr=%a method=TCP-alt"},
      {"alternate address refused", false, false, true, ""},
  };
  // Every peer lives to the end: its listener's task may still see its socket close later.
  std::vector<std::unique_ptr<Peer>> peers;
  for (const auto& c : cases) {
    // The reference names a slot of the vector and holds until the next emplace_back. The Peer
    // stays where it is on the heap, so its coroutines' pointers survive when the vector grows.
    const auto& p = peers.emplace_back(peer(c.quic, c.tcp));
    (void)lines->take();
    const bool linked = run_until_done(io_, [&]() -> asio::awaitable<bool> {
      if (c.alternate) {
        auto link = co_await connect_alternate_tcp(p->addr, 4000ms, tcp_client_);
        co_return link.has_value();
      }
      auto link = co_await cascade_race(p->addr, 1500ms, 4000ms, dialer(), tcp_client_);
      co_return link.has_value();
    }());
    // An empty list states both expectations at once: the connect must fail and nothing may be
    // logged.
    std::vector<std::string> want;
    if (*c.line != '\0') {
      std::string line = c.line;
      // The port is known only once the peer is bound, so the address is put in here. Each
      // non-empty template holds one %a.
      line.replace(line.find("%a"), 2, p->addr.to_string());
      want.push_back(line);
    }
    EXPECT_EQ(linked, !want.empty()) << c.name;
    EXPECT_EQ(lines->take(), want) << c.name;
    if (p->quic) p->quic->close();
  }
  // Both answer: one winner's line, the loser logs nothing.
  const auto& p = peers.emplace_back(peer(true, true));
  (void)lines->take();
  ASSERT_TRUE(run_until_done(io_, [&]() -> asio::awaitable<bool> {
    auto link = co_await cascade_race(p->addr, 1500ms, 4000ms, dialer(), tcp_client_);
    co_return link.has_value();
  }()));
  const auto got = lines->take();
  ASSERT_EQ(got.size(), 1u);
  // Either method may win when both answer, so the check stops at "method=".
  EXPECT_TRUE(got[0].starts_with("cascade: race won addr=" + p->addr.to_string() + " method="))
      << got[0];
  p->quic->close();
}

}  // namespace
}  // namespace vovere::net::discovery

namespace vovere::net::discovery {
namespace {

// Two namespaces on a veth pair; the peer side filters with nftables.
TEST(CascadeRaceFiltered, FailsWhenBothAttemptsHaveFailed) {
  VOVERE_REQUIRE_NETNS();
  // Without nft the test is skipped on a developer's machine but fails in CI, so that CI cannot
  // lose it unnoticed.
  if (vovere::testing::run_shell("command -v nft") != 0) {
    if (vovere::testing::in_ci()) FAIL() << "nft is not installed";
    GTEST_SKIP() << "nft is not installed";
  }
  ensure_tls_crypto_provider();
  auto quic_tls = quic_tls_setup();
  auto tcp_tls = tcp_tls_setup();
  ASSERT_TRUE(quic_tls && tcp_tls);
  const struct {
    const char* name;
    std::string rules;
    // The bounds tell which limit ended the race. With TCP reset at once, the 1500 ms QUIC limit
    // decides, so the time lies between 1400 and 3000 ms. With everything dropped, the 4000 ms TCP
    // limit decides, giving 3900 to 6000 ms.
    std::chrono::milliseconds at_least, below;
  } cases[] = {
      {"UDP dropped, TCP refused", "udp dport 4433 drop\n tcp dport 4433 reject with tcp reset",
       1400ms, 3000ms},
      {"everything dropped", "udp dport 4433 drop\n tcp dport 4433 drop", 3900ms, 6000ms},
  };
  for (const auto& c : cases) {
    // A new lab for each case keeps the rules of one case from filtering the next.
    vovere::testing::NetnsLab lab;
    const auto client = lab.add_namespace("c");
    const auto server = lab.add_namespace("s");
    lab.add_veth(lab.name("c0"), client, lab.name("s0"), server);
    lab.run_must(client, "ip addr add 10.77.0.1/24 dev " + lab.name("c0"));
    lab.run_must(server, "ip addr add 10.77.0.2/24 dev " + lab.name("s0"));
    // The rules act on packets entering the server side, and the accept policy lets other traffic
    // through. A dropped packet leaves the client waiting, while a TCP reset tells it at once.
    lab.nft(server,
            "table inet f { chain input { type filter hook input priority 0; policy accept;\n " +
                c.rules + "\n }\n}");
    std::chrono::steady_clock::duration took{};
    // A failed ASSERT inside the lambda below leaves only the lambda. Starting from true and a
    // zero duration makes the checks after it fail in that case too.
    bool linked = true;
    // A socket belongs to the namespace its thread is in when it is created, so the context and
    // the endpoint are made inside the callback.
    vovere::testing::NetnsLab::run_in_namespace(client, [&] {
      asio::io_context io;
      auto endpoint = QuicEndpoint::bind(io.get_executor(), *SocketAddr::parse("10.77.0.1:0"),
                                         nullptr, quic_tls->client);
      ASSERT_TRUE(endpoint);
      const auto started = std::chrono::steady_clock::now();
      linked = run_until_done(io, [&]() -> asio::awaitable<bool> {
        auto link = co_await cascade_race(*SocketAddr::parse("10.77.0.2:4433"), 1500ms, 4000ms,
                                          {&*endpoint, io.get_executor()}, *tcp_tls);
        co_return link.has_value();
      }());
      took = std::chrono::steady_clock::now() - started;
      endpoint->close();
    });
    EXPECT_FALSE(linked) << c.name;
    EXPECT_GE(took, c.at_least) << c.name;
    EXPECT_LT(took, c.below) << c.name;
  }
}

}  // namespace
}  // namespace vovere::net::discovery
