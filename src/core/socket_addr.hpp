#pragma once
// An IPv4 or IPv6 socket address with the standard text form ("1.2.3.4:5", "[::1]:5",
// "[fe80::1%3]:5") used in logs, settings and on the wire.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;
struct sockaddr_storage;

namespace vovere::core {

struct SocketAddr {
  enum class Family : std::uint8_t { V4, V6 };

  Family family = Family::V4;
  // IPv4 uses the first four bytes; the rest stay zero.
  std::array<std::uint8_t, 16> ip{};
  std::uint16_t port = 0;
  std::uint32_t flowinfo = 0;
  std::uint32_t scope_id = 0;

  static SocketAddr v4(std::array<std::uint8_t, 4> octets, std::uint16_t port);
  static SocketAddr v6(std::array<std::uint8_t, 16> octets, std::uint16_t port,
                       std::uint32_t flowinfo = 0, std::uint32_t scope_id = 0);
  // 0.0.0.0:0, the address of links without a socket address of their own.
  static SocketAddr unspecified_v4() { return v4({0, 0, 0, 0}, 0); }

  bool is_v4() const { return family == Family::V4; }
  bool is_v6() const { return family == Family::V6; }
  std::array<std::uint8_t, 4> v4_octets() const { return {ip[0], ip[1], ip[2], ip[3]}; }
  // An IPv6 address of the form ::ffff:a.b.c.d, which a dual-stack socket uses for IPv4.
  bool is_v4_mapped() const;
  // The IPv4 address a mapped address stands for (port kept); any other address as it is.
  // Judge a peer's address in this form: ::ffff:127.0.0.1 reaches loopback.
  SocketAddr unmapped() const;

  // Standard text form.
  std::string to_string() const;
  // Parses the standard text form; IPv6 needs the brackets. nullopt when it does not parse.
  static std::optional<SocketAddr> parse(std::string_view text);

  // Conversion to and from the operating system's form; returns the length written.
  unsigned to_sockaddr(sockaddr_storage& out) const;
  static std::optional<SocketAddr> from_sockaddr(const sockaddr* addr);

  auto operator<=>(const SocketAddr&) const = default;
};

// Text of an IP address alone (no port): dotted quad, or the compressed IPv6 form.
std::string ipv4_to_string(std::array<std::uint8_t, 4> octets);
std::string ipv6_to_string(const std::array<std::uint8_t, 16>& octets);
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text);
std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view text);

}  // namespace vovere::core
