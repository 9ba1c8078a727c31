/*
 * Converts between core::SocketAddr and Asio's address and endpoint types in both directions,
 * carrying an IPv6 scope id along so that a link-local address can still be dialled after a round
 * trip.
 */
#include "net/runtime.hpp"

namespace vovere::net {

asio::ip::address to_asio_address(const core::SocketAddr& addr) {
  if (addr.is_v4()) return asio::ip::address_v4(addr.v4_octets());
  return asio::ip::address_v6(addr.ip, addr.scope_id);
}

asio::ip::tcp::endpoint to_tcp_endpoint(const core::SocketAddr& addr) {
  return {to_asio_address(addr), addr.port};
}

asio::ip::udp::endpoint to_udp_endpoint(const core::SocketAddr& addr) {
  return {to_asio_address(addr), addr.port};
}

core::SocketAddr from_asio_address(const asio::ip::address& ip, std::uint16_t port) {
  // An IPv4-mapped IPv6 address is not is_v4() here and stays IPv6; code that must count both
  // forms as one has to unmap it, as HandshakeGate::key_of does.
  if (ip.is_v4()) return core::SocketAddr::v4(ip.to_v4().to_bytes(), port);
  const auto v6 = ip.to_v6();
  return core::SocketAddr::v6(v6.to_bytes(), port, 0, static_cast<std::uint32_t>(v6.scope_id()));
}

core::SocketAddr from_endpoint(const asio::ip::tcp::endpoint& endpoint) {
  return from_asio_address(endpoint.address(), endpoint.port());
}

core::SocketAddr from_endpoint(const asio::ip::udp::endpoint& endpoint) {
  return from_asio_address(endpoint.address(), endpoint.port());
}

}  // namespace vovere::net
