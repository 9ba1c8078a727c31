#pragma once
// The relay endpoint test: can a TCP connection be opened to an endpoint URL's host and
// port, and how long did it take. One detached thread per test, one result per test.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/socket_addr.hpp"
#include "gui/services/clocks.hpp"
#include "gui/services/resolver.hpp"
#include "startup/launch.hpp"

namespace vovere::gui {

inline constexpr std::string_view kRelayNoHost = "Cannot determine host and port";
inline constexpr std::string_view kRelayDnsFailed = "DNS lookup failed";
inline constexpr std::string_view kRelayTimedOut = "connection timed out";
inline constexpr std::chrono::seconds kRelayConnectTimeout{3};

struct RelayTarget {
  std::string host;  // as written in the URL (brackets kept)
  std::uint16_t port = 0;
  bool operator==(const RelayTarget&) const = default;
};

// The host and port of an endpoint URL ("https://", "http://", "wss://", "ws://", "relay://",
// "tcp://", "quic://", case-sensitive); nullopt for another scheme or no host.
std::optional<RelayTarget> parse_relay_url(std::string_view url);
// The host as the resolver gets it: without one surrounding pair of square brackets.
std::string resolver_host(std::string_view host);

// (URL, result text).
using RelayTestResult = std::pair<std::string, std::string>;
using RelayTestMailbox = startup::Mailbox<RelayTestResult>;

// The sending end that each test thread gets a copy of; a send after the window has dropped
// the mailbox is ignored.
class RelayTestSender {
 public:
  RelayTestSender() = default;
  explicit RelayTestSender(const std::shared_ptr<RelayTestMailbox>& mailbox) : mailbox_(mailbox) {}
  void send(RelayTestResult result) const;

 private:
  std::weak_ptr<RelayTestMailbox> mailbox_;
};

// Opens a TCP connection and closes it again; the error text when none was made in time.
using TcpProbe = std::function<std::expected<void, std::string>(const core::SocketAddr&,
                                                                std::chrono::milliseconds)>;

struct RelayTestDeps {
  std::shared_ptr<const Resolver> resolver = std::make_shared<SystemResolver>();
  std::shared_ptr<const Clocks> clocks = system_clocks();
  TcpProbe probe;  // empty: platform::probe_tcp
};

// The result text of one test: "Cannot determine host and port", "DNS lookup failed",
// "Unreachable: {}" or "Reachable in {} ms". Blocks for the lookup and at most 3 s more.
std::string relay_test_result(std::string_view url, const RelayTestDeps& deps);

// The body of a test thread: sends exactly one (URL, result), also when something throws.
void test_relay_endpoint(std::string url, RelayTestSender sender, RelayTestDeps deps = {});

// Starts the test on a detached thread of its own.
void start_relay_endpoint_test(std::string url, RelayTestSender sender, RelayTestDeps deps = {});

}  // namespace vovere::gui
