#pragma once
// Judging the addresses peers offer, and the candidates a node offers for hole punching. An
// IPv4-mapped address (::ffff:a.b.c.d) is judged as the IPv4 address it maps.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "core/socket_addr.hpp"
#include "net/relay/hole_punch.hpp"

namespace vovere::net {

// Same family; IPv4: address and port; IPv6: also flow information and scope id.
bool same_socket_addr(const core::SocketAddr& a, const core::SocketAddr& b);

// An address to offer, higher priority tried first.
using relay::AddressCandidate;

inline constexpr std::uint32_t kGlobalAdvertisedPriority = 200;
inline constexpr std::uint32_t kInterfacePriority = 180;
inline constexpr std::uint32_t kOtherPriority = 100;

using GlobalAddressTest = std::function<bool(const core::SocketAddr&)>;

// The all-zero address of either family.
bool is_unspecified(const core::SocketAddr& addr);
// 127.0.0.0/8 or ::1.
bool is_loopback(const core::SocketAddr& addr);

// Neither unspecified nor loopback, and a port other than 0.
bool usable_candidate_address(const core::SocketAddr& address);

// The most addresses kept of what a peer offers, and the most one dial task dials: a node
// offers at most this many of its own.
inline constexpr std::size_t kMaxPeerAddresses = 8;

// An address a peer offers that is worth dialling: port not 0, not unspecified, multicast or
// broadcast, and loopback only when `loopback_ok` (the link itself is on loopback).
bool dialable_offered_address(const core::SocketAddr& address, bool loopback_ok);

using relay::sort_candidates_by_priority;

// The advertised address (200 when global, else 100), the listen address (100) and the
// interface addresses (180), each usable address once, highest priority first.
// `interface_addrs` are this host's interface addresses with the listen port (or the
// advertised port when the listen port is 0), as the discovery code lists them.
std::vector<AddressCandidate> local_address_candidates(
    const core::SocketAddr& advertised, const core::SocketAddr& listen,
    std::span<const core::SocketAddr> interface_addrs, const GlobalAddressTest& is_global_addr);

// The port whose interface addresses `local_address_candidates` wants.
std::uint16_t interface_candidate_port(const core::SocketAddr& advertised,
                                       const core::SocketAddr& listen);

// Addresses a peer offered: the i-th of n gets priority (n - i) x 10 and counts as global.
std::vector<AddressCandidate> candidates_from_addresses(
    std::span<const core::SocketAddr> addresses);

// The primary first, then the other usable addresses (see usable_candidate_address), each
// once; the primary alone when nothing else remains.
std::vector<core::SocketAddr> candidate_addresses(const core::SocketAddr& primary,
                                                  std::span<const core::SocketAddr> others);

// The non-empty pieces of `text` between Unicode white space, "," and ";", in text order: the
// pieces of a bootstrap address list.
std::vector<std::string_view> split_bootstrap_text(std::string_view text);

}  // namespace vovere::net
