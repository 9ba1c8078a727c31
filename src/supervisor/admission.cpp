/*
 * Decides how much a peer may ask for and tracks what is known about it. Requests pass an abuse
 * mark check and then a token bucket, while a separate score rises with good behaviour, falls with
 * violations and leads to a ban. Further tables hold presence, members per hub and channel, and
 * peers per hub; a throttle limits repeated warnings. The caller passes in the current time
 * wherever one is needed, and several checks allow for a clock that went back. PeerAdmission ties
 * the limiters, scores and warnings together when a link ends or a peer is forgotten.
 */
#include "supervisor/admission.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "net/wire/records.hpp"

namespace vovere::supervisor {

// Converts to whole thousandths, so 2.5 tokens per second become 2500 and fractional rates survive
// in integer arithmetic.
std::uint64_t refill_rate_thousandths(double tokens_per_second) {
  const double t = tokens_per_second * 1000.0;
  // Written as a negated comparison so that NaN, for which every comparison is false, also yields
  // 0.
  if (!(t > 0.0)) return 0;
  // The literal rounds to 2^64 as a double; converting a value that large to 64 bits would be
  // undefined, so it is capped first.
  if (t >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(t);
}

TokenBucket TokenBucket::full(std::uint32_t burst, std::uint64_t refill_rate) {
  TokenBucket b;
  b.burst = burst;
  b.refill_rate = refill_rate;
  b.tokens = b.capacity();
  b.last_refill = 0;
  return b;
}

// Adds what was earned since the last refill: a rate of 2500 over an elapsed 400 gives 2500 * 400
// / 1000 = 1000. When the clock stands still or goes back nothing changes, and earning resumes
// once it passes last_refill.
void TokenBucket::refill(std::uint64_t now) {
  if (now <= last_refill) return;
  const std::uint64_t elapsed = now - last_refill;
  const std::uint64_t cap = capacity();
  // elapsed * rate / 1000 without overflow: anything past the capacity is capped anyway.
  std::uint64_t earned;
  if (refill_rate != 0 && elapsed > std::numeric_limits<std::uint64_t>::max() / refill_rate) {
    earned = cap;
  } else {
    earned = elapsed * refill_rate / 1000;
  }
  // Compares the earnings with the room left instead of adding first, so the sum cannot overflow.
  // With a capacity of 5000 and 4500 in the bucket, the room is 500, and earnings of 1000 fill it
  // to 5000. The inner min keeps the subtraction from wrapping if tokens exceeds the capacity.
  tokens = (earned >= cap - std::min(tokens, cap)) ? cap : tokens + earned;
  last_refill = now;
}

// A refused charge takes nothing, so a smaller one may still pass at the same moment.
bool TokenBucket::charge(std::uint64_t cost, std::uint64_t now) {
  refill(now);
  if (tokens < cost) return false;
  tokens -= cost;
  return true;
}

RateLimiter::RateLimiter(double tokens_per_second, std::uint32_t burst)
    : refill_rate_(refill_rate_thousandths(tokens_per_second)), burst_(burst) {}

// A peer without a bucket starts with a full one, so dropping a bucket gives that peer its whole
// burst again.
bool RateLimiter::charge(const PeerId& peer, std::uint64_t cost, std::uint64_t now) {
  auto it = buckets_.find(peer);
  if (it == buckets_.end())
    it = buckets_.emplace(peer, TokenBucket::full(burst_, refill_rate_)).first;
  return it->second.charge(cost, now);
}

// Looks without creating or refilling, so the tokens shown are those left by the last charge.
const TokenBucket* RateLimiter::bucket(const PeerId& peer) const {
  auto it = buckets_.find(peer);
  return it == buckets_.end() ? nullptr : &it->second;
}

// Marking a peer again restarts its time and returns before the size limit matters, so it pushes
// out no other mark.
void AbusiveSet::mark(const PeerId& peer, std::uint64_t now) {
  auto it = marks_.find(peer);
  if (it != marks_.end()) {
    it->second = now;
    return;
  }
  // Without this return, a limit of 0 would reach the search for the oldest mark with an empty map
  // and erase its end iterator.
  if (settings_.max_marks == 0) return;
  if (marks_.size() >= settings_.max_marks) {
    // Expired marks first; otherwise the oldest.
    for (auto e = marks_.begin(); e != marks_.end();) {
      if (now >= e->second && now - e->second >= settings_.mark_ms) {
        e = marks_.erase(e);
      } else {
        ++e;
      }
    }
    if (marks_.size() >= settings_.max_marks) {
      auto oldest =
          std::min_element(marks_.begin(), marks_.end(),
                           [](const auto& a, const auto& b) { return a.second < b.second; });
      marks_.erase(oldest);
    }
  }
  marks_.emplace(peer, now);
}

// Drops an expired mark as it finds it. With a duration of 1000, a mark made at 5000 holds through
// 5999 and ends at 6000. A clock reading before the mark leaves it in force.
bool AbusiveSet::contains(const PeerId& peer, std::uint64_t now) {
  auto it = marks_.find(peer);
  if (it == marks_.end()) return false;
  if (now >= it->second && now - it->second >= settings_.mark_ms) {
    marks_.erase(it);
    return false;
  }
  return true;
}

// Applies the same expiry test as contains but removes nothing, so expired marks may remain stored
// without being counted.
std::size_t AbusiveSet::live_count(std::uint64_t now) const {
  return static_cast<std::size_t>(std::count_if(marks_.begin(), marks_.end(), [&](const auto& e) {
    return !(now >= e.second && now - e.second >= settings_.mark_ms);
  }));
}

bool RequestLimiter::check(const PeerId& peer, std::uint32_t cost_tokens, std::uint64_t now) {
  // Tested before the bucket, so a marked peer's requests spend no tokens.
  if (abusive_.contains(peer, now)) return false;
  // The cost is widened to 64 bits before multiplying, so the product does not wrap at 32 bits.
  return buckets_.charge(peer, std::uint64_t{cost_tokens} * kTokenCost, now);
}

namespace {

// The bounds limit how much credit or debt can build up: a reward of 5 at a score of 98 gives 100,
// not 103.
double clamp_score(double s) {
  s = std::max(s, -100.0);
  return std::min(s, 100.0);
}

}  // namespace

void PeerScores::reward(const PeerId& peer) {
  auto& e = scores_[peer];
  e.good_count += 1;
  e.score = clamp_score(e.score + settings_.reward);
}

void PeerScores::penalize(const PeerId& peer) {
  auto& e = scores_[peer];
  e.violation_count += 1;
  e.score = clamp_score(e.score - settings_.penalty);
}

// A score equal to the threshold is already banned, and a peer without an entry is not.
bool PeerScores::is_banned(const PeerId& peer) const {
  auto it = scores_.find(peer);
  return it != scores_.end() && settings_.ban_threshold >= it->second.score;
}

const ScoreEntry* PeerScores::entry(const PeerId& peer) const {
  auto it = scores_.find(peer);
  return it == scores_.end() ? nullptr : &it->second;
}

// A score of 0 or more is dropped with the link, while a negative one waits for the peer's return.
// The limit grows with the number of linked peers to leave room for their entries beside the kept
// ones.
void PeerScores::on_link_end(const PeerId& peer, std::size_t linked_peers) {
  auto it = scores_.find(peer);
  if (it != scores_.end() && it->second.score >= 0.0) scores_.erase(it);
  const std::size_t limit = settings_.max_kept + linked_peers;
  while (scores_.size() > limit) {
    // The negative score closest to 0 is the least telling one.
    auto closest = scores_.end();
    // Each pass finds one entry to remove: among -5, -40 and 10 it picks -5, and 10 is not
    // considered.
    for (auto e = scores_.begin(); e != scores_.end(); ++e) {
      if (e->second.score < 0.0 &&
          (closest == scores_.end() || e->second.score > closest->second.score)) {
        closest = e;
      }
    }
    // When no negative score is left there is nothing this loop may remove, so it stops even above
    // the limit.
    if (closest == scores_.end()) break;
    scores_.erase(closest);
  }
}

// Joins the two ids at fixed offsets, hub first, so different pairs cannot produce the same key.
PairMemberMap::PairKey PairMemberMap::key(const HubId& hub, const ChannelId& channel) {
  PairKey k;
  std::memcpy(k.data(), hub.data(), 32);
  std::memcpy(k.data() + 32, channel.data(), 32);
  return k;
}

void PairMemberMap::insert(const HubId& hub, const ChannelId& channel, const PeerId& member,
                           std::uint64_t time) {
  // A repeated insert overwrites the member's time with the new one.
  pairs_[key(hub, channel)][member] = time;
}

void PairMemberMap::remove(const PeerId& member, const HubId& hub, const ChannelId& channel) {
  auto it = pairs_.find(key(hub, channel));
  if (it == pairs_.end()) return;
  it->second.erase(member);
  // Pairs without members are removed, so the map does not keep empty entries.
  if (it->second.empty()) pairs_.erase(it);
}

// There is no index by member, so this visits each pair.
void PairMemberMap::remove_member(const PeerId& member) {
  for (auto it = pairs_.begin(); it != pairs_.end();) {
    it->second.erase(member);
    if (it->second.empty()) {
      it = pairs_.erase(it);
    } else {
      ++it;
    }
  }
}

std::vector<std::pair<PeerId, std::uint64_t>> PairMemberMap::members(
    const HubId& hub, const ChannelId& channel) const {
  std::vector<std::pair<PeerId, std::uint64_t>> out;
  auto it = pairs_.find(key(hub, channel));
  if (it == pairs_.end()) return out;
  out.assign(it->second.begin(), it->second.end());
  std::sort(out.begin(), out.end());
  return out;
}

namespace {
// Presence records kept at most; a new peer beyond it pushes out the one heard from longest ago.
constexpr std::size_t kMaxPresenceRecords = 4096;
}  // namespace

std::optional<std::string> bounded_status_text(const std::optional<std::string>& text) {
  if (!text || text->size() <= kMaxStatusTextBytes) return text;
  std::size_t end = kMaxStatusTextBytes;
  // Back over continuation bytes (10xxxxxx) to the start of the character cut through.
  while (end > 0 && (static_cast<unsigned char>((*text)[end]) & 0xc0) == 0x80) --end;
  return text->substr(0, end);
}

// Keeps awake_ equal to the peers that are Online and not away, the set that mark_silent_idle
// walks. A change to a record's status or away flag has to be matched there.
void PresenceState::note(const PeerId& peer, const PresenceRecord& record) {
  if (record.status == static_cast<std::uint8_t>(net::PresenceStatus::Online) && !record.away)
    awake_.insert(peer);
  else
    awake_.erase(peer);
}

// Returns the record that was replaced, or nothing for a new peer, so the caller can tell what
// changed.
std::optional<PresenceRecord> PresenceState::set_presence(const PeerId& peer,
                                                          PresenceRecord record) {
  record.text = bounded_status_text(record.text);
  note(peer, record);
  std::optional<PresenceRecord> previous;
  auto it = presence.find(peer);
  if (it != presence.end()) {
    previous = std::move(it->second);
    it->second = std::move(record);
  } else {
    if (presence.size() >= kMaxPresenceRecords) {
      // A scan for the smallest time. The new peer has no record yet, so it cannot be the one
      // pushed out.
      auto oldest = presence.begin();
      for (auto at = presence.begin(); at != presence.end(); ++at)
        if (at->second.time < oldest->second.time) oldest = at;
      awake_.erase(oldest->first);
      presence.erase(oldest);
    }
    presence.emplace(peer, std::move(record));
  }
  return previous;
}

void PresenceState::erase(const PeerId& peer) {
  presence.erase(peer);
  awake_.erase(peer);
}

// Creates no record for an unknown peer. The stored status stays as it is, so a peer recorded as
// Offline remains so.
void PresenceState::heard_from(const PeerId& peer, std::uint64_t now) {
  auto it = presence.find(peer);
  if (it == presence.end()) return;
  it->second.time = now;
  it->second.away = false;
  note(peer, it->second);
}

void PresenceState::mark_silent_idle(std::uint64_t now, std::uint64_t threshold_ms) {
  for (auto peer = awake_.begin(); peer != awake_.end();) {
    auto it = presence.find(*peer);
    if (it == presence.end()) {
      peer = awake_.erase(peer);
      continue;
    }
    auto& record = it->second;
    // The first test keeps the unsigned subtraction from wrapping when the clock went back. With a
    // threshold of 300, a peer last heard at 1000 is still awake at 1300 and away at 1301.
    if (now > record.time && now - record.time > threshold_ms) {
      record.away = true;
      peer = awake_.erase(peer);
      continue;
    }
    ++peer;
  }
}

// Away changes what is shown, not what is stored, so clearing the flag in heard_from brings Online
// back. Other statuses are shown as they are.
std::uint8_t PresenceRecord::shown_status() const {
  if (away && status == static_cast<std::uint8_t>(net::PresenceStatus::Online))
    return static_cast<std::uint8_t>(net::PresenceStatus::Idle);
  return status;
}

// Replaces the record, dropping the status text, and takes the peer out of every typing list. A
// peer without a record gets one.
void mark_peer_offline(PresenceState& state, const PeerId& peer, std::uint64_t now) {
  state.set_presence(peer, PresenceRecord{static_cast<std::uint8_t>(net::PresenceStatus::Offline),
                                          std::nullopt, now});
  state.typing.remove_member(peer);
}

void IdSetMap::insert(const HubId& hub, const PeerId& peer) {
  sets_[hub].insert(peer);
}

void IdSetMap::remove(const HubId& hub, const PeerId& peer) {
  auto it = sets_.find(hub);
  if (it == sets_.end()) return;
  it->second.erase(peer);
  // A hub whose last peer leaves loses its entry as well.
  if (it->second.empty()) sets_.erase(it);
}

bool IdSetMap::contains(const HubId& hub, const PeerId& peer) const {
  auto it = sets_.find(hub);
  return it != sets_.end() && it->second.contains(peer);
}

// Scans every hub, as the sets are not indexed by peer; sorting gives a stable order.
std::vector<HubId> IdSetMap::keys_containing(const PeerId& peer) const {
  std::vector<HubId> out;
  for (const auto& [hub, peers] : sets_) {
    if (peers.contains(peer)) out.push_back(hub);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<PeerId> IdSetMap::peers(const HubId& hub) const {
  std::vector<PeerId> out;
  auto it = sets_.find(hub);
  if (it == sets_.end()) return out;
  out.assign(it->second.begin(), it->second.end());
  std::sort(out.begin(), out.end());
  return out;
}

// Returns nothing when the warning should be held back, otherwise the number held back since the
// last one logged. With an interval of 60000, a first warning at 0 returns 0, three more before
// 60000 are held back, and the next at 60000 returns 3. order_ runs from the most recently seen
// peer to the least, and peers_ holds iterators into it.
std::optional<std::uint64_t> WarningThrottle::admit(const PeerId& peer, std::string_view kind,
                                                    std::uint64_t now) {
  auto found = peers_.find(peer);
  if (found == peers_.end()) {
    // With room for no peers nothing is remembered and every warning passes; the loop below would
    // otherwise read the back of an empty list.
    if (settings_.max_peers == 0) return 0;
    while (peers_.size() >= settings_.max_peers) {
      // The map entry goes first because its key is read from the list node that pop_back
      // destroys.
      peers_.erase(order_.back().peer);
      order_.pop_back();
    }
    order_.push_front(Entry{peer, {}});
    found = peers_.emplace(peer, order_.begin()).first;
  } else {
    // Moves the node to the front without copying it, so the iterator stored in peers_ stays
    // valid.
    order_.splice(order_.begin(), order_, found->second);
  }
  auto& kinds = found->second->kinds;
  auto it = std::find_if(kinds.begin(), kinds.end(), [&](const Kind& k) { return k.name == kind; });
  if (it == kinds.end()) {
    kinds.push_back(Kind{std::string(kind), now, 0});
    return 0;
  }
  // A clock that went back counts as the interval having passed.
  if (now >= it->logged_at && now - it->logged_at < settings_.interval_ms) {
    ++it->held_back;
    return std::nullopt;
  }
  const std::uint64_t held_back = it->held_back;
  it->logged_at = now;
  it->held_back = 0;
  return held_back;
}

void WarningThrottle::forget(const PeerId& peer) {
  auto found = peers_.find(peer);
  if (found == peers_.end()) return;
  order_.erase(found->second);
  peers_.erase(found);
}

// Gives an empty text for 0, so callers can append the result without a test.
std::string suppressed_note(std::uint64_t held_back) {
  if (held_back == 0) return {};
  return " (suppressed " + std::to_string(held_back) + " more)";
}

// Unlike forget, this leaves the warning history alone and lets the score follow its own rule, so
// a negative score can outlast the link.
void PeerAdmission::on_link_end(const PeerId& peer, std::size_t linked_peers) {
  limiters.forget(peer);
  dht.forget_bucket(peer);
  relay.forget_bucket(peer);
  scores.on_link_end(peer, linked_peers);
}

void PeerAdmission::forget(const PeerId& peer) {
  limiters.forget(peer);
  dht.forget(peer);
  relay.forget(peer);
  scores.remove(peer);
  warnings.forget(peer);
}

}  // namespace vovere::supervisor
