/*
 * Rebuilds the node's state from disk and answers queries about it. The constructor loads the
 * local secrets, replays the journal of each joined hub into a ledger, then replays the identity
 * journal into the registry. Later queries run inside `with` or with_hub_ledger and hand back
 * copies, so callers hold no pointers into guarded data. When the guarded call gives no result,
 * queries answer with an empty value or false, while receive_identity_event reports an error.
 */
#include "app/node.hpp"

#include <algorithm>
#include <chrono>
#include <tuple>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "app/journal_replay.hpp"
#include "core/log.hpp"
#include "events/display_name.hpp"

namespace vovere::app {

namespace {

auto logger() {
  return log::get("vovere::node");
}

core::Id32 key_copy(const crypto::SecretKey& key) {
  return key.copy();
}

// Full Unicode lower-casing, for ordering names.
std::string lower_case(const std::string& text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
  // The root locale keeps the order independent of the user's language; Turkish rules, for
  // example, would turn "I" into a dotless "ı".
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

std::uint64_t system_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives 0; a plain cast would wrap to a huge number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Members are initialised in the order the class declares them, not in the order of this list.
// event_journal_ reads the parameter that identity_keys_ then moves from, and identity_id_ reads
// identity_keys_, so the declarations have to keep that order.
Node::Node(std::filesystem::path data_dir, crypto::IdentityKeys identity_keys, Clock clock)
    : data_dir_(std::move(data_dir)),
      blob_store_{data_dir_ / "blobs"},
      event_journal_(data_dir_ / "events", key_copy(identity_keys.storage_key)),
      identity_keys_(std::move(identity_keys)),
      identity_id_(identity_keys_.peer_id()),
      clock_(std::move(clock)) {
  storage::LocalSecretsStore loaded;
  if (auto store =
          storage::load_local_secrets(data_dir_, key_copy(identity_keys_.storage_key), clock_())) {
    loaded = std::move(*store);
  } else {
    // Not fatal: the node goes on with an empty store and so restores no hubs.
    logger()->warn("failed to load encrypted local secrets {}", log::kv("error", store.error()));
  }
  hubs_.with([&](Hubs& hubs) { restore_hubs(loaded, hubs); });
  // Stored after restore_hubs, because that call may fill in owner ids in `loaded`.
  secrets_.with([&](storage::LocalSecretsStore& store) { store = loaded; });
  identities_.with([&](hub_rules::IdentityRegistry& registry) { restore_identities(registry); });
  logger()->info("node initialized {}", log::kv("peer_id", core::to_hex(identity_id_)));
}

// Each hub starts from a bare state made of its saved name and owner; its journal then supplies
// the rest. Trouble with one hub is logged and does not keep the others from being restored.
void Node::restore_hubs(storage::LocalSecretsStore& secrets, Hubs& hubs) {
  for (auto& [hub_id, joined] : secrets.joined_hubs) {
    // A stored name that fails the check gives way to the placeholder until the hub's own
    // events bring its name; the hub and its history stay.
    auto name = events::validate_display_name(joined.name.value_or(std::string(kPlaceholderHubName)));
    if (!name) {
      logger()->warn(
          "restored hub name replaced by the placeholder {} {}",
          log::kv("hub", core::to_hex(hub_id)),
          log::kv("error", fmt::format("invalid restored hub name: {}", name.error().to_string())));
      name = events::validate_display_name(kPlaceholderHubName);
    }
    // Reached when even the placeholder is refused. The hub then gets no ledger, but its entry in
    // the secrets stays.
    if (!name) {
      logger()->warn(
          "failed to restore joined hubs from local secrets {} {}",
          log::kv("hub", core::to_hex(hub_id)),
          log::kv("error", fmt::format("invalid restored hub name: {}", name.error().to_string())));
      continue;
    }
    hub_rules::HubMetadata metadata;
    metadata.name = std::move(*name);
    metadata.created_at = joined.saved_at;
    hub_rules::HubState initial(hub_id, joined.owner_id, std::move(metadata));
    // A hub joined before its owner was known: the zero id is no member, the genesis names
    // the owner.
    const bool owner_unknown = joined.owner_id == PeerId{};
    if (owner_unknown) initial.members.erase(joined.owner_id);
    sync::HubLedger ledger(std::move(initial));
    auto events = read_event_journal(event_journal_, hub_id);
    const std::size_t read = events.size();
    // Results of the inserts are dropped, so a refused event does not stop the replay. It never
    // enters the graph, though, and later events that name it as a parent count as orphaned.
    const auto outcome = replay_in_graph_order(
        std::move(events), [&](const EventId& id) { return ledger.dag.contains(id); },
        [&](EventEnvelope event) { (void)ledger.insert(std::move(event), false); });
    if (outcome.orphaned != 0) {
      logger()->warn("event journal holds events whose parents are missing {} {}",
                     log::kv("hub", core::to_hex(hub_id)), log::kv("events", outcome.orphaned));
    }
    if (read != 0) {
      // Counts the events read from the journal, including any that were refused or orphaned.
      logger()->info("hub history restored {} {}", log::kv("hub", core::to_hex(hub_id)),
                     log::kv("events", read));
    }
    // Kept in memory; the next save of the secrets writes it.
    if (owner_unknown) joined.owner_id = ledger.state.owner;
    // Comes last because it moves the ledger, which the replay callbacks and the owner lookup
    // above still use.
    hubs.insert_or_assign(hub_id, std::move(ledger));
  }
}

// The same replay as for a hub, over the one identity journal that nullopt selects. Events go in
// with `queue` false, where a received event passes true, since these are on disk already.
void Node::restore_identities(hub_rules::IdentityRegistry& registry) {
  auto events = read_event_journal(event_journal_, std::nullopt);
  const auto outcome = replay_in_graph_order(
      std::move(events), [&](const EventId& id) { return registry.dag.contains(id); },
      [&](EventEnvelope event) { (void)apply_identity_event(registry, std::move(event), false); });
  if (outcome.orphaned != 0) {
    logger()->warn("identity journal holds events whose parents are missing {}",
                   log::kv("events", outcome.orphaned));
  }
}

std::string Node::default_display_name() const {
  // Eight hex digits are the first four bytes of the id: one starting 0a 1b 2c 3d gives
  // "peer-0a1b2c3d".
  return "peer-" + core::to_hex(identity_id_).substr(0, 8);
}

// ---- identity area ----

TextResult<EventId> Node::apply_identity_event(hub_rules::IdentityRegistry& registry,
                                               EventEnvelope event, bool queue) {
  return registry.apply_event(std::move(event), queue);
}

// Two layers of failure: the outer result is empty when the registry could not be entered, the
// inner one carries the registry's own refusal.
TextResult<EventId> Node::receive_identity_event(EventEnvelope event) {
  auto out = identities_.with([&](hub_rules::IdentityRegistry& registry) {
    return apply_identity_event(registry, std::move(event), true);
  });
  if (!out) return std::unexpected(std::string(kLockPoisoned));
  // Runs only for an accepted event and after `with` has returned, so the listener may query
  // identities while the registry is not held.
  if (*out && identity_listener_) identity_listener_();
  return std::move(*out);
}

std::optional<hub_rules::IdentityRecord> Node::identity_record(const PeerId& peer) {
  auto out = identities_.with([&](hub_rules::IdentityRegistry& registry) {
    const auto* record = registry.record(peer);
    // Copied while still inside `with`: the pointer leads into the registry, which may change once
    // the guard is released.
    return record ? std::optional(*record) : std::nullopt;
  });
  return out ? std::move(*out) : std::nullopt;
}

std::optional<std::string> Node::peer_display_name(const PeerId& peer) {
  auto out =
      identities_.with([&](hub_rules::IdentityRegistry& registry) -> std::optional<std::string> {
        const auto* record = registry.record(peer);
        if (!record) return std::nullopt;
        return record->display_name;
      });
  return out ? std::move(*out) : std::nullopt;
}

std::vector<EventEnvelope> Node::identity_events() {
  auto out = identities_.with([](hub_rules::IdentityRegistry& registry) {
    std::vector<EventEnvelope> events;
    events.reserve(registry.dag.size());
    // Topological order puts parents ahead of their children, so whoever applies the list in
    // sequence finds each parent already there.
    for (const auto& event : registry.dag.topological_order()) events.push_back(event);
    return events;
  });
  return out ? std::move(*out) : std::vector<EventEnvelope>{};
}

std::vector<hub_rules::IdentityRecord> Node::identity_records() {
  auto out = identities_.with([](hub_rules::IdentityRegistry& registry) {
    std::vector<hub_rules::IdentityRecord> records;
    records.reserve(registry.records.size());
    for (const auto& [id, record] : registry.records) records.push_back(record);
    return records;
  });
  return out ? std::move(*out) : std::vector<hub_rules::IdentityRecord>{};
}

bool Node::has_identity_event(const EventId& id) {
  return identities_
      .with([&](hub_rules::IdentityRegistry& registry) { return registry.dag.contains(id); })
      .value_or(false);
}

std::optional<core::Id32> Node::peer_encryption_public_key(const PeerId& peer) {
  auto out =
      identities_.with([&](hub_rules::IdentityRegistry& registry) -> std::optional<core::Id32> {
        const auto* record = registry.record(peer);
        if (!record) return std::nullopt;
        // Looks up the device whose id equals the peer id. Other devices in the record are not
        // considered, and without that one there is no key.
        auto device = record->devices.find(peer);
        if (device == record->devices.end()) return std::nullopt;
        return device->second.encryption_key;
      });
  return out ? *out : std::nullopt;
}

// Combines the node's own encryption secret with the peer's public key; the peer reaches the same
// secret from its side. An empty result means either that no key is known for the peer or that the
// key agreement failed.
std::optional<crypto::SecretKey> Node::dh_with_peer_encryption_key(const PeerId& peer) {
  auto key = peer_encryption_public_key(peer);
  if (!key) return std::nullopt;
  auto shared = crypto::x25519_shared_secret(identity_keys_.encryption_secret.view(),
                                             crypto::KeyView(key->data(), 32));
  if (!shared) return std::nullopt;
  return std::move(*shared);
}

// ---- hubs area queries ----

bool Node::hub_exists(const HubId& hub_id) {
  return hubs_.with([&](Hubs& hubs) { return hubs.contains(hub_id); }).value_or(false);
}

bool Node::is_member(const HubId& hub_id, const PeerId& peer) {
  return with_hub_ledger(hub_id, [&](sync::HubLedger& l) { return l.state.is_member(peer); })
      .value_or(false);
}

bool Node::is_banned(const HubId& hub_id, const PeerId& peer) {
  return with_hub_ledger(hub_id, [&](sync::HubLedger& l) { return l.state.is_banned(peer); })
      .value_or(false);
}

// Only checks: no use is counted here. The invite is copied out first, so the limits are tested,
// and the clock is read, outside the ledger call.
bool Node::check_invite(const HubId& hub_id, const InviteId& invite_id) {
  auto invite =
      with_hub_ledger(hub_id, [&](sync::HubLedger& l) -> std::optional<hub_rules::HubInvite> {
        auto it = l.state.invites.find(invite_id);
        if (it == l.state.invites.end()) return std::nullopt;
        return it->second;
      });
  // The outer optional is empty when there is no ledger, the inner one when the hub has no such
  // invite.
  if (!invite || !*invite) return false;
  const auto& found = **invite;
  // A limit that is not set does not apply. With max_uses 5 the invite passes at 4 uses and fails
  // at 5; at the exact moment of expires_at it has already expired.
  if (found.max_uses && found.uses >= *found.max_uses) return false;
  if (found.expires_at && clock_() >= *found.expires_at) return false;
  return true;
}

std::vector<HubListing> Node::list_hubs() {
  auto collected = hubs_.with([&](Hubs& hubs) {
    std::vector<HubListing> out;
    for (const auto& [id, ledger] : hubs) {
      auto member = ledger.state.members.find(identity_id_);
      // A hub can have a ledger here without this node being a member, for instance before its
      // events have arrived; such hubs are not listed.
      if (member == ledger.state.members.end()) continue;
      out.push_back({id, ledger.state.metadata.name, member->second.joined_at});
    }
    return out;
  });
  if (!collected) return {};
  auto& hubs = *collected;
  // Names are lowered once per hub and not in each comparison. Sorting indexes instead of listings
  // keeps `hubs` and `lowered` aligned while the sort runs.
  std::vector<std::string> lowered;
  lowered.reserve(hubs.size());
  std::vector<std::size_t> order(hubs.size());
  for (std::size_t i = 0; i < hubs.size(); ++i) {
    lowered.push_back(lower_case(hubs[i].name));
    order[i] = i;
  }
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    // Earliest join first, then the name without regard to case, so "alpha" precedes "Beta" when
    // both were joined at the same time. The hub id is unique and settles the remaining ties,
    // which makes the order repeatable.
    return std::tie(hubs[a].joined_at, lowered[a], hubs[a].hub_id) <
           std::tie(hubs[b].joined_at, lowered[b], hubs[b].hub_id);
  });
  std::vector<HubListing> out;
  out.reserve(hubs.size());
  // Each index occurs once in `order`, so no listing is moved from twice.
  for (std::size_t i : order) out.push_back(std::move(hubs[i]));
  return out;
}

std::vector<PeerId> Node::list_members(const HubId& hub_id) {
  auto out = with_hub_ledger(hub_id, [](sync::HubLedger& l) {
    std::vector<PeerId> members;
    for (const auto& [id, member] : l.state.members) members.push_back(id);
    return members;
  });
  return out ? std::move(*out) : std::vector<PeerId>{};
}

// Includes used-up and expired invites; check_invite is what tells whether one still works.
std::vector<InviteListing> Node::list_invites(const HubId& hub_id) {
  auto out = with_hub_ledger(hub_id, [](sync::HubLedger& l) {
    std::vector<InviteListing> invites;
    for (const auto& [id, invite] : l.state.invites)
      invites.push_back({id, invite.max_uses, invite.uses, invite.expires_at});
    return invites;
  });
  return out ? std::move(*out) : std::vector<InviteListing>{};
}

std::vector<BanListing> Node::list_bans(const HubId& hub_id) {
  auto out = with_hub_ledger(hub_id, [](sync::HubLedger& l) {
    std::vector<BanListing> bans;
    for (const auto& [id, ban] : l.state.bans) bans.push_back({id, ban.reason});
    return bans;
  });
  return out ? std::move(*out) : std::vector<BanListing>{};
}

std::vector<hub_rules::HubRole> Node::list_roles(const HubId& hub_id) {
  auto out = with_hub_ledger(hub_id, [](sync::HubLedger& l) {
    std::vector<hub_rules::HubRole> roles;
    for (const auto& [id, role] : l.state.roles) roles.push_back(role);
    return roles;
  });
  return out ? std::move(*out) : std::vector<hub_rules::HubRole>{};
}

std::vector<OverwriteListing> Node::list_permission_overwrites(const HubId& hub_id,
                                                               const ChannelId& channel_id) {
  auto out = with_hub_ledger(hub_id, [&](sync::HubLedger& l) {
    std::vector<OverwriteListing> overwrites;
    const auto* channel = l.state.channel(channel_id);
    // An unknown channel gives the same empty list as a channel without overwrites.
    if (!channel) return overwrites;
    for (const auto& [role_id, overwrite] : channel->overwrites) {
      const auto* role = l.state.role(role_id);
      // An overwrite can name a role the hub does not have. It is still listed, with the role's
      // hex id in place of a name.
      overwrites.push_back(
          {role ? role->name : core::to_hex(role_id), role_id, overwrite.allow, overwrite.deny});
    }
    return overwrites;
  });
  return out ? std::move(*out) : std::vector<OverwriteListing>{};
}

std::optional<ChannelSummary> Node::channel_summary(const HubId& hub_id,
                                                    const ChannelId& channel_id) {
  auto out = with_hub_ledger(hub_id, [&](sync::HubLedger& l) -> std::optional<ChannelSummary> {
    const auto* channel = l.state.channel(channel_id);
    if (!channel) return std::nullopt;
    // Copies the fields, so the summary stays as it was if the channel changes later.
    return ChannelSummary{channel->name, channel->topic, channel->position, channel->channel_type};
  });
  return out ? std::move(*out) : std::nullopt;
}

std::vector<MessageId> Node::pinned_messages(const HubId& hub_id, const ChannelId& channel_id) {
  auto out = with_hub_ledger(hub_id, [&](sync::HubLedger& l) {
    // Uses find because operator[] would add an empty entry to the hub's state for a channel
    // without pins.
    auto it = l.state.pins.find(channel_id);
    if (it == l.state.pins.end()) return std::vector<MessageId>{};
    return std::vector<MessageId>(it->second.begin(), it->second.end());
  });
  return out ? std::move(*out) : std::vector<MessageId>{};
}

std::optional<hub_rules::RetentionPolicy> Node::retention_policy(const HubId& hub_id) {
  auto out = with_hub_ledger(hub_id, [](sync::HubLedger& l) { return l.state.retention; });
  // Empty both for a hub without a retention policy and for one without a ledger; callers cannot
  // tell the two apart.
  return out ? *out : std::nullopt;
}

}  // namespace vovere::app
