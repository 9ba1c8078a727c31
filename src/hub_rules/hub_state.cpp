/*
 * Creates a hub's id and starting state, and answers permission questions about that state. The
 * constructor seeds one default role and puts its id on the owner's member record.
 * resolve_permissions then starts from the ids on such a record, looks each up through role(), and
 * applies the channel's overwrites last.
 */
#include "hub_rules/hub_state.hpp"

#include <vector>

#include "crypto/sha256.hpp"

namespace vovere::hub_rules {

HubId derive_hub_id(const PeerId& owner, std::string_view name, std::uint64_t created_at) {
  std::uint8_t time[8];
  // Shifting fixes the byte order on any host: 0x0102 gives 02 01 and six zero bytes. Another
  // order would change the ids.
  for (int i = 0; i < 8; ++i) time[i] = static_cast<std::uint8_t>(created_at >> (8 * i));
  crypto::Sha256 hash;
  hash.update(core::ByteView(owner.data(), owner.size()));
  hash.update(name);
  hash.update(core::ByteView(time, sizeof time));
  return hash.finish();
}

HubState::HubState(const HubId& hub_id, const PeerId& owner, HubMetadata metadata)
    : hub_id(hub_id), owner(owner), metadata(std::move(metadata)) {
  roles.emplace(kDefaultRoleId, HubRole{.id = kDefaultRoleId,
                                        .name = std::string(kDefaultRoleName),
                                        .permissions = kDefaultRolePermissions,
                                        .position = 0,
                                        .is_default = true});
  // Must mirror is_default in `roles`; equality ignores this set, so comparing states does not
  // reveal a mismatch.
  default_roles.ids.insert(kDefaultRoleId);
  members.emplace(owner, HubMember{.identity_id = owner,
                                   .label = std::nullopt,
                                   .role_ids = {kDefaultRoleId},
                                   .joined_at = this->metadata.created_at});
}

const HubChannel* HubState::channel(const ChannelId& id) const {
  auto it = channels.find(id);
  return it == channels.end() ? nullptr : &it->second;
}

const HubRole* HubState::role(const RoleId& id) const {
  auto it = roles.find(id);
  return it == roles.end() ? nullptr : &it->second;
}

bool resolve_permissions(const PeerId& member, Permissions wanted, const HubChannel* channel,
                         const HubState& state) {
  // Tested before bans and membership, so neither can lock the owner out.
  if (member == state.owner) return true;
  if (state.bans.contains(member)) return false;
  auto found = state.members.find(member);
  if (found == state.members.end()) return false;
  const HubMember& record = found->second;

  Permissions base;
  // Ids with no matching role add nothing.
  for (const RoleId& id : record.role_ids)
    if (const HubRole* role = state.role(id)) base |= role->permissions;
  if (base.contains(Permissions::administrator)) return true;

  Permissions effective = base;
  if (channel != nullptr) {
    // Every overwrite of the member's roles is unioned, so the order of the ids does not
    // matter; an overwrite neither grants nor removes administrator.
    Permissions allow;
    Permissions deny;
    for (const RoleId& id : record.role_ids) {
      auto it = channel->overwrites.find(id);
      if (it == channel->overwrites.end()) continue;
      allow |= it->second.allow;
      deny |= it->second.deny;
    }
    // Allow is joined after deny, so it wins when roles disagree: base 110, deny 011 and allow 001
    // give 101.
    effective = allow | (base & ~deny & Permissions(0x1ffdff));
  }
  return effective.contains(wanted);
}

}  // namespace vovere::hub_rules
