#pragma once
// The local node state shared by the window thread and the runtime's tasks: fixed parts read
// without a lock, and four areas (identities, hubs, local secrets, channel ratchets), each
// behind its own poisonable lock taken for short steps. Lock order: the ratchet lock may be
// held while the secrets lock is taken; no other two are ever held together. Signing,
// sealing and file writes run with no area locked, on copies taken under the lock.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/event_journal.hpp"
#include "app/poison_mutex.hpp"
#include "core/bytes.hpp"
#include "core/keyed_hash.hpp"
#include "core/socket_addr.hpp"
#include "crypto/channel_ratchet.hpp"
#include "crypto/identity.hpp"
#include "events/event_envelope.hpp"
#include "events/event_id.hpp"
#include "hub_rules/hub_state.hpp"
#include "hub_rules/identity.hpp"
#include "storage/blob_store.hpp"
#include "storage/local_secrets.hpp"
#include "sync/hub_ledger.hpp"

namespace vovere::app {

using events::EventEnvelope;
using events::EventId;
using events::EventType;
using events::HubId;
using events::PeerId;
using hub_rules::ChannelId;
using hub_rules::InviteId;
using hub_rules::MessageId;
using hub_rules::RoleId;

template <typename T>
using TextResult = std::expected<T, std::string>;

inline constexpr std::string_view kPlaceholderHubName = "...syncing...";
inline constexpr std::string_view kHubNotFound = "hub not found";

// Unix milliseconds, 0 before 1970.
using Clock = std::function<std::uint64_t()>;
std::uint64_t system_clock_ms();

struct HubListing {
  HubId hub_id{};
  std::string name;
  // The local identity's join stamp in the hub.
  std::uint64_t joined_at = 0;
  bool operator==(const HubListing&) const = default;
};

struct InviteListing {
  InviteId id{};
  std::optional<std::uint32_t> max_uses;
  std::uint32_t uses = 0;
  std::optional<std::uint64_t> expires_at;
  bool operator==(const InviteListing&) const = default;
};

struct BanListing {
  PeerId identity_id{};
  std::optional<std::string> reason;
  bool operator==(const BanListing&) const = default;
};

struct OverwriteListing {
  // The role's name, or the role id in hex when the hub has no such role.
  std::string role_label;
  RoleId role_id{};
  hub_rules::Permissions allow;
  hub_rules::Permissions deny;
  bool operator==(const OverwriteListing&) const = default;
};

// A leave that was applied: the signed MemberLeave, and the error of the local secrets save
// when that failed (the hub's secrets entries and journal then stay on disk).
struct LeaveOutcome {
  EventEnvelope event;
  std::optional<std::string> secrets_error;
};

struct ChannelSummary {
  std::string name;
  std::optional<std::string> topic;
  std::uint32_t position = 0;
  hub_rules::ChannelType channel_type = hub_rules::ChannelType::Text;
  bool operator==(const ChannelSummary&) const = default;
};

// The fields of one received channel message.
struct ChannelMessageFields {
  HubId hub_id{};
  ChannelId channel_id{};
  MessageId message_id{};
  PeerId sender{};
  std::uint64_t index = 0;
  core::Bytes sealed_content;
  core::Bytes signature;
};

// What a received batch of events changed.
struct IngestOutcome {
  // Hubs in which an event of the batch was applied.
  core::KeyedSet<HubId> changed_hubs;
  // Authors of the applied identity events.
  core::KeyedSet<PeerId> updated_identities;
  // Hubs that received an event with a parent missing from the hub's graph.
  core::KeyedSet<HubId> hubs_missing_parents;
  std::uint64_t applied = 0;
};

class Node {
 public:
  using Hubs = core::KeyedMap<HubId, sync::HubLedger>;

