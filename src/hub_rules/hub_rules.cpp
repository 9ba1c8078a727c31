// HubState::apply_event: the permission and consistency rules of every hub event kind.
#include <vector>

#include "events/event_type.hpp"
#include "hub_rules/bodies.hpp"
#include "hub_rules/hub_state.hpp"

namespace vovere::hub_rules {

namespace {

using events::EventEnvelope;
using events::EventType;
using core::to_hex;
using Result = std::expected<void, HubRuleError>;

// Lets a handler return an error directly, whatever value type its expected has.
std::unexpected<HubRuleError> refuse(HubRuleError error) {
  return std::unexpected(std::move(error));
}

// Turns a decoder's failure into a Deserialization refusal, so that every step of a handler fails
// with the same error type and can be chained. On success the body is moved out.
template <typename Body>
std::expected<Body, HubRuleError> decode(core::DecodeResult<Body> decoded) {
  if (!decoded) return std::unexpected(HubRuleError::deserialization(decoded.error()));
  return std::move(*decoded);
}

// Gives the new member a copy of the default role ids as they are now; a default role created
// later does not reach existing members. On a present member this would reset label and roles,
// which is why all three callers test membership first.
void insert_member(HubState& state, const PeerId& member, std::optional<std::string> label,
                   std::uint64_t joined_at) {
  state.members.insert_or_assign(member, HubMember{.identity_id = member,
                                                   .label = std::move(label),
                                                   .role_ids = state.default_roles.ids,
                                                   .joined_at = joined_at});
}

// Applies one event to one state. Each handler makes its checks first and writes last, so a
// refusal leaves the state as it was, with one exception: invite_accept counts a use before its
// last two checks. Handlers that need a hub-wide permission ask for it before decoding, so an
// author without it gets PermissionDenied even for a malformed body.
class Rules {
 public:
  Rules(HubState& state, const EventEnvelope& event) : state_(state), event_(event) {}

  Result apply() {
    switch (event_.event_type) {
      case EventType::HubCreate:
        return hub_create();
      case EventType::HubMetadataUpdate:
        return hub_metadata_update();
      case EventType::ChannelCreate:
        return channel_create();
      case EventType::ChannelDelete:
        return channel_delete();
      case EventType::ChannelUpdate:
        return channel_update();
      case EventType::InviteCreate:
        return invite_create();
      case EventType::InviteAccept:
        return invite_accept();
      case EventType::InviteRevoke:
        return invite_revoke();
      case EventType::MemberJoin:
        return member_join();
      case EventType::MemberLeave:
        return member_leave();
      case EventType::MemberBan:
        return member_ban();
      case EventType::MemberKick:
        return member_kick();
      case EventType::MemberUnban:
        return member_unban();
      case EventType::RoleCreate:
        return role_create();
      case EventType::RoleUpdate:
        return role_update();
      case EventType::RoleDelete:
        return role_delete();
      case EventType::RoleGrant:
        return role_grant();
      case EventType::RoleRevoke:
        return role_revoke();
      case EventType::PermissionOverwrite:
        return permission_overwrite();
      case EventType::MessagePin:
        return message_pin(true);
      case EventType::MessageUnpin:
        return message_pin(false);
      case EventType::RetentionPolicySet:
        return retention_policy_set();
      default:
        // Identity kinds, edits, deletes, reactions: nothing to apply here.
        return {};
    }
  }

 private:
  const PeerId& author() const { return event_.author; }
  core::ByteView body() const { return event_.body; }

  // The question is always about the event's author. Only message_pin passes a channel; the other
  // handlers ask for the hub as a whole.
  bool holds(Permissions wanted, const HubChannel* channel = nullptr) const {
    return resolve_permissions(author(), wanted, channel, state_);
  }

  // The text becomes the detail of the refusal and is what the user-facing message shows after
  // "permission denied: ".
  Result needs(Permissions wanted, const char* text) const {
    if (!holds(wanted)) return refuse(HubRuleError::permission_denied(text));
    return {};
  }

