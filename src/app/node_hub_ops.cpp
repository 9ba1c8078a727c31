// Hub actions of the node: one intent, one body, one authored event and one log record.

#include <algorithm>

#include <fmt/format.h>

#include "app/node.hpp"
#include "core/compact.hpp"
#include "core/log.hpp"
#include "crypto/random.hpp"
#include "crypto/sha256.hpp"
#include "events/display_name.hpp"
#include "hub_rules/bodies.hpp"

namespace vovere::app {

namespace {

// The logger is looked up by name at each use, so this file holds no logger object of its own.
auto logger() {
  return log::get("vovere::node");
}

// Writes an id out in full. An invite id would also compile here, because target_body takes one as
// a core::Id32 too, so log lines must pass invite ids to invite_label instead.
std::string hex(const core::Id32& id) {
  return core::to_hex(id);
}

// An invite id is a join credential: logs show its first 4 bytes only.
std::string invite_label(const InviteId& id) {
  // The view covers bytes 0 to 3 without copying them, which gives 8 hex characters. The id must
  // have at least 4 bytes.
  return core::to_hex(core::ByteView(id.data(), 4));
}

// Appends the lowest byte first and always 8 bytes, whatever the host's byte order: 0x0102 becomes
// 02 01 followed by six zero bytes.
void append_le64(core::Bytes& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// SHA-256 of the hub id, the name's bytes and the time as a little-endian u64.
core::Id32 derive_child_id(const HubId& hub_id, std::string_view name, std::uint64_t now_ms) {
  // The hub id and the time have fixed lengths, so the name between them needs no length prefix:
  // "general" adds 7 bytes and the time 8. Changing the order or the width would give other ids
  // for the same input.
  core::Bytes input(hub_id.begin(), hub_id.end());
  input.insert(input.end(), name.begin(), name.end());
  append_le64(input, now_ms);
  return crypto::sha256(input);
}

// Runs one of the hub_rules encoders on an empty buffer and returns the bytes. The encoder is
// passed by its bare name, so it must not be overloaded, or Writer could not be deduced.
template <typename Body, typename Writer>
core::Bytes encoded(Writer&& write, const Body& body) {
  core::Bytes out;
  write(out, body);
  return out;
}

// Shared by the actions that name a single id: deleting a channel or role, revoking an invite,
// kicking and unbanning. The body does not say what kind of id it holds, so the event type has to.
core::Bytes target_body(const core::Id32& id) {
  return encoded(hub_rules::encode_target_body, hub_rules::TargetBody{id});
}

}  // namespace

// The log line is written only when author_hub_event succeeds; its error goes back to the caller
// unchanged. The other actions built on author_hub_event follow the same rule.
TextResult<EventEnvelope> Node::pin_message(const HubId& hub_id, const ChannelId& channel_id,
                                            const MessageId& message_id) {
  auto event = author_hub_event(
      hub_id, EventType::MessagePin,
      encoded(hub_rules::encode_pin_body, hub_rules::PinBody{channel_id, message_id}));
  if (event)
    logger()->info("message pinned {} {} {}", log::kv("hub", hex(hub_id)),
                   log::kv("channel", hex(channel_id)), log::kv("message", hex(message_id)));
  return event;
}

// Encodes the same PinBody as pin_message, so the event type is all that separates the two.
TextResult<EventEnvelope> Node::unpin_message(const HubId& hub_id, const ChannelId& channel_id,
                                              const MessageId& message_id) {
  auto event = author_hub_event(
      hub_id, EventType::MessageUnpin,
      encoded(hub_rules::encode_pin_body, hub_rules::PinBody{channel_id, message_id}));
  if (event)
    logger()->info("message unpinned {} {} {}", log::kv("hub", hex(hub_id)),
                   log::kv("channel", hex(channel_id)), log::kv("message", hex(message_id)));
  return event;
}

TextResult<std::pair<ChannelId, EventEnvelope>> Node::create_channel(
    const HubId& hub_id, std::string_view name, hub_rules::ChannelType channel_type) {
  auto trimmed = events::validate_display_name(name);
  if (!trimmed)
    return std::unexpected(fmt::format("invalid channel name: {}", trimmed.error().to_string()));
  // The id depends on the clock reading, so creating a channel with the same name later gives a
  // different id, while the same hub, name and reading give the same one.
  const ChannelId channel_id = derive_child_id(hub_id, name, clock_());
  // The topic is not set here and keeps the body's default; update_channel is the action that
  // sends one.
  hub_rules::ChannelBody body;
  body.channel_id = channel_id;
  body.fields.name = std::move(*trimmed);
  body.fields.position = 0;
  body.fields.channel_type = channel_type;
  auto event = author_hub_event(hub_id, EventType::ChannelCreate,
                                encoded(hub_rules::encode_channel_body, body));
  // The pair can be built only from a real event, so the error is passed on here. On success the
  // caller gets the channel id too, as it was chosen inside this call.
  if (!event) return std::unexpected(std::move(event.error()));
  logger()->info("channel created {} {} {}", log::kv("hub", hex(hub_id)),
                 log::kv("channel", hex(channel_id)), log::kv("name", name));
  return std::pair{channel_id, std::move(*event)};
}

// The event carries the full set of fields and nothing is merged with the current state here. A
// caller that changes just the topic must also pass the present name, position and type.
TextResult<EventEnvelope> Node::update_channel(const HubId& hub_id, const ChannelId& channel_id,
                                               const ChannelSummary& fields) {
  hub_rules::ChannelBody body;
  body.channel_id = channel_id;
  // The values are matched by position, so this order must follow the declaration of the fields.
  body.fields = {fields.name, fields.topic, fields.position, fields.channel_type};
  auto event = author_hub_event(hub_id, EventType::ChannelUpdate,
                                encoded(hub_rules::encode_channel_body, body));
  if (event)
    logger()->info("channel updated {} {}", log::kv("hub", hex(hub_id)),
                   log::kv("channel", hex(channel_id)));
  return event;
}

TextResult<EventEnvelope> Node::accept_invite(const HubId& hub_id, const InviteId& invite_id,
                                              const PeerId& member) {
  // The member comes from the caller and is not taken from identity_id_, so the peer that joins
  // can differ from the node that authors the event.
  hub_rules::InviteAcceptBody body{invite_id, member, std::nullopt, clock_()};
  auto event = author_hub_event(hub_id, EventType::InviteAccept,
                                encoded(hub_rules::encode_invite_accept, body));
  if (event)
    logger()->info("invite accepted — member added {} {}", log::kv("hub", hex(hub_id)),
                   log::kv("peer", hex(member)));
  return event;
}

TextResult<HubId> Node::create_hub(std::string_view name) {
  auto trimmed = events::validate_display_name(name);
  if (!trimmed)
    return std::unexpected(fmt::format("invalid hub name: {}", trimmed.error().to_string()));
  // The clock is read once, because the hub id and the metadata must carry the same time. The
  // trimmed name is likewise used for both.
  const std::uint64_t created_at = clock_();
  const HubId hub_id = hub_rules::derive_hub_id(identity_id_, *trimmed, created_at);
  // A failure here ends the call before the genesis event is signed, so no hub is registered
  // without its secret having been stored.
  if (auto stored = set_hub_secret(hub_id, crypto::random_array<32>()); !stored)
    return std::unexpected(std::move(stored.error()));

  hub_rules::HubMetadata metadata;
  metadata.name = *trimmed;
  metadata.created_at = created_at;
  // The genesis is signed directly instead of through author_hub_event, since hubs_ has no ledger
  // for this hub until further down.
  EventEnvelope genesis = sign_event(hub_id, EventType::HubCreate,
                                     encoded(hub_rules::encode_hub_metadata, metadata), {}, 1);
  sync::HubLedger ledger(hub_rules::HubState(hub_id, identity_id_, metadata));
  // The genesis goes into a local ledger first. If it is refused, the ledger is dropped and hubs_
  // has not been touched.
  if (auto inserted = ledger.insert(std::move(genesis), true); !inserted)
    return std::unexpected(fmt::format("genesis insert failed: {}", inserted.error().to_string()));
  // The ledger is moved in with its genesis already inserted, so another user of hubs_ cannot find
  // this hub empty. A false result means the area could not be entered, and it is reported as a
  // poisoned lock.
  if (!hubs_.with([&](Hubs& hubs) { hubs.insert_or_assign(hub_id, std::move(ledger)); }))
    return std::unexpected(std::string(kLockPoisoned));
  // The hub stays registered when this write fails.
  (void)remember_joined_hub(hub_id, identity_id_, *trimmed);
  persist_pending_events();
  logger()->info("hub created {} {}", log::kv("hub", hex(hub_id)), log::kv("name", *trimmed));
  return hub_id;
}

TextResult<EventEnvelope> Node::delete_channel(const HubId& hub_id, const ChannelId& channel_id) {
  auto event = author_hub_event(hub_id, EventType::ChannelDelete, target_body(channel_id));
  if (event)
    logger()->info("channel deleted {} {}", log::kv("hub", hex(hub_id)),
                   log::kv("channel", hex(channel_id)));
  return event;
}

// The caller supplies the invite id, unlike channel and role ids, which are derived here. Both
// limits are optional and go into the body as given, next to the creation time.
TextResult<EventEnvelope> Node::create_invite(const HubId& hub_id, const InviteId& invite_id,
                                              std::optional<std::uint32_t> max_uses,
                                              std::optional<std::uint64_t> expires_at) {
  hub_rules::InviteCreateBody body{invite_id, max_uses, expires_at, clock_()};
  auto event = author_hub_event(hub_id, EventType::InviteCreate,
                                encoded(hub_rules::encode_invite_create, body));
  if (event)
    logger()->info("invite created {} {}", log::kv("hub", hex(hub_id)),
                   log::kv("invite", invite_label(invite_id)));
  return event;
}

// The body holds the invite id alone; the limits given to create_invite are not repeated.
TextResult<EventEnvelope> Node::revoke_invite(const HubId& hub_id, const InviteId& invite_id) {
  auto event = author_hub_event(hub_id, EventType::InviteRevoke, target_body(invite_id));
  if (event)
    logger()->info("invite revoked {} {}", log::kv("hub", hex(hub_id)),
                   log::kv("invite", invite_label(invite_id)));
  return event;
}

// Derives the role id the way create_channel does, then places the new role one position above the
// highest existing one.
TextResult<EventEnvelope> Node::create_role(const HubId& hub_id, std::string_view name,
                                            hub_rules::Permissions permissions) {
  const RoleId role_id = derive_child_id(hub_id, name, clock_());
  // Roles at positions 1 and 4 give 5, and a hub without roles gives 1, because the search starts
  // from 0. If the ledger cannot be reached, the error is returned before any event is authored.
  auto position = with_hub_ledger(hub_id, [](sync::HubLedger& ledger) {
    std::uint32_t highest = 0;
    for (const auto& [id, role] : ledger.state.roles) highest = std::max(highest, role.position);
    return highest + 1;
  });
  if (!position) return std::unexpected(std::move(position.error()));
  // The final false is is_default: a role made here does not start as the default, and update_role
  // can change that.
  hub_rules::RoleBody body{role_id, std::string(name), permissions, *position, false};
  auto event =
      author_hub_event(hub_id, EventType::RoleCreate, encoded(hub_rules::encode_role_body, body));
  if (event)
    logger()->info("role created {} {} {}", log::kv("hub", hex(hub_id)),
                   log::kv("role", hex(role_id)), log::kv("name", name));
  return event;
}

// Sends the whole role, as update_channel does for a channel. The position is taken as given and
// not worked out again, so pass the current one to keep the role in place.
TextResult<EventEnvelope> Node::update_role(const HubId& hub_id, const RoleId& role_id,
                                            std::string_view name,
                                            hub_rules::Permissions permissions,
                                            std::uint32_t position, bool is_default) {
  hub_rules::RoleBody body{role_id, std::string(name), permissions, position, is_default};
  auto event =
      author_hub_event(hub_id, EventType::RoleUpdate, encoded(hub_rules::encode_role_body, body));
  if (event)
    logger()->info("role updated {} {}", log::kv("hub", hex(hub_id)),
                   log::kv("role", hex(role_id)));
  return event;
}

TextResult<EventEnvelope> Node::delete_role(const HubId& hub_id, const RoleId& role_id) {
  auto event = author_hub_event(hub_id, EventType::RoleDelete, target_body(role_id));
  if (event)
    logger()->info("role deleted {} {}", log::kv("hub", hex(hub_id)),
                   log::kv("role", hex(role_id)));
  return event;
}

// The assignment body pairs member and role; revoke_role encodes the same pair under RoleRevoke,
// so the order of the two ids must match in both.
TextResult<EventEnvelope> Node::grant_role(const HubId& hub_id, const PeerId& member,
                                           const RoleId& role_id) {
  auto event = author_hub_event(
      hub_id, EventType::RoleGrant,
      encoded(hub_rules::encode_role_assignment, hub_rules::RoleAssignmentBody{member, role_id}));
  if (event)
    logger()->info("role granted {} {} {}", log::kv("hub", hex(hub_id)),
                   log::kv("peer", hex(member)), log::kv("role", hex(role_id)));
  return event;
}

TextResult<EventEnvelope> Node::revoke_role(const HubId& hub_id, const PeerId& member,
                                            const RoleId& role_id) {
  auto event = author_hub_event(
      hub_id, EventType::RoleRevoke,
      encoded(hub_rules::encode_role_assignment, hub_rules::RoleAssignmentBody{member, role_id}));
  if (event)
    logger()->info("role revoked {} {} {}", log::kv("hub", hex(hub_id)),
                   log::kv("peer", hex(member)), log::kv("role", hex(role_id)));
  return event;
}

// A kick carries the member id alone, while ban_member also records a time and an optional reason.
TextResult<EventEnvelope> Node::kick_member(const HubId& hub_id, const PeerId& member) {
  auto event = author_hub_event(hub_id, EventType::MemberKick, target_body(member));
  if (event)
    logger()->info("member kicked {} {}", log::kv("hub", hex(hub_id)),
                   log::kv("peer", hex(member)));
  return event;
}

// The reason is moved into the event body and is left out of the log line.
TextResult<EventEnvelope> Node::ban_member(const HubId& hub_id, const PeerId& member,
                                           std::optional<std::string> reason) {
  hub_rules::MemberBanBody body{member, std::move(reason), clock_()};
  auto event =
      author_hub_event(hub_id, EventType::MemberBan, encoded(hub_rules::encode_member_ban, body));
  if (event)
    logger()->info("member banned {} {}", log::kv("hub", hex(hub_id)),
                   log::kv("peer", hex(member)));
  return event;
}

TextResult<EventEnvelope> Node::unban_member(const HubId& hub_id, const PeerId& member) {
  auto event = author_hub_event(hub_id, EventType::MemberUnban, target_body(member));
  if (event)
    logger()->info("member unbanned {} {}", log::kv("hub", hex(hub_id)),
                   log::kv("peer", hex(member)));
  return event;
}

// An empty policy is still authored as an event, with the empty value in its body.
TextResult<EventEnvelope> Node::set_retention_policy(
    const HubId& hub_id, std::optional<hub_rules::RetentionPolicy> policy) {
  auto event =
      author_hub_event(hub_id, EventType::RetentionPolicySet,
                       encoded(hub_rules::encode_retention_body, hub_rules::RetentionBody{policy}));
  if (event) logger()->info("retention policy updated {}", log::kv("hub", hex(hub_id)));
  return event;
}

// Both masks travel in one event, so a caller that changes one must pass the other again. The log
// shows them as raw bits.
TextResult<EventEnvelope> Node::set_permission_overwrite(const HubId& hub_id,
                                                         const ChannelId& channel_id,
                                                         const RoleId& role_id,
                                                         hub_rules::Permissions allow,
                                                         hub_rules::Permissions deny) {
  hub_rules::PermissionOverwriteBody body{channel_id, role_id, allow, deny};
  auto event = author_hub_event(hub_id, EventType::PermissionOverwrite,
                                encoded(hub_rules::encode_permission_overwrite, body));
  if (event)
    logger()->info("channel permission overwrite updated {} {} {} {} {}",
                   log::kv("hub", hex(hub_id)), log::kv("channel", hex(channel_id)),
                   log::kv("role", hex(role_id)), log::kv("allow", allow.bits()),
                   log::kv("deny", deny.bits()));
  return event;
}

// Authors the leave event first, then drops the local secrets and the journal. If authoring fails,
// nothing local has changed. The hub's ledger, ratchets and contacts are left in place; forget_hub
// removes those.
TextResult<LeaveOutcome> Node::leave_hub(const HubId& hub_id, std::uint64_t now_ms) {
  auto event = author_hub_event(
      hub_id, EventType::MemberLeave,
      encoded(hub_rules::encode_member_leave, hub_rules::MemberLeaveBody{identity_id_, now_ms}));
  if (!event) return std::unexpected(std::move(event.error()));
  LeaveOutcome out{std::move(*event), std::nullopt};
  // The lambda returns the store by value, so the file is written from a copy after the secrets
  // lock is released.
  auto copy = secrets_.with([&](storage::LocalSecretsStore& store) {
    store.joined_hubs.erase(hub_id);
    store.hub_secrets.erase(hub_id);
    // Raised in the same hold as the erasures, so a copy's generation tells whether it already
    // lacks the hub. delete_forgotten_journals relies on this.
    ++store.generation;
    storage::prune_expired_secrets(store, now_ms);
    return store;
  });
  // An empty copy means the secrets area could not be entered; that becomes an error like a failed
  // save.
  TextResult<void> saved = copy ? save_secrets(*copy) : std::unexpected(std::string(kLockPoisoned));
  if (saved) {
    // The hub's file lock is held during the delete, so it cannot overlap other work done under
    // that lock.
    std::lock_guard file(event_journal_.file_lock(hub_id));
    delete_event_journal(event_journal_.folder(), hub_id);
  } else {
    // The journal stays with the secrets file that still names the hub.
    logger()->warn("left hub but failed to save local secrets {} {}", log::kv("hub", hex(hub_id)),
                   log::kv("error", saved.error()));
    // Moved only after the log line has read it. The leave event already exists by now, so the
    // failure is reported inside a successful outcome.
    out.secrets_error = std::move(saved.error());
  }
  logger()->info("member left hub {} {}", log::kv("hub", hex(hub_id)),
                 log::kv("peer", hex(identity_id_)));
  return out;
}

// Removes the hub from this node without authoring an event. The journal is not deleted here but
// marked for delete_forgotten_journals.
TextResult<void> Node::forget_hub(const HubId& hub_id) {
  // The results of this call and the next are ignored, so an unreadable area does not stop the
  // secrets from being erased.
  hubs_.with([&](Hubs& hubs) { hubs.erase(hub_id); });
  ratchets_.with([&](crypto::ChannelRatchets& ratchets) { ratchets.remove_hub(hub_id); });
  auto copy = secrets_.with([&](storage::LocalSecretsStore& store) {
    store.joined_hubs.erase(hub_id);
    store.hub_secrets.erase(hub_id);
    store.hub_contacts.erase(hub_id);
    ++store.generation;
    storage::prune_expired_secrets(store, clock_());
    // This mutex is taken while the secrets lock is held. Code that holds it must therefore not
    // ask for the secrets lock, or the two could deadlock.
    std::lock_guard lock(forgotten_journals_mutex_);
    // Records the first generation without the hub: if the store was at 7, it is now 8 and the
    // journal waits for a saved store of 8 or later.
    forgotten_journals_[hub_id] = store.generation;
    return store;
  });
  TextResult<void> saved = copy ? save_secrets(*copy) : std::unexpected(std::string(kLockPoisoned));
  // A failed save leaves the mark in place, so the journal can still go after a later save.
  if (!saved) logger()->warn("failed to forget hub secrets {}", log::kv("error", saved.error()));
  logger()->info("hub forgotten {}", log::kv("hub", hex(hub_id)));
  return saved;
}

// Expects a store that has already been written out. Deleting a journal earlier could leave a
// secrets file that still names the hub.
void Node::delete_forgotten_journals(const storage::LocalSecretsStore& saved) {
  std::vector<HubId> to_delete;
  {
    std::lock_guard lock(forgotten_journals_mutex_);
    for (auto it = forgotten_journals_.begin(); it != forgotten_journals_.end();) {
      // With a mark of 8, a saved store at 7 may still name the hub, so the entry waits for a
      // later call.
      if (saved.generation < it->second) {
        ++it;
        continue;
      }
      // A hub joined again since then keeps its new journal.
      if (!saved.joined_hubs.contains(it->first) && !saved.hub_secrets.contains(it->first))
        to_delete.push_back(it->first);
      // The mark is dropped whether or not the journal is to be deleted, so an old mark cannot hit
      // a hub that was joined again.
      it = forgotten_journals_.erase(it);
    }
  }
  // The files are deleted after the mutex is released, so waiting for a file lock does not block
  // forget_hub.
  for (const auto& hub_id : to_delete) {
    std::lock_guard file(event_journal_.file_lock(hub_id));
    delete_event_journal(event_journal_.folder(), hub_id);
  }
}

}  // namespace vovere::app
