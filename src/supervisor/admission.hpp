#pragma once
// Per-peer admission state shared by the connection tasks: token-bucket limiters, the request
// limiters with their abusive marks, peer scores, presence, typing and hub peer sets. Plain
// tables: the caller holds the supervisor's shared lock, nothing here awaits or owns a timer,
// and buckets refill when they are consulted. Times are Unix milliseconds.

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "core/keyed_hash.hpp"

namespace vovere::supervisor {

using core::HubId;
using core::PeerId;
using ChannelId = core::Id32;

// Tokens in thousandths; a message costs kTokenCost.
inline constexpr std::uint64_t kTokenCost = 1000;

// Thousandths of a token per second for a rate in tokens per second, saturating; negative
// and NaN give 0.
[[nodiscard]] std::uint64_t refill_rate_thousandths(double tokens_per_second);

struct TokenBucket {
  std::uint64_t tokens = 0;
  std::uint64_t refill_rate = 0;
  std::uint64_t last_refill = 0;
  std::uint32_t burst = 0;

  // Full, never refilled.
  static TokenBucket full(std::uint32_t burst, std::uint64_t refill_rate);

  std::uint64_t capacity() const { return std::uint64_t{burst} * kTokenCost; }
  // Adds what the time since the last refill earned; a clock that did not advance or went back
  // changes nothing.
  void refill(std::uint64_t now);
  // Refills, then takes cost thousandths when there are that many; false leaves the bucket as
  // it was after the refill.
  [[nodiscard]] bool charge(std::uint64_t cost, std::uint64_t now);
};

// One bucket per peer under one rate and burst.
class RateLimiter {
 public:
  RateLimiter(double tokens_per_second, std::uint32_t burst);

  // Charges one token.
  [[nodiscard]] bool allow(const PeerId& peer, std::uint64_t now) { return charge(peer, kTokenCost, now); }
  [[nodiscard]] bool charge(const PeerId& peer, std::uint64_t cost, std::uint64_t now);
  void forget(const PeerId& peer) { buckets_.erase(peer); }
  std::size_t size() const { return buckets_.size(); }
  const TokenBucket* bucket(const PeerId& peer) const;

 private:
  std::uint64_t refill_rate_;
  std::uint32_t burst_;
  core::KeyedMap<PeerId, TokenBucket> buckets_;
};

struct RateLimiterSettings {
  double general_rate = 5.0;
  std::uint32_t general_burst = 30;
  double media_rate = 2000.0;
  std::uint32_t media_burst = 4000;
};

// The general limiter (control and request kinds) and the media limiter.
struct PeerRateLimiters {
  explicit PeerRateLimiters(const RateLimiterSettings& s = {})
      : general(s.general_rate, s.general_burst), media(s.media_rate, s.media_burst) {}
  RateLimiter general;
  RateLimiter media;

  void forget(const PeerId& peer) {
    general.forget(peer);
    media.forget(peer);
  }
};

struct AbusiveSettings {
  // A mark lasts this long, whether or not the peer's link ends.
  std::uint64_t mark_ms = 600'000;
  // Marks kept at most; the oldest goes first.
  std::size_t max_marks = 1024;
};

// Peers refused outright for a while. Marks outlive links; they expire, and the set is bounded.
class AbusiveSet {
 public:
  explicit AbusiveSet(const AbusiveSettings& s = {}) : settings_(s) {}

  void mark(const PeerId& peer, std::uint64_t now);
  // An expired mark is dropped here.
  [[nodiscard]] bool contains(const PeerId& peer, std::uint64_t now);
  void forget(const PeerId& peer) { marks_.erase(peer); }
  // Marks not yet expired.
  std::size_t live_count(std::uint64_t now) const;

 private:
  AbusiveSettings settings_;
  // Peer to the time of its mark.
  core::KeyedMap<PeerId, std::uint64_t> marks_;
};

// A request limiter: per-peer buckets whose costs the caller names in whole tokens, and the
// set of peers marked abusive, which is consulted first.
class RequestLimiter {
 public:
  RequestLimiter(double tokens_per_second, std::uint32_t burst, const AbusiveSettings& abusive = {})
      : buckets_(tokens_per_second, burst), abusive_(abusive) {}

