/*
 * Tracks each attempt by two peers to reach one another directly, from the address candidates they
 * offer to success or expiry. An entry moves from New to LocalSorted to RemoteKnown, and only in
 * the last of these does next_remote give an address. The calls must therefore run in the order
 * push_local, sort_local, set_remote. The table holds one entry per ordered id pair, and its owner
 * calls expire to clear out ended ones.
 */
#include "net/relay/hole_punch.hpp"

#include <algorithm>

namespace vovere::net::relay {

void sort_candidates_by_priority(std::vector<AddressCandidate>& candidates) {
  std::stable_sort(
      candidates.begin(), candidates.end(),
      [](const AddressCandidate& a, const AddressCandidate& b) { return a.priority > b.priority; });
}

void HolePunchEntry::push_local(const AddressCandidate& candidate) {
  if (local_candidates.size() < max_local) local_candidates.push_back(candidate);
}

void HolePunchEntry::sort_local() {
  if (state != HolePunchState::New) return;
  sort_candidates_by_priority(local_candidates);
  state = HolePunchState::LocalSorted;
}

void HolePunchEntry::set_remote(std::vector<AddressCandidate> candidates) {
  remote_candidates = std::move(candidates);
  // Candidates that arrive while the entry is still New are stored, but the state does not
  // advance.
  if (!remote_candidates.empty() && state == HolePunchState::LocalSorted) {
    state = HolePunchState::RemoteKnown;
  }
}

std::optional<SocketAddr> HolePunchEntry::next_remote() const {
  if (state != HolePunchState::RemoteKnown || remote_candidates.empty()) return std::nullopt;
  std::vector<AddressCandidate> sorted = remote_candidates;
  sort_candidates_by_priority(sorted);
  // The stable sort gives the same order on each call, so attempts walks the list and wraps: with
  // 3 candidates, attempts 4 picks index 1. The caller must advance attempts.
  return sorted[attempts % sorted.size()].addr;
}

bool HolePunchEntry::timed_out(std::uint64_t now_ms) const {
  return now_ms - started_ms > timeout_ms;
}

bool HolePunchEntry::out_of_attempts() const {
  // With 3 candidates and 5 tries each the limit is 15; with none it is 5, not 0.
  const std::uint64_t count = std::max<std::uint64_t>(1, remote_candidates.size());
  return std::uint64_t{attempts} >= count * tries_per_candidate;
}

// The own id comes first, so (A, B) and (B, A) are separate entries.
HolePunchTable::Key HolePunchTable::key_of(const Id32& local_id, const Id32& peer_id) {
  Key key;
  std::copy(local_id.begin(), local_id.end(), key.begin());
  std::copy(peer_id.begin(), peer_id.end(), key.begin() + 32);
  return key;
}

HolePunchEntry& HolePunchTable::entry(const Id32& local_id, const Id32& peer_id,
                                      std::uint64_t circuit_id, std::uint64_t started_ms) {
  HolePunchEntry fresh;
  fresh.local_id = local_id;
  fresh.peer_id = peer_id;
  fresh.circuit_id = circuit_id;
  fresh.timeout_ms = settings_.timeout_ms;
  fresh.unread_setting = settings_.unread_setting;
  fresh.max_local = settings_.max_local;
  fresh.tries_per_candidate = settings_.tries_per_candidate;
  fresh.started_ms = started_ms;
  auto& slot = entries_[key_of(local_id, peer_id)];
  slot = std::move(fresh);
  return slot;
}

HolePunchEntry* HolePunchTable::get(const Id32& local_id, const Id32& peer_id) {
  auto it = entries_.find(key_of(local_id, peer_id));
  return it == entries_.end() ? nullptr : &it->second;
}

void HolePunchTable::expire(std::uint64_t now_ms) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    HolePunchEntry& e = it->second;
    if (e.timed_out(now_ms)) e.state = HolePunchState::Failed;
    const bool done = e.state == HolePunchState::Succeeded || e.state == HolePunchState::Failed;
    // Erasing invalidates pointers to that entry obtained from get or entry.
    it = done ? entries_.erase(it) : std::next(it);
  }
}

void HolePunchTable::remove_peer(const Id32& peer_id) {
  std::erase_if(entries_, [&](const auto& item) {
    return item.second.peer_id == peer_id || item.second.local_id == peer_id;
  });
}

}  // namespace vovere::net::relay
