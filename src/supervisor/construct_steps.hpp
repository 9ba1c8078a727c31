#pragma once
// The construction steps that stand on their own: candidate ports, binding, the advertised
// address, the relay flag and the one-time endpoint migration.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio.hpp>

#include "core/socket_addr.hpp"
#include "net/quic/quic_endpoint.hpp"
#include "net/quic/quic_tls.hpp"
#include "net/tls/tls_config.hpp"
#include "storage/db.hpp"
#include "storage/storage_crypto.hpp"
#include "supervisor/state.hpp"
#include "supervisor/supervisor_routines.hpp"

namespace vovere::supervisor {

// The text of "listen-port": trimmed, an optional "+", decimal digits of a port from 1.
std::optional<std::uint16_t> parse_listen_port(std::string_view text);
// The configured port alone, or the stored port, 64 random ports from 49152 and port 0.
std::vector<std::uint16_t> candidate_ports(std::uint16_t configured,
                                           const std::filesystem::path& data_dir);

struct BoundTransports {
  asio::ip::tcp::acceptor tcp;
  core::SocketAddr tcp_local;
  net::TcpTlsConfigs tcp_tls;
  net::QuicEndpoint quic;
  net::QuicTlsConfigs quic_tls;
};

// The TCP+TLS listener and the QUIC endpoint on one port, trying the candidates in order.
std::expected<BoundTransports, std::string> bind_transports(asio::any_io_executor executor,
                                                            asio::any_io_executor quic_executor,
                                                            const core::SocketAddr& listen,
                                                            const std::vector<std::uint16_t>& ports,
                                                            const net::QuicSettings& quic_settings);

// The system lookups the advertised address falls back on.
struct AddressLookups {
  std::function<std::optional<core::SocketAddr>()> default_route;
  std::function<std::vector<core::SocketAddr>(std::uint16_t port)> interface_addrs;
  static AddressLookups system();
};

// The configured address (its port or the bound one), the bound address of a specific
// listen IP, the default-route interface's IP, the first non-loopback interface address, or
// 127.0.0.1, each with the bound port.
core::SocketAddr advertised_address(const std::optional<core::SocketAddr>& configured,
                                    const core::SocketAddr& listen, const core::SocketAddr& bound,
                                    const AddressLookups& lookups);

// Whether the node volunteers as a relay under the environment switches.
bool relay_flag(const EnvLookup& env, const core::SocketAddr& advertised);

// Adds the built-in rendezvous endpoints to the stored preferences once per profile.
void add_default_endpoints_once(storage::Database& db, const storage::StorageKey& key,
                                std::uint64_t now_ms);

}  // namespace vovere::supervisor