  [[nodiscard]] bool check(const PeerId& peer, std::uint32_t cost_tokens, std::uint64_t now);
  void mark_abusive(const PeerId& peer, std::uint64_t now) { abusive_.mark(peer, now); }
  [[nodiscard]] bool is_abusive(const PeerId& peer, std::uint64_t now) { return abusive_.contains(peer, now); }
  std::size_t abusive_count(std::uint64_t now) const { return abusive_.live_count(now); }
  // At a link's end: the bucket only; the mark stays until it expires.
  void forget_bucket(const PeerId& peer) { buckets_.forget(peer); }
  // At the disconnect command: bucket and mark.
  void forget(const PeerId& peer) {
    buckets_.forget(peer);
    abusive_.forget(peer);
  }
  std::size_t bucket_count() const { return buckets_.size(); }

 private:
  RateLimiter buckets_;
  AbusiveSet abusive_;
};

// DHT requests: burst 24, 6 per second; FindNode, FindValue and DhtPing cost 1, Store 4.
struct DhtRequestLimiter : RequestLimiter {
  explicit DhtRequestLimiter(double rate = 6.0, std::uint32_t burst = 24, const AbusiveSettings& a = {})
      : RequestLimiter(rate, burst, a) {}
};

// Relay requests: burst 6, 1 per second, each costs 1.
struct RelayRequestLimiter : RequestLimiter {
  explicit RelayRequestLimiter(double rate = 1.0, std::uint32_t burst = 6, const AbusiveSettings& a = {})
      : RequestLimiter(rate, burst, a) {}
  [[nodiscard]] bool check(const PeerId& peer, std::uint64_t now) { return RequestLimiter::check(peer, 1, now); }
};

struct ScoreEntry {
  double score = 0.0;
  std::uint64_t good_count = 0;
  std::uint64_t violation_count = 0;
};

struct PeerScoreSettings {
  double ban_threshold = -50.0;
  double reward = 0.1;
  double penalty = 10.0;
  // Negative scores kept for peers whose links ended.
  std::size_t max_kept = 4096;
};

// Reputation in -100..100, kept across links so that a ban outlives a reconnect.
class PeerScores {
 public:
  explicit PeerScores(const PeerScoreSettings& s = {}) : settings_(s) {}

  void reward(const PeerId& peer);
  void penalize(const PeerId& peer);
  // The peer has an entry and its score is at or below the ban threshold.
  [[nodiscard]] bool is_banned(const PeerId& peer) const;
  const ScoreEntry* entry(const PeerId& peer) const;
  void remove(const PeerId& peer) { scores_.erase(peer); }
  // At the end of the peer's registered link: a score of 0 or more is dropped; negative ones
  // stay, at most max_kept of them beyond the peers still linked (the one closest to 0 goes).
  void on_link_end(const PeerId& peer, std::size_t linked_peers);
  std::size_t size() const { return scores_.size(); }

 private:
  PeerScoreSettings settings_;
  core::KeyedMap<PeerId, ScoreEntry> scores_;
};

// Status: the byte of net::PresenceStatus (0 online ... 3 offline) as the peer announced it;
// `away` is this node's mark of a silent online peer, kept apart so that traffic clears only
// the mark and an announced idle stays idle.
struct PresenceRecord {
  std::uint8_t status = 0;
  std::optional<std::string> text;
  std::uint64_t time = 0;
  bool away = false;
  // The status to show: an online peer marked away shows as idle.
  std::uint8_t shown_status() const;
  bool operator==(const PresenceRecord&) const = default;
};

using PeerStateMap = core::KeyedMap<PeerId, PresenceRecord>;

// The typing table: (hub, channel) to member to time; a pair exists while it lists a member.
class PairMemberMap {
 public:
  void insert(const HubId& hub, const ChannelId& channel, const PeerId& member, std::uint64_t time);
  void remove(const PeerId& member, const HubId& hub, const ChannelId& channel);
  // Removes the member from every pair.
  void remove_member(const PeerId& member);
  // Members typing in the pair, with their times.
  std::vector<std::pair<PeerId, std::uint64_t>> members(const HubId& hub, const ChannelId& channel) const;
  std::size_t pair_count() const { return pairs_.size(); }

