/*
 * Answers name lookups by asking the node, copying hub and channel names out of the ledger while
 * it is held.
 */
#include "app/node_names.hpp"

namespace vovere::app {

std::optional<std::string> NodeNames::peer_display_name(const core::Id32& peer) const {
  return node_->peer_display_name(peer);
}

std::optional<std::string> NodeNames::hub_name(const core::Id32& hub) const {
  auto name = node_->with_hub_ledger(
      hub, [](sync::HubLedger& ledger) { return ledger.state.metadata.name; });
  if (!name) return std::nullopt;
  return *name;
}

std::optional<std::string> NodeNames::channel_name(const core::Id32& hub,
                                                   const core::Id32& channel) const {
  auto name =
      node_->with_hub_ledger(hub, [&](sync::HubLedger& ledger) -> std::optional<std::string> {
        const auto* c = ledger.state.channel(channel);
        if (c == nullptr) return std::nullopt;
        return c->name;
      });
  // An unreachable ledger leaves the outer result empty; a channel the hub lacks leaves the inner
  // optional empty. The caller sees no name in both cases.
  if (!name) return std::nullopt;
  return *name;
}

}  // namespace vovere::app
