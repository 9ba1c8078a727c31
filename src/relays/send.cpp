/*
 * Moves a message toward a peer by the first way that is open. send_to_peer tries the target's own
 * link, then an open route through send_relayed, and otherwise queues the payload and asks the
 * first of relay_candidates for a route. Once a route is up, flush_queued_relay_payloads runs the
 * queue through send_to_peer again. Links, routes and queues live in SupervisorShared; each step
 * copies what it needs under the lock, and sealing and posting follow after its release, so the
 * state can change between steps.
 */
#include "relays/send.hpp"

#include <algorithm>
#include <string>

#include "core/log.hpp"
#include "crypto/identity.hpp"
#include "net/relay/envelope.hpp"
#include "relays/agreed_keys.hpp"

namespace vovere::relays {

namespace {

auto slog() { return log::get("vovere::supervisor"); }

std::string hex(const core::Id32& id) { return core::to_hex(id); }

constexpr std::uint32_t kDirectMessageTag = 16;

// The store-and-forward entry a channel message would get for this target.
storage::HeldMessage held_for(const net::PeerMessage::ChannelMessage& m, const PeerId& target,
                              std::uint64_t now_ms) {
  // stored_at counts whole seconds while now_ms counts milliseconds: 5999 becomes 5.
  return storage::HeldMessage{.message_id = m.message_id,
                              .recipient = target,
                              .hub_id = m.hub_id,
                              .channel_id = m.channel_id,
                              .content = m.ciphertext,
                              .sender = m.sender,
                              .index = m.counter,
                              .signature = m.signature,
                              .stored_at = now_ms / 1000,
                              .ttl_secs = storage::kOfflineTtlSecs};
}

// Entries are appended in call order, so the front is the oldest. The loop drops from the front
// until the queue is below kRecentSendLimit and its front is within kRequeueWindowMs, which leaves
// room for the new entry.
void record_recent_send(SupervisorShared& s, const PeerId& target, const net::PeerMessage::ChannelMessage& m,
                        std::uint64_t now_ms) {
  auto& queue = s.recent_sends[target];
  while (!queue.empty()) {
    const std::uint64_t at = queue.front().first;
    // If the clock stepped back, the unsigned subtraction would wrap to a huge age and drop a
    // fresh entry, so a time ahead of now_ms counts as age 0.
    const std::uint64_t age = now_ms >= at ? now_ms - at : 0;
    if (queue.size() < kRecentSendLimit && age <= kRequeueWindowMs) break;
    queue.pop_front();
  }
  queue.emplace_back(now_ms, held_for(m, target, now_ms));
}

void queue_payload(SupervisorShared& s, const PeerId& target, net::PeerMessage message,
                   std::optional<HubId> hub) {
  // The first use creates the target's queue. At the limit the oldest payload gives way, and the
  // new one is still accepted.
  auto& queue = s.relay.queued[target];
  while (queue.size() >= kMaxQueuedRelayPayloads) queue.pop_front();
  queue.push_back(QueuedRelayPayload{std::move(message), hub});
}

bool route_pending_for(const SupervisorShared& s, const PeerId& target) {
  return std::any_of(s.relay.pending_routes.begin(), s.relay.pending_routes.end(),
                     [&](const auto& entry) { return entry.second.target == target; });
}

// The relay path (steps 10 to 14): seal and queue the RelayData on the relay's link.
bool send_relayed(app::Node& node, Shared<SupervisorShared>& shared, const PeerId& target,
                  const net::PeerMessage& message, std::optional<HubId> hub, std::uint64_t circuit_id,
                  const ChannelSender<net::PeerMessage>& relay_sender, std::uint64_t now_ms) {
  const PeerId local = node.identity_id();
  // A hub named by the caller wins. relay_hub_of may still find none, which leads to the peer key
  // branch below.
  if (!hub) hub = relay_hub_of(node, shared, target, message);
  const auto bootstrap = shared.with([&](SupervisorShared& s) -> std::optional<RelayBootstrap> {
    auto it = s.relay.bootstraps.find(target);
    // A bootstrap is expired from the very millisecond of expires_at: one set to 5000 is no longer
    // used at now_ms 5000.
    if (it == s.relay.bootstraps.end() || it->second.expires_at <= now_ms) return std::nullopt;
    return it->second;
  });

  const std::string peer = hex(target);
  std::optional<net::RelayEnvelope> envelope;
  // The seal is chosen in a fixed order: the hub's secret, then a key agreed with the peer, then,
  // for tags that may travel unsealed, a bootstrap key or no seal at all. A failure inside the
  // chosen branch ends the send; the next branch is not tried.
  if (hub) {
    auto secret = node.hub_secret(*hub);
    if (!secret) {
      slog()->warn("missing hub secret for sealed relay payload {} {} {}", log::kv("peer", peer),
                   log::kv("hub", hex(*hub)), log::kv("error", secret.error()));
      return false;
    }
    auto sealed = net::seal_hub_envelope(*hub, crypto::KeyView(*secret), message);
    if (!sealed) {
      slog()->warn("failed to seal relay payload {} {} {}", log::kv("peer", peer), log::kv("hub", hex(*hub)),
                   log::kv("error", sealed.error().text()));
      return false;
    }
    envelope = std::move(*sealed);
  } else if (auto shared_secret = agreed_key_with_peer(node, target)) {
    auto sealed = net::seal_peer_envelope(local, target, shared_secret->view(), message);
    if (!sealed) {
      slog()->warn("failed to peer-seal relay payload {} {}", log::kv("peer", peer),
                   log::kv("error", sealed.error().text()));
      return false;
    }
    envelope = std::move(*sealed);
  } else if (net::may_travel_unsealed(message.tag())) {
    if (bootstrap) {
      const auto& keys = node.identity_keys();
      // X25519 gives the same secret from the opposite halves, so the holder of the invite's
      // private key needs this node's encryption_public, which is passed to the seal below.
      auto agreed = crypto::x25519_shared_secret(keys.encryption_secret.view(),
                                                 crypto::KeyView(bootstrap->invite_public));
      if (!agreed) {
        slog()->warn("failed to bootstrap-seal relay payload {} {}", log::kv("peer", peer),
                     log::kv("error", agreed.error().text()));
        return false;
      }
      auto sealed = net::seal_bootstrap_envelope(bootstrap->invite_id, local, target, keys.encryption_public,
                                                 agreed->view(), message);
      if (!sealed) {
        slog()->warn("failed to bootstrap-seal relay payload {} {}", log::kv("peer", peer),
                     log::kv("error", sealed.error().text()));
        return false;
      }
      envelope = std::move(*sealed);
    } else {
      // Nothing hides this content from the relay, which is why only tags admitted by
      // may_travel_unsealed get here.
      envelope = net::RelayEnvelope{net::RelayEnvelope::Unsealed{message}};
    }
  } else {
    slog()->warn("missing identity key for non-hub relay payload {}", log::kv("peer", peer));
    return false;
  }

  net::PeerMessage data = net::PeerMessage::RelayData{circuit_id, net::encode_relay_envelope(*envelope)};
  return relay_sender.try_send(std::move(data)) == PostResult::Posted;
}

}  // namespace

std::vector<PeerId> relay_candidates(SupervisorShared& state, const PeerId& target, std::uint64_t now_ms) {
  core::KeyedMap<PeerId, std::size_t> carried;
  // Counting the relay of each circuit gives the routes per relay. Requests still in
  // pending_routes are not counted.
  for (const auto& [circuit, relay] : state.relay.route_relays) ++carried[relay];
  std::vector<std::pair<std::size_t, PeerId>> kept;
  for (const auto& peer : state.relay.capable_peers) {
    if (peer == target || !state.connections.contains(peer)) continue;
    if (state.admission.relay.is_abusive(peer, now_ms)) continue;
    auto it = carried.find(peer);
    const std::size_t routes = it == carried.end() ? 0 : it->second;
    // A relay with 3 routes still passes and may gain a fourth; one with 4 is left out.
    if (routes > 3) continue;
    kept.emplace_back(routes, peer);
  }
  // Pairs compare by route count first and id second: relays with counts 2, 0 and 0 come out as
  // the two idle ones in id order, then the busy one. The senders take the front.
  std::sort(kept.begin(), kept.end());
  std::vector<PeerId> out;
  out.reserve(kept.size());
  for (auto& [routes, peer] : kept) out.push_back(peer);
  return out;
}

std::optional<HubId> find_event_hub(app::Node& node, const events::EventId& event) {
  std::optional<HubId> found;
  node.for_each_hub_ledger([&](const HubId& id, sync::HubLedger& ledger) {
    // The walk goes on after a match, so the check on found keeps the first hub and spares later
    // ledgers the lookup.
    if (!found && ledger.dag.contains(event)) found = id;
  });
  return found;
}

std::optional<HubId> relay_hub_of(app::Node& node, Shared<SupervisorShared>& shared, const PeerId& target,
                                  const net::PeerMessage& message) {
  using M = net::PeerMessage;
  if (const auto* notice = message.get_if<M::EventNotice>()) return find_event_hub(node, notice->event_id);
  if (const auto* request = message.get_if<M::EventRequest>()) {
    std::optional<HubId> hub;
    for (const auto& id : request->event_ids) {
      auto found = find_event_hub(node, id);
      // One envelope is sealed under one hub secret, so the ids must all belong to the same hub:
      // two ids in hub A give A, one in A and one in B give none, and so does an id that no ledger
      // holds. An empty list gives none too.
      if (!found || (hub && *hub != *found)) return std::nullopt;
      hub = found;
    }
    return hub;
  }
  if (const auto* batch = message.get_if<M::EventBatch>()) {
    std::optional<HubId> hub;
    for (const auto& event : batch->events) {
      // The same rule, with the hub read from the events themselves instead of searched for in the
      // ledgers.
      if (!event.hub_id || (hub && *hub != *event.hub_id)) return std::nullopt;
      hub = event.hub_id;
    }
    return hub;
  }
  // The hub comes from the join parked for the target, so it is found only while that entry is in
  // pending_joins.
  if (message.get_if<M::HubJoinAnswer>()) {
    return shared.with([&](SupervisorShared& s) -> std::optional<HubId> {
      auto it = s.joins.pending_joins.find(target);
      if (it == s.joins.pending_joins.end()) return std::nullopt;
      return it->second.hub;
    });
  }
  if (const auto* blob = message.get_if<M::Blob>()) {
    const core::Id32* blob_id = std::visit(
        [](const auto& m) -> const core::Id32* {
          using T = std::decay_t<decltype(m)>;
          // Manifests and their replies are not looked up by blob id; the null pointer sends them
          // on to hubs_named_by at the end.
          if constexpr (std::is_same_v<T, net::BlobMessage::Manifest> ||
                        std::is_same_v<T, net::BlobMessage::ManifestReply>) {
            return nullptr;
          } else {
            return &m.blob_id;
          }
        },
        blob->message.value);
    if (blob_id) {
      return shared.with([&](SupervisorShared& s) -> std::optional<HubId> {
        // offered_manifests is asked first, then blob_manifests. A blob id in neither ends with no
        // hub, and hubs_named_by is not tried.
        if (const auto* offered = s.offered_manifests.find(*blob_id)) return offered->hub_id;
        auto it = s.relay.blob_manifests.find(*blob_id);
        if (it == s.relay.blob_manifests.end()) return std::nullopt;
        return it->second.hub_id;
      });
    }
  }
  if (message.get_if<M::HolePunchInfo>() || message.get_if<M::DirectMessage>() ||
      message.get_if<M::PresenceUpdate>()) {
    return std::nullopt;
  }
  auto named = net::hubs_named_by(message);
  if (named.empty()) return std::nullopt;
  return named.front();
}

bool send_to_peer(app::Node& node, Shared<SupervisorShared>& shared, const PeerId& target,
                  net::PeerMessage message, std::optional<HubId> hub, std::uint64_t now_ms) {
  // Steps 1 to 3: the recent-send record and the target's link.
  auto direct = shared.with([&](SupervisorShared& s) -> std::optional<ChannelSender<net::PeerMessage>> {
    if (const auto* channel = message.get_if<net::PeerMessage::ChannelMessage>()) {
      // Recorded before the link is looked up, so the entry exists even when nothing can be sent.
      record_recent_send(s, target, *channel, now_ms);
    }
    auto it = s.connections.find(target);
    if (it == s.connections.end()) return std::nullopt;
    return it->second.sender;
  });
  // With a link present its result is final: a full channel gives false, and no relay is tried.
  if (direct) return direct->try_send(std::move(message)) == PostResult::Posted;
  // The local node is in its own hubs' peer sets; a copy for itself has nowhere to go, and a
  // route to itself would only spend a relay's request budget.
  if (target == node.identity_id()) return false;
  // A direct message opens only with a direct link's session: never relayed.
  const std::uint32_t tag = message.tag();
  if (!net::is_relayable_tag(tag) || tag == kDirectMessageTag) return false;

  // Step 6: an open route.
  struct Route {
    std::uint64_t circuit = 0;
    ChannelSender<net::PeerMessage> sender;
  };
  // Follows target to circuit, circuit to relay and relay to link. A gap at any point counts as no
  // route, and the steps below take over.
  auto route = shared.with([&](SupervisorShared& s) -> std::optional<Route> {
    auto r = s.relay.routes.find(target);
    if (r == s.relay.routes.end()) return std::nullopt;
    auto relay = s.relay.route_relays.find(r->second);
    if (relay == s.relay.route_relays.end()) return std::nullopt;
    auto link = s.connections.find(relay->second);
    if (link == s.connections.end()) return std::nullopt;
    return Route{r->second, link->second.sender};
  });
  if (route) return send_relayed(node, shared, target, message, hub, route->circuit, route->sender, now_ms);

  // Steps 7 and 8: wait for a pending route, or ask the best candidate for one.
  struct Request {
    bool queued_only = false;
    PeerId relay{};
    std::uint64_t circuit = 0;
    ChannelSender<net::PeerMessage> sender;
  };
  // The pending check, the queueing and the new pending entry share one lock step, so two senders
  // to one target cannot both ask for a route.
  auto request = shared.with([&](SupervisorShared& s) -> std::optional<Request> {
    if (route_pending_for(s, target)) {
      queue_payload(s, target, std::move(message), hub);
      Request queued_only;
      queued_only.queued_only = true;
      return queued_only;
    }
    auto candidates = relay_candidates(s, target, now_ms);
    if (candidates.empty()) return std::nullopt;
    auto link = s.connections.find(candidates.front());
    if (link == s.connections.end()) return std::nullopt;
    // The message is moved only once a relay and its link are certain; a refusal before this point
    // leaves nothing queued.
    queue_payload(s, target, std::move(message), hub);
    const std::uint64_t circuit = s.relay.next_circuit_id++;
    s.relay.pending_routes[circuit] = PendingRouteRequest{target, candidates.front(), now_ms};
    return Request{false, candidates.front(), circuit, link->second.sender};
  });
  if (!request) return false;
  if (request->queued_only) return true;

  // Step 9.
  const PostResult sent =
      request->sender.try_send(net::PeerMessage::RelayRouteRequest{node.identity_id(), target, request->circuit});
  if (sent == PostResult::Posted) {
    slog()->info("auto-opening relay route for queued payload {} {} {}", log::kv("relay", hex(request->relay)),
                 log::kv("target", hex(target)), log::kv("circuit_id", request->circuit));
    return true;
  }
  slog()->warn("failed to queue auto-open relay route {} {} {} {}", log::kv("relay", hex(request->relay)),
               log::kv("target", hex(target)), log::kv("circuit_id", request->circuit),
               log::kv("error", std::string_view(sent == PostResult::Full ? "channel full" : "channel closed")));
  // Without this, route_pending_for would stay true and later messages would be queued behind a
  // request that was never sent.
  shared.with([&](SupervisorShared& s) {
    s.relay.pending_routes.erase(request->circuit);
    s.relay.queued.erase(target);
  });
  return false;
}

// The target and message are taken by value, so the coroutine frame owns them; node and shared are
// references and must outlive the task.
asio::awaitable<bool> send_to_peer_task(app::Node& node, Shared<SupervisorShared>& shared, PeerId target,
                                        net::PeerMessage message, std::optional<HubId> hub,
                                        std::uint64_t now_ms) {
  co_return send_to_peer(node, shared, target, std::move(message), hub, now_ms);
}

void flush_queued_relay_payloads(app::Node& node, Shared<SupervisorShared>& shared, const PeerId& peer,
                                 std::uint64_t now_ms) {
  // The whole queue is moved out and its entry erased before any resend. send_to_peer takes the
  // lock itself and may queue a payload again when no route is usable, so a walk over the live
  // queue would see it change underfoot.
  auto queue = shared.with([&](SupervisorShared& s) {
    std::deque<QueuedRelayPayload> taken;
    auto it = s.relay.queued.find(peer);
    if (it != s.relay.queued.end()) {
      taken = std::move(it->second);
      s.relay.queued.erase(it);
    }
    return taken;
  });
  for (auto& payload : queue) {
    // A refused payload is not put back, and the rest are still tried.
    static_cast<void>(send_to_peer(node, shared, peer, std::move(payload.message), payload.hub, now_ms));
  }
}

void offer_hole_punch_via_relay(app::Node& node, Shared<SupervisorShared>& shared,
                                std::vector<net::AddressCandidate> own_candidates, const PeerId& target,
                                std::uint64_t circuit_id, std::uint64_t now_ms) {
  const bool linked = shared.with([&](SupervisorShared& s) { return s.connections.contains(target); });
  if (linked) return;
  sort_candidates_by_priority(own_candidates);
  net::PeerMessage::HolePunchInfo info;
  info.circuit_id = circuit_id;
  info.peer = node.identity_id();
  info.started_at = now_ms;
  for (const auto& candidate : own_candidates) {
    // The cap counts accepted addresses, not candidates: of ten candidates with two repeats, all
    // eight distinct addresses go out.
    if (info.addresses.size() >= kMaxHolePunchCandidates) break;
    if (std::find(info.addresses.begin(), info.addresses.end(), candidate.addr) != info.addresses.end()) continue;
    info.addresses.push_back(candidate.addr);
  }
  // No hub is passed and relay_hub_of gives none for this type, so on a route the offer is not
  // sealed under a hub secret.
  static_cast<void>(send_to_peer(node, shared, target, std::move(info), std::nullopt, now_ms));
}

std::optional<crypto::SecretKey> relay_static_media_root(app::Node& node, SupervisorShared& state,
                                                         const PeerId& peer) {
  return crypto::relay_static_media_root(
      state.media_roots, state.local_id, peer,
      [&](const PeerId& p) { return agreed_key_with_peer(node, p); });
}

}  // namespace vovere::relays
