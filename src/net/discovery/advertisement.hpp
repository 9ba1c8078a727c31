#pragma once
// The step that makes a new address the advertised one, written against the few supervisor
// fields it touches so that the supervisor can embed it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include <asio.hpp>

#include "core/socket_addr.hpp"

namespace vovere::net::discovery {

using core::SocketAddr;

// The supervisor's own fields this step reads and writes.
struct AdvertisementState {
  SocketAddr advertised;
  // 0 or 1.
  std::uint64_t relay_capable = 0;
  // The last DHT upkeep on the monotonic clock; cleared so the next pass republishes at once.
  std::optional<std::chrono::steady_clock::time_point> last_dht_upkeep;
};

// What the step does to the rest of the supervisor.
struct AdvertisementHooks {
  // Adds the old address to former_advertised_addrs under the shared lock (held only for it).
  std::function<void(const SocketAddr& old)> add_former_address;
  // Publishes (address, relay_capable) on the advertisement watch.
  std::function<void(const SocketAddr&, bool relay_capable)> publish;
  // Sets the relay value of the LAN beacon; empty while there is no LAN discovery socket.
  std::function<void(bool relay_capable)> set_beacon_relay;
  // Sends NodeEvent::AdvertisedAddressChanged, waiting for room; a closed channel drops it.
  std::function<asio::awaitable<void>(SocketAddr)> send_event;
};

// Makes `next` the advertised address unless it already is; recomputes relay_capable from the
// environment switches. Never fails.
asio::awaitable<void> on_advertised_address_changed(AdvertisementState& state,
                                                    const AdvertisementHooks& hooks,
                                                    SocketAddr next);

}  // namespace vovere::net::discovery
