/*
 * Judges and compares socket addresses, builds the address lists used to reach peers, and splits a
 * text of bootstrap entries. Two of the list builders pass addresses through
 * usable_candidate_address and then same_socket_addr, so unusable entries and repeats drop out and
 * the first occurrence wins; candidates_from_addresses keeps its input as given. Nothing is stored
 * between calls.
 */
#include "net/peer_addresses.hpp"

#include <algorithm>
#include <limits>

namespace vovere::net {
namespace {

// Code points with the Unicode White_Space property.
bool is_unicode_space(char32_t c) {
  // U+200B, the zero width space, lacks the property and is left out, so it stays inside an entry.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point at `i` and its length in bytes; a byte that starts no valid sequence counts
// as one code point of its own that is not white space.
std::pair<char32_t, std::size_t> decode_utf8(std::string_view s, std::size_t i) {
  // Plain char may be signed; without the cast a byte such as 0xC2 would be negative and pass the
  // ASCII test below.
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The bounds test comes first, so a sequence cut off by the end of the text is never read past
  // it.
  auto cont = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  auto bits = [&](std::size_t k) { return static_cast<char32_t>(s[i + k] & 0x3F); };
  if (b0 < 0x80) return {b0, 1};
  // C2 A0 gives (0x02 << 6) | 0x20 = 0xA0, the no-break space, with length 2.
  if ((b0 & 0xE0) == 0xC0 && cont(1)) return {((b0 & 0x1F) << 6) | bits(1), 2};
  if ((b0 & 0xF0) == 0xE0 && cont(1) && cont(2))
    return {((b0 & 0x0F) << 12) | (bits(1) << 6) | bits(2), 3};
  if ((b0 & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3))
    return {((b0 & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3), 4};
  // Length 1 keeps the caller's scan moving past a stray byte.
  return {0xFFFD, 1};
}

}  // namespace

bool same_socket_addr(const core::SocketAddr& a, const core::SocketAddr& b) {
  // Nothing is unmapped here, so an IPv4 address and its IPv6-mapped form count as different.
  if (a.family != b.family || a.port != b.port) return false;
  if (a.is_v4()) return a.v4_octets() == b.v4_octets();
  // The scope takes part because the same link-local address on two interfaces names two
  // endpoints.
  return a.ip == b.ip && a.flowinfo == b.flowinfo && a.scope_id == b.scope_id;
}

bool is_unspecified(const core::SocketAddr& given) {
  const auto addr = given.unmapped();
  return std::all_of(addr.ip.begin(), addr.ip.end(), [](std::uint8_t b) { return b == 0; });
}

bool is_loopback(const core::SocketAddr& given) {
  const auto addr = given.unmapped();
  if (addr.is_v4()) return addr.ip[0] == 127;
  for (std::size_t i = 0; i < 15; ++i)
    if (addr.ip[i] != 0) return false;
  return addr.ip[15] == 1;
}

bool usable_candidate_address(const core::SocketAddr& address) {
  return address.port != 0 && !is_unspecified(address) && !is_loopback(address);
}

bool dialable_offered_address(const core::SocketAddr& given, bool loopback_ok) {
  // A mapped address is judged as the IPv4 address it maps.
  const auto address = given.unmapped();
  // Tested before loopback_ok is looked at, so that flag never admits port 0 or an unspecified
  // address.
  if (address.port == 0 || is_unspecified(address)) return false;
  if (address.is_v4()) {
    if (address.ip[0] >= 224 && address.ip[0] <= 239) return false;  // multicast
    if (address.v4_octets() == std::array<std::uint8_t, 4>{255, 255, 255, 255}) return false;
  } else if (address.ip[0] == 0xff) {
    return false;  // multicast
  }
  return loopback_ok || !is_loopback(address);
}

std::uint16_t interface_candidate_port(const core::SocketAddr& advertised,
                                       const core::SocketAddr& listen) {
  // With listen port 0 and advertised port 4001 the result is 4001; any nonzero listen port wins.
  return listen.port != 0 ? listen.port : advertised.port;
}

std::vector<AddressCandidate> local_address_candidates(
    const core::SocketAddr& advertised, const core::SocketAddr& listen,
    std::span<const core::SocketAddr> interface_addrs, const GlobalAddressTest& is_global_addr) {
  std::vector<AddressCandidate> out;
  // The first offer of an address fixes its priority and global flag. An interface address equal
  // to the advertised one is therefore dropped, and changing the order of the calls below would
  // change the result.
  auto offer = [&](const core::SocketAddr& address, std::uint32_t priority, bool is_global) {
    if (!usable_candidate_address(address)) return;
    const bool taken = std::any_of(out.begin(), out.end(), [&](const AddressCandidate& c) {
      return same_socket_addr(c.addr, address);
    });
    if (!taken) out.push_back(AddressCandidate{address, priority, is_global});
  };
  // An empty test function is not called and counts as not global.
  const bool global = is_global_addr && is_global_addr(advertised);
  offer(advertised, global ? kGlobalAdvertisedPriority : kOtherPriority, global);
  offer(listen, kOtherPriority, false);
  for (const auto& address : interface_addrs) offer(address, kInterfacePriority, false);
  sort_candidates_by_priority(out);
  return out;
}

std::vector<AddressCandidate> candidates_from_addresses(
    std::span<const core::SocketAddr> addresses) {
  std::vector<AddressCandidate> out;
  out.reserve(addresses.size());
  const std::uint64_t n = addresses.size();
  for (std::uint64_t i = 0; i < n; ++i) {
    // Earlier addresses rank higher: three of them get 30, 20 and 10. The product is computed in
    // 64 bits and capped, so a huge list can't wrap round to low priorities.
    const std::uint64_t priority = (n - i) * 10;
    out.push_back(AddressCandidate{addresses[i],
                                   static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                       priority, std::numeric_limits<std::uint32_t>::max())),
                                   true});
  }
  return out;
}

std::vector<core::SocketAddr> candidate_addresses(const core::SocketAddr& primary,
                                                  std::span<const core::SocketAddr> others) {
  // The primary goes in unchecked and first, so the result is never empty, even when the primary
  // itself would fail the test applied to the others.
  std::vector<core::SocketAddr> out{primary};
  for (const auto& address : others) {
    if (!usable_candidate_address(address)) continue;
    const bool known = std::any_of(out.begin(), out.end(),
                                   [&](const auto& a) { return same_socket_addr(a, address); });
    if (!known) out.push_back(address);
  }
  return out;
}

// The returned views point into the given text, which must outlive them. For "a, b;;c" the result
// is a, b and c.
std::vector<std::string_view> split_bootstrap_text(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto [c, len] = decode_utf8(text, i);
    if (c == ',' || c == ';' || is_unicode_space(c)) {
      // Adjacent separators leave i equal to start, so no empty entry is produced.
      if (i > start) out.push_back(text.substr(start, i - start));
      // Skips the separator's full length, since a Unicode space takes two or three bytes.
      start = i + len;
    }
    i += len;
  }
  // Takes the last entry when no separator follows it.
  if (text.size() > start) out.push_back(text.substr(start));
  return out;
}

}  // namespace vovere::net
