/*
 * Converts socket addresses between text, SocketAddr values and the system's sockaddr structures.
 * The family decides how much of ip counts: the first four bytes for IPv4, all sixteen for IPv6,
 * in network order. Parsers return empty on malformed text. What to_string prints can be read by
 * parse, but flow information is not part of the text.
 */
#include "core/socket_addr.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace vovere::core {

bool SocketAddr::is_v4_mapped() const {
  if (!is_v6()) return false;
  for (std::size_t i = 0; i < 10; ++i)
    if (ip[i] != 0) return false;
  return ip[10] == 0xff && ip[11] == 0xff;
}

SocketAddr SocketAddr::unmapped() const {
  if (!is_v4_mapped()) return *this;
  return v4({ip[12], ip[13], ip[14], ip[15]}, port);
}

SocketAddr SocketAddr::v4(std::array<std::uint8_t, 4> octets, std::uint16_t port) {
  SocketAddr a;
  a.family = Family::V4;
  for (int i = 0; i < 4; ++i) a.ip[i] = octets[i];
  a.port = port;
  return a;
}

SocketAddr SocketAddr::v6(std::array<std::uint8_t, 16> octets, std::uint16_t port,
                          std::uint32_t flowinfo, std::uint32_t scope_id) {
  SocketAddr a;
  a.family = Family::V6;
  a.ip = octets;
  a.port = port;
  a.flowinfo = flowinfo;
  a.scope_id = scope_id;
  return a;
}

std::string ipv4_to_string(std::array<std::uint8_t, 4> o) {
  return fmt::format("{}.{}.{}.{}", o[0], o[1], o[2], o[3]);
}

std::string ipv6_to_string(const std::array<std::uint8_t, 16>& o) {
  std::uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<std::uint16_t>(o[2 * i] << 8 | o[2 * i + 1]);

  // IPv4-mapped addresses keep the dotted tail.
  bool mapped = true;
  for (int i = 0; i < 5; ++i) mapped = mapped && groups[i] == 0;
  if (mapped && groups[5] == 0xffff) {
    return fmt::format("::ffff:{}.{}.{}.{}", o[12], o[13], o[14], o[15]);
  }

  // Longest run of two or more zero groups (first one on a tie) becomes "::".
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison keeps the first of equal runs, and a lone zero group prints as 0. In
    // 2001:db8:0:0:1:0:0:1 the runs at groups 2 and 5 tie, giving 2001:db8::1:0:0:1.
    if (j - i > best_len && j - i >= 2) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }

  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // One less than the run, since the loop's own increment adds the last step.
      i += best_len - 1;
      continue;
    }
    // No separator follows "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

std::string SocketAddr::to_string() const {
  if (is_v4()) return fmt::format("{}:{}", ipv4_to_string(v4_octets()), port);
  // Brackets keep the address's colons apart from the port's. The scope is a number: fe80::1 with
  // scope 3 and port 80 prints as [fe80::1%3]:80.
  if (scope_id != 0) return fmt::format("[{}%{}]:{}", ipv6_to_string(ip), scope_id, port);
  return fmt::format("[{}]:{}", ipv6_to_string(ip), port);
}

namespace {

template <typename T>
std::optional<T> parse_decimal(std::string_view text, bool allow_leading_zero) {
  if (text.empty()) return std::nullopt;
  if (!allow_leading_zero && text.size() > 1 && text[0] == '0') return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T value{};
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A value too large for T, such as 70000 for a 16-bit port, is reported through ec.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  for (int i = 0; i < 4; ++i) {
    const auto dot = text.find('.');
    const std::string_view part = i < 3 ? text.substr(0, dot) : text;
    if (i < 3 && dot == std::string_view::npos) return std::nullopt;
    if (part.size() > 3) return std::nullopt;
    auto value = parse_decimal<unsigned>(part, false);
    if (!value || *value > 255) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(*value);
    if (i < 3) text.remove_prefix(dot + 1);
  }
  return out;
}

std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view text) {
  // The longest IPv6 text has 45 characters; the bound also leaves room in the buffer for the
  // terminator that inet_pton needs and a string_view may lack.
  if (text.empty() || text.size() > 45) return std::nullopt;
  char buffer[64];
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  in6_addr addr{};
  if (inet_pton(AF_INET6, buffer, &addr) != 1) return std::nullopt;
  std::array<std::uint8_t, 16> out{};
  std::memcpy(out.data(), &addr, 16);
  return out;
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    std::string_view host = text.substr(1, close - 1);
    std::uint32_t scope = 0;
    // The scope is cut off first because inet_pton takes the bare address. An empty or non-numeric
    // scope rejects the whole text.
    if (const auto percent = host.find('%'); percent != std::string_view::npos) {
      auto parsed = parse_decimal<std::uint32_t>(host.substr(percent + 1), true);
      if (!parsed) return std::nullopt;
      scope = *parsed;
      host = host.substr(0, percent);
    }
    auto ip = parse_ipv6(host);
    auto port = parse_decimal<std::uint16_t>(text.substr(close + 2), true);
    if (!ip || !port) return std::nullopt;
    return v6(*ip, *port, 0, scope);
  }
  // Without brackets only IPv4 is accepted: "::1:80" splits into "::1" and "80", and parse_ipv4
  // refuses the first.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto ip = parse_ipv4(text.substr(0, colon));
  auto port = parse_decimal<std::uint16_t>(text.substr(colon + 1), true);
  if (!ip || !port) return std::nullopt;
  return v4(*ip, *port);
}

// Returns the size of the structure it filled, the length socket calls expect with it. Port and
// flow information are swapped to network order; the address bytes already are, and the scope id
// stays in host order.
unsigned SocketAddr::to_sockaddr(sockaddr_storage& out) const {
  std::memset(&out, 0, sizeof(out));
  if (is_v4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    std::memcpy(&sin->sin_addr, ip.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(port);
  sin6->sin6_flowinfo = htonl(flowinfo);
  sin6->sin6_scope_id = scope_id;
  std::memcpy(&sin6->sin6_addr, ip.data(), 16);
  return sizeof(sockaddr_in6);
}

// The family field selects the cast, so addr must point to a complete structure of that family.
// Null and other families, such as AF_UNIX, give empty.
std::optional<SocketAddr> SocketAddr::from_sockaddr(const sockaddr* addr) {
  if (addr == nullptr) return std::nullopt;
  if (addr->sa_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(addr);
    std::array<std::uint8_t, 4> octets{};
    std::memcpy(octets.data(), &sin->sin_addr, 4);
    return v4(octets, ntohs(sin->sin_port));
  }
  if (addr->sa_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(addr);
    std::array<std::uint8_t, 16> octets{};
    std::memcpy(octets.data(), &sin6->sin6_addr, 16);
    return v6(octets, ntohs(sin6->sin6_port), ntohl(sin6->sin6_flowinfo), sin6->sin6_scope_id);
  }
  return std::nullopt;
}

}  // namespace vovere::core
