#pragma once
// One hub's replica: its event graph, the state projected from it, and the events accepted
// since the last journal write. Every hub event enters through insert, which validates it,
// resolves conflicts with concurrent events of the same kind and target, and projects it.
// A ledger has no lock: callers hold the node's hubs lock.

#include <cstdint>
#include <map>
#include <optional>
#include <variant>
#include <vector>

#include "core/keyed_hash.hpp"
#include "events/event_dag.hpp"
#include "events/event_envelope.hpp"
#include "hub_rules/hub_state.hpp"
#include "sync/sync_error.hpp"

namespace vovere::sync {

enum class ConflictCategory { Channel, Role, Member, Invite, Hub, Overwrite, Other };

ConflictCategory conflict_category(events::EventType type);
bool is_destructive(events::EventType type);

struct HubSnapshot {
  core::Id32 value{};
  std::vector<events::EventId> tips;
  core::Bytes state_bytes;
  events::HubId hub_id{};

  bool operator==(const HubSnapshot&) const = default;
};

struct Frontier {
  std::vector<events::EventId> tips;  // ascending by bytes
  core::Id32 hash{};                // SHA-256 of the sorted tips concatenated
  events::HubId hub_id{};

  bool operator==(const Frontier&) const = default;
};

// The sorted tips, their hash and the snapshot's hub id.
Frontier snapshot_frontier(const HubSnapshot& snapshot);
// The same for any tip list.
Frontier make_frontier(std::vector<events::EventId> tips, const events::HubId& hub_id);

struct SyncResponse {
  events::HubId hub_id{};
  std::vector<events::EventEnvelope> events;
  bool flag = false;  // always false; never read
  std::optional<HubSnapshot> snapshot;

  bool operator==(const SyncResponse&) const = default;
};

struct SyncState {
  struct InSync {};
  struct NeedEvents {
    std::vector<events::EventId> ids;
  };
  struct NeedSnapshot {};
  struct Completed {
    std::uint64_t events_applied = 0;
  };
  std::variant<InSync, NeedEvents, NeedSnapshot, Completed> value;

  const Completed* completed() const { return std::get_if<Completed>(&value); }
};

class HubLedger {
 public:
  explicit HubLedger(hub_rules::HubState initial);

  hub_rules::HubState state;
  std::vector<events::EventEnvelope> pending_events;
  events::EventDag dag;
  events::HubId hub_id{};

  // Validates, adds to the graph, scans for a winning concurrent event and projects unless
  // shadowed. Returns the id (projected or shadowed), or Validation (nothing changed) or
  // State (the rules refused it; the event stays in the graph and the pending list).
  [[nodiscard]] SyncResult<events::EventId> insert(events::EventEnvelope event, bool persist);

  // The events the peer lacks, in topological order.
  SyncResponse events_missing_at_peer(const std::vector<events::EventId>& peer_tips) const;

  // Inserts the response's events in passes until no more parents arrive; always Completed.
  SyncState apply_sync_response(SyncResponse response);

 private:
  // Graph events by kind, and within a kind by the first 32 bytes of the body, so that the
  // conflict scan looks only at events that can conflict.
  // What the winner rule reads of an event, kept beside its id so that losing candidates
  // cost no graph lookup.
  struct IndexEntry {
    events::EventId id;
    std::uint64_t logical_time = 0;
    events::EventType event_type{};
    std::optional<events::HubId> hub_id;
  };
  // A list of entries with the latest logical times in it: an event later than every entry
  // (and than every destructive one, when it is destructive) meets no winner there.
  struct Entries {
    std::vector<IndexEntry> list;
    std::uint64_t latest = 0;
    std::optional<std::uint64_t> latest_destructive;
    void add(const IndexEntry& entry, bool destructive);
  };
  struct KindIndex {
    Entries all;
    Entries short_bodies;
    core::KeyedMap<core::Id32, Entries> by_target;
  };

  // The first event, in topological order, that beats `event` without being its ancestor.
  std::optional<events::EventId> find_winner(const events::EventEnvelope& event,
                                           const events::EventId& id) const;
  bool is_ancestor(const events::EventId& candidate, const events::EventId& of) const;
  void index_event(const events::EventEnvelope& event, const events::EventId& id);

  std::map<events::EventType, KindIndex> index_;

  // Ancestry is answered from two indexes.
  // Coverage: each event keeps its insertion number and the largest k such that the events
  // numbered 1..k are all its ancestors (or itself), so an ancestor that old is recognised
  // without a search. An event covers at least what its parents cover, and everything before
  // it when it is the graph's only tip right after insertion. Now and then the current tips'
  // coverage is recomputed from their ancestors above it, so that it keeps up when the graph
  // never narrows to one tip; a refresh that cannot finish within its budget waits twice as
  // long before the next.
  // Chains: the graph is cut into chains, each event naming the one before it in its chain
  // as a parent, so that all earlier members of an event's chain are its ancestors. An event
  // extends the chain of its first parent that ends its chain, else starts a new one; its
  // other parents are links between chains. A search follows only links, and only those
  // made after the candidate was inserted, so two long branches that never merge cost
  // nothing to tell apart.
  struct Sequence {
    std::uint64_t inserted = 0;
    std::uint64_t covered = 0;
    std::uint32_t chain = 0;
    std::uint32_t index = 0;  // place in the chain
  };
  struct ChainLink {
    std::uint32_t member_index = 0;
    std::uint32_t parent_chain = 0;
    std::uint32_t parent_index = 0;
    std::uint64_t member_inserted = 0;
    std::uint64_t parent_inserted = 0;
  };
  struct Chain {
    std::uint32_t length = 0;
    std::vector<ChainLink> links;  // by member_index
  };
  void record_sequence(const events::EventEnvelope& event, const events::EventId& id);
  bool refresh_tip_coverage(const events::EventId& new_id);
  // Whether the event of `target` is an ancestor of (or is) the event of `of`.
  bool reaches(const Sequence& target, const Sequence& of) const;
  core::KeyedMap<events::EventId, Sequence> sequence_;
  // Chain and place of each event by insertion number (the first at 0).
  struct Place {
    std::uint32_t chain = 0;
    std::uint32_t index = 0;
  };
  std::vector<Place> places_;
  std::vector<Chain> chains_;
  std::uint64_t next_refresh_ = kCoverageRefreshEvery;
  std::uint64_t refresh_interval_ = kCoverageRefreshEvery;
  static constexpr std::uint64_t kCoverageRefreshEvery = 256;
  static constexpr std::size_t kCoverageRefreshTips = 8;
  static constexpr std::size_t kCoverageWalkBudget = 8192;

  // Scratch of the chain search: the highest place explored in each chain, valid where the
  // stamp is the current search's.
  mutable std::vector<std::uint32_t> explored_;
  mutable std::vector<std::uint64_t> explored_stamp_;
  mutable std::uint64_t search_stamp_ = 0;
};

}  // namespace vovere::sync
