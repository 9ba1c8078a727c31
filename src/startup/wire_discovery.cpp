/*
 * Connects the network discovery routines to the supervisor: results come back as commands on its
 * channel, not as return values. The installed hooks spawn one detached coroutine per call, and
 * each coroutine first checks for a loopback listener, where discovery has no use. The
 * port-mapping task also carries the shutdown watch, which ends its renewals.
 */
#include "startup/wire_discovery.hpp"

#include <memory>

#include "core/log.hpp"
#include "net/peer_addresses.hpp"
#include "supervisor/commands.hpp"

namespace vovere::startup {

namespace nd = net::discovery;
namespace sv = supervisor;

namespace {

const std::shared_ptr<spdlog::logger>& slog() {
  // Fetched on first use and then shared by later calls.
  static const auto logger = log::get("vovere::supervisor");
  return logger;
}

}  // namespace

asio::awaitable<void> stun_task(sv::StunInputs inputs, nd::PublicAddressSettings settings) {
  std::optional<core::SocketAddr> found;
  if (net::is_loopback(inputs.local)) {
    // Peers could not reach a public address: the listeners take loopback traffic only.
    slog()->debug("STUN: listeners bound to loopback; public-address discovery skipped {}",
                  log::kv("local", inputs.local.to_string()));
  } else {
    found = co_await nd::run_stun_discovery(inputs.local, inputs.advertised, std::move(settings));
  }
  // Posted even when nothing was found, so the supervisor hears of an empty outcome too.
  sv::SupervisorCommand command(sv::SupervisorCommand::PublicAddressDiscovered{found});
  (void)co_await inputs.commands.post(std::move(command));
}

asio::awaitable<void> upnp_task(sv::UpnpInputs inputs, DiscoverySettings settings) {
  if (net::is_loopback(inputs.local)) {
    // A gateway cannot forward to a loopback address.
    slog()->debug("UPnP: listeners bound to loopback; no port mapping {}",
                  log::kv("local", inputs.local.to_string()));
    co_return;
  }
  auto commands = inputs.commands;
  // Behind a shared pointer so that copies of the hook below wait on one and the same receiver.
  auto shutdown = std::make_shared<sv::WatchReceiver<bool>>(std::move(inputs.shutdown));
  nd::UpnpTaskHooks hooks;
  hooks.on_mapped = [commands](core::SocketAddr external) -> asio::awaitable<void> {
    sv::SupervisorCommand command(sv::SupervisorCommand::UpnpPortMapped{external});
    (void)co_await commands.post(std::move(command));
  };
  // Any change of the watch, or its sender going away, ends the renewals.
  hooks.wait_shutdown = [shutdown]() -> asio::awaitable<void> { (void)co_await shutdown->changed(); };
  co_await nd::run_upnp_task(inputs.local, settings.upnp, std::move(settings.upnp_search),
                             std::move(settings.lan_lookup), std::move(hooks));
}

void install_discovery_seams(sv::SupervisorSeams& seams, asio::any_io_executor executor,
                             DiscoverySettings settings) {
  // The hooks outlive this call, so they share ownership of the settings; const keeps one run from
  // changing what the next one sees.
  auto shared = std::make_shared<const DiscoverySettings>(std::move(settings));
  seams.stun_task = [executor, shared](sv::StunInputs inputs) {
    asio::co_spawn(executor, stun_task(std::move(inputs), shared->public_address), asio::detached);
  };
  seams.upnp_task = [executor, shared](sv::UpnpInputs inputs) {
    // Passes a full copy, because upnp_task moves the search and lookup functions out of its
    // settings.
    asio::co_spawn(executor, upnp_task(std::move(inputs), *shared), asio::detached);
  };
}

}  // namespace vovere::startup