  // The one handler that sets the owner. It asks for no permission; the author's claim rests on
  // the hub id or on already being the owner.
  Result hub_create() {
    // A genesis event starts the history, so one that names predecessors is malformed whoever
    // wrote it.
    if (!event_.parents.empty())
      return refuse(HubRuleError::invalid_event("hub genesis cannot have parents"));
    VOVERE_TRY(HubMetadata metadata, decode(decode_hub_metadata(body())));
    // The id is derived from author, name and creation time, so another author, or the same one
    // with another name or time, gives a different id. The refusal needs both tests to fail: the
    // recorded owner passes even when the derived id differs.
    if (derive_hub_id(author(), metadata.name, metadata.created_at) != state_.hub_id &&
        author() != state_.owner)
      return refuse(HubRuleError::permission_denied("hub genesis does not belong to this hub"));
    state_.owner = author();
    // An owner who is already a member keeps the label and roles held so far.
    if (!state_.is_member(author()))
      insert_member(state_, author(), std::nullopt, metadata.created_at);
    // Moved last, because the creation time is still read from it above.
    state_.metadata = std::move(metadata);
    return {};
  }

  Result hub_metadata_update() {
    VOVERE_TRY_VOID(needs(Permissions::manage_hub, "MANAGE_HUB required to update hub metadata"));
    VOVERE_TRY(HubMetadata metadata, decode(decode_hub_metadata(body())));
    // Replaces the whole record: a description left out of the event is cleared, not kept. The hub
    // id stays as it is, even when the name changes.
    state_.metadata = std::move(metadata);
    return {};
  }

  Result channel_create() {
    VOVERE_TRY_VOID(
        needs(Permissions::manage_channels, "MANAGE_CHANNELS required to create a channel"));
    VOVERE_TRY(ChannelBody decoded, decode(decode_channel_body(body())));
    // A channel of the same id is replaced whole; its pins live elsewhere and stay.
    state_.channels.insert_or_assign(decoded.channel_id,
                                     HubChannel{.id = decoded.channel_id,
                                                .name = std::move(decoded.fields.name),
                                                .topic = std::move(decoded.fields.topic),
                                                .position = decoded.fields.position,
                                                .channel_type = decoded.fields.channel_type,
                                                .overwrites = {}});
    return {};
  }

  Result channel_delete() {
    VOVERE_TRY_VOID(
        needs(Permissions::manage_channels, "MANAGE_CHANNELS required to delete a channel"));
    VOVERE_TRY(TargetBody decoded, decode(decode_target_body(body())));
    // erase reports how many entries it removed, so one call both looks the channel up and deletes
    // it.
    if (state_.channels.erase(decoded.id) == 0)
      return refuse(HubRuleError::channel_not_found(to_hex(decoded.id)));
    // Pins are kept in a map of their own under the channel id. Left behind, they would show up
    // again in a later channel created with the same id.
    state_.pins.erase(decoded.id);
    return {};
  }

  Result channel_update() {
    VOVERE_TRY_VOID(
        needs(Permissions::manage_channels, "MANAGE_CHANNELS required to update a channel"));
    VOVERE_TRY(ChannelBody decoded, decode(decode_channel_body(body())));
    auto it = state_.channels.find(decoded.channel_id);
    if (it == state_.channels.end())
      return refuse(HubRuleError::channel_not_found(to_hex(decoded.channel_id)));
    // Changed in place, so the channel's overwrites survive, whereas channel_create starts with
    // none.
    HubChannel& channel = it->second;
    channel.name = std::move(decoded.fields.name);
    channel.topic = std::move(decoded.fields.topic);
    channel.position = decoded.fields.position;
    channel.channel_type = decoded.fields.channel_type;
    return {};
  }

  Result invite_create() {
    VOVERE_TRY_VOID(
        needs(Permissions::create_invite, "CREATE_INVITE required to create an invite"));
    VOVERE_TRY(InviteCreateBody decoded, decode(decode_invite_create(body())));
    // The creator is the event's author, not a field of the body; invite_revoke relies on this to
    // let creators withdraw their own invites.
    state_.invites.insert_or_assign(decoded.invite_id, HubInvite{.id = decoded.invite_id,
                                                                 .creator = author(),
                                                                 .max_uses = decoded.max_uses,
                                                                 .uses = 0,
                                                                 .expires_at = decoded.expires_at,
                                                                 .created_at = decoded.created_at});
    return {};
  }

