/*
 * Tests whether a relay URL's host accepts a TCP connection and reports the outcome as one line of
 * text. start_relay_endpoint_test launches a detached thread on test_relay_endpoint, which gets
 * the text from relay_test_result and passes it to the sender. In between, the URL is parsed, the
 * host resolved and a connection tried. The sender locks its mailbox for each send, so a result
 * that arrives after the mailbox is gone is dropped.
 */
#include "gui/services/relay_test.hpp"

#include <array>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "net/discovery/white_space.hpp"
#include "platform/platform.hpp"

namespace vovere::gui {

namespace {

struct Scheme {
  std::string_view prefix;
  std::uint16_t default_port;
};

// Longer forms first where two share a beginning.
constexpr std::array<Scheme, 7> kSchemes = {{{"https://", 443},
                                             {"http://", 80},
                                             {"wss://", 443},
                                             {"ws://", 80},
                                             {"relay://", 443},
                                             {"tcp://", 443},
                                             {"quic://", 443}}};

// Digits with one optional leading "+", at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing after each digit keeps value at 655359 or less (65535 * 10 + 9), so digits of any
    // length cannot overflow it.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<RelayTarget> parse_relay_url(std::string_view url) {
  const Scheme* scheme = nullptr;
  for (const auto& s : kSchemes) {
    if (url.starts_with(s.prefix)) {
      scheme = &s;
      break;
    }
  }
  if (!scheme) return std::nullopt;
  std::string_view authority = url.substr(scheme->prefix.size());
  authority = authority.substr(0, authority.find('/'));
  authority = net::discovery::trim_white_space(authority);
  if (authority.empty()) return std::nullopt;
  // The last colon is used because IPv6 hosts contain colons: "[::1]:8443" splits into "[::1]" and
  // 8443. For a bare "[::1]" the tail "1]" is no port, so the whole text stays the host and the
  // scheme's port applies.
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    if (const auto port = parse_port(authority.substr(colon + 1))) {
      return RelayTarget{std::string(authority.substr(0, colon)), *port};
    }
  }
  return RelayTarget{std::string(authority), scheme->default_port};
}

std::string resolver_host(std::string_view host) {
  // The brackets belong to the URL form of an IPv6 address: "[::1]" becomes "::1", and other hosts
  // pass unchanged.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

void RelayTestSender::send(RelayTestResult result) const {
  if (auto mailbox = mailbox_.lock()) mailbox->send(std::move(result));
}

std::string relay_test_result(std::string_view url, const RelayTestDeps& deps) {
  const auto target = parse_relay_url(url);
  if (!target) return std::string(kRelayNoHost);
  // Started before the lookup, so the reported time covers name resolution as well as the
  // connection.
  const Instant start = deps.clocks->monotonic();
  const auto addresses = deps.resolver->resolve(resolver_host(target->host), target->port);
  if (!addresses || addresses->empty()) return std::string(kRelayDnsFailed);
  const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRelayConnectTimeout);
  // Only the first address is tried, even when the resolver gives several. An empty deps.probe
  // selects the platform's own probe.
  const auto connected = deps.probe ? deps.probe(addresses->front(), timeout)
                                    : platform::probe_tcp(addresses->front(), timeout);
  if (!connected) return fmt::format("Unreachable: {}", connected.error());
  const Instant end = deps.clocks->monotonic();
  const auto ms =
      end > start ? std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count() : 0;
  return fmt::format("Reachable in {} ms", ms);
}

void test_relay_endpoint(std::string url, RelayTestSender sender, RelayTestDeps deps) {
  std::string text;
  // This is the body of a detached thread, where an escaping exception would end the program; each
  // failure becomes a text so that there is still something to send.
  try {
    text = relay_test_result(url, deps);
  } catch (const std::exception& e) {
    text = fmt::format("Unreachable: {}", e.what());
  } catch (...) {
    text = "Unreachable: unknown error";
  }
  try {
    sender.send({std::move(url), std::move(text)});
  } catch (...) {
    // Nothing is left to tell the window with.
  }
}

void start_relay_endpoint_test(std::string url, RelayTestSender sender, RelayTestDeps deps) {
  try {
    // url and sender are copied because the handler below needs both if the thread cannot start;
    // deps is not used there and can be moved.
    std::thread(test_relay_endpoint, url, sender, std::move(deps)).detach();
  } catch (const std::exception& e) {
    // No thread: the one result is sent from here.
    sender.send({std::move(url), fmt::format("Unreachable: {}", e.what())});
  }
}

}  // namespace vovere::gui
