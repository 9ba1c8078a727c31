#pragma once
// UPnP IGD port mapping: the SSDP search (sent with Asio), the gateway's UDP and TCP mappings
// of the bound port, its external address, the renewal loop and the removal at shutdown.
// miniupnpc's calls block, so they run on worker threads, never on the event loop.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio.hpp>

#include "core/socket_addr.hpp"

namespace vovere::net::discovery {

using core::SocketAddr;

enum class UpnpProtocol : std::uint8_t { Udp, Tcp };

struct UpnpSettings {
  std::chrono::milliseconds search_window{4000};
  std::chrono::milliseconds search_limit{5000};
  std::uint32_t lease_secs = 3600;
  std::chrono::milliseconds renew_interval{1'800'000};
  std::chrono::milliseconds shutdown_removal_limit{2000};
  // The SSDP destination (239.255.255.250:1900).
  SocketAddr ssdp_destination = SocketAddr::v4({239, 255, 255, 250}, 1900);
};

// A found gateway; the blocking calls run wherever the caller runs them.
class UpnpGateway {
 public:
  virtual ~UpnpGateway() = default;
  virtual std::string display() const = 0;
  virtual std::expected<void, std::string> add_port_mapping(UpnpProtocol protocol,
                                                            std::uint16_t external_port,
                                                            const SocketAddr& internal,
                                                            std::uint32_t lease_secs,
                                                            const std::string& description) = 0;
  virtual std::expected<void, std::string> delete_port_mapping(UpnpProtocol protocol,
                                                               std::uint16_t external_port) = 0;
  // The external IP (port 0).
  virtual std::expected<SocketAddr, std::string> external_ip() = 0;
};

enum class UpnpSearchFailure : std::uint8_t { TimedOut, Failed };
struct UpnpSearchError {
  UpnpSearchFailure kind = UpnpSearchFailure::Failed;
  std::string text;
};

// Finds a gateway within the settings' limits.
using UpnpSearch =
    std::function<asio::awaitable<std::expected<std::shared_ptr<UpnpGateway>, UpnpSearchError>>(
        const UpnpSettings&)>;

// The SSDP search of the IGD:1 device with MX 3, then the description through miniupnpc.
asio::awaitable<std::expected<std::shared_ptr<UpnpGateway>, UpnpSearchError>> ssdp_search_gateway(
    const UpnpSettings& settings);

struct UpnpMapping {
  std::shared_ptr<UpnpGateway> gateway;
  SocketAddr external_addr;
  SocketAddr lan_addr;
  std::uint16_t external_port = 0;
};

// Where the LAN address comes from when the node is bound to 0.0.0.0.
using LanAddressLookup = std::function<std::optional<SocketAddr>()>;
// The default-route interface's IPv4 address.
std::optional<SocketAddr> default_route_lan_address();

// One mapping run; nullopt (logged) on any failure. Mappings made before a failure are removed.
asio::awaitable<std::optional<UpnpMapping>> upnp_map_ports(SocketAddr bound, UpnpSettings settings,
                                                           UpnpSearch search,
                                                           LanAddressLookup lan_lookup);

// One renewal round: UDP, then TCP when UDP was renewed; the error text of a failure.
asio::awaitable<std::optional<std::string>> upnp_renew(const UpnpMapping& mapping,
                                                       UpnpSettings settings);

// The UPnP task's work: maps, calls `on_mapped` (awaited) only for a global external address,
// renews until `wait_shutdown` completes, then removes both mappings.
struct UpnpTaskHooks {
  std::function<asio::awaitable<void>(SocketAddr external)> on_mapped;
  std::function<asio::awaitable<void>()> wait_shutdown;
};
asio::awaitable<void> run_upnp_task(SocketAddr bound, UpnpSettings settings, UpnpSearch search,
                                    LanAddressLookup lan_lookup, UpnpTaskHooks hooks);

// Runs `fn` on a worker thread; nullopt when `limit` passes first (the worker then ends alone).
template <typename T>
asio::awaitable<std::optional<T>> run_blocking(std::function<T()> fn,
                                               std::chrono::milliseconds limit);

}  // namespace vovere::net::discovery

#include "net/discovery/upnp_blocking.hpp"