  // The author vouches and the member named in the body is admitted; they may be different peers.
  // The checks run from the author's standing through the invite's existence, expiry and remaining
  // uses to the state of the new member.
  Result invite_accept() {
    // Only a current member admits others; an invite id alone travels in links and is no
    // authority.
    if (author() != state_.owner && (!state_.is_member(author()) || state_.is_banned(author())))
      return refuse(HubRuleError::permission_denied("only a hub member may accept an invite"));
    VOVERE_TRY(InviteAcceptBody decoded, decode(decode_invite_accept(body())));
    auto it = state_.invites.find(decoded.invite_id);
    if (it == state_.invites.end())
      return refuse(HubRuleError::invite_not_found(to_hex(decoded.invite_id)));
    // A reference, because the use count below has to change the stored invite.
    HubInvite& invite = it->second;
    // Compares times carried by events and not the local clock, so applying the same event later
    // gives the same answer. With an expiry of 100, an acceptance at 99 passes and one at 100 is
    // refused.
    if (invite.expires_at && decoded.accepted_at >= *invite.expires_at)
      return refuse(HubRuleError::invite_expired());
    // With a limit of 2, uses of 0 and 1 pass and the third acceptance is refused. Without a limit
    // the count still rises but is not tested.
    if (invite.max_uses && invite.uses >= *invite.max_uses)
      return refuse(HubRuleError::invite_exhausted());
    // The use counts even when the admission below is refused.
    invite.uses += 1;
    // For an invite with one use, an acceptance naming a banned peer ends here with the use spent,
    // and the next one is refused as exhausted.
    if (state_.is_banned(decoded.member_id))
      return refuse(HubRuleError::permission_denied("cannot accept invite: peer is banned"));
    if (state_.is_member(decoded.member_id)) return refuse(HubRuleError::already_member());
    insert_member(state_, decoded.member_id, std::move(decoded.label), decoded.accepted_at);
    return {};
  }

  // The invite has to be found before the right to revoke it can be judged, since its creator
  // needs no permission. An unknown id is therefore reported as not found to any author.
  Result invite_revoke() {
    VOVERE_TRY(TargetBody decoded, decode(decode_target_body(body())));
    auto it = state_.invites.find(decoded.id);
    if (it == state_.invites.end())
      return refuse(HubRuleError::invite_not_found(to_hex(decoded.id)));
    if (it->second.creator != author() && !holds(Permissions::manage_invites))
      return refuse(HubRuleError::permission_denied(
          "MANAGE_INVITES required to revoke another member's invite"));
    state_.invites.erase(it);
    return {};
  }

  Result member_join() {
    // Nothing in the system writes this kind; only the owner or an administrator may add a
    // member directly.
    VOVERE_TRY_VOID(needs(Permissions::administrator, "ADMINISTRATOR required to add a member"));
    VOVERE_TRY(MemberJoinBody decoded, decode(decode_member_join(body())));
    // The ban is tested before membership, as in invite_accept, so a banned peer gets the same
    // kind of refusal by either way in.
    if (state_.is_banned(decoded.member_id))
      return refuse(HubRuleError::permission_denied("cannot join: peer is banned"));
    if (state_.is_member(decoded.member_id)) return refuse(HubRuleError::already_member());
    insert_member(state_, decoded.member_id, std::move(decoded.label), decoded.joined_at);
    return {};
  }

  Result member_leave() {
    VOVERE_TRY(MemberLeaveBody decoded, decode(decode_member_leave(body())));
    // Comes before the permission test, so the owner stays in the hub whoever asks, the owner
    // included.
    if (decoded.member_id == state_.owner)
      return refuse(
          HubRuleError::permission_denied("hub owner cannot leave without ownership transfer"));
    // Members may remove themselves without any permission; removing someone else takes the same
    // permission as a kick.
    if (author() != decoded.member_id && !holds(Permissions::kick_members))
      return refuse(HubRuleError::permission_denied(
          "only the member or a moderator may remove a member from the hub"));
    if (state_.members.erase(decoded.member_id) == 0)
      return refuse(HubRuleError::member_not_found(to_hex(decoded.member_id)));
    return {};
  }

  Result member_ban() {
    VOVERE_TRY_VOID(needs(Permissions::ban_members, "BAN_MEMBERS required to ban a member"));
    VOVERE_TRY(MemberBanBody decoded, decode(decode_member_ban(body())));
    // Together with the same test in member_leave and member_kick, this keeps the owner from being
    // removed from the member list.
    if (decoded.member_id == state_.owner)
      return refuse(HubRuleError::permission_denied("cannot ban the hub owner"));
    // A second ban does not overwrite the first, whose reason, issuer and time stay on record.
    if (state_.is_banned(decoded.member_id)) return refuse(HubRuleError::already_banned());
    // The count is ignored on purpose: a peer who is not a member can be banned too, which blocks
    // a later admission.
    state_.members.erase(decoded.member_id);
    state_.bans.insert_or_assign(decoded.member_id, HubBan{.identity_id = decoded.member_id,
                                                           .reason = std::move(decoded.reason),
                                                           .banned_by = author(),
                                                           .banned_at = decoded.banned_at});
    return {};
  }

