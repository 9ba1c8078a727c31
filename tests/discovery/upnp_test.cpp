/*
 * Runs the port-mapping function and the long-running renewal task against a fake gateway that
 * writes its mapping and address calls down as text, so a test can compare the whole ordered log
 * with the one it expects. A substitute search function hands the fake to the code under test, and
 * the log is read back afterwards through a snapshot. Refusals are scripted by call text and
 * count, which lets a row fail one particular step and check what is undone. The last test runs
 * the real search on loopback and times it.
 */
#include "net/discovery/upnp.hpp"

#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "discovery/discovery_support.hpp"
#include "net/runtime.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"

namespace vovere::net::discovery {
namespace {

using test_support::addr;
using test_support::run_until_done;
using namespace std::chrono_literals;

// A gateway that records every call and answers from a script.
struct ScriptedGateway final : UpnpGateway {
  // Guards calls. The refuse callback runs while it is held, so a script must not call snapshot()
  // or record(), which would lock the same non-recursive mutex again.
  std::mutex mutex;
  std::vector<std::string> calls;
  // Refusals by call text ("add UDP", "add TCP", "external"), counted from the first call.
  std::function<bool(const std::string& call, int nth)> refuse = [](auto&, int) { return false; };
  SocketAddr external = addr("198.18.7.7:0");

