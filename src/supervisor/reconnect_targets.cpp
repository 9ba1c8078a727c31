/*
 * Turns the stored hub contacts into a list of peers to dial, each with its addresses in the order
 * they should be tried. Contacts are ranked within one hub only, so an earlier hub's contacts come
 * before a later hub's whatever their rank. A peer found in several contacts or hubs stays one
 * target, which gathers the addresses not yet listed.
 */
#include "supervisor/reconnect_targets.hpp"

#include <algorithm>
#include <array>

namespace vovere::supervisor {

std::uint8_t contact_rank(const storage::HubContact& contact) {
  // Bases are even, leaving the low bit for the transport: path kind 2 with transport 1 gives 2 |
  // 1 = 3.
  static constexpr std::array<std::uint8_t, 5> kPathBase{0, 8, 2, 4, 6};
  const auto path = static_cast<std::size_t>(contact.path_kind);
  const std::uint8_t base = path < kPathBase.size() ? kPathBase[path] : 0;
  return static_cast<std::uint8_t>(base | static_cast<std::uint8_t>(contact.transport));
}

std::vector<ReconnectTarget> reconnect_targets(const storage::LocalSecretsStore& secrets,
                                               const std::vector<events::PeerId>& connected_peers,
                                               const events::PeerId& own_id, std::uint64_t now_ms) {
  std::vector<ReconnectTarget> targets;
  const events::PeerIdSet connected(connected_peers.begin(), connected_peers.end());
  for (const auto& [hub_id, secret] : secrets.hub_secrets) {
    auto contacts_it = secrets.hub_contacts.find(hub_id);
    if (contacts_it == secrets.hub_contacts.end()) continue;
    std::vector<const storage::HubContact*> live;
    for (const auto& contact : contacts_it->second) {
      if (contact.expires_at > now_ms) live.push_back(&contact);
    }
    // A stable sort, so contacts of equal rank keep their stored order.
    std::stable_sort(live.begin(), live.end(), [](const auto* a, const auto* b) {
      return contact_rank(*a) < contact_rank(*b);
    });
    for (const auto* contact : live) {
      if (connected.contains(contact->peer_id) || contact->peer_id == own_id) continue;
      auto target = std::find_if(targets.begin(), targets.end(),
                                 [&](const ReconnectTarget& t) { return t.peer == contact->peer_id; });
      for (const auto& address : contact->addresses) {
        if (target == targets.end()) {
          targets.push_back(ReconnectTarget{contact->peer_id, {address}});
          // The push may have moved the vector's storage, so the iterator is taken again. A
          // contact without addresses never gets here and adds no target.
          target = std::prev(targets.end());
          continue;
        }
        const bool known = std::any_of(target->addresses.begin(), target->addresses.end(),
                                       [&](const auto& a) { return same_socket_addr(a, address); });
        if (!known) target->addresses.push_back(address);
      }
    }
  }
  return targets;
}

}  // namespace vovere::supervisor