  Result member_kick() {
    VOVERE_TRY_VOID(needs(Permissions::kick_members, "KICK_MEMBERS required to kick a member"));
    VOVERE_TRY(TargetBody decoded, decode(decode_target_body(body())));
    if (decoded.id == state_.owner)
      return refuse(HubRuleError::permission_denied("cannot kick the hub owner"));
    // Removes the membership with its label and roles but sets no ban, so the peer can be admitted
    // again and then starts with the default roles.
    if (state_.members.erase(decoded.id) == 0)
      return refuse(HubRuleError::member_not_found(to_hex(decoded.id)));
    return {};
  }

  Result member_unban() {
    VOVERE_TRY_VOID(needs(Permissions::ban_members, "BAN_MEMBERS required to unban a member"));
    VOVERE_TRY(TargetBody decoded, decode(decode_target_body(body())));
    // Lifts the ban only; the peer does not become a member again. A missing ban is reported under
    // the MemberNotFound kind, with a text that says what was missing.
    if (state_.bans.erase(decoded.id) == 0)
      return refuse(
          HubRuleError::member_not_found("peer " + to_hex(decoded.id) + " is not banned"));
    return {};
  }

  Result role_create() {
    VOVERE_TRY_VOID(needs(Permissions::manage_roles, "MANAGE_ROLES required to create a role"));
    VOVERE_TRY(RoleBody decoded, decode(decode_role_body(body())));
    // An existing role of the same id is replaced, and members who hold the id have the new
    // permissions from then on.
    state_.roles.insert_or_assign(decoded.role_id, HubRole{.id = decoded.role_id,
                                                           .name = std::move(decoded.name),
                                                           .permissions = decoded.permissions,
                                                           .position = decoded.position,
                                                           .is_default = decoded.is_default});
    // Keeps the default set in step with the flag. The erase matters when a default role is
    // replaced by one that is not: without it, new members would go on receiving the id.
    if (decoded.is_default)
      state_.default_roles.ids.insert(decoded.role_id);
    else
      state_.default_roles.ids.erase(decoded.role_id);
    return {};
  }

  Result role_update() {
    VOVERE_TRY_VOID(needs(Permissions::manage_roles, "MANAGE_ROLES required to update a role"));
    VOVERE_TRY(RoleBody decoded, decode(decode_role_body(body())));
    auto it = state_.roles.find(decoded.role_id);
    if (it == state_.roles.end())
      return refuse(HubRuleError::role_not_found(to_hex(decoded.role_id)));
    HubRole& role = it->second;
    // Since the flag cannot change here, the default set needs no adjustment. The test stands
    // before the first write, so a refused update changes nothing.
    if (decoded.is_default != role.is_default)
      return refuse(HubRuleError::invalid_event("default-role status cannot be changed"));
    role.name = std::move(decoded.name);
    role.permissions = decoded.permissions;
    role.position = decoded.position;
    return {};
  }

  Result role_delete() {
    VOVERE_TRY_VOID(needs(Permissions::manage_roles, "MANAGE_ROLES required to delete a role"));
    VOVERE_TRY(TargetBody decoded, decode(decode_target_body(body())));
    auto it = state_.roles.find(decoded.id);
    if (it == state_.roles.end()) return refuse(HubRuleError::role_not_found(to_hex(decoded.id)));
    // Keeps the default set from naming a role that is gone, which insert_member would otherwise
    // hand to each new member.
    if (it->second.is_default)
      return refuse(HubRuleError::permission_denied("cannot delete the default role"));
    state_.roles.erase(it);
    // Members and channels refer to roles by id alone. Ids left behind here or in the overwrites
    // below would take effect again as soon as a role with the same id was created.
    for (auto& [peer, member] : state_.members) member.role_ids.erase(decoded.id);
    for (auto& [id, channel] : state_.channels) channel.overwrites.erase(decoded.id);
    return {};
  }

