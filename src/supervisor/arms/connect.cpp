// Connection and address commands: STUN and UPnP results, dials, member redials, disconnects
// and NAT hole punches.
#include <algorithm>

#include "core/log.hpp"
#include "net/discovery/local_addresses.hpp"
#include "supervisor/arms/arms.hpp"
#include "supervisor/arms/install.hpp"
#include "supervisor/construct_steps.hpp"
#include "supervisor/relay_tables.hpp"
#include "supervisor/supervisor.hpp"
#include "supervisor/supervisor_routines.hpp"

namespace vovere::supervisor {

namespace {

auto slog() { return log::get("vovere::supervisor"); }

using SteadyClock = std::chrono::steady_clock;

bool is_connected(Supervisor& s, const PeerId& peer) {
  return s.shared()->with([&](SupervisorShared& sh) { return sh.connections.contains(peer); });
}

// Starts a dial task unless the cap is reached; `peer_slot` keeps one cascade per peer.
bool spawn_dial(Supervisor& s, const std::shared_ptr<ArmContext>& context, DialRequest request,
                std::optional<PeerId> peer_slot) {
  {
    // Both refusals and both reservations happen under one lock, so two callers cannot both take
    // the last place or the same peer's slot.
    std::lock_guard lock(context->dial_mutex);
    if (context->dial_tasks >= kMaxDialTasks) {
      const auto now = SteadyClock::now();
      // Every dial over the cap is dropped, but the log line appears at most once in ten seconds.
      if (now - context->last_cap_log >= std::chrono::seconds(10)) {
        context->last_cap_log = now;
        slog()->debug("dial cap reached; dropping dial {}", log::kv("limit", kMaxDialTasks));
      }
      return false;
    }
    if (peer_slot) {
      if (context->dials_in_flight.contains(*peer_slot)) {
        slog()->debug("cascade: dial already in flight — skipping {}",
                      log::kv("peer", core::to_hex(*peer_slot)));
        return false;
      }
      context->dials_in_flight.insert(*peer_slot);
    }
    // Counted only after both checks have passed, so a refused dial leaves no count or slot behind
    // to release.
    ++context->dial_tasks;
  }
  auto task = context->seams.dial(s, std::move(request));
  // Runs when the dial ends, whether normally or by an exception, and gives back what was reserved
  // above. The context is captured by shared pointer because the dial may still be running after
  // the caller has returned. The exception itself is dropped.
  asio::co_spawn(s.executor(), std::move(task), [context, peer_slot](std::exception_ptr) {
    std::lock_guard lock(context->dial_mutex);
    --context->dial_tasks;
    if (peer_slot) context->dials_in_flight.erase(*peer_slot);
  });
  return true;
}

asio::awaitable<void> public_address_discovered(Supervisor& s, ArmContext&,
                                                SupervisorCommand::PublicAddressDiscovered& c) {
  // A discovered address is ignored while a UPnP mapping is pinned. The pending flag is cleared in
  // either case, also when discovery found no address, so that nothing keeps waiting for a result.
  if (c.address && !s.upnp_pinned()) co_await on_advertised_address_changed(s, *c.address);
  s.discovery_pending().send(false);
}

asio::awaitable<void> upnp_port_mapped(Supervisor& s, ArmContext&,
                                       SupervisorCommand::UpnpPortMapped& c) {
  // Pinned before the address is announced, so that from here on discovery results no longer
  // replace the mapped address.
  s.set_upnp_pinned(true);
  co_await on_advertised_address_changed(s, c.address);
}

std::shared_ptr<ArmContext> shared_context(ArmContext& context) { return context.shared_from_this(); }

asio::awaitable<void> connect_to_address(Supervisor& s, ArmContext& context,
                                         SupervisorCommand::ConnectToAddress& c) {
  // The peer is optional: a bare address skips the checks that need an identity, but still has to
  // pass the own-address and dialable tests.
  if (c.peer && *c.peer == s.local_id()) co_return;
  if (is_own_address(s, context, c.addr)) co_return;
  if (!dialable_address(c.addr)) {
    slog()->debug("cascade: address not dialable — skipping {}", log::kv("addr", c.addr.to_string()));
    co_return;
  }
  if (c.peer && is_connected(s, *c.peer)) {
    slog()->debug("cascade: already connected — skipping {}", log::kv("addr", c.addr.to_string()));
    co_return;
  }
  slog()->info("cascade: connecting to peer {}", log::kv("addr", c.addr.to_string()));
  DialRequest request;
  request.addresses = {c.addr};
  request.peer = c.peer;
  request.flag = c.flag;
  request.path = c.path;
  request.direct_paths_blocked = s.direct_paths_blocked();
  // The peer also serves as the slot, so a second command for the same peer is refused while the
  // first dial runs. With no peer given, only the cap on dial tasks applies. The follow-up below
  // is scheduled only for a dial that was really started.
  if (!spawn_dial(s, shared_context(context), std::move(request), c.peer)) co_return;
  if (c.peer) schedule_peer_command(s, *c.peer);
}

asio::awaitable<void> reconnect_hub_member(Supervisor& s, ArmContext& context,
                                           SupervisorCommand::ReconnectHubMember& c) {
  // Own and undialable addresses are filtered out before the emptiness test below. Given one own
  // address and one undialable one, the list ends up empty and no dial is made.
  std::vector<core::SocketAddr> own;
  for (const auto& addr : c.addresses)
    if (is_own_address(s, context, addr)) own.push_back(addr);
  remove_own_addresses(c.addresses, own);
  std::erase_if(c.addresses, [](const auto& a) { return !dialable_address(a); });
  const bool connected = is_connected(s, c.peer);
  if (connected || c.peer == s.local_id() || c.addresses.empty() ||
      s.reconnect_in_flight().contains(c.peer))
    co_return;
  // This set, not the slot in spawn_dial, keeps redials of one peer from overlapping; that is why
  // the dial below passes no slot.
  s.reconnect_in_flight().insert(c.peer);
  slog()->debug("reconnecting to hub member {} {} {}", log::kv("peer", core::to_hex(c.peer)),
                log::kv("addresses", c.addresses.size()), log::kv("attempt", c.attempt));
  DialRequest request;
  request.addresses = std::move(c.addresses);
  request.peer = c.peer;
  request.attempt = c.attempt;
  request.max_attempts = c.max_attempts;
  request.direct_paths_blocked = s.direct_paths_blocked();
  request.reconnect = true;
  if (!spawn_dial(s, shared_context(context), std::move(request), std::nullopt)) {
    // A refused dial must take its mark back, or the check above would turn down later redials of
    // this peer. After an accepted dial the mark is still set when this handler returns.
    s.reconnect_in_flight().erase(c.peer);
    co_return;
  }
  schedule_peer_command(s, c.peer);
}

asio::awaitable<void> disconnect_peer(Supervisor& s, ArmContext& context,
                                      SupervisorCommand::DisconnectPeer& c) {
  slog()->debug("disconnect {}", log::kv("peer", core::to_hex(c.peer)));
  PeerDeparture departure;
  // Read once, so the offline mark and the departure carry the same time.
  const std::uint64_t now = s.settings().clock();
  // The tables are cleared under one lock, so no other user of the shared state sees the peer half
  // removed. The departure is carried out of the block because settling it waits, which must not
  // happen while the lock is held.
  s.shared()->with([&](SupervisorShared& sh) {
    sh.peer_records.remove(c.peer);
    sh.hub_peers.remove_peer(c.peer);
    sh.admission.forget(c.peer);
    mark_peer_offline(sh.peer_state, c.peer, now);
    drop_departed_presence(sh, *s.node(), c.peer);
    for (const auto& hub : sh.hub_peer_sets.keys_containing(c.peer)) sh.hub_peer_sets.remove(hub, c.peer);
    sh.calls.remove_peer(c.peer);
    departure = context.seams.forget_peer(sh, c.peer, now);
    // Closing the queue ends the link's writer.
    if (auto it = sh.connections.find(c.peer); it != sh.connections.end()) {
      it->second.sender.close();
      sh.connections.erase(it);
    }
    // The peer's link id is the key of three other tables, so its entry in peer_links is erased
    // last: the iterator that supplies the id must stay valid until then.
    if (auto it = sh.direct.peer_links.find(c.peer); it != sh.direct.peer_links.end()) {
      sh.direct.link_sessions.erase(it->second);
      sh.direct.id_links.erase(it->second);
      sh.media_roots.link_media_roots.erase(it->second);
      sh.direct.peer_links.erase(it);
    }
    sh.media_roots.relay_static_media_roots.erase(c.peer);
    sh.recent_sends.erase(c.peer);
    sh.joins.pending_joins.erase(c.peer);
  });
  // The other ends of its circuits hear of the close, and routes asked through it are refused.
  co_await settle_departure(std::move(departure), s.event_sender());
  {
    // Sent even when the peer had no open connection, so the window ends up showing it offline
    // either way.
    NodeEvent event = NodeEvent::PresenceChanged{c.peer, net::PresenceStatus::Offline, std::nullopt};
    co_await s.event_sender().send(std::move(event));
  }
  co_await publish_relay_stats(s);
}

asio::awaitable<void> start_nat_punch(Supervisor& s, ArmContext& context,
                                      SupervisorCommand::StartNatPunch& c) {
  if (is_connected(s, c.peer)) {
    slog()->debug("already connected; no NAT punch needed {}", log::kv("peer", core::to_hex(c.peer)));
    co_return;
  }
  auto candidates = candidate_addresses(c.addr, c.addresses);
  slog()->info("starting NAT hole-punch — will retry every {}s for up to {}s {} {}",
               kPunchInterval.count(), kPunchWindow.count(), log::kv("addr", c.addr.to_string()),
               log::kv("peer", core::to_hex(c.peer)));
  // Stored before the dial is queued below, so that the join is already in place when the link
  // comes up.
  if (c.join) {
    s.shared()->with([&](SupervisorShared& sh) { sh.joins.pending_joins[c.peer] = *c.join; });
  }
  const auto now = SteadyClock::now();
  NatPunchEntry target;
  target.addresses = std::move(candidates);
  target.started = now;
  // Set one full interval back, so the entry does not look freshly tried. With an interval of 5 s
  // and a start at 100 s, the last attempt reads 95 s.
  target.last_attempt = now - kPunchInterval;
  target.address = c.addr;
  target.peer = c.peer;
  target.hub = c.hub;
  {
    std::lock_guard lock(context.punch_mutex);
    // Pruning comes before the push and under the same lock, so it can never remove the entry that
    // is being added.
    prune_punch_targets(context.punch_list, c.peer);
    context.punch_list.push_back(std::move(target));
  }
  // The first dial goes through the normal command, and so through its own checks and the per-peer
  // slot. It tries only the main address; the full candidate list stays with the punch entry.
  s.queue_follow_up(
      SupervisorCommand::ConnectToAddress{c.addr, c.peer, 0, storage::PeerPathKind::HolePunch});
  co_return;
}

}  // namespace

void install_connect_arms(Supervisor& s, const std::shared_ptr<ArmContext>& context) {
  install(s, context, &public_address_discovered);
  install(s, context, &upnp_port_mapped);
  install(s, context, &connect_to_address);
  install(s, context, &reconnect_hub_member);
  install(s, context, &disconnect_peer);
  install(s, context, &start_nat_punch);
}

}  // namespace vovere::supervisor
