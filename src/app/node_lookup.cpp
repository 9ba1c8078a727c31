/*
 * Finds an event by id, searching the hub graphs before the identity graph, and reads the deadline
 * of a stored invite key. Results are copied out under the lock that guards them.
 */
#include "app/node.hpp"

namespace vovere::app {

std::optional<EventEnvelope> Node::find_event(const EventId& id) {
  auto in_hubs = hubs_.with([&](Hubs& hubs) -> std::optional<EventEnvelope> {
    for (const auto& [hub_id, ledger] : hubs) {
      if (const auto* event = ledger.dag.find(id)) return *event;
    }
    return std::nullopt;
  });
  // The outer optional is empty when the area is unreadable, the inner one when no hub has the
  // event; both lead on to the identities.
  if (in_hubs && *in_hubs) return std::move(*in_hubs);
  auto in_identities =
      identities_.with([&](hub_rules::IdentityRegistry& registry) -> std::optional<EventEnvelope> {
        if (const auto* event = registry.dag.find(id)) return *event;
        return std::nullopt;
      });
  if (in_identities) return std::move(*in_identities);
  return std::nullopt;
}

std::optional<std::uint64_t> Node::active_invite_deadline(const InviteId& invite_id) {
  const std::uint64_t now = clock_();
  auto deadline =
      secrets_.with([&](storage::LocalSecretsStore& store) -> std::optional<std::uint64_t> {
        auto it = store.invite_keys.find(invite_id);
        // A deadline equal to now has passed: at 1000, an expiry of 1000 gives nothing and 1001 is
        // returned.
        if (it == store.invite_keys.end() || it->second.expires_at <= now) return std::nullopt;
        return it->second.expires_at;
      });
  return deadline ? *deadline : std::nullopt;
}

}  // namespace vovere::app