  Result role_grant() {
    VOVERE_TRY_VOID(needs(Permissions::manage_roles, "MANAGE_ROLES required to grant a role"));
    VOVERE_TRY(RoleAssignmentBody decoded, decode(decode_role_assignment(body())));
    // The role is looked up before the member, so when both are unknown the refusal names the
    // role.
    if (!state_.roles.contains(decoded.role_id))
      return refuse(HubRuleError::role_not_found(to_hex(decoded.role_id)));
    auto it = state_.members.find(decoded.member_id);
    if (it == state_.members.end())
      return refuse(HubRuleError::member_not_found(to_hex(decoded.member_id)));
    // Granting a role the member already holds succeeds and changes nothing.
    it->second.role_ids.insert(decoded.role_id);
    return {};
  }

  Result role_revoke() {
    VOVERE_TRY_VOID(needs(Permissions::manage_roles, "MANAGE_ROLES required to revoke a role"));
    VOVERE_TRY(RoleAssignmentBody decoded, decode(decode_role_assignment(body())));
    auto it = state_.members.find(decoded.member_id);
    if (it == state_.members.end())
      return refuse(HubRuleError::member_not_found(to_hex(decoded.member_id)));
    // Unlike a grant, this does not look at the hub's role list: RoleNotFound here means that the
    // member does not hold the role.
    if (it->second.role_ids.erase(decoded.role_id) == 0)
      return refuse(HubRuleError::role_not_found(to_hex(decoded.role_id)));
    return {};
  }

  Result permission_overwrite() {
    VOVERE_TRY_VOID(
        needs(Permissions::manage_roles, "MANAGE_ROLES required to set permission overwrites"));
    VOVERE_TRY(PermissionOverwriteBody decoded, decode(decode_permission_overwrite(body())));
    auto it = state_.channels.find(decoded.channel_id);
    if (it == state_.channels.end())
      return refuse(HubRuleError::channel_not_found(to_hex(decoded.channel_id)));
    // Overwrites exist only for known roles; role_delete removes them again, so the two must stay
    // matched.
    if (!state_.roles.contains(decoded.role_id))
      return refuse(HubRuleError::role_not_found(to_hex(decoded.role_id)));
    // The new pair replaces the old one. If allow held a bit before and the new event leaves it
    // out, that bit is no longer allowed by the overwrite.
    it->second.overwrites.insert_or_assign(
        decoded.role_id,
        ChannelOverwrite{.role_id = decoded.role_id, .allow = decoded.allow, .deny = decoded.deny});
    return {};
  }

  Result message_pin(bool pin) {
    VOVERE_TRY(PinBody decoded, decode(decode_pin_body(body())));
    // The channel is needed to judge the permission, so decoding and lookup come first and an
    // unknown channel is reported to any author.
    const HubChannel* channel = state_.channel(decoded.channel_id);
    if (channel == nullptr)
      return refuse(HubRuleError::channel_not_found(to_hex(decoded.channel_id)));
    // Either permission is enough, and the same rule covers pinning and unpinning; only the text
    // of the refusal differs.
    if (!holds(Permissions::manage_messages, channel) && !holds(Permissions::pin_messages, channel))
      return refuse(
          HubRuleError::permission_denied(pin ? "PIN_MESSAGES required to pin a message"
                                              : "PIN_MESSAGES required to unpin a message"));
    if (pin) {
      // The first pin of a channel creates its set; pinning the same message again changes
      // nothing.
      state_.pins[decoded.channel_id].insert(decoded.message_id);
      return {};
    }
    // Removing a pin that is not there succeeds silently, whether the channel has no pins at all
    // or just not this one.
    auto it = state_.pins.find(decoded.channel_id);
    if (it != state_.pins.end()) {
      it->second.erase(decoded.message_id);
      // Drops the set with its last pin, so unpinning leaves no empty entry behind.
      if (it->second.empty()) state_.pins.erase(it);
    }
    return {};
  }

  Result retention_policy_set() {
    VOVERE_TRY_VOID(
        needs(Permissions::manage_hub, "MANAGE_HUB required to update retention policy"));
    VOVERE_TRY(RetentionBody decoded, decode(decode_retention_body(body())));
    // Replaces the policy whole: an absent one switches retention off, and a limit missing from
    // the new policy is not carried over from the old.
    state_.retention = decoded.policy;
    return {};
  }

  // Both are references, so a Rules object must not outlive the call that made it; apply_event
  // uses a temporary.
  HubState& state_;
  const EventEnvelope& event_;
};

}  // namespace

std::expected<void, HubRuleError> HubState::apply_event(const events::EventEnvelope& event) {
  return Rules(*this, event).apply();
}

}  // namespace vovere::hub_rules