  // Loads the local secrets store, restores the joined hubs and the identity registry from
  // their journals. Never fails: what cannot be read is left out with a warning.
  Node(std::filesystem::path data_dir, crypto::IdentityKeys identity_keys,
       Clock clock = system_clock_ms);
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // ---- fixed parts ----
  // Rooted at "blobs" in the data folder, which the start-up creates.
  const storage::BlobStore& blob_store() const { return blob_store_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  const crypto::IdentityKeys& identity_keys() const { return identity_keys_; }
  const PeerId& identity_id() const { return identity_id_; }
  EventJournal& event_journal() { return event_journal_; }
  // "peer-" and the first 8 hex digits of the local id.
  std::string default_display_name() const;

  // ---- identity area ----
  // The caller holds the identity lock.
  static TextResult<EventId> apply_identity_event(hub_rules::IdentityRegistry& registry,
                                                  EventEnvelope event, bool queue);
  // A received identity event, applied and queued for the journal.
  TextResult<EventId> receive_identity_event(EventEnvelope event);
  // Called, outside every lock, each time a received or ingested identity event is applied:
  // a peer's keys may have come. Set once, before the node is shared.
  void set_identity_listener(std::function<void()> listener) {
    identity_listener_ = std::move(listener);
  }
  std::optional<hub_rules::IdentityRecord> identity_record(const PeerId& peer);
  std::optional<std::string> peer_display_name(const PeerId& peer);
  std::vector<EventEnvelope> identity_events();
  // Every record, ascending by id.
  std::vector<hub_rules::IdentityRecord> identity_records();
  bool has_identity_event(const EventId& id);
  // A copy of the event, looked up in every hub's graph and then among the identity events
  // (one area lock at a time); none when no readable area holds it.
  std::optional<EventEnvelope> find_event(const EventId& id);
  std::optional<core::Id32> peer_encryption_public_key(const PeerId& peer);
  std::optional<crypto::SecretKey> dh_with_peer_encryption_key(const PeerId& peer);
  TextResult<EventEnvelope> author_identity_event(EventType type, core::Bytes body);
  TextResult<EventEnvelope> announce_identity(std::string_view display_name,
                                              std::optional<hub_rules::ProfileMetadata> metadata);
  TextResult<EventEnvelope> update_identity(std::optional<std::string> display_name,
                                            std::optional<hub_rules::ProfileMetadata> metadata);
  void persist_identity_events();

  // ---- hubs area ----
  TextResult<EventEnvelope> author_hub_event(const HubId& hub_id, EventType type, core::Bytes body);
  // Every hub's pending events to its journal, then the identity events.
  void persist_pending_events();
  void ensure_placeholder_hub(const HubId& hub_id, const PeerId& owner);
  // Applies a received batch in order: hub events of held hubs whose parents are all in the
  // graph, and identity events; then persists. Never fails: what cannot be applied is dropped
  // and only leaves its trace in the outcome. An unreadable hubs area drops the whole batch.
  IngestOutcome ingest_events(std::vector<EventEnvelope> events);

  // Runs `step` on the hub's ledger under the hubs lock ("lock poisoned", "hub not found").
  template <typename F>
  auto with_hub_ledger(const HubId& hub_id, F&& step)
      -> TextResult<std::invoke_result_t<F, sync::HubLedger&>>;
  // Runs `step` on every ledger under the hubs lock; false when the lock is poisoned.
  template <typename F>
  bool for_each_hub_ledger(F&& step);

  bool hub_exists(const HubId& hub_id);
  bool is_member(const HubId& hub_id, const PeerId& peer);
  bool is_banned(const HubId& hub_id, const PeerId& peer);
  // A member that is not banned.
  bool is_active_member(const HubId& hub_id, const PeerId& peer) {
    return is_member(hub_id, peer) && !is_banned(hub_id, peer);
  }
  bool check_invite(const HubId& hub_id, const InviteId& invite_id);
  std::vector<HubListing> list_hubs();
  std::vector<PeerId> list_members(const HubId& hub_id);
  std::vector<InviteListing> list_invites(const HubId& hub_id);
  std::vector<BanListing> list_bans(const HubId& hub_id);
  std::vector<hub_rules::HubRole> list_roles(const HubId& hub_id);
  std::vector<OverwriteListing> list_permission_overwrites(const HubId& hub_id,
                                                           const ChannelId& channel_id);
  std::optional<ChannelSummary> channel_summary(const HubId& hub_id, const ChannelId& channel_id);
  std::vector<MessageId> pinned_messages(const HubId& hub_id, const ChannelId& channel_id);
  std::optional<hub_rules::RetentionPolicy> retention_policy(const HubId& hub_id);

  // ---- hub operations ----
  TextResult<EventEnvelope> pin_message(const HubId& hub_id, const ChannelId& channel_id,
                                        const MessageId& message_id);
  TextResult<EventEnvelope> unpin_message(const HubId& hub_id, const ChannelId& channel_id,
                                          const MessageId& message_id);
  TextResult<std::pair<ChannelId, EventEnvelope>> create_channel(
      const HubId& hub_id, std::string_view name, hub_rules::ChannelType channel_type);
  TextResult<EventEnvelope> update_channel(const HubId& hub_id, const ChannelId& channel_id,
                                           const ChannelSummary& fields);
  TextResult<EventEnvelope> accept_invite(const HubId& hub_id, const InviteId& invite_id,
                                          const PeerId& member);
  TextResult<HubId> create_hub(std::string_view name);
  TextResult<EventEnvelope> delete_channel(const HubId& hub_id, const ChannelId& channel_id);
  TextResult<EventEnvelope> create_invite(const HubId& hub_id, const InviteId& invite_id,
                                          std::optional<std::uint32_t> max_uses,
                                          std::optional<std::uint64_t> expires_at);
  TextResult<EventEnvelope> revoke_invite(const HubId& hub_id, const InviteId& invite_id);
  TextResult<EventEnvelope> create_role(const HubId& hub_id, std::string_view name,
                                        hub_rules::Permissions permissions);
  TextResult<EventEnvelope> update_role(const HubId& hub_id, const RoleId& role_id,
                                        std::string_view name, hub_rules::Permissions permissions,
                                        std::uint32_t position, bool is_default);
  TextResult<EventEnvelope> delete_role(const HubId& hub_id, const RoleId& role_id);
  TextResult<EventEnvelope> grant_role(const HubId& hub_id, const PeerId& member,
                                       const RoleId& role_id);
  TextResult<EventEnvelope> revoke_role(const HubId& hub_id, const PeerId& member,
                                        const RoleId& role_id);
  TextResult<EventEnvelope> kick_member(const HubId& hub_id, const PeerId& member);
  TextResult<EventEnvelope> ban_member(const HubId& hub_id, const PeerId& member,
                                       std::optional<std::string> reason);
  TextResult<EventEnvelope> unban_member(const HubId& hub_id, const PeerId& member);
  TextResult<EventEnvelope> set_retention_policy(const HubId& hub_id,
                                                 std::optional<hub_rules::RetentionPolicy> policy);
  TextResult<EventEnvelope> set_permission_overwrite(const HubId& hub_id,
                                                     const ChannelId& channel_id,
                                                     const RoleId& role_id,
                                                     hub_rules::Permissions allow,
                                                     hub_rules::Permissions deny);
  // Authors the local member's MemberLeave, then drops the hub's secrets entries and its
  // journal. The ledger stays until the hub is forgotten. An error means nothing was applied.
  TextResult<LeaveOutcome> leave_hub(const HubId& hub_id, std::uint64_t now_ms);
  // Drops the hub's ledger, ratchets and secrets entries, and its journal once a secrets
  // save without the hub has succeeded: when this save fails, the journal stays (a restart
  // restores the hub from the old secrets file with its history) and goes with the next
  // successful save.
  TextResult<void> forget_hub(const HubId& hub_id);

  // ---- secrets area ----
  TextResult<core::Id32> hub_secret(const HubId& hub_id);
  TextResult<void> set_hub_secret(const HubId& hub_id, const core::Id32& secret);
  TextResult<core::Bytes> invite_token(const HubId& hub_id, const InviteId& invite_id);
  bool invite_key_active(const InviteId& invite_id);
  // The expiry (Unix ms) of the stored invite key while it lies after now; none otherwise,
  // and when the secrets store is unreadable.
  std::optional<std::uint64_t> active_invite_deadline(const InviteId& invite_id);
  std::optional<core::Id32> invite_secret_key(const InviteId& invite_id);
  TextResult<void> remember_member_contact(const HubId& hub_id, const PeerId& member,
                                           std::vector<core::SocketAddr> addresses,
                                           storage::PeerPathKind path_kind,
                                           storage::TransportKind transport);
  // The member's addresses in each of `hubs`, recorded in memory in one hold of the secrets
  // lock; nothing is written (save_secrets_coalesced does that).
  TextResult<void> note_member_contacts(std::span<const HubId> hubs, const PeerId& member,
                                        const std::vector<core::SocketAddr>& addresses,
                                        storage::PeerPathKind path_kind,
                                        storage::TransportKind transport);
  // Writes the current store. A call made while another save runs returns at once and leaves
  // that save to write once more when it is done, so saves that pile up become one.
  TextResult<void> save_secrets_coalesced();
  // Whether the caller is to hand save_secrets_coalesced to another thread: false while one
  // handed over earlier has not started yet (it copies the store when it starts, so it writes
  // this change too). Links that come up together then cost one save, not one each.
  bool claim_coalesced_save() { return !coalesced_save_queued_.exchange(true); }
  TextResult<void> remember_joined_hub(const HubId& hub_id, const PeerId& owner,
                                       std::string_view name);
  // Stores a new invite key pair and saves.
  TextResult<void> store_invite_key(const InviteId& invite_id, const storage::InviteKey& key);
  // A copy of the whole store.
  std::optional<storage::LocalSecretsStore> local_secrets();
  // The names the window side uses for the same steps.
  TextResult<core::Bytes> channel_key_for_invite(const HubId& hub_id, const InviteId& invite_id) {
    return invite_token(hub_id, invite_id);
  }
  TextResult<void> record_invite_redemption(const HubId& hub_id, const core::Id32& secret) {
    return set_hub_secret(hub_id, secret);
  }
  TextResult<void> save_hub_secret(const HubId& hub_id, const PeerId& owner,
                                   std::string_view name) {
    return remember_joined_hub(hub_id, owner, name);
  }

  // ---- ratchet area ----
  TextResult<core::Bytes> open_channel_message(const ChannelMessageFields& message);
  // The two halves of open_channel_message: the sender's signature (no node state), then the
  // ratchet.
  static TextResult<void> verify_channel_message(const ChannelMessageFields& message);
  TextResult<core::Bytes> open_verified_channel_message(const ChannelMessageFields& message);
  // Runs `step` on the channel's ratchet (made from the hub secret on first use) under the
  // ratchet lock; the composer seals through it.
  template <typename F>
  auto with_channel_ratchet(const HubId& hub_id, const ChannelId& channel_id, F&& step)
      -> TextResult<std::invoke_result_t<F, crypto::ChannelRatchet&>>;
  // Seals and signs a message of the local identity in the channel.
  TextResult<ChannelMessageFields> seal_channel_message(const HubId& hub_id,
                                                        const ChannelId& channel_id,
                                                        const MessageId& message_id,
                                                        core::ByteView plaintext);

 private:
  friend struct NodeTestAccess;

  EventEnvelope sign_event(std::optional<HubId> hub_id, EventType type, core::Bytes body,
                           std::vector<EventId> parents, std::uint64_t logical_time) const;
  void persist_hub_events(const HubId& hub_id);
  void remember_hub_owner(const HubId& hub_id, const PeerId& owner);
  // Change, prune, copy under the secrets lock; save after it.
  template <typename F>
  TextResult<void> change_secrets(F&& change);
  TextResult<void> save_secrets(const storage::LocalSecretsStore& copy);
  crypto::HubSecretLookup secret_lookup();
  // A stored owner not known at the join (the zero id) becomes the one the hub's genesis
  // names, in `secrets`.
  void restore_hubs(storage::LocalSecretsStore& secrets, Hubs& hubs);
  void restore_identities(hub_rules::IdentityRegistry& registry);
  // Deletes the journals of forgotten hubs that `saved`, just written, no longer holds.
  void delete_forgotten_journals(const storage::LocalSecretsStore& saved);

  // Fixed parts.
  std::filesystem::path data_dir_;
  storage::BlobStore blob_store_;
  EventJournal event_journal_;
  crypto::IdentityKeys identity_keys_;
  PeerId identity_id_;
  Clock clock_;

  std::function<void()> identity_listener_;

  // Areas.
  PoisonMutex<hub_rules::IdentityRegistry> identities_{"identity"};
  PoisonMutex<Hubs> hubs_{"hubs"};
  PoisonMutex<storage::LocalSecretsStore> secrets_{"secrets"};
  PoisonMutex<crypto::ChannelRatchets> ratchets_{"ratchets"};

  // Forgotten hubs whose journals wait for a secrets save without them, each with the store
  // generation that removed it. Taken inside the secrets lock or alone.
  std::mutex forgotten_journals_mutex_;
  // The coalesced save: whether one runs, and whether it must write once more.
  std::mutex coalesced_save_mutex_;
  bool coalesced_save_running_ = false;
  bool coalesced_save_again_ = false;
  std::atomic<bool> coalesced_save_queued_{false};
  std::map<HubId, std::uint64_t> forgotten_journals_;
};

template <typename F>
auto Node::with_hub_ledger(const HubId& hub_id, F&& step)
    -> TextResult<std::invoke_result_t<F, sync::HubLedger&>> {
  using R = std::invoke_result_t<F, sync::HubLedger&>;
  bool found = true;
  auto out =
      hubs_.with([&](Hubs& hubs) -> std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> {
        auto it = hubs.find(hub_id);
        if (it == hubs.end()) {
          found = false;
          return std::nullopt;
        }
        if constexpr (std::is_void_v<R>) {
          step(it->second);
          return true;
        } else {
          return step(it->second);
        }
      });
  if (!out) return std::unexpected(std::string(kLockPoisoned));
  if (!found || !*out) return std::unexpected(std::string(kHubNotFound));
  if constexpr (std::is_void_v<R>) {
    return {};
  } else {
    return std::move(**out);
  }
}

template <typename F>
bool Node::for_each_hub_ledger(F&& step) {
  return hubs_
      .with([&](Hubs& hubs) {
        for (auto& [id, ledger] : hubs) step(id, ledger);
      })
      .has_value();
}

template <typename F>
auto Node::with_channel_ratchet(const HubId& hub_id, const ChannelId& channel_id, F&& step)
    -> TextResult<std::invoke_result_t<F, crypto::ChannelRatchet&>> {
  using R = std::invoke_result_t<F, crypto::ChannelRatchet&>;
  auto lookup = secret_lookup();
  auto out = ratchets_.with([&](crypto::ChannelRatchets& ratchets) -> TextResult<R> {
    auto ratchet = crypto::ChannelRatchet::init(lookup, ratchets, hub_id, channel_id);
    if (!ratchet) return std::unexpected(std::move(ratchet.error()));
    if constexpr (std::is_void_v<R>) {
      step(**ratchet);
      return {};
    } else {
      return step(**ratchet);
    }
  });
  if (!out) return std::unexpected(std::string(kLockPoisoned));
  return std::move(*out);
}

template <typename F>
TextResult<void> Node::change_secrets(F&& change) {
  auto copy = secrets_.with([&](storage::LocalSecretsStore& store) {
    change(store);
    ++store.generation;
    storage::prune_expired_secrets(store, clock_());
    return store;
  });
  if (!copy) return std::unexpected(std::string(kLockPoisoned));
  return save_secrets(*copy);
}

}  // namespace vovere::app
