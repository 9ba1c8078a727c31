// Relayed payloads at the end point: the route check, the envelope opener and the hand-over
// to the relayed-payload handler, which never ends the link to the relay.
#include "relays/agreed_keys.hpp"
#include "relays/link_common.hpp"

namespace vovere::relays {

using namespace relay_detail;
using supervisor::SupervisorShared;

net::EnvelopeKeys envelope_keys_for(std::shared_ptr<app::Node> node) {
  net::EnvelopeKeys keys;
  keys.local_id = node->identity_id();
  keys.hub_secret = [node](const core::Id32& hub) -> std::expected<crypto::SecretKey, std::string> {
    auto secret = node->hub_secret(hub);
    if (!secret) return std::unexpected(secret.error());
    return crypto::SecretKey(*secret);
  };
  keys.invite_key = [node](const core::Id32& invite) -> std::optional<crypto::SecretKey> {
    auto key = node->invite_secret_key(invite);
    if (!key) return std::nullopt;
    return crypto::SecretKey(*key);
  };
  keys.peer_shared_secret = [node](const core::Id32& peer) {
    return agreed_key_with_peer(*node, peer);
  };
  return keys;
}

namespace relay_arms {

namespace {

void warn_dropped(const net::EnvelopeDrop& drop) {
  std::string fields;
  for (const auto& [key, value] : drop.fields) {
    if (!fields.empty()) fields += ' ';
    fields += fmt::format("{}={}", key, value);
  }
  slog()->warn("{} {}", drop.message, fields);
}

// Holds a payload that waits for its sender's identity key; false beyond the bounds.
bool hold_for_key(SupervisorShared& s, const PeerId& sender, std::uint64_t circuit_id,
                  core::Bytes payload, std::uint64_t now) {
  auto& r = s.relay;
  auto& held = r.awaiting_key[sender];
  while (!held.empty() && now - std::min(now, held.front().at_ms) >= supervisor::kRelayRequestExpiryMs) {
    r.awaiting_key_bytes -= held.front().payload.size();
    held.pop_front();
  }
  if (held.size() >= supervisor::kMaxQueuedRelayPayloads ||
      r.awaiting_key_bytes + payload.size() > supervisor::kMaxAwaitingKeyBytes) {
    if (held.empty()) r.awaiting_key.erase(sender);
    return false;
  }
  r.awaiting_key_bytes += payload.size();
  held.push_back(supervisor::AwaitingKeyPayload{circuit_id, std::move(payload), now});
  return true;
}

asio::awaitable<void> hand_over(RelayLinkContext& ctx, std::uint64_t circuit_id,
                                const PeerId& virtual_peer, net::PeerMessage inner) {
  if (!ctx.seams.handle_relayed_payload) co_return;
  auto handled = co_await ctx.seams.handle_relayed_payload(std::move(inner), virtual_peer, circuit_id);
  if (!handled)
    slog()->warn("relayed payload handling failed {} {} {}", log::kv("circuit_id", circuit_id),
                 log::kv("virtual_peer", hex(virtual_peer)), log::kv("error", handled.error()));
}

// The sender's payloads held for its identity key, in arrival order, once the key is here
// (the payload just handled may have brought it); those still without it stay.
asio::awaitable<void> release_held(RelayLinkContext& ctx, const PeerId& virtual_peer) {
  for (;;) {
    const auto now = ctx.now_ms();
    auto next = ctx.shared->with([&](SupervisorShared& s) -> std::optional<supervisor::AwaitingKeyPayload> {
      auto& r = s.relay;
      auto it = r.awaiting_key.find(virtual_peer);
      if (it == r.awaiting_key.end()) return std::nullopt;
      if (it->second.empty()) {
        r.awaiting_key.erase(it);
        return std::nullopt;
      }
      auto front = std::move(it->second.front());
      it->second.pop_front();
      r.awaiting_key_bytes -= front.payload.size();
      if (it->second.empty()) r.awaiting_key.erase(it);
      return front;
    });
    if (!next) co_return;
    if (now - std::min(now, next->at_ms) >= supervisor::kRelayRequestExpiryMs) {
      slog()->debug("dropping a relayed payload whose sender's identity key never came {}",
                    log::kv("virtual_peer", hex(virtual_peer)));
      continue;
    }
    auto inner = net::open_relay_payload(next->payload, next->circuit_id, ctx.peer, virtual_peer, ctx.keys);
    if (!inner && inner.error().awaits_identity_key) {
      // Still no key: back to the front, in order.
      ctx.shared->with([&](SupervisorShared& s) {
        s.relay.awaiting_key_bytes += next->payload.size();
        s.relay.awaiting_key[virtual_peer].push_front(std::move(*next));
      });
      co_return;
    }
    if (!inner) {
      warn_dropped(inner.error());
      continue;
    }
    co_await hand_over(ctx, next->circuit_id, virtual_peer, std::move(*inner));
  }
}

}  // namespace

asio::awaitable<void> deliver_relayed(RelayLinkContext& ctx, std::uint64_t circuit_id, core::Bytes payload) {
  auto virtual_peer = ctx.shared->with([&](SupervisorShared& s) -> std::optional<PeerId> {
    auto& r = s.relay;
    auto relay = r.route_relays.find(circuit_id);
    if (relay == r.route_relays.end() || relay->second != ctx.peer) return std::nullopt;
    auto far = r.route_targets.find(circuit_id);
    if (far == r.route_targets.end()) return std::nullopt;
    return far->second;
  });
  if (!virtual_peer) co_return;
  auto inner = net::open_relay_payload(payload, circuit_id, ctx.peer, *virtual_peer, ctx.keys);
  if (!inner) {
    // A sender that has just joined seals to this node before its identity event is here.
    const auto now = ctx.now_ms();
    if (inner.error().awaits_identity_key &&
        ctx.shared->with([&](SupervisorShared& s) {
          return hold_for_key(s, *virtual_peer, circuit_id, std::move(payload), now);
        })) {
      slog()->debug("holding a peer-sealed relay payload until the sender's identity key arrives {} {}",
                    log::kv("circuit_id", circuit_id), log::kv("virtual_peer", hex(*virtual_peer)));
      co_return;
    }
    warn_dropped(inner.error());
    co_return;
  }
  // What waits from this sender goes first once its key is here; what this payload brings
  // (a join's identity events) may open the rest after it.
  co_await release_held(ctx, *virtual_peer);
  co_await hand_over(ctx, circuit_id, *virtual_peer, std::move(*inner));
  co_await release_held(ctx, *virtual_peer);
}

}  // namespace relay_arms

asio::awaitable<void> release_awaiting_key(
    const std::shared_ptr<supervisor::Shared<SupervisorShared>>& shared,
    const std::function<RelayLinkContext(const PeerId& relay)>& context_for) {
  // Each held sender with the relay of its oldest payload's route; a route gone leaves them
  // to expire.
  const auto held = shared->with([](SupervisorShared& s) {
    std::vector<std::pair<PeerId, PeerId>> out;
    for (const auto& [sender, queue] : s.relay.awaiting_key) {
      if (queue.empty()) continue;
      if (auto relay = s.relay.route_relays.find(queue.front().circuit_id);
          relay != s.relay.route_relays.end())
        out.emplace_back(sender, relay->second);
    }
    return out;
  });
  for (const auto& [sender, relay] : held) {
    auto ctx = context_for(relay);
    co_await relay_arms::release_held(ctx, sender);
  }
}

}  // namespace vovere::relays
