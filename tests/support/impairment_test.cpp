// The impairment forwarder between two hosts in namespaces: UDP probes echoed from host B come
// back no sooner than the delay allows, in order unless reordering was asked for, with the
// loss the forwarder counts; a TCP stream through the rate limit takes its time; a new
// impairment holds from the next frame on; the namespaces go with the pair.

#include "support/impairment.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vovere::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kPort = 9000;

sockaddr_in address_of(const char* ip, std::uint16_t port) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &out.sin_addr);
  return out;
}

// A socket of `type` made in namespace `ns`, bound to `ip:port` when a port is given.
int socket_in(const std::string& ns, int type, const char* ip, std::uint16_t port) {
  ScopedNetns in(ns);
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (port != 0) {
    const auto at = address_of(ip, port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

// Echoes every datagram to its sender until it ends.
class UdpEcho {
 public:
  explicit UdpEcho(const std::string& ns)
      : fd_(socket_in(ns, SOCK_DGRAM, ImpairedPair::kAddressB, kPort)),
        thread_([this] { run(); }) {}
  ~UdpEcho() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

 private:
  void run() {
    char buffer[2048];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n =
          ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0)
        ::sendto(fd_, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
                 len);
    }
  }
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Probe {
  std::uint32_t sequence;
  std::int64_t sent_ns;
};

// The echoes of `count` probes sent from host A `gap` apart, in arrival order: (sequence,
// round trip in ms).
std::vector<std::pair<std::uint32_t, double>> probe(const std::string& ns, int count,
                                                    std::chrono::microseconds gap) {
  const int fd = socket_in(ns, SOCK_DGRAM, ImpairedPair::kAddressA, 0);
  EXPECT_GE(fd, 0);
  const auto to = address_of(ImpairedPair::kAddressB, kPort);
  std::vector<std::pair<std::uint32_t, double>> echoes;
  const auto start = Clock::now();
  auto receive_until = [&](Clock::time_point until) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) <= 0) return;
      Probe back{};
      if (::recv(fd, &back, sizeof back, 0) != sizeof back) continue;
      const auto now_ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
              .count();
      echoes.emplace_back(back.sequence, static_cast<double>(now_ns - back.sent_ns) / 1e6);
    }
  };
  for (int i = 0; i < count; ++i) {
    receive_until(start + gap * i);
    const Probe out{
        static_cast<std::uint32_t>(i),
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count()};
    ::sendto(fd, &out, sizeof out, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  receive_until(Clock::now() + 1500ms);
  ::close(fd);
  return echoes;
}

struct ProbeCase {
  const char* name;
  Impairment each_way;
  int probes;
  std::chrono::microseconds gap;
  double min_delivered, max_delivered;  // the fraction of probes echoed
  bool reordered;                       // some echo overtakes an earlier one
};

TEST(Impairment, ProbesThroughTheForwarderShowItsDelayJitterOrderAndLoss) {
  VOVERE_REQUIRE_NETNS();
  const ProbeCase cases[] = {
      {"plain", {}, 200, 1000us, 1.0, 1.0, false},
      {"delay and jitter keep the order", {30ms, 10ms}, 200, 2000us, 1.0, 1.0, false},
      {"reordering asked for", {30ms, 10ms, 0, 0, 256 * 1024, true}, 200, 2000us, 1.0, 1.0, true},
      // Each echo crosses twice: 0.8 * 0.8 of them come back.
      {"loss", {2ms, 0us, 0.2}, 1000, 500us, 0.56, 0.72, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImpairedPair pair(c.each_way, 7);
    UdpEcho echo(pair.host_b);
    ASSERT_TRUE(echo.ok());
    const auto echoes = probe(pair.host_a, c.probes, c.gap);
    const double delivered = static_cast<double>(echoes.size()) / c.probes;
    EXPECT_GE(delivered, c.min_delivered);
    EXPECT_LE(delivered, c.max_delivered);
    ASSERT_FALSE(echoes.empty());

    // No echo is faster than the shortest delay both ways; jitter spreads them.
    const auto shortest =
        2.0 * static_cast<double>((c.each_way.delay - c.each_way.jitter).count()) / 1000;
    double low = 1e9, high = 0;
    for (const auto& [sequence, ms] : echoes) {
      low = std::min(low, ms);
      high = std::max(high, ms);
    }
    EXPECT_GE(low, shortest);
    if (c.each_way.jitter.count() > 0) {
      EXPECT_GT(high - low, 0.5 * static_cast<double>(c.each_way.jitter.count()) / 1000);
    }

    bool reordered = false;
    for (std::size_t i = 1; i < echoes.size(); ++i)
      reordered = reordered || echoes[i].first < echoes[i - 1].first;
    EXPECT_EQ(reordered, c.reordered);

    // The forwarder counts what it dropped; all it kept has crossed or is on its way.
    for (const auto& counts : {pair.forwarder().a_to_b(), pair.forwarder().b_to_a()}) {
      EXPECT_EQ(counts.frames, counts.lost + counts.overflow + counts.forwarded + counts.held);
      const double lost = static_cast<double>(counts.lost) / static_cast<double>(counts.frames);
      EXPECT_NEAR(lost, c.each_way.loss, 0.05);
    }
  }
}

TEST(Impairment, ANewImpairmentHoldsFromTheNextFrameOn) {
  VOVERE_REQUIRE_NETNS();
  ImpairedPair pair(Impairment{});
  UdpEcho echo(pair.host_b);
  ASSERT_TRUE(echo.ok());
  pair.set(Impairment{50ms}, Impairment{20ms});
  const auto echoes = probe(pair.host_a, 20, 5000us);
  ASSERT_EQ(echoes.size(), 20u);
  for (const auto& [sequence, ms] : echoes) EXPECT_GE(ms, 70.0) << sequence;
}

// Bytes written from host A to a reader in host B; the seconds until the reader had them all.
double stream_seconds(ImpairedPair& pair, std::size_t bytes) {
  const int listener = socket_in(pair.host_b, SOCK_STREAM, ImpairedPair::kAddressB, kPort);
  EXPECT_GE(listener, 0);
  EXPECT_EQ(::listen(listener, 1), 0);
  std::size_t got = 0;
  std::thread reader([&] {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    char buffer[65536];
    for (ssize_t n; got < bytes && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
      got += static_cast<std::size_t>(n);
    ::close(fd);
  });
  const int fd = socket_in(pair.host_a, SOCK_STREAM, ImpairedPair::kAddressA, 0);
  const auto to = address_of(ImpairedPair::kAddressB, kPort);
  const auto start = Clock::now();
  EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0)
      << std::strerror(errno);
  const std::vector<char> data(bytes, 'x');
  for (std::size_t sent = 0; sent < bytes;) {
    const ssize_t n = ::send(fd, data.data() + sent, bytes - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  reader.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  ::close(listener);
  EXPECT_EQ(got, bytes);
  return seconds;
}

TEST(Impairment, AStreamThroughTheRateLimitTakesItsTimeAndOverflowsItsQueue) {
  VOVERE_REQUIRE_NETNS();
  Impairment limited{1ms};
  limited.rate = 300'000;
  limited.queue_bytes = 16 * 1024;
  ImpairedPair pair(limited, Impairment{1ms});
  EXPECT_GE(stream_seconds(pair, 600'000), 600'000.0 / 300'000);
  EXPECT_GT(pair.forwarder().a_to_b().overflow, 0u);
  // Every byte of the stream crossed, with its headers.
  EXPECT_GT(pair.forwarder().a_to_b().forwarded_bytes, 600'000u);
  EXPECT_EQ(pair.forwarder().b_to_a().overflow, 0u);
}

TEST(Impairment, ThePairsNamespacesGoWithIt) {
  VOVERE_REQUIRE_NETNS();
  std::vector<std::string> names;
  {
    ImpairedPair pair(Impairment{5ms});
    names = {pair.wire, pair.host_a, pair.host_b};
  }
  std::string list;
  run_shell("ip netns list", &list);
  for (const auto& name : names) EXPECT_EQ(list.find(name), std::string::npos) << name;
}

}  // namespace
}  // namespace vovere::testing
