/*
 * Switches the advertised address and informs the supervisor through optional hooks, sending the
 * event last because only that step can suspend.
 */
#include "net/discovery/advertisement.hpp"

#include "core/log.hpp"
#include "net/discovery/local_addresses.hpp"

namespace vovere::net::discovery {

asio::awaitable<void> on_advertised_address_changed(AdvertisementState& state,
                                                    const AdvertisementHooks& hooks,
                                                    SocketAddr next) {
  if (next == state.advertised) co_return;
  static const auto logger = log::get("vovere::supervisor");
  logger->info("advertised address changed {} {}", log::kv("old", state.advertised.to_string()),
               log::kv("new", next.to_string()));
  // Must precede the assignment below, which overwrites the old address.
  if (hooks.add_former_address) hooks.add_former_address(state.advertised);
  state.advertised = next;
  const bool relay = relay_capable_for(next);
  state.relay_capable = relay ? 1 : 0;
  if (hooks.publish) hooks.publish(next, relay);
  if (hooks.set_beacon_relay) hooks.set_beacon_relay(relay);
  state.last_dht_upkeep.reset();
  // The new state is already complete here, so other coroutines see it during the wait.
  if (hooks.send_event) co_await hooks.send_event(next);
}

}  // namespace vovere::net::discovery
