#pragma once
// Public-address discovery: STUN Binding requests (RFC 5389, IPv4) to a list of servers, then
// an HTTP address-echo fallback. Discovered addresses that are not global count as failures.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>

#include "core/bytes.hpp"
#include "core/socket_addr.hpp"

namespace vovere::net::discovery {

using core::SocketAddr;

using StunTransactionId = core::ByteArray<12>;

inline constexpr std::uint32_t kStunMagicCookie = 0x2112A442;

struct EchoService {
  std::string host;
  std::string path;
  std::string label;
};

// Where to look; the defaults are placeholders under a reserved example domain, to be replaced
// by the node's configuration.
struct PublicAddressSettings {
  // "host:port" entries, tried in order.
  std::vector<std::string> stun_servers = {
      "stun1.example.net:19302", "stun2.example.net:19302", "stun3.example.net:19302",
      "stun4.example.net:19302", "stun5.example.net:19302", "stun6.example.net:3478",
      "stun7.example.net:3478",  "stun8.example.net:3478",  "stun9.example.net:3478"};
  std::vector<EchoService> echo_services = {{"echo1.example.net", "/api/", "echo1"},
                                            {"echo2.example.net", "/ip", "echo2"},
                                            {"echo3.example.net", "/", "echo3"}};
  std::chrono::milliseconds stun_timeout{3000};
  std::chrono::milliseconds echo_connect_timeout{5000};
  std::chrono::milliseconds echo_read_timeout{5000};
  std::uint16_t echo_port = 80;
};

// The 20-byte Binding request.
[[nodiscard]] std::array<std::uint8_t, 20> stun_binding_request(const StunTransactionId& id);

// Checks one datagram against the request's transaction id: the mapped IPv4 address and port the
// server reported (XOR-MAPPED before MAPPED), or the error text.
[[nodiscard]] std::expected<SocketAddr, std::string> check_stun_response(
    core::ByteView datagram, const StunTransactionId& id);

// The IP an echo service answered with (port 0), from the bytes received, or the error text.
[[nodiscard]] std::expected<SocketAddr, std::string> parse_echo_answer(core::ByteView received);

// One Binding request to `server` ("host:port") from a fresh socket: the reported address or the
// error text.
[[nodiscard]] asio::awaitable<std::expected<SocketAddr, std::string>> query_stun_server(
    std::string server, std::chrono::milliseconds timeout);

// One request to an echo service: the IP it reports (port 0) or the error text.
[[nodiscard]] asio::awaitable<std::expected<SocketAddr, std::string>> fetch_echo_ip(
    EchoService service, PublicAddressSettings settings);

// The public IP joined with `local_port`, or nullopt when every server and service failed.
[[nodiscard]] asio::awaitable<std::optional<SocketAddr>> discover_public_address(
    std::uint16_t local_port, PublicAddressSettings settings);

// The STUN task's work without its posting: runs the discovery for the bound address's port,
// logs the outcome with `advertised` and returns the result to post.
[[nodiscard]] asio::awaitable<std::optional<SocketAddr>> run_stun_discovery(
    SocketAddr bound, SocketAddr advertised, PublicAddressSettings settings);

}  // namespace vovere::net::discovery
