/*
 * Takes events into one hub's graph and projects them onto the hub state. An insert validates the
 * event, numbers it, looks for an already indexed event that conflicts with it and wins, and
 * applies it to the state only when there is none. The ancestry test behind that choice uses
 * insertion numbers and chains of events instead of walking the whole graph. Sync builds on the
 * same graph: one side lists what a peer's tips do not reach, the other inserts such a list
 * parents first.
 */
#include "sync/hub_ledger.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <set>

#include "core/log.hpp"
#include "crypto/sha256.hpp"

namespace vovere::sync {

using events::EventEnvelope;
using events::EventId;
using events::EventType;

namespace {

auto logger() {
  return log::get("vovere_sync::sync_engine");
}

// These tables repeat the grouping of `conflict_category`. A kind added there but not here would
// never be looked up as a rival of the others in its group.
constexpr EventType kChannelTypes[] = {EventType::ChannelCreate, EventType::ChannelDelete,
                                       EventType::ChannelUpdate};
constexpr EventType kRoleTypes[] = {EventType::RoleCreate, EventType::RoleUpdate,
                                    EventType::RoleDelete, EventType::RoleGrant,
                                    EventType::RoleRevoke};
constexpr EventType kMemberTypes[] = {EventType::MemberJoin, EventType::MemberLeave,
                                      EventType::MemberBan, EventType::MemberKick,
                                      EventType::MemberUnban};
constexpr EventType kInviteTypes[] = {EventType::InviteCreate, EventType::InviteAccept,
                                      EventType::InviteRevoke};
constexpr EventType kHubTypes[] = {EventType::HubCreate, EventType::HubMetadataUpdate};

// The kinds that can conflict with an event of `type`.
struct CandidateTypes {
  // Six places are enough: the largest groups, roles and members, have five kinds, and a channel
  // delete takes four. `add` does not check the bound, so a larger group needs a larger array.
  std::array<EventType, 6> types{};
  std::size_t count = 0;
  void add(EventType type) { types[count++] = type; }
  const EventType* begin() const { return types.data(); }
  const EventType* end() const { return types.data() + count; }
};

// The relation must be symmetric, because the event that arrives second does the looking up. That
// is why a channel delete and a permission overwrite, which are in different categories, each name
// the other.
CandidateTypes candidate_types(EventType type) {
  CandidateTypes out;
  auto add = [&](auto& types) {
    for (EventType t : types) out.add(t);
  };
  switch (conflict_category(type)) {
    case ConflictCategory::Channel:
      add(kChannelTypes);
      break;
    case ConflictCategory::Role:
      add(kRoleTypes);
      break;
    case ConflictCategory::Member:
      add(kMemberTypes);
      break;
    case ConflictCategory::Invite:
      add(kInviteTypes);
      break;
    case ConflictCategory::Hub:
      add(kHubTypes);
      break;
    case ConflictCategory::Overwrite:
    case ConflictCategory::Other:
      out.add(type);
      break;
  }
  if (type == EventType::PermissionOverwrite) out.add(EventType::ChannelDelete);
  if (type == EventType::ChannelDelete) out.add(EventType::PermissionOverwrite);
  return out;
}

// The first 32 body bytes serve as the target whatever the event type. A body of 31 bytes has no
// target, and one of 40 bytes uses its first 32.
std::optional<core::Id32> target_of(const EventEnvelope& e) {
  if (e.body.size() < 32) return std::nullopt;
  core::Id32 t;
  std::copy_n(e.body.begin(), 32, t.begin());
  return t;
}

}  // namespace

ConflictCategory conflict_category(EventType type) {
  switch (type) {
    case EventType::ChannelCreate:
    case EventType::ChannelDelete:
    case EventType::ChannelUpdate:
      return ConflictCategory::Channel;
    case EventType::RoleCreate:
    case EventType::RoleUpdate:
    case EventType::RoleDelete:
    case EventType::RoleGrant:
    case EventType::RoleRevoke:
      return ConflictCategory::Role;
    case EventType::MemberJoin:
    case EventType::MemberLeave:
    case EventType::MemberBan:
    case EventType::MemberKick:
    case EventType::MemberUnban:
      return ConflictCategory::Member;
    case EventType::InviteCreate:
    case EventType::InviteAccept:
    case EventType::InviteRevoke:
      return ConflictCategory::Invite;
    case EventType::HubCreate:
    case EventType::HubMetadataUpdate:
      return ConflictCategory::Hub;
    case EventType::PermissionOverwrite:
      return ConflictCategory::Overwrite;
    default:
      return ConflictCategory::Other;
  }
}

// These kinds beat a conflicting event of any other kind whatever the logical times, so adding one
// here changes which events reach the hub state.
bool is_destructive(EventType type) {
  return type == EventType::MemberBan || type == EventType::MemberKick ||
         type == EventType::ChannelDelete || type == EventType::RoleDelete ||
         type == EventType::RoleRevoke;
}

Frontier make_frontier(std::vector<EventId> tips, const events::HubId& hub_id) {
  // Sorting first makes the hash depend on the set of tips and not on the order in which they were
  // collected, so two nodes with the same tips get the same value.
  std::sort(tips.begin(), tips.end());
  crypto::Sha256 h;
  for (const auto& t : tips) h.update(t.bytes);
  return Frontier{std::move(tips), h.finish(), hub_id};
}

Frontier snapshot_frontier(const HubSnapshot& snapshot) {
  return make_frontier(snapshot.tips, snapshot.hub_id);
}

// `hub_id` is read from the member `state`, since `initial` has been moved from by then. This
// needs `state` to be declared before `hub_id`, because members are initialized in declaration
// order.
HubLedger::HubLedger(hub_rules::HubState initial)
    : state(std::move(initial)), hub_id(state.hub_id) {}

// The two maxima let `find_winner` pass over a whole list when nothing in it is late enough to
// win. Every entry must therefore go in through here.
void HubLedger::Entries::add(const IndexEntry& entry, bool destructive) {
  list.push_back(entry);
  latest = std::max(latest, entry.logical_time);
  if (destructive)
    latest_destructive = std::max(latest_destructive.value_or(0), entry.logical_time);
}

// Each event is filed twice: under `all`, for events that conflict regardless of target, and under
// its target or, lacking one, under `short_bodies`.
void HubLedger::index_event(const EventEnvelope& event, const EventId& id) {
  auto& kind = index_[event.event_type];
  const IndexEntry entry{id, event.logical_time, event.event_type, event.hub_id};
  const bool destructive = is_destructive(event.event_type);
  kind.all.add(entry, destructive);
  if (auto target = target_of(event)) {
    kind.by_target[*target].add(entry, destructive);
  } else {
    kind.short_bodies.add(entry, destructive);
  }
}

// Gives the event its insertion number (from 1), its place in a chain and its `covered` value:
// every event numbered up to `covered` is the event itself or an ancestor of it. Example: A, then
// B and C both on A, then D on B and C. A and B form chain 0, C starts chain 1 with a link to A,
// and D extends chain 0 at index 2 with a link to C.
void HubLedger::record_sequence(const EventEnvelope& event, const EventId& id) {
  Sequence seq;
  seq.inserted = sequence_.size() + 1;
  // A sole tip has the whole graph behind it, so it covers everything up to its own number. In a
  // linear history this is the only branch taken, and ancestry is then answered by comparing two
  // numbers.
  if (dag.tips().size() == 1 && dag.tips().contains(id)) {
    seq.covered = seq.inserted;
  } else {
    if (seq.inserted >= next_refresh_) {
      // Back off while the tips' ancestry is too wide to finish within the budget.
      refresh_interval_ = refresh_tip_coverage(id)
                              ? kCoverageRefreshEvery
                              : std::min<std::uint64_t>(refresh_interval_ * 2, 1u << 20);
      next_refresh_ = seq.inserted + refresh_interval_;
    }
    for (const auto& parent : event.parents) {
      // What a parent covers, its child covers too, so the largest value among the parents holds
      // for the new event.
      if (auto it = sequence_.find(parent); it != sequence_.end()) {
        seq.covered = std::max(seq.covered, it->second.covered);
      }
    }
  }

  // The first parent that ends its chain is extended; the other parents become links.
  std::vector<const Sequence*> parents;
  // The pointers into `sequence_` stay usable because nothing is added to the map until the last
  // statement of this method.
  parents.reserve(event.parents.size());
  const Sequence* extended = nullptr;
  for (const auto& parent : event.parents) {
    const auto it = sequence_.find(parent);
    if (it == sequence_.end()) continue;
    const Sequence* p = &it->second;
    // A parent named twice must not produce two links.
    if (std::find(parents.begin(), parents.end(), p) != parents.end()) continue;
    parents.push_back(p);
    // Only the last member of a chain can be extended: a parent at index 4 qualifies while the
    // length is 5. Otherwise the rule that each member descends from all lower indexes of its
    // chain would break.
    if (!extended && p->index + 1 == chains_[p->chain].length) extended = p;
  }
  if (extended) {
    seq.chain = extended->chain;
  } else {
    seq.chain = static_cast<std::uint32_t>(chains_.size());
    chains_.emplace_back();
  }
  Chain& chain = chains_[seq.chain];
  seq.index = chain.length++;
  for (const Sequence* p : parents) {
    if (p == extended) continue;
    // Links are appended as the chain grows, so they stay sorted by member index and by insertion
    // number. The search in `reaches` relies on both orders.
    chain.links.push_back({seq.index, p->chain, p->index, seq.inserted, p->inserted});
  }
  // `places_[k]` belongs to the event numbered k + 1, so a place is added only together with a new
  // record.
  if (sequence_.insert_or_assign(id, seq).second) places_.push_back({seq.chain, seq.index});
}

// Tries to raise `covered` of the existing tips, so that later ancestry tests end at the number
// comparison. Returns false when a walk ran over its budget, which makes the caller wait longer
// before the next try.
bool HubLedger::refresh_tip_coverage(const EventId& new_id) {
  bool all_complete = true;
  std::size_t tips = 0;
  for (const auto& tip : dag.tips()) {
    if (tip == new_id) continue;
    // Stopping at the tip limit does not count as incomplete, so many tips alone do not lengthen
    // the interval.
    if (++tips > kCoverageRefreshTips) break;
    const auto found = sequence_.find(tip);
    if (found == sequence_.end()) continue;
    const std::uint64_t base = found->second.covered;
    // Coverage grows only past an event numbered base + 1 that is an ancestor: without it
    // the walk below would leave the tip as it is.
    if (base < places_.size()) {
      const Place& next = places_[base];
      // The target's `covered` is given as 0 because `reaches` reads only its number, chain and
      // index.
      if (!reaches({base + 1, 0, next.chain, next.index}, found->second)) continue;
    }
    // Every ancestor numbered above `base` is reached through ancestors numbered above it,
    // since a parent is always inserted before its child.
    std::vector<std::uint64_t> numbers;
    std::vector<EventId> queue{tip};
    events::EventIdSet expanded;
    bool complete = true;
    // The loop goes by index because `push_back` may move the queue's storage while it is being
    // read.
    for (std::size_t i = 0; i < queue.size(); ++i) {
      if (expanded.insert(queue[i])) continue;
      if (expanded.size() > kCoverageWalkBudget) {
        complete = false;
        break;
      }
      numbers.push_back(sequence_.find(queue[i])->second.inserted);
      for (const auto& parent : dag.find(queue[i])->parents) {
        const auto s = sequence_.find(parent);
        if (s != sequence_.end() && s->second.inserted > base) queue.push_back(parent);
      }
    }
    if (!complete) {
      // An unfinished walk may have missed numbers, so the tip keeps its old value, which is lower
      // but still true.
      all_complete = false;
      continue;
    }
    std::sort(numbers.begin(), numbers.end());
    std::uint64_t covered = base;
    // Only an unbroken run counts: with `base` 10 and numbers 11, 12 and 14, the result is 12,
    // since 13 is not among the ancestors.
    for (const auto n : numbers) {
      if (n != covered + 1) break;
      covered = n;
    }
    found->second.covered = covered;
  }
  return all_complete;
}

// An event counts as its own ancestor here, even when it was never recorded. For two different
// ids, one without a record gives false.
bool HubLedger::is_ancestor(const EventId& candidate, const EventId& of) const {
  if (candidate == of) return true;
  const auto e = sequence_.find(candidate);
  const auto n = sequence_.find(of);
  if (e == sequence_.end() || n == sequence_.end()) return false;
  return reaches(e->second, n->second);
}

// Searches backwards over chains instead of single events: reaching a chain at place p reaches all
// its members up to p, so only links leave a chain. In the A to D example, asking whether B is
// behind C starts at chain 1, finds only the link to A, which is older than B, and returns false.
// Although const, it writes the shared search arrays, so two searches on one ledger must not
// overlap.
bool HubLedger::reaches(const Sequence& target, const Sequence& of) const {
  if (target.inserted == of.inserted) return true;
  if (target.inserted <= of.covered) return true;
  // An ancestor is always inserted before its descendants.
  if (target.inserted > of.inserted) return false;

  if (explored_.size() < chains_.size()) {
    explored_.resize(chains_.size());
    explored_stamp_.resize(chains_.size(), 0);
  }
  // A fresh stamp makes all marks of earlier searches stale at once, which saves clearing the
  // arrays for every query.
  const std::uint64_t stamp = ++search_stamp_;
  // (chain, place): every member of the chain up to that place is an ancestor.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stack{{of.chain, of.index}};
  while (!stack.empty()) {
    const auto [c, top] = stack.back();
    stack.pop_back();
    if (c == target.chain) {
      if (target.index <= top) return true;
      continue;  // members up to `top` are older than the candidate
    }
    const bool seen = explored_stamp_[c] == stamp;
    // A chain may be reached again at a higher place. Then only the links between the old and the
    // new place are still unread; at the same or a lower place nothing is left to do.
    if (seen && explored_[c] >= top) continue;
    const std::uint32_t below = explored_[c];
    explored_stamp_[c] = stamp;
    explored_[c] = top;
    // The links of members in (below, top], newest first, down to the candidate's age.
    const auto& links = chains_[c].links;
    auto it = std::upper_bound(
        links.begin(), links.end(), top,
        [](std::uint32_t place, const ChainLink& l) { return place < l.member_index; });
    while (it != links.begin()) {
      --it;
      if (seen && it->member_index <= below) break;
      // Insertion numbers rise along a chain, so once a member is older than the target, all
      // members before it are too, and none of them can descend from the target.
      if (it->member_inserted < target.inserted) break;
      if (it->parent_inserted == target.inserted) return true;
      // A parent older than the target cannot lead to it, so only newer parents are followed.
      if (it->parent_inserted > target.inserted)
        stack.emplace_back(it->parent_chain, it->parent_index);
    }
  }
  return false;
}

// Returns the event that keeps `n` out of the hub state, if there is one. For a ChannelUpdate at
// time 7, a ChannelDelete of the same channel at time 5 wins although it is earlier. If that
// delete is an ancestor of the update, however, it does not shadow it: the update was made on top
// of it.
std::optional<EventId> HubLedger::find_winner(const EventEnvelope& n, const EventId& n_id) const {
  const auto n_target = target_of(n);
  const bool n_hub = conflict_category(n.event_type) == ConflictCategory::Hub;
  const bool n_destructive = is_destructive(n.event_type);

  // Every graph event that conflicts with n by kind and target and would beat it, by its
  // place in the topological order.
  std::vector<std::pair<std::size_t, EventId>> winners;
  auto take = [&](const Entries& entries) {
    // Only a destructive entry beats a destructive event, and only one at least as late;
    // a later or destructive entry beats any other.
    if (n_destructive) {
      if (!entries.latest_destructive || *entries.latest_destructive < n.logical_time) return;
    } else if (!entries.latest_destructive && entries.latest < n.logical_time) {
      return;
    }
    for (const auto& e : entries.list) {
      // Kinds and times first: most entries lose on them, before any id is compared.
      const bool e_destructive = is_destructive(e.event_type);
      bool e_wins;
      if (n_destructive && !e_destructive) {
        e_wins = false;
      } else if (e_destructive && !n_destructive) {
        e_wins = true;
      } else if (e.logical_time != n.logical_time) {
        e_wins = e.logical_time > n.logical_time;
      } else {
        // At equal times the smaller id wins, so the choice between two events does not depend on
        // which arrived first.
        e_wins = e.id < n_id;
      }
      if (!e_wins || e.id == n_id || e.hub_id != n.hub_id) continue;
      if (auto pos = dag.position(e.id)) winners.emplace_back(*pos, e.id);
    }
  };
  for (EventType type : candidate_types(n.event_type)) {
    auto it = index_.find(type);
    if (it == index_.end()) continue;
    const auto& kind = it->second;
    const bool both_hub = n_hub && conflict_category(type) == ConflictCategory::Hub;
    // Two hub-level events conflict whatever their bodies hold, and an event without a target is
    // compared with everything of the candidate kind.
    if (both_hub || !n_target) {
      take(kind.all);
      continue;
    }
    // Entries without a target conflict with every target, so they are looked at besides those
    // filed under `n`'s own.
    take(kind.short_bodies);
    if (auto t = kind.by_target.find(*n_target); t != kind.by_target.end()) take(t->second);
  }
  // Sorting by graph position makes the reported winner independent of the order in which the
  // index was read.
  std::sort(winners.begin(), winners.end());

  // The first winner in order that is not an ancestor of n shadows it.
  for (const auto& [pos, e_id] : winners) {
    if (!is_ancestor(e_id, n_id)) return e_id;
  }
  return std::nullopt;
}

// An error does not always mean the event was left out. A validation error leaves it out of the
// graph; a state error means it is in the graph, numbered and indexed, but the hub rules refused
// it.
SyncResult<EventId> HubLedger::insert(EventEnvelope incoming, bool persist) {
  auto inserted = dag.validate_and_insert(std::move(incoming), events::kVovereNetworkId);
  if (!inserted) {
    const bool held =
        inserted.error().get<events::EventValidationError::DuplicateEvent>() != nullptr;
    return std::unexpected(
        SyncError::validation((held ? "DAG insert: " : "") + inserted.error().to_string()));
  }
  const EventId id = *inserted;
  // The graph's own copy, which stays where it is while this insert runs.
  const EventEnvelope& event = *dag.find(id);

  // `find_winner` needs the number of the new event: without a record `is_ancestor` would answer
  // false, and even the event's own ancestors could shadow it. Indexing comes last, so the search
  // sees only events inserted earlier.
  record_sequence(event, id);
  const auto winner = find_winner(event, id);
  index_event(event, id);
  if (winner) {
    logger()->debug("skipping shadowed conflicting event in state projection {} {}",
                    log::kv("winner", winner->to_hex()), log::kv("loser", id.to_hex()));
  }
  // Queued before the rules are asked, so a shadowed or refused event is queued as well; it is
  // part of the graph, and later events may name it as a parent.
  if (persist) pending_events.push_back(event);

  std::optional<hub_rules::HubRuleError> refused;
  if (!winner) {
    if (auto applied = state.apply_event(event); !applied) refused = applied.error();
  }
  // The tips follow the graph and not the projection, so they are rebuilt for shadowed and refused
  // events too, before the error is returned.
  state.tips.clear();
  for (const auto& tip : dag.tips()) state.tips.insert(tip);
  if (refused) return std::unexpected(SyncError::state(std::move(*refused)));
  return id;
}

// Marks everything reachable from the peer's tips and returns the rest in topological order. A tip
// unknown here marks nothing but itself, and an empty list of tips yields the whole graph.
SyncResponse HubLedger::events_missing_at_peer(const std::vector<EventId>& peer_tips) const {
  events::EventIdSet known;
  std::vector<EventId> stack(peer_tips.begin(), peer_tips.end());
  while (!stack.empty()) {
    const EventId id = stack.back();
    stack.pop_back();
    if (known.contains(id)) continue;
    known.insert(id);
    if (const auto* e = dag.find(id)) {
      for (const auto& parent : e->parents) {
        if (dag.contains(parent)) stack.push_back(parent);
      }
    }
  }
  SyncResponse response;
  response.hub_id = hub_id;
  const auto order = dag.topological_order();
  for (auto it = order.begin(); it != order.end(); ++it) {
    if (!known.contains(it.id())) response.events.push_back(*it);
  }
  return response;
}

// The passes are followed without rescanning: an event waits under each distinct parent it
// misses, and when the last of them is inserted at place j of the list, the event is reached
// later in the same pass when it stands after j, else in the next pass. Events are taken in
// the order the passes take them, so the inserts, the counts and the logs are the passes' own.
SyncState HubLedger::apply_sync_response(SyncResponse response) {
  const std::string hub_hex = core::to_hex(hub_id);
  if (response.snapshot) {
    logger()->warn("ignoring unsigned hub snapshot {}", log::kv("hub", hub_hex));
  }
  struct Held {
    EventEnvelope event;
    EventId id;
    std::size_t missing = 0;
  };
  std::vector<Held> held;
  held.reserve(response.events.size());
  for (auto& e : response.events) {
    EventId id = e.id();
    if (!dag.contains(id)) held.push_back({std::move(e), id, 0});
  }

  // Missing parent -> the places of the events that wait for it, in list order.
  core::KeyedMap<EventId, std::vector<std::size_t>> waiting;
  // Places ready in the current pass (min-heap) and in the next one.
  std::vector<std::size_t> this_pass;
  std::vector<std::size_t> next_pass;
  const auto later = std::greater<std::size_t>();
  // Counting a repeated parent once keeps `missing` equal to the number of `waiting` lists that
  // hold the event.
  std::vector<EventId> absent;
  for (std::size_t i = 0; i < held.size(); ++i) {
    absent.clear();
    for (const auto& parent : held[i].event.parents) {
      if (!dag.contains(parent) && std::find(absent.begin(), absent.end(), parent) == absent.end())
        absent.push_back(parent);
    }
    held[i].missing = absent.size();
    if (absent.empty()) {
      this_pass.push_back(i);  // ascending already, so a valid heap
      continue;
    }
    for (const auto& parent : absent) waiting[parent].push_back(i);
  }

  std::uint64_t applied = 0;
  std::size_t taken = 0;
  while (!this_pass.empty()) {
    std::pop_heap(this_pass.begin(), this_pass.end(), later);
    const std::size_t place = this_pass.back();
    this_pass.pop_back();
    ++taken;
    Held& h = held[place];
    // The same event may stand twice in the response. The second copy is skipped once the first is
    // in the graph, but is still counted as taken.
    if (!dag.contains(h.id)) {
      const EventId id = h.id;
      auto result = insert(std::move(h.event), true);
      if (result) {
        ++applied;
      } else if (result.error().kind() == SyncError::Kind::State) {
        // A state error counts as applied because the event did enter the graph; only the hub
        // rules refused its effect.
        ++applied;
        logger()->debug("event refused by hub rules during sync {} {}",
                        log::kv("event", id.to_hex()),
                        log::kv("error", result.error().rule_error()->to_string()));
      } else {
        logger()->warn("rejecting invalid event during sync {} {}", log::kv("event", id.to_hex()),
                       log::kv("error", result.error().to_string()));
      }
      // The graph is asked instead of `result`, since a refused event is in it and can serve as a
      // parent. After a rejected event nothing is woken, and its children stay waiting.
      if (dag.contains(id)) {
        if (auto w = waiting.find(id); w != waiting.end()) {
          for (const std::size_t child : w->second) {
            if (--held[child].missing != 0) continue;
            // Example: for the list C, B, A, where B needs A and C needs B, A at place 2 wakes B
            // at place 1 for the next pass, and B wakes C for a third. In the order A, B, C one
            // pass does it all.
            if (child > place) {
              this_pass.push_back(child);
              std::push_heap(this_pass.begin(), this_pass.end(), later);
            } else {
              next_pass.push_back(child);
            }
          }
          waiting.erase(w);
        }
      }
    }
    if (this_pass.empty() && !next_pass.empty()) {
      std::swap(this_pass, next_pass);
      std::make_heap(this_pass.begin(), this_pass.end(), later);
    }
  }
  // Counts events that were never taken. Those behind a rejected parent are among them, along with
  // any that waited on one of those.
  if (const std::size_t left = held.size() - taken; left != 0) {
    logger()->warn("sync left events whose parents never arrived {} {}", log::kv("hub", hub_hex),
                   log::kv("missing_parents", left));
  }
  logger()->info("sync completed {} {}", log::kv("hub", hub_hex), log::kv("events", applied));
  return SyncState{SyncState::Completed{applied}};
}

}  // namespace vovere::sync
