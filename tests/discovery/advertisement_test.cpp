/*
 * Drives on_advertised_address_changed through hooks that record their calls, then compares those
 * calls, the changed state and the log output with what each case expects. Each run has its own
 * io_context, Recorded and AdvertisementState, but the log sink is shared by the process, so the
 * tests look at a change in line count or at the last line. The relay result also depends on
 * environment variables, which the second test sets and clears itself.
 */
#include "net/discovery/advertisement.hpp"

#include <cstdlib>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "core/log.hpp"
#include "discovery/discovery_support.hpp"

namespace vovere::net::discovery {
namespace {

using test_support::addr;
using test_support::run_until_done;

// Each hook appends to its own list in call order, so an empty list shows that the hook recorded
// nothing.
struct Recorded {
  std::vector<SocketAddr> former;
  std::vector<std::pair<SocketAddr, bool>> published;
  std::vector<bool> beacon;
  std::vector<SocketAddr> events;
};

// The lambdas hold a reference to r, so r must outlive the returned hooks. Without a beacon the
// set_beacon_relay hook stays unset, and a closed channel is imitated by a send that completes
// without recording the event.
AdvertisementHooks hooks_for(Recorded& r, bool with_beacon, bool channel_closed) {
  AdvertisementHooks h;
  h.add_former_address = [&r](const SocketAddr& a) { r.former.push_back(a); };
  h.publish = [&r](const SocketAddr& a, bool relay) { r.published.emplace_back(a, relay); };
  if (with_beacon) h.set_beacon_relay = [&r](bool relay) { r.beacon.push_back(relay); };
  h.send_event = [&r, channel_closed](SocketAddr a) -> asio::awaitable<void> {
    if (!channel_closed) r.events.push_back(a);
    co_return;
  };
  return h;
}

std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> capture() {
  // The static initializer runs once, so later calls return the same sink instead of registering
  // another. It holds 64 messages at most.
  static auto sink = [] {
    auto s = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    log::add_sink(s);
    return s;
  }();
  return sink;
}

std::vector<std::string> supervisor_lines(const std::vector<std::string>& all) {
  std::vector<std::string> out;
  for (const auto& line : all) {
    if (line.find(" vovere::supervisor: ") == std::string::npos) continue;
    // The trailing newline goes so that a test can match the end of the message with ends_with.
    out.push_back(line.ends_with('\n') ? line.substr(0, line.size() - 1) : line);
  }
  return out;
}

TEST(OnAdvertisedAddressChanged, SameAddressDoesNothing) {
  auto sink = capture();
  const auto before = supervisor_lines(sink->last_formatted()).size();
  asio::io_context io;
  Recorded r;
  // A real change clears this time to nullopt, as the next test shows, so finding it untouched
  // proves that nothing was done.
  const auto upkeep = std::chrono::steady_clock::now();
  AdvertisementState state{addr("192.168.1.20:4433"), 0, upkeep};
  const auto hooks = hooks_for(r, true, false);
  run_until_done(io, [&]() -> asio::awaitable<int> {
    co_await on_advertised_address_changed(state, hooks, addr("192.168.1.20:4433"));
    co_return 0;
  }());
  EXPECT_EQ(state.last_dht_upkeep, upkeep);
  EXPECT_TRUE(r.former.empty() && r.published.empty() && r.beacon.empty() && r.events.empty());
  EXPECT_EQ(supervisor_lines(sink->last_formatted()).size(), before);
}

TEST(OnAdvertisedAddressChanged, ChangeRunsEveryStep) {
  ::unsetenv("VOVERE_RELAY_ENABLED");
  ::unsetenv("VOVERE_VOLUNTEER_RELAY");
  ::unsetenv("VOVERE_RELAY_DISABLED");
  auto sink = capture();
  const struct {
    const char* name;
    std::string_view next;
    bool with_beacon, closed, disabled;
    bool relay;
  } cases[] = {
      {"to a global address", "8.8.8.8:4433", true, false, false, true},
      {"to a LAN address", "192.168.1.30:4433", true, false, false, false},
      {"relay switched off", "8.8.4.4:4433", true, false, true, false},
      {"no beacon socket, closed event channel", "9.9.9.9:1", false, true, false, true},
  };
  for (const auto& c : cases) {
    // The variable belongs to the whole process, so each case sets or clears it. Otherwise "yes"
    // from the third case would reach the fourth, which expects the relay to be on.
    if (c.disabled) {
      ::setenv("VOVERE_RELAY_DISABLED", "yes", 1);
    } else {
      ::unsetenv("VOVERE_RELAY_DISABLED");
    }
    asio::io_context io;
    Recorded r;
    AdvertisementState state{addr("192.168.1.20:4433"), 1, std::chrono::steady_clock::now()};
    const auto hooks = hooks_for(r, c.with_beacon, c.closed);
    run_until_done(io, [&]() -> asio::awaitable<int> {
      co_await on_advertised_address_changed(state, hooks, addr(c.next));
      co_return 0;
    }());
    EXPECT_EQ(state.advertised, addr(c.next)) << c.name;
    EXPECT_EQ(state.relay_capable, c.relay ? 1u : 0u) << c.name;
    EXPECT_EQ(state.last_dht_upkeep, std::nullopt) << c.name;
    EXPECT_EQ(r.former, std::vector<SocketAddr>{addr("192.168.1.20:4433")}) << c.name;
    ASSERT_EQ(r.published.size(), 1u) << c.name;
    EXPECT_EQ(r.published[0], std::make_pair(addr(c.next), c.relay)) << c.name;
    EXPECT_EQ(r.beacon, c.with_beacon ? std::vector<bool>{c.relay} : std::vector<bool>{}) << c.name;
    EXPECT_EQ(r.events,
              c.closed ? std::vector<SocketAddr>{} : std::vector<SocketAddr>{addr(c.next)})
        << c.name;
    // Lines of earlier cases are still in the ring, so only the newest one is compared.
    const auto lines = supervisor_lines(sink->last_formatted());
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().ends_with(
        " info vovere::supervisor: advertised address changed old=192.168.1.20:4433 new=" +
        std::string(c.next)))
        << lines.back();
  }
  ::unsetenv("VOVERE_RELAY_DISABLED");
}

}  // namespace
}  // namespace vovere::net::discovery
