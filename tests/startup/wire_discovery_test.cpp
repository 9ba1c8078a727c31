/*
 * Runs the STUN and UPnP tasks that install_discovery_seams places in a SupervisorSeams, against a
 * STUN server on loopback and a gateway that records its calls. A task reports through a command
 * channel; the tests run the io_context in short slices and drain the channel in between. Where
 * the task is the only work, a stopped io_context is the sign that it has ended. The UPnP task
 * also gets a watch, and ending that watch makes it remove its mappings. The seams must be
 * installed before a task is started from them.
 */
#include "startup/wire_discovery.hpp"

#include <mutex>

#include <gtest/gtest.h>

#include "discovery/discovery_support.hpp"
#include "net/runtime.hpp"
#include "supervisor/commands.hpp"

namespace vovere::startup {
namespace {

namespace nd = net::discovery;
namespace sv = supervisor;
using namespace std::chrono_literals;

using net::discovery::test_support::addr;

// A STUN server on loopback answering every Binding request with MAPPED-ADDRESS 198.18.3.4:5000.
struct StunFixture {
  // Bound to port 0, so the system picks a free port; server() reads back the one chosen.
  asio::ip::udp::socket socket;
  // Counts the requests that get an answer, not every datagram that arrives.
  int requests = 0;
  explicit StunFixture(asio::io_context& io)
      : socket(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  std::string server() const { return "127.0.0.1:" + std::to_string(socket.local_endpoint().port()); }
  // Answers until a receive fails. The coroutine uses the fixture's members, so the fixture must
  // exist for as long as io is being run.
  asio::awaitable<void> serve() {
    for (;;) {
      std::array<std::uint8_t, 512> in{};
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await socket.async_receive_from(asio::buffer(in), from, net::use_tuple);
      if (ec) co_return;
      // A Binding request without attributes is just the 20-byte STUN header; other sizes are
      // ignored and not counted.
      if (n != 20) continue;
      ++requests;
      // The 12 in the length field is the size of the attribute appended below; the 20 header
      // bytes are not part of it. Changing the attribute's size means changing this number.
      std::vector<std::uint8_t> out = {0x01, 0x01, 0, 12, 0x21, 0x12, 0xA4, 0x42};
      // Bytes 8 to 19 of the request are its transaction id. A client matches the reply by it, so
      // it has to be returned unchanged.
      out.insert(out.end(), in.begin() + 8, in.begin() + 20);
      // The port is sent high byte first: 0x13 * 256 + 0x88 = 4864 + 136 = 5000.
      for (std::uint8_t b : {0, 1, 0, 8, 0, 1, 0x13, 0x88, 198, 18, 3, 4}) out.push_back(b);
      co_await socket.async_send_to(asio::buffer(out), from, net::use_tuple);
    }
  }
};

// Takes what is queued at this moment without waiting; an empty queue gives an empty vector.
std::vector<sv::SupervisorCommand> drain(sv::ChannelReceiver<sv::SupervisorCommand>& rx) {
  std::vector<sv::SupervisorCommand> out;
  while (auto c = rx.try_receive()) out.push_back(std::move(*c));
  return out;
}

TEST(WireDiscovery, StunTaskPostsItsOutcomeOnce) {
  const struct {
    const char* name;
    const char* bound;
    bool with_server;
    std::optional<core::SocketAddr> want;
    int requests;
  } cases[] = {
      {"found, joined with the bound port", "0.0.0.0:4433", true, addr("198.18.3.4:4433"), 1},
      {"nothing answers", "0.0.0.0:4433", false, std::nullopt, 0},
      {"bound to loopback: nothing asked", "127.0.0.1:4433", true, std::nullopt, 0},
      {"bound to IPv6 loopback", "[::1]:4433", true, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    StunFixture fixture(io);
    asio::co_spawn(io, fixture.serve(), asio::detached);
    DiscoverySettings settings;
    // Both lists are emptied so that no server from the defaults is asked; the loopback fixture is
    // the one possible source of an address.
    settings.public_address.stun_servers.clear();
    settings.public_address.echo_services.clear();
    if (c.with_server) settings.public_address.stun_servers = {fixture.server()};
    sv::SupervisorSeams seams;
    install_discovery_seams(seams, io.get_executor(), settings);
    auto [tx, rx] = sv::make_channel<sv::SupervisorCommand>(io.get_executor(), 4);
    seams.stun_task(sv::StunInputs{addr(c.bound), addr("192.168.1.2:4433"), sv::CommandSender(tx)});
    std::vector<sv::SupervisorCommand> got;
    // Up to 200 slices of 10 ms, about two seconds, ending with the first command. The fixture's
    // receive loop keeps io busy, so waiting for io to stop would not work here.
    for (int i = 0; i < 200 && got.empty(); ++i) {
      io.run_for(10ms);
      got = drain(rx);
    }
    ASSERT_EQ(got.size(), 1u) << c.name;
    auto* posted = std::get_if<sv::SupervisorCommand::PublicAddressDiscovered>(&got[0].value);
    ASSERT_NE(posted, nullptr) << c.name;
    EXPECT_EQ(posted->address, c.want) << c.name;
    // For the loopback binds a server is configured, so a count of 0 shows that it was not asked,
    // rather than that it failed to answer.
    EXPECT_EQ(fixture.requests, c.requests) << c.name;
  }
}

TEST(WireDiscovery, StunTaskEndsWhenTheChannelIsClosed) {
  asio::io_context io;
  DiscoverySettings settings;
  settings.public_address.stun_servers.clear();
  settings.public_address.echo_services.clear();
  sv::SupervisorSeams seams;
  install_discovery_seams(seams, io.get_executor(), settings);
  auto [tx, rx] = sv::make_channel<sv::SupervisorCommand>(io.get_executor(), 1);
  // Closed before the task starts, so its outcome has no receiver.
  rx.close();
  seams.stun_task(sv::StunInputs{addr("0.0.0.0:1"), addr("192.168.1.2:1"), sv::CommandSender(tx)});
  // The task is the only work: run() returns once it has ended.
  const auto started = std::chrono::steady_clock::now();
  // run_for returns early when no work is left. The two checks below tell that apart from using up
  // the five seconds.
  io.run_for(5s);
  EXPECT_TRUE(io.stopped());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

// A gateway that records every call; its external address is a setting.
struct RecordingGateway final : nd::UpnpGateway {
  std::mutex mutex;
  std::vector<std::string> calls;
  // The tests give it port 0, so a port in the posted address must come from the bind.
  core::SocketAddr external;
  explicit RecordingGateway(core::SocketAddr ext) : external(ext) {}
  std::string display() const override { return "recording"; }
  void note(std::string call) {
    // The lock lets calls be noted on one thread while snapshot() copies them on another.
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  std::expected<void, std::string> add_port_mapping(nd::UpnpProtocol p, std::uint16_t port,
                                                    const core::SocketAddr& internal,
                                                    std::uint32_t lease, const std::string& what) override {
    note(fmt::format("add {} {} {} {} {}", p == nd::UpnpProtocol::Udp ? "UDP" : "TCP", port,
                     internal.to_string(), lease, what));
    return {};
  }
  std::expected<void, std::string> delete_port_mapping(nd::UpnpProtocol p, std::uint16_t port) override {
    note(fmt::format("delete {} {}", p == nd::UpnpProtocol::Udp ? "UDP" : "TCP", port));
    return {};
  }
  std::expected<core::SocketAddr, std::string> external_ip() override {
    // Recorded like the mappings, so the test can check when, and how often, the address is asked
    // for.
    note("external");
    return external;
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

struct UpnpRun {
  std::vector<std::string> calls;
  std::vector<sv::SupervisorCommand> posted;
  int searches = 0;
  // True when the io_context ran out of work before the deadline, meaning the task returned by
  // itself.
  bool ended = false;
};

// Runs the installed UPnP task against a recording gateway until it has renewed twice (or, when
// it never searched, for a while), then ends the watch: a sent value, or the sender going away.
UpnpRun run_upnp(const char* bound, const char* external, bool drop_sender) {
  asio::io_context io;
  auto gateway = std::make_shared<RecordingGateway>(addr(external));
  UpnpRun run;
  DiscoverySettings settings;
  // Short enough for two renewals within a test. It is separate from the lease, which the recorded
  // calls still show as 3600.
  settings.upnp.renew_interval = 150ms;
  settings.upnp_search = [&run, gateway](const nd::UpnpSettings&)
      -> asio::awaitable<std::expected<std::shared_ptr<nd::UpnpGateway>, nd::UpnpSearchError>> {
    ++run.searches;
    std::expected<std::shared_ptr<nd::UpnpGateway>, nd::UpnpSearchError> result(gateway);
    co_return result;
  };
  settings.lan_lookup = [] { return std::optional<core::SocketAddr>(addr("192.168.1.20:0")); };
  sv::SupervisorSeams seams;
  install_discovery_seams(seams, io.get_executor(), settings);
  auto [tx, rx] = sv::make_channel<sv::SupervisorCommand>(io.get_executor(), 4);
  // Held by pointer so that the sender can be destroyed in the middle of the run, which is the
  // second way to end the watch.
  auto watch = std::make_unique<sv::WatchSender<bool>>(false);
  seams.upnp_task(sv::UpnpInputs{addr(bound), sv::CommandSender(tx), watch->subscribe(io.get_executor())});
  // Bounds the loop if the task does not end; run.ended then stays false and the caller's check
  // fails.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  bool stopped = false;
  for (int turn = 0; std::chrono::steady_clock::now() < deadline; ++turn) {
    io.run_for(10ms);
    auto posted = drain(rx);
    run.posted.insert(run.posted.end(), std::make_move_iterator(posted.begin()),
                      std::make_move_iterator(posted.end()));
    int udp = 0;
    // Recounts the whole history each turn: the first "add UDP" is the initial mapping, the second
    // and third are the renewals.
    for (const auto& call : gateway->snapshot()) udp += call.starts_with("add UDP") ? 1 : 0;
    // The stopped flag makes this happen once; after watch.reset() a second pass would use a null
    // pointer. The other branch gives a task that has not searched about 200 ms, 20 turns of 10
    // ms, before stopping it.
    if (!stopped && (udp >= 3 || (turn >= 20 && run.searches == 0))) {
      stopped = true;
      if (drop_sender) {
        watch.reset();
      } else {
        watch->send(true);
      }
    }
    if (io.stopped()) break;
  }
  run.ended = io.stopped();
  run.calls = gateway->snapshot();
  return run;
}

TEST(WireDiscovery, UpnpTaskPostsRenewsAndRemovesAtShutdown) {
  const std::string udp = "add UDP 40000 192.168.1.20:40000 3600 VOVERE P2P UDP";
  const std::string tcp = "add TCP 40000 192.168.1.20:40000 3600 VOVERE P2P TCP";
  const struct {
    const char* name;
    const char* bound;
    const char* external;
    bool drop_sender;
    std::optional<core::SocketAddr> posted;
  } cases[] = {
      {"global external, stop by value", "0.0.0.0:40000", "198.18.7.7:0", false,
       addr("198.18.7.7:40000")},
      {"global external, sender gone", "192.168.1.20:40000", "198.18.7.7:0", true,
       addr("198.18.7.7:40000")},
      {"private external: nothing posted", "0.0.0.0:40000", "10.1.2.3:0", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto run = run_upnp(c.bound, c.external, c.drop_sender);
    ASSERT_TRUE(run.ended) << c.name;
    EXPECT_EQ(run.searches, 1) << c.name;
    ASSERT_EQ(run.posted.size(), c.posted ? 1u : 0u) << c.name;
    if (c.posted) {
      auto* mapped = std::get_if<sv::SupervisorCommand::UpnpPortMapped>(&run.posted[0].value);
      ASSERT_NE(mapped, nullptr) << c.name;
      EXPECT_EQ(mapped->address, *c.posted) << c.name;
    }
    // The first run, two renewals (UDP before TCP each time), then both removed.
    const std::vector<std::string> want = {udp, tcp, "external", udp, tcp, udp, tcp,
                                           "delete UDP 40000", "delete TCP 40000"};
    // The exact order matters: "external" appears once, after the first pair, and the deletes come
    // last. Both ways of ending the watch must give the same list.
    EXPECT_EQ(run.calls, want) << c.name;
  }
}

// The last address is a global one, so it is IPv6 itself that is skipped here and not just
// loopback. No search means no gateway calls and nothing to delete.
TEST(WireDiscovery, UpnpTaskSkipsLoopbackAndIpv6Binds) {
  for (const char* bound : {"127.0.0.1:40000", "[::1]:40000", "[2001:db8::5]:40000"}) {
    auto run = run_upnp(bound, "198.18.7.7:0", false);
    EXPECT_TRUE(run.ended) << bound;
    EXPECT_EQ(run.searches, 0) << bound;
    EXPECT_TRUE(run.posted.empty()) << bound;
    EXPECT_TRUE(run.calls.empty()) << bound;
  }
}

}  // namespace
}  // namespace vovere::startup
