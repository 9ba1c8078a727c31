#include <algorithm>

#include "app/node.hpp"

namespace vovere::app {

// Hub events are applied under the hubs lock and identity events under the identity lock,
// one run of consecutive events of one kind per hold, so the two locks are never held
// together and the batch's order is kept.
IngestOutcome Node::ingest_events(std::vector<EventEnvelope> events) {
  IngestOutcome out;
  if (hubs_.poisoned()) {
    persist_pending_events();
    return out;
  }
  auto is_hub_event = [](const EventEnvelope& e) { return e.hub_id.has_value(); };
  auto it = events.begin();
  while (it != events.end()) {
    if (is_hub_event(*it)) {
      const auto run_end = std::find_if_not(it, events.end(), is_hub_event);
      (void)hubs_.with([&](Hubs& hubs) {
        for (auto e = it; e != run_end; ++e) {
          const HubId hub_id = *e->hub_id;
          auto ledger = hubs.find(hub_id);
          if (ledger == hubs.end()) continue;
          const bool parents_held =
              std::all_of(e->parents.begin(), e->parents.end(),
                          [&](const EventId& parent) { return ledger->second.dag.contains(parent); });
          if (!parents_held) {
            out.hubs_missing_parents.insert(hub_id);
            continue;
          }
          if (ledger->second.insert(std::move(*e), true)) {
            ++out.applied;
            out.changed_hubs.insert(hub_id);
          }
        }
      });
      it = run_end;
      continue;
    }
    const PeerId author = it->author;
    auto applied = identities_.with([&](hub_rules::IdentityRegistry& registry) {
      return apply_identity_event(registry, std::move(*it), true).has_value();
    });
    persist_identity_events();
    if (applied && *applied) {
      ++out.applied;
      out.updated_identities.insert(author);
    }
    ++it;
  }
  persist_pending_events();
  if (!out.updated_identities.empty() && identity_listener_) identity_listener_();
  return out;
}

}  // namespace vovere::app
