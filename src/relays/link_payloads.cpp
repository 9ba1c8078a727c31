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
    std::string fields;
    for (const auto& [key, value] : inner.error().fields) {
      if (!fields.empty()) fields += ' ';
      fields += fmt::format("{}={}", key, value);
    }
    slog()->warn("{} {}", inner.error().message, fields);
    co_return;
  }
  if (!ctx.seams.handle_relayed_payload) co_return;
  auto handled = co_await ctx.seams.handle_relayed_payload(std::move(*inner), *virtual_peer, circuit_id);
  if (!handled)
    slog()->warn("relayed payload handling failed {} {} {}", log::kv("circuit_id", circuit_id),
                 log::kv("virtual_peer", hex(*virtual_peer)), log::kv("error", handled.error()));
}

}  // namespace relay_arms
}  // namespace vovere::relays
