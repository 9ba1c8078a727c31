#pragma once
// The discovery tasks of the running program: the STUN task and the UPnP task, plugged into
// the supervisor's seams.

#include <asio.hpp>

#include "net/discovery/stun.hpp"
#include "net/discovery/upnp.hpp"
#include "supervisor/seams.hpp"

namespace vovere::startup {

struct DiscoverySettings {
  net::discovery::PublicAddressSettings public_address;
  net::discovery::UpnpSettings upnp;
  // How the gateway is found and where the LAN address comes from for a node bound to 0.0.0.0.
  net::discovery::UpnpSearch upnp_search = net::discovery::ssdp_search_gateway;
  net::discovery::LanAddressLookup lan_lookup = net::discovery::default_route_lan_address;
};

// Runs the public-address search once and posts its outcome, waiting for room in the command
// channel; a closed channel drops it. Listeners bound to loopback take no traffic from
// outside: for them nothing is searched and an absent address is posted at once.
asio::awaitable<void> stun_task(supervisor::StunInputs inputs,
                                net::discovery::PublicAddressSettings settings);

// Maps the bound port on the gateway, posts a global external address once, renews until the
// shutdown watch changes, then removes the mappings. Nothing for listeners bound to loopback,
// which a gateway cannot forward to.
asio::awaitable<void> upnp_task(supervisor::UpnpInputs inputs, DiscoverySettings settings);

// Installs `stun_task` and `upnp_task`; each is spawned detached on `executor`.
void install_discovery_seams(supervisor::SupervisorSeams& seams, asio::any_io_executor executor,
                             DiscoverySettings settings = {});

}  // namespace vovere::startup
