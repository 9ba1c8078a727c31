/*
 * Tests the relay reachability check at three depths: URL parsing against a fake resolver, the
 * wording of each failure, and real TCP connects over loopback. The fake-driven tests take their
 * dependencies from FakeDeps, whose probe moves a fake clock, so the reported time is exact. The
 * socket tests use Listener for an open port and closed_port for a refusing one. Results come back
 * either as a returned string or through a RelayTestMailbox, where the tests also check that
 * nothing arrives twice.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "gui/service_fakes.hpp"
#include "gui/services/relay_test.hpp"
#include "platform/platform.hpp"

namespace vovere::gui {
namespace {

using namespace std::chrono_literals;
using testing::FakeClocks;
using testing::FakeResolver;

// A listening TCP socket on a loopback address with a port of the system's choice.
class Listener {
 public:
  // Binds with port 0, because the storage starts zeroed, so the system picks a free port. A
  // failure at any step throws nothing and leaves ok() false with address_ at its default, so a
  // test asserts ok() before it uses the address.
  explicit Listener(bool v6 = false, int backlog = 16) {
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      length = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&storage);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *a;
    }
    // The order matters: the port exists only after bind, and getsockname then writes it over the
    // zero in storage, which the next line reads into address_. The && chain stops at the first
    // failure, so storage is read back only when it holds the real address.
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&storage), length) == 0 &&
          ::listen(fd_, backlog) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length) == 0;
    if (ok_) address_ = *core::SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&storage));
  }
  ~Listener() { close(); }
  // May be called more than once. Resetting fd_ keeps the destructor from closing a descriptor
  // number that the system has since given to something else.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool ok() const { return ok_; }
  const core::SocketAddr& address() const { return address_; }
  std::uint16_t port() const { return address_.port; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  core::SocketAddr address_;
};

// A loopback port that nobody listens on.
std::uint16_t closed_port() {
  // The port was free a moment ago, so a connect to it is refused, but nothing reserves it after
  // the return. The tests here open their own listeners before calling this, so none of those can
  // be handed the freed port.
  Listener gone;
  const auto port = gone.port();
  gone.close();
  return port;
}

// Waits for `count` results (or a generous bound).
std::vector<RelayTestResult> collect(RelayTestMailbox& mailbox, std::size_t count) {
  std::vector<RelayTestResult> out;
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  // Polls every 5 ms. On timeout it returns fewer than `count` items, so the caller has to check
  // the size. It stops at `count`, which leaves any surplus result in the mailbox for the caller
  // to find.
  while (out.size() < count && std::chrono::steady_clock::now() < give_up) {
    if (auto item = mailbox.try_receive()) {
      out.push_back(std::move(*item));
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  return out;
}

// Fakes for one run of the relay test. The probe made by deps() captures `this`, so the object
// must stay alive and in place for as long as those deps are used.
struct FakeDeps {
  std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>();
  std::shared_ptr<FakeClocks> clocks = std::make_shared<FakeClocks>();
  std::vector<core::SocketAddr> probed;
  RelayTestDeps deps() {
    RelayTestDeps d;
    d.resolver = resolver;
    d.clocks = clocks;
    // Stands in for a TCP connect that succeeds: it records the address and moves the fake clock
    // by 37 ms. Elapsed time is read from that same clock, which is why a success reads exactly
    // "Reachable in 37 ms".
    d.probe = [this](const core::SocketAddr& address, std::chrono::milliseconds timeout) {
      EXPECT_EQ(timeout, 3000ms);
      probed.push_back(address);
      clocks->advance(37ms);
      return std::expected<void, std::string>();
    };
    return d;
  }
};

TEST(RelayUrl, SchemesPortsAndHostsThroughTheResolver) {
  // Port 1 is a marker: no reachable case below uses it, so a probe that kept this port instead of
  // the one in the URL would fail the port check.
  const auto v4 = *core::SocketAddr::parse("192.0.2.7:1");
  const auto v6 = *core::SocketAddr::parse("[2001:db8::7]:1");
  struct Case {
    std::string url;
    // The host and port the resolver must be asked for; nullopt means the URL has to be rejected
    // before any lookup.
    std::optional<std::pair<std::string, std::uint16_t>> lookup;
    std::string result;
  };
  const std::string reachable = "Reachable in 37 ms";
  const Case cases[] = {
      {"https://relay.example", {{"relay.example", 443}}, reachable},
      {"http://relay.example/ntfy", {{"relay.example", 80}}, reachable},
      {"wss://relay.example/pipe", {{"relay.example", 443}}, reachable},
      {"ws://relay.example:8080/pipe/x:9", {{"relay.example", 8080}}, reachable},
      {"relay://relay.example", {{"relay.example", 443}}, reachable},
      {"tcp://relay.example:7000", {{"relay.example", 7000}}, reachable},
      {"quic://relay.example", {{"relay.example", 443}}, reachable},
      {"tcp://relay.example:+8443", {{"relay.example", 8443}}, reachable},
      {"tcp://relay.example:0", {{"relay.example", 0}}, reachable},
      {"tcp://relay.example:65535", {{"relay.example", 65535}}, reachable},
      {"tcp://relay.example:0000080", {{"relay.example", 80}}, reachable},
      {"tcp://  relay.example:7000\xc2\xa0/x", {{"relay.example", 7000}}, reachable},
      {"tcp://[2001:db8::7]:9000", {{"2001:db8::7", 9000}}, reachable},
      {"tcp://[2001:db8::7]", {{"2001:db8::7", 443}}, reachable},
      // not a port: the whole authority is the host, and the lookup fails
      {"tcp://relay.example:70000", {{"relay.example:70000", 443}}, "DNS lookup failed"},
      {"tcp://relay.example:65536", {{"relay.example:65536", 443}}, "DNS lookup failed"},
      {"ws://relay.example:", {{"relay.example:", 80}}, "DNS lookup failed"},
      {"tcp://relay.example:http", {{"relay.example:http", 443}}, "DNS lookup failed"},
      {"tcp://relay.example:++1", {{"relay.example:++1", 443}}, "DNS lookup failed"},
      {"tcp://relay.example:-1", {{"relay.example:-1", 443}}, "DNS lookup failed"},
      {"tcp://[[2001:db8::7]]:1", {{"[2001:db8::7]", 1}}, "DNS lookup failed"},
      {"tcp://empty.example", {{"empty.example", 443}}, "DNS lookup failed"},
      // no scheme of the table, or no host
      {"HTTPS://relay.example", std::nullopt, "Cannot determine host and port"},
      {"Tcp://relay.example", std::nullopt, "Cannot determine host and port"},
      {"ftp://relay.example", std::nullopt, "Cannot determine host and port"},
      {"https:/relay.example", std::nullopt, "Cannot determine host and port"},
      {"relay.example:443", std::nullopt, "Cannot determine host and port"},
      {"relay://", std::nullopt, "Cannot determine host and port"},
      {"relay:///pipe", std::nullopt, "Cannot determine host and port"},
      {"tcp:// \t\xe3\x80\x80/x", std::nullopt, "Cannot determine host and port"},
      {"", std::nullopt, "Cannot determine host and port"},
  };
  for (const auto& c : cases) {
    // New fakes for each case, so the lookups and probes counted below belong to this URL alone.
    FakeDeps fake;
    fake.resolver->add("relay.example", {v4});
    // Two addresses in a set order, to show that the first one is probed. A host that is not added
    // here, such as "relay.example:70000", fails its lookup, and empty.example gives the same text
    // by resolving to an empty list.
    fake.resolver->add("2001:db8::7", {v6, v4});
    fake.resolver->add("empty.example", {});
    EXPECT_EQ(relay_test_result(c.url, fake.deps()), c.result) << c.url;
    const auto lookups = fake.resolver->lookups();
    if (c.lookup) {
      ASSERT_EQ(lookups.size(), 1u) << c.url;
      EXPECT_EQ(lookups[0], *c.lookup) << c.url;
    } else {
      EXPECT_TRUE(lookups.empty()) << c.url;
    }
    // The first address returned is the one tried.
    if (c.result == reachable) {
      ASSERT_EQ(fake.probed.size(), 1u);
      // Only the IP is compared with the resolver's address; the port has to come from the URL.
      // Reading c.lookup is valid here because each reachable case has one.
      EXPECT_EQ(fake.probed[0].ip, (c.lookup->first == "relay.example" ? v4 : v6).ip) << c.url;
      EXPECT_EQ(fake.probed[0].port, c.lookup->second);
    } else {
      EXPECT_TRUE(fake.probed.empty()) << c.url;
    }
  }
}

// Covers a probe that returns an error, one that throws a standard exception, one that throws
// something else, and a URL that fails before the probe, which is why that last case can leave its
// probe empty.
TEST(RelayTest, ExactlyOneResultWhatEverHappens) {
  auto mailbox = std::make_shared<RelayTestMailbox>();
  const RelayTestSender sender(mailbox);
  FakeDeps fake;
  fake.resolver->add("relay.example", {*core::SocketAddr::parse("192.0.2.7:1")});
  struct Case {
    std::string url;
    TcpProbe probe;
    std::string result;
  };
  const Case cases[] = {
      {"tcp://relay.example",
       [](auto&&...) -> std::expected<void, std::string> {
         return std::unexpected("No route to host");
       },
       "Unreachable: No route to host"},
      {"tcp://relay.example",
       [](auto&&...) -> std::expected<void, std::string> {
         throw std::runtime_error("socket table full");
       },
       "Unreachable: socket table full"},
      {"tcp://relay.example", [](auto&&...) -> std::expected<void, std::string> { throw 42; },
       "Unreachable: unknown error"},
      {"nothing", {}, "Cannot determine host and port"},
  };
  for (const auto& c : cases) {
    auto deps = fake.deps();
    // Replaces the fake probe, so its timeout check and clock step play no part in these cases.
    deps.probe = c.probe;
    test_relay_endpoint(c.url, sender, deps);
    // No waiting is needed, as test_relay_endpoint has delivered its result by the time it
    // returns. The second try_receive below shows that there was only one.
    const auto result = mailbox->try_receive();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (RelayTestResult{c.url, c.result}));
    EXPECT_FALSE(mailbox->try_receive());
  }
  // A resolver that throws is a result too.
  class Throwing final : public Resolver {
    std::expected<std::vector<core::SocketAddr>, std::string> resolve(
        const std::string&, std::uint16_t) const override {
      throw std::runtime_error("resolver gone");
    }
  };
  auto deps = fake.deps();
  deps.resolver = std::make_shared<Throwing>();
  test_relay_endpoint("wss://relay.example", sender, deps);
  EXPECT_EQ(mailbox->try_receive(),
            (RelayTestResult{"wss://relay.example", "Unreachable: resolver gone"}));
  // After the window dropped its mailbox a result goes nowhere.
  mailbox.reset();
  // There is nothing left to read, so the check is simply that the call returns without a crash or
  // an escaping exception.
  test_relay_endpoint("tcp://relay.example", sender, fake.deps());
}

TEST(TcpProbe, LoopbackOutcomes) {
  Listener open;
  ASSERT_TRUE(open.ok());
  // Nobody calls accept: the kernel completes the handshake for a listening socket by itself, and
  // that is enough for the probe to succeed.
  EXPECT_TRUE(platform::probe_tcp(open.address(), 3000ms));
  // Linux reports a refused non-blocking connect as writable: the pending error decides.
  auto refused = open.address();
  refused.port = closed_port();
  EXPECT_EQ(platform::probe_tcp(refused, 3000ms),
            std::unexpected(std::string("Connection refused")));
}

TEST(RelayTest, RealLoopbackThroughTheSystemResolver) {
  Listener v4;
  Listener v6(true);
  ASSERT_TRUE(v4.ok());
  ASSERT_TRUE(v6.ok());
  const struct {
    std::string url;
    std::string prefix;
  } cases[] = {
      {"tcp://127.0.0.1:" + std::to_string(v4.port()), "Reachable in "},
      {"wss://127.0.0.1:" + std::to_string(v4.port()) + "/pipe", "Reachable in "},
      {"tcp://[::1]:" + std::to_string(v6.port()), "Reachable in "},
      {"tcp://127.0.0.1:" + std::to_string(closed_port()), "Unreachable: Connection refused"},
      {"tcp://[::1]:" + std::to_string(closed_port()), "Unreachable: Connection refused"},
  };
  for (const auto& c : cases) {
    // Empty deps bring in none of the fakes, so real time passes and only the start and the end of
    // a success text can be compared.
    const std::string result = relay_test_result(c.url, {});
    EXPECT_TRUE(result.starts_with(c.prefix)) << c.url << " gave " << result;
    if (c.prefix == "Reachable in ") {
      EXPECT_TRUE(result.ends_with(" ms")) << result;
    }
  }
}

TEST(RelayTest, FullAcceptQueueTimesOut) {
  Listener full(false, 0);
  ASSERT_TRUE(full.ok());
  // One connection fills a queue of backlog 0; it is never accepted, so later handshakes
  // get no answer.
  const int first = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage storage{};
  const socklen_t length = full.address().to_sockaddr(storage);
  ASSERT_EQ(::connect(first, reinterpret_cast<sockaddr*>(&storage), length), 0);
  auto mailbox = std::make_shared<RelayTestMailbox>();
  const std::string url = "tcp://127.0.0.1:" + std::to_string(full.port());
  // This waits out the real connect timeout, so the test is slow by design.
  test_relay_endpoint(url, RelayTestSender(mailbox));
  EXPECT_EQ(mailbox->try_receive(), (RelayTestResult{url, "Unreachable: connection timed out"}));
  ::close(first);
}

TEST(RelayTest, TwentyAtOnceGiveOneResultEach) {
  Listener open;
  ASSERT_TRUE(open.ok());
  const auto refused = closed_port();
  auto mailbox = std::make_shared<RelayTestMailbox>();
  std::map<std::string, std::string> expected;
  // The remainder of i by 4 picks the outcome: 0 and 1 reach the open port, 2 has a scheme in
  // capitals that is rejected, and 3 is refused. That makes ten connections to `open`, which are
  // not accepted and have to fit in its backlog of 16.
  for (int i = 0; i < 20; ++i) {
    // Each URL differs by its path so that its result can be told apart.
    std::string url;
    if (i % 4 == 3) {
      url = "tcp://127.0.0.1:" + std::to_string(refused) + "/" + std::to_string(i);
      expected[url] = "Unreachable: Connection refused";
    } else if (i % 4 == 2) {
      url = "HTTP://127.0.0.1/" + std::to_string(i);
      expected[url] = "Cannot determine host and port";
    } else {
      url = "relay://127.0.0.1:" + std::to_string(open.port()) + "/" + std::to_string(i);
      expected[url] = "Reachable in ";
    }
    // Returns without handing back a result; results are collected later and may arrive in any
    // order, so they are matched by URL.
    start_relay_endpoint_test(url, RelayTestSender(mailbox));
  }
  const auto results = collect(*mailbox, 20);
  ASSERT_EQ(results.size(), 20u);
  std::map<std::string, int> seen;
  for (const auto& [url, text] : results) {
    ++seen[url];
    // Has to come before expected[url]: for an unknown URL, operator[] would insert an empty
    // string, and every text starts with that.
    ASSERT_TRUE(expected.contains(url)) << url;
    EXPECT_TRUE(text.starts_with(expected[url])) << url << " gave " << text;
  }
  for (const auto& [url, count] : seen) EXPECT_EQ(count, 1) << url;
  EXPECT_EQ(seen.size(), 20u);
  // collect stopped at twenty, so this pause gives a surplus result time to arrive before the
  // mailbox is checked to be empty.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(mailbox->try_receive());
}

}  // namespace
}  // namespace vovere::gui
