// Authoring signed hub and identity events, and handing pending events to the journals.

#include <fmt/format.h>

#include "app/node.hpp"
#include "core/log.hpp"
#include "events/display_name.hpp"

namespace vovere::app {

namespace {

auto logger() {
  return log::get("vovere::node");
}

// What a new event takes from its graph: the current tips, which become its parents, and the
// logical time it will carry.
struct GraphHead {
  std::vector<EventId> tips;
  std::uint64_t next_time = 1;
};

// Copies the ids out, so the result stays usable once the area lock is released. The time is the
// graph's size plus one: an empty graph gives no parents and time 1, a graph of 4 events gives
// time 5.
GraphHead head_of(const events::EventDag& dag) {
  return {events::collect_event_ids(dag.tips()), static_cast<std::uint64_t>(dag.size()) + 1};
}

}  // namespace

// Reads only fixed parts of the node, so it runs with no area locked. An event without a hub id is
// an identity event.
EventEnvelope Node::sign_event(std::optional<HubId> hub_id, EventType type, core::Bytes body,
                               std::vector<EventId> parents, std::uint64_t logical_time) const {
  EventEnvelope event;
  event.version = events::kEventVersion;
  event.network_id = events::kVovereNetworkId;
  event.hub_id = hub_id;
  event.author = identity_id_;
  event.logical_time = logical_time;
  event.parents = std::move(parents);
  event.event_type = type;
  // The hash has to be taken before the next line moves the body away.
  event.body_hash = events::body_hash_of(body);
  event.body = std::move(body);
  // Signed last, because the canonical bytes are built from the event as it stands; a field
  // changed after this would no longer match what was signed.
  event.signature = crypto::sign_with_identity(identity_keys_.signing_key, event.canonical_bytes());
  return event;
}

// Takes the hubs lock twice, with the signing in between. Another event may enter the graph in
// that gap, so the parents need not be tips any more at the insert, and two events can carry the
// same logical time: two authors that both saw 4 events both sign time 5.
TextResult<EventEnvelope> Node::author_hub_event(const HubId& hub_id, EventType type,
                                                 core::Bytes body) {
  auto head = with_hub_ledger(hub_id, [](sync::HubLedger& ledger) { return head_of(ledger.dag); });
  if (!head) return std::unexpected(std::move(head.error()));

  EventEnvelope event =
      sign_event(hub_id, type, std::move(body), std::move(head->tips), head->next_time);

  // Two results are nested here: the outer one fails when the lock is poisoned or the hub is gone,
  // the inner one when the ledger refuses the event.
  auto inserted = with_hub_ledger(hub_id, [&](sync::HubLedger& ledger) -> TextResult<EventId> {
    auto id = ledger.insert(event, true);
    if (!id) return std::unexpected(id.error().to_string());
    return *id;
  });
  // Here the event never reached a ledger, so there is nothing to persist.
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  // A refused event is queued too.
  persist_pending_events();
  if (!*inserted) return std::unexpected(std::move(inserted->error()));
  return event;
}

// The identity counterpart of author_hub_event: same gap between reading the head and applying,
// but on the registry's graph and with no hub id. Only the identity journal is written afterwards.
TextResult<EventEnvelope> Node::author_identity_event(EventType type, core::Bytes body) {
  auto head =
      identities_.with([](hub_rules::IdentityRegistry& registry) { return head_of(registry.dag); });
  if (!head) return std::unexpected(std::string(kLockPoisoned));

  EventEnvelope event =
      sign_event(std::nullopt, type, std::move(body), std::move(head->tips), head->next_time);

  auto applied = identities_.with([&](hub_rules::IdentityRegistry& registry) {
    return apply_identity_event(registry, event, true);
  });
  if (!applied) return std::unexpected(std::string(kLockPoisoned));
  persist_identity_events();
  if (!*applied) return std::unexpected(std::move(applied->error()));
  return event;
}

TextResult<EventEnvelope> Node::announce_identity(
    std::string_view display_name, std::optional<hub_rules::ProfileMetadata> metadata) {
  auto name = events::validate_display_name(display_name);
  if (!name)
    return std::unexpected(fmt::format("invalid display name: {}", name.error().to_string()));
  hub_rules::IdentityAnnounceBody body;
  body.display_name = std::move(*name);
  // Hashed before the metadata is moved into the body.
  body.metadata_hash = hub_rules::hash_identity_metadata(metadata);
  body.metadata = std::move(metadata);
  body.device_id = identity_id_;
  // Publishes the public half of the encryption key along with the name.
  body.encryption_key = identity_keys_.encryption_public;
  body.announced_at = clock_();
  core::Bytes bytes;
  hub_rules::encode_identity_announce(bytes, body);
  auto event = author_identity_event(EventType::IdentityAnnounce, std::move(bytes));
  if (!event) return event;
  logger()->info("identity announced {}", log::kv("peer", core::to_hex(identity_id_)));
  return event;
}

TextResult<EventEnvelope> Node::update_identity(
    std::optional<std::string> display_name, std::optional<hub_rules::ProfileMetadata> metadata) {
  // Without a record of the local identity there is nothing to update, so the first call becomes
  // an announcement, under the default name when none was given.
  if (!identity_record(identity_id_)) {
    return announce_identity(display_name ? *display_name : default_display_name(),
                             std::move(metadata));
  }
  hub_rules::IdentityUpdateBody body;
  if (display_name) {
    auto name = events::validate_display_name(*display_name);
    if (!name)
      return std::unexpected(fmt::format("invalid display name: {}", name.error().to_string()));
    body.display_name = std::move(*name);
  }
  body.metadata_hash = hub_rules::hash_identity_metadata(metadata);
  body.metadata = std::move(metadata);
  body.updated_at = clock_();
  core::Bytes bytes;
  hub_rules::encode_identity_update(bytes, body);
  auto event = author_identity_event(EventType::IdentityUpdate, std::move(bytes));
  if (!event) return event;
  logger()->info("identity updated {}", log::kv("peer", core::to_hex(identity_id_)));
  return event;
}

// Only collects ids under the hubs lock. persist_hub_events takes that lock itself, after the file
// lock, so calling it from inside the step would lock the hubs area twice on one thread.
void Node::persist_pending_events() {
  auto waiting = hubs_.with([](Hubs& hubs) {
    std::vector<HubId> ids;
    for (const auto& [id, ledger] : hubs) {
      if (!ledger.pending_events.empty()) ids.push_back(id);
    }
    return ids;
  });
  // An unreadable hubs area does not keep the identity events from being written.
  if (waiting) {
    for (const auto& hub_id : *waiting) persist_hub_events(hub_id);
  }
  persist_identity_events();
}

// The journal's file lock is held from taking the batch until the write is done, so two
// persists of one hub cannot write their batches out of graph order.
void Node::persist_hub_events(const HubId& hub_id) {
  std::lock_guard file(event_journal_.file_lock(hub_id));
  // The owner the batch's genesis names, when it holds one.
  std::optional<PeerId> owner;
  auto batch = hubs_.with([&](Hubs& hubs) {
    auto it = hubs.find(hub_id);
    if (it == hubs.end()) return std::vector<EventEnvelope>{};
    // Leaves an empty list behind, so events arriving during the write gather there; this batch
    // now exists only here until it is written or put back.
    auto taken = std::exchange(it->second.pending_events, {});
    // The owner is read from the ledger's state, not decoded from the event; the genesis in the
    // batch only signals that it is worth looking at.
    for (const auto& event : taken)
      if (event.event_type == EventType::HubCreate) owner = it->second.state.owner;
    return taken;
  });
  if (!batch || batch->empty()) return;
  auto written = append_event_journal(event_journal_, hub_id, *batch);
  if (written) {
    if (owner) remember_hub_owner(hub_id, *owner);
    return;
  }
  logger()->warn("failed to store hub events {} {}", log::kv("hub", core::to_hex(hub_id)),
                 log::kv("error", written.error()));
  // Back in front of whatever arrived meanwhile, for the next persist.
  hubs_.with([&](Hubs& hubs) {
    // Looked up again because the lock was released for the write; if the hub was dropped
    // meanwhile, its batch goes with it. With a and b in the batch and c newly pending, the list
    // becomes a, b, c.
    auto it = hubs.find(hub_id);
    if (it == hubs.end()) return;
    auto& pending = it->second.pending_events;
    pending.insert(pending.begin(), std::make_move_iterator(batch->begin()),
                   std::make_move_iterator(batch->end()));
  });
}

// A hub joined before its owner was known was stored with the zero id as owner; the
// journalled genesis names the real one.
void Node::remember_hub_owner(const HubId& hub_id, const PeerId& owner) {
  if (owner == PeerId{}) return;
  // A check on its own first, since change_secrets raises the generation and saves the store even
  // when nothing differs.
  auto unknown = secrets_.with([&](storage::LocalSecretsStore& store) {
    auto it = store.joined_hubs.find(hub_id);
    return it != store.joined_hubs.end() && it->second.owner_id == PeerId{};
  });
  if (!unknown || !*unknown) return;
  auto saved = change_secrets([&](storage::LocalSecretsStore& store) {
    // The entry may have gone since the check, so it is searched for again and never created here.
    if (auto it = store.joined_hubs.find(hub_id); it != store.joined_hubs.end())
      it->second.owner_id = owner;
  });
  if (!saved)
    logger()->warn("failed to store the hub's owner {} {}", log::kv("hub", core::to_hex(hub_id)),
                   log::kv("error", saved.error()));
}

// Works like persist_hub_events, with the empty hub id selecting the identity journal and its file
// lock.
void Node::persist_identity_events() {
  std::lock_guard file(event_journal_.file_lock(std::nullopt));
  auto batch = identities_.with([](hub_rules::IdentityRegistry& registry) {
    return std::exchange(registry.pending_events, {});
  });
  if (!batch || batch->empty()) return;
  auto written = append_event_journal(event_journal_, std::nullopt, *batch);
  if (written) return;
  logger()->warn("failed to store identity events {}", log::kv("error", written.error()));
  identities_.with([&](hub_rules::IdentityRegistry& registry) {
    auto& pending = registry.pending_events;
    pending.insert(pending.begin(), std::make_move_iterator(batch->begin()),
                   std::make_move_iterator(batch->end()));
  });
}

// Gives a hub a ledger before any of its events are here, with the local identity as a member
// holding the default role. The zero id stands for an unknown owner.
void Node::ensure_placeholder_hub(const HubId& hub_id, const PeerId& owner) {
  hub_rules::HubMetadata metadata;
  metadata.name = std::string(kPlaceholderHubName);
  metadata.created_at = clock_();
  hub_rules::HubState state(hub_id, owner, std::move(metadata));
  // An owner not known yet is no member; the genesis names the real one.
  if (owner == PeerId{}) state.members.erase(owner);
  hub_rules::HubMember self;
  self.identity_id = identity_id_;
  self.role_ids.insert(hub_rules::kDefaultRoleId);
  self.joined_at = clock_();
  state.members.insert_or_assign(identity_id_, std::move(self));
  sync::HubLedger ledger(std::move(state));
  // Keeps a ledger that already exists, so a hub with real history is not replaced by the
  // placeholder.
  hubs_.with([&](Hubs& hubs) { hubs.try_emplace(hub_id, std::move(ledger)); });
  (void)remember_joined_hub(hub_id, owner, kPlaceholderHubName);
}

}  // namespace vovere::app