  std::string display() const override { return "http://scripted/rootDesc.xml"; }
  // Logs the call, then counts the entries that start with the same text, the new one included, so
  // nth is 1 on the first call. Granted adds are lengthened later but still match by prefix: after
  // one full "add UDP 40000 ..." entry, a second "add UDP" gets nth 2. Returning true means
  // refuse.
  bool record(const std::string& call) {
    std::lock_guard lock(mutex);
    calls.push_back(call);
    int nth = 0;
    for (const auto& c : calls) nth += c.starts_with(call) ? 1 : 0;
    return refuse(call, nth);
  }
  std::expected<void, std::string> add_port_mapping(UpnpProtocol protocol, std::uint16_t ext,
                                                    const SocketAddr& internal, std::uint32_t lease,
                                                    const std::string& description) override {
    const std::string what = protocol == UpnpProtocol::Udp ? "add UDP" : "add TCP";
    // A refusal returns before the details are appended, so the log holds the bare "add UDP" or
    // "add TCP". The expected lists tell a refused request from a granted one by that.
    if (record(what)) return std::unexpected(std::string("ConflictInMappingEntry (718)"));
    std::lock_guard lock(mutex);
    calls.back() += " " + std::to_string(ext) + " " + internal.to_string() + " " +
                    std::to_string(lease) + " " + description;
    return {};
  }
  std::expected<void, std::string> delete_port_mapping(UpnpProtocol protocol,
                                                       std::uint16_t ext) override {
    record(std::string(protocol == UpnpProtocol::Udp ? "delete UDP " : "delete TCP ") +
           std::to_string(ext));
    return {};
  }
  std::expected<SocketAddr, std::string> external_ip() override {
    if (record("external")) return std::unexpected(std::string("Invalid Action (401)"));
    return external;
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

// The returned lambda is a coroutine, and its captures live in the closure rather than in the
// coroutine frame. The search function must therefore outlive any search it has started, and so
// must the counter behind searches.
UpnpSearch found(std::shared_ptr<ScriptedGateway> gw, int* searches = nullptr) {
  return [gw, searches](const UpnpSettings&)
             -> asio::awaitable<std::expected<std::shared_ptr<UpnpGateway>, UpnpSearchError>> {
    if (searches != nullptr) ++*searches;
    // A copy: co_return of a capture would move out of the closure.
    std::expected<std::shared_ptr<UpnpGateway>, UpnpSearchError> result(gw);
    co_return result;
  };
}

// Log text of a granted mapping: protocol, external port, internal address, lease and description.
// The tests set neither lease nor description, so a change in what the mapping code asks for shows
// up here.
const std::string kUdp = "add UDP 40000 192.168.1.20:40000 3600 VOVERE P2P UDP";
const std::string kTcp = "add TCP 40000 192.168.1.20:40000 3600 VOVERE P2P TCP";

TEST(UpnpMapPorts, MapsUdpThenTcpAndReadsTheExternalAddress) {
  const struct {
    const char* name;
    std::string bound;
    std::function<bool(const std::string&, int)> refuse;
    bool mapped;
    std::vector<std::string> calls;
  } cases[] = {
      {"bound to the LAN address",
       "192.168.1.20:40000",
       [](auto&, int) { return false; },
       true,
       {kUdp, kTcp, "external"}},
      {"bound to 0.0.0.0 uses the default route",
       "0.0.0.0:40000",
       [](auto&, int) { return false; },
       true,
       {kUdp, kTcp, "external"}},
      {"UDP refused: no TCP request",
       "192.168.1.20:40000",
       [](auto& c, int) { return c == "add UDP"; },
       false,
       {"add UDP"}},
      {"TCP refused: the UDP mapping is removed",
       "192.168.1.20:40000",
       [](auto& c, int) { return c == "add TCP"; },
       false,
       {kUdp, "add TCP", "delete UDP 40000"}},
      {"no external IP: both removed",
       "192.168.1.20:40000",
       [](auto& c, int) { return c == "external"; },
       false,
       {kUdp, kTcp, "external", "delete UDP 40000", "delete TCP 40000"}},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto gw = std::make_shared<ScriptedGateway>();
    gw->refuse = c.refuse;
    int lookups = 0;
    // Replaces the default-route query. It answers with port 0, while lan_addr is expected with
    // 40000, so the port has to come from the bound address.
    auto lookup = [&]() -> std::optional<SocketAddr> {
      ++lookups;
      return addr("192.168.1.20:0");
    };
    const UpnpSearch search = found(gw);
    auto got = run_until_done(io, upnp_map_ports(addr(c.bound), {}, search, lookup));
    EXPECT_EQ(got.has_value(), c.mapped) << c.name;
    if (got) {
      EXPECT_EQ(got->external_addr, addr("198.18.7.7:40000")) << c.name;
      EXPECT_EQ(got->lan_addr, addr("192.168.1.20:40000")) << c.name;
    }
    EXPECT_EQ(gw->snapshot(), c.calls) << c.name;
    EXPECT_EQ(lookups, c.bound.starts_with("0.0.0.0") ? 1 : 0) << c.name;
  }
}

TEST(UpnpMapPorts, Ipv6AndUnknownLanAddressNeverSearch) {
  asio::io_context io;
  auto gw = std::make_shared<ScriptedGateway>();
  int searches = 0;
  EXPECT_FALSE(run_until_done(io, upnp_map_ports(addr("[fd12::5]:40000"), {}, found(gw, &searches),
                                                 default_route_lan_address)));
  EXPECT_FALSE(run_until_done(io, upnp_map_ports(addr("0.0.0.0:40000"), {}, found(gw, &searches),
                                                 [] { return std::optional<SocketAddr>{}; })));
  EXPECT_EQ(searches, 0);
  EXPECT_TRUE(gw->snapshot().empty());
  // The real search is not sent for IPv6 either: nothing is listening and it returns at once.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(run_until_done(
      io, upnp_map_ports(addr("[::]:1"), {}, ssdp_search_gateway, default_route_lan_address)));
  // An unanswered search takes at least 4 s in the last test, so ending within 1 s shows that none
  // was begun.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

// A shutdown signal like the supervisor's watch: a request made while nobody waits is seen by
// the next wait.
struct Shutdown {
  bool requested = false;
  asio::steady_timer signal;
  explicit Shutdown(asio::io_context& io) : signal(io, asio::steady_timer::time_point::max()) {}
  void request() {
    // Set ahead of cancel(), which wakes just the waits already pending; a later waiter sees the
    // flag and returns at once.
    requested = true;
    signal.cancel();
  }
  std::function<asio::awaitable<void>()> waiter() {
    return [this]() -> asio::awaitable<void> {
      if (!requested) co_await signal.async_wait(use_tuple);
    };
  }
};

// Each row runs one mapping and two renewals, then shuts down. A renewal repeats the add calls
// without asking for the external address again. In the third row nth == 2 refuses the first
// renewal's UDP request: no TCP request follows it, the old mapping is not deleted, and the next
// renewal asks for both again.
TEST(UpnpTask, PostsGlobalAddressesRenewsAndRemovesAtShutdown) {
  const struct {
    const char* name;
    SocketAddr external;
    std::function<bool(const std::string&, int)> refuse;
    std::vector<SocketAddr> posted;
    std::vector<std::string> calls;
  } cases[] = {
      {"global external address",
       addr("198.18.7.7:0"),
       [](auto&, int) { return false; },
       {addr("198.18.7.7:40000")},
       {kUdp, kTcp, "external", kUdp, kTcp, kUdp, kTcp, "delete UDP 40000", "delete TCP 40000"}},
      {"private external address: kept, not posted",
       addr("10.0.0.9:0"),
       [](auto&, int) { return false; },
       {},
       {kUdp, kTcp, "external", kUdp, kTcp, kUdp, kTcp, "delete UDP 40000", "delete TCP 40000"}},
      {"failed UDP renewal skips TCP",
       addr("198.18.7.7:0"),
       [](auto& c, int nth) { return c == "add UDP" && nth == 2; },
       {addr("198.18.7.7:40000")},
       {kUdp, kTcp, "external", "add UDP", kUdp, kTcp, "delete UDP 40000", "delete TCP 40000"}},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto gw = std::make_shared<ScriptedGateway>();
    gw->external = c.external;
    gw->refuse = c.refuse;
    Shutdown shutdown(io);
    std::vector<SocketAddr> posted;
    UpnpSettings settings;
    settings.renew_interval = 100ms;
    UpnpTaskHooks hooks;
    hooks.on_mapped = [&](SocketAddr a) -> asio::awaitable<void> {
      posted.push_back(a);
      co_return;
    };
    hooks.wait_shutdown = shutdown.waiter();
    // Shut down once the second renewal has started.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto executor = co_await asio::this_coro::executor;
          for (;;) {
            int udp = 0;
            for (const auto& call : gw->snapshot()) udp += call.starts_with("add UDP") ? 1 : 0;
            // The first mapping logs one UDP request and each renewal another, refused or not, so
            // the third marks the start of the second renewal. The 5 ms poll is far shorter than
            // the 100 ms interval, so the shutdown is meant to land before a third renewal.
            if (udp >= 3) break;
            asio::steady_timer poll(executor, 5ms);
            co_await poll.async_wait(use_tuple);
          }
          shutdown.request();
        },
        asio::detached);
    run_until_done(io, [&]() -> asio::awaitable<int> {
      co_await run_upnp_task(addr("192.168.1.20:40000"), settings, found(gw),
                             default_route_lan_address, hooks);
      co_return 0;
    }());
    EXPECT_EQ(posted, c.posted) << c.name;
    EXPECT_EQ(gw->snapshot(), c.calls) << c.name;
  }
}

// Shutdown is not requested here, so the task has to return by itself once the first mapping
// fails. The log holds the single refused request: no retry, and no delete since nothing was
// mapped.
TEST(UpnpTask, FailedFirstRunPostsNothingAndEnds) {
  asio::io_context io;
  auto gw = std::make_shared<ScriptedGateway>();
  gw->refuse = [](auto& c, int) { return c == "add UDP"; };
  Shutdown shutdown(io);
  bool posted = false;
  UpnpTaskHooks hooks{[&](SocketAddr) -> asio::awaitable<void> {
                        posted = true;
                        co_return;
                      },
                      shutdown.waiter()};
  run_until_done(io, [&]() -> asio::awaitable<int> {
    co_await run_upnp_task(addr("192.168.1.20:40000"), {}, found(gw), default_route_lan_address,
                           hooks);
    co_return 0;
  }());
  EXPECT_FALSE(posted);
  EXPECT_EQ(gw->snapshot(), std::vector<std::string>{"add UDP"});
}

TEST(SsdpSearch, NoAnswerEndsWithinTheLimit) {
  // An SSDP destination on loopback where nothing answers.
  asio::io_context io;
  UpnpSettings settings;
  settings.ssdp_destination = addr("127.0.0.1:9");
  const auto started = std::chrono::steady_clock::now();
  auto got = run_until_done(io, ssdp_search_gateway(settings));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, UpnpSearchFailure::TimedOut);
  // The lower bound checks that the search keeps listening for its window instead of giving up
  // early; the upper one allows 200 ms for scheduling on top of 5 s.
  EXPECT_GE(took, 4s);
  EXPECT_LT(took, 5s + 200ms);
}

}  // namespace
}  // namespace vovere::net::discovery