 private:
  using PairKey = core::ByteArray<64>;
  static PairKey key(const HubId& hub, const ChannelId& channel);
  core::KeyedMap<PairKey, core::KeyedMap<PeerId, std::uint64_t>> pairs_;
};

// The most bytes of a status text kept or shown.
inline constexpr std::size_t kMaxStatusTextBytes = 256;
// The text cut to at most kMaxStatusTextBytes, at a character boundary (the text is UTF-8).
std::optional<std::string> bounded_status_text(const std::optional<std::string>& text);

// Presence and typing, one record of the shared state. A record's time is this node's: when
// it last heard from the peer, never a time the peer supplies.
struct PresenceState {
  // Read freely; changed only through the operations below.
  PeerStateMap presence;
  PairMemberMap typing;

  // The previous record, if any. The text is kept within kMaxStatusTextBytes.
  std::optional<PresenceRecord> set_presence(const PeerId& peer, PresenceRecord record);
  void erase(const PeerId& peer);
  // Traffic from the peer: a record it has takes the time and loses its away mark.
  void heard_from(const PeerId& peer, std::uint64_t now);
  // Online records silent for longer than `threshold_ms` (strictly) are marked away. Walks
  // only the online records that are not yet away.
  void mark_silent_idle(std::uint64_t now, std::uint64_t threshold_ms);
  std::size_t awake_count() const { return awake_.size(); }

 private:
  // The records with status online and no away mark.
  core::KeyedSet<PeerId> awake_;
  void note(const PeerId& peer, const PresenceRecord& record);
};

// Offline now, with no text, and no longer typing anywhere.
void mark_peer_offline(PresenceState& state, const PeerId& peer, std::uint64_t now);

// Hub to the peers recorded as taking part in it; a hub exists while its set is non-empty.
class IdSetMap {
 public:
  void insert(const HubId& hub, const PeerId& peer);
  void remove(const HubId& hub, const PeerId& peer);
  [[nodiscard]] bool contains(const HubId& hub, const PeerId& peer) const;
  std::vector<HubId> keys_containing(const PeerId& peer) const;
  std::vector<PeerId> peers(const HubId& hub) const;
  std::size_t size() const { return sets_.size(); }

 private:
  core::KeyedMap<HubId, core::KeyedSet<PeerId>> sets_;
};

struct WarningThrottleSettings {
  // A repeated warning is logged again at most this often.
  std::uint64_t interval_ms = 10'000;
  // Peers tracked at most; the one warned about least recently goes first.
  std::size_t max_peers = 4096;
};

// Repeated warnings about one peer and kind: the first is logged, later ones at most once an
// interval, each telling how many were held back since the last one logged.
class WarningThrottle {
 public:
  explicit WarningThrottle(const WarningThrottleSettings& s = {}) : settings_(s) {}

  // Empty when this warning is held back; else the number held back before it.
  [[nodiscard]] std::optional<std::uint64_t> admit(const PeerId& peer, std::string_view kind,
                                                   std::uint64_t now);
  void forget(const PeerId& peer);
  std::size_t size() const { return peers_.size(); }

 private:
  struct Kind {
    std::string name;
    std::uint64_t logged_at = 0;
    std::uint64_t held_back = 0;
  };
  struct Entry {
    PeerId peer{};
    std::vector<Kind> kinds;
  };
  WarningThrottleSettings settings_;
  // Most recently warned first.
  std::list<Entry> order_;
  core::KeyedMap<PeerId, std::list<Entry>::iterator> peers_;
};

// " (suppressed n more)" after a warning that others were held back before, else nothing.
std::string suppressed_note(std::uint64_t held_back);

// Everything admission keeps per peer, with the two ways a peer is forgotten.
struct PeerAdmission {
  PeerRateLimiters limiters;
  DhtRequestLimiter dht;
  RelayRequestLimiter relay;
  PeerScores scores;
  WarningThrottle warnings;

  // The peer's registered link ended: buckets go, marks and a negative score stay.
  void on_link_end(const PeerId& peer, std::size_t linked_peers);
  // The disconnect command: every entry of the peer, its score and marks included.
  void forget(const PeerId& peer);
};

}  // namespace vovere::supervisor
