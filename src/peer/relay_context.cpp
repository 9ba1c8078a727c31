// The relay context of a running node's link: the seams bound to the supervisor's relay steps.
#include "peer/relay_context.hpp"

#include "net/discovery/local_addresses.hpp"
#include "peer/relayed_payload.hpp"
#include "relays/deps.hpp"
#include "relays/requests.hpp"
#include "relays/send.hpp"
#include "supervisor/supervisor.hpp"

namespace vovere::peer {

// The seams capture the handles by value, since the reference passed in may be gone by the time a
// seam is called.
relays::RelayLinkContext relay_link_context(
    const supervisor::LinkHandles& handles, const core::PeerId& peer,
    std::function<asio::awaitable<bool>(net::PeerMessage)> reply,
    asio::any_io_executor file_executor) {
  relays::RelayLinkContext ctx;
  ctx.shared = handles.shared;
  ctx.peer = peer;
  ctx.local_id = handles.local_id;
  ctx.commands = handles.commands;
  ctx.events = handles.events;
  ctx.reply = std::move(reply);
  // Only the settings are captured, and the clock is asked on each call, so the context never
  // works with a fixed time.
  auto settings = handles.settings;
  ctx.now_ms = [settings] { return settings->clock(); };
  ctx.relay_volunteer = handles.relay.borrow();
  ctx.own_addresses = {handles.advertised.borrow(), handles.listen_addr};
  ctx.keys = envelope_keys_for(handles.node);

  auto& seams = ctx.seams;
  // Here peer is the relay that carried the payload and virtual_peer is the circuit's far end; the
  // handler needs both. The coroutine reads its captures through the closure, so the stored seam
  // must stay alive until the awaitable finishes. The same holds for the coroutine seams below.
  seams.handle_relayed_payload =
      [handles, file_executor, peer](
          net::PeerMessage message, PeerId virtual_peer,
          std::uint64_t circuit_id) -> asio::awaitable<std::expected<void, std::string>> {
    const relays::RelayDeps deps = relays::relay_deps(handles, file_executor);
    co_await peer::handle_relayed_payload(deps, circuit_id, peer, virtual_peer, std::move(message));
    // The handler returns no result, so this seam reports success whenever it finishes without
    // throwing.
    co_return std::expected<void, std::string>{};
  };
  seams.send_to_peer = [handles](PeerId target, net::PeerMessage message) -> asio::awaitable<void> {
    (void)relays::send_to_peer(*handles.node, *handles.shared, target, std::move(message),
                               std::nullopt, handles.settings->clock());
    co_return;
  };
  seams.flush_queued_relay_payloads = [handles](PeerId target) -> asio::awaitable<void> {
    relays::flush_queued_relay_payloads(*handles.node, *handles.shared, target,
                                        handles.settings->clock());
    co_return;
  };
  seams.offer_hole_punch_via_relay = [handles](PeerId target,
                                               std::uint64_t circuit_id) -> asio::awaitable<void> {
    // The candidates are gathered at the time of the offer, so it reflects the addresses
    // advertised then and not those at the link's start.
    auto own = relays::own_hole_punch_candidates(handles.advertised.borrow(), handles.listen_addr,
                                                 handles.interface_addrs.get());
    relays::offer_hole_punch_via_relay(*handles.node, *handles.shared, std::move(own), target,
                                       circuit_id, handles.settings->clock());
    co_return;
  };
  seams.local_address_candidates = [handles] {
    return relays::own_hole_punch_candidates(handles.advertised.borrow(), handles.listen_addr,
                                             handles.interface_addrs.get());
  };
  seams.is_global_addr = [](const core::SocketAddr& a) {
    return net::discovery::is_global_addr(a);
  };
  return ctx;
}

// Returns once the work is spawned, without waiting for the payloads to be opened.
asio::awaitable<void> release_awaiting_key(supervisor::Supervisor& supervisor) {
  // Apart from the supervisor's loop, as a link's handling is: what is handed over may wait
  // for room on the loop's own command queue.
  asio::co_spawn(
      co_await asio::this_coro::executor,
      [](supervisor::LinkHandles handles, asio::any_io_executor files) -> asio::awaitable<void> {
        // The handles and the executor are parameters, not captures, because parameters are copied
        // into the coroutine's frame while the temporary closure is destroyed after the spawn. The
        // inner lambda may refer to them since it is awaited within that frame.
        co_await relays::release_awaiting_key(handles.shared, [&](const core::PeerId& relay) {
          // Opening and handing over write nothing back on the relay link.
          return relay_link_context(
              handles, relay, [](net::PeerMessage) -> asio::awaitable<bool> { co_return false; },
              files);
        });
      }(supervisor.link_handles(), supervisor.file_executor()),
      asio::detached);
}

}  // namespace vovere::peer
