/*
 * Puts a default into hooks that are still empty, since calling an empty std::function would
 * throw. Hooks that were set beforehand are kept, so subsystems plug in first and this runs before
 * the supervisor uses them. Three defaults do real work, namely hole-punch expiry, the redial
 * targets and the notification endpoints; the others finish at once.
 */
#include "supervisor/seams.hpp"

namespace vovere::supervisor {

void SupervisorSeams::fill_defaults() {
  if (!handle_connection) {
    handle_connection = [](ConnectionContext) -> asio::awaitable<std::expected<void, std::string>> {
      co_return std::expected<void, std::string>{};
    };
  }
  if (!cascade_reconnect_member) {
    cascade_reconnect_member = [](Supervisor&, EstablishResult) -> asio::awaitable<void> {
      co_return;
    };
  }
  if (!lan_beacon_and_punch_pass) {
    lan_beacon_and_punch_pass = [](Supervisor&) -> asio::awaitable<void> { co_return; };
  }
  if (!knock_at_pipe) {
    knock_at_pipe = [](Supervisor&, PeerId, std::optional<PendingJoin>) -> asio::awaitable<void> {
      co_return;
    };
  }
  // The stop function returned here is itself empty, so a caller has to test it before calling it.
  if (!spawn_knock_follower) {
    spawn_knock_follower = [](Supervisor&) { return std::function<void()>(); };
  }
  if (!stun_task) stun_task = [](StunInputs) {};
  if (!upnp_task) upnp_task = [](UpnpInputs) {};
  if (!expire_hole_punches) {
    // The hole-punch table drops its finished and timed-out entries on each tick.
    expire_hole_punches = [](SupervisorShared& s, std::uint64_t now_ms) { s.relay.forwarding.hole_punch.expire(now_ms); };
  }
  if (!blob_download_tick)
    blob_download_tick = [](Supervisor&) -> asio::awaitable<void> { co_return; };
  if (!identity_keys_arrived)
    identity_keys_arrived = [](Supervisor&) -> asio::awaitable<void> { co_return; };
  // The call below needs its full name: inside this method the bare name finds the member of the
  // same name, not the free function.
  if (!reconnect_targets) {
    reconnect_targets = [](const storage::LocalSecretsStore& secrets,
                           const std::vector<PeerId>& connected, const PeerId& own_id,
                           std::uint64_t now_ms) {
      return vovere::supervisor::reconnect_targets(secrets, connected, own_id, now_ms);
    };
  }
  if (!notification_endpoint_list) {
    notification_endpoint_list = [](const std::vector<storage::RelayEndpoint>& endpoints) {
      return vovere::supervisor::notification_endpoint_list(endpoints);
    };
  }
}

}  // namespace vovere::supervisor
