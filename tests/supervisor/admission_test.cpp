/*
 * Drives per-peer admission and presence state through its limits: token buckets, abusive marks,
 * scores, warning throttling, presence and typing records, and a map of id sets. Where time
 * matters it is passed in as a Unix-ms argument, so refills, expiries and held-back counts are
 * checked on exact millisecond edges without sleeping. Each test builds its own objects and shares
 * nothing with the others. Inside a test the order of calls matters, because one call spends,
 * marks or evicts what a later assertion reads.
 */
#include "supervisor/admission.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

namespace vovere::supervisor {
namespace {

// The same n gives the same id again, so tests rebuild ids instead of storing them.
PeerId peer(std::uint8_t n) {
  PeerId id{};
  id[0] = n;
  id[31] = 0x5a;
  return id;
}

// The number sits in byte 1, not byte 0 as in peer(), so hub(1) and peer(1) differ in content too.
HubId hub(std::uint8_t n) {
  HubId id{};
  id[1] = n;
  return id;
}

// A Unix-ms moment well after 1970, so that a new bucket's first refill is capped.
constexpr std::uint64_t kNow = 1'760'000'000'000;

// Thirty calls drain the bucket. At 5 tokens a second, 199 ms bring 995 thousandths, short of the
// 1000 that one call costs, and 200 ms bring exactly 1000. The refused call at +199 must therefore
// not lose the fraction gathered so far. The second call at +200 fails because that one token is
// spent.
TEST(RateLimiter, GeneralBurstThenOneTokenPer200Ms) {
  PeerRateLimiters limiters;
  const auto p = peer(1);
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(limiters.general.allow(p, kNow)) << i;
  EXPECT_FALSE(limiters.general.allow(p, kNow));
  EXPECT_FALSE(limiters.general.allow(p, kNow + 199));
  EXPECT_TRUE(limiters.general.allow(p, kNow + 200));
  EXPECT_FALSE(limiters.general.allow(p, kNow + 200));
  // Another peer has its own full bucket.
  EXPECT_TRUE(limiters.general.allow(peer(2), kNow));
}

// A burst of 4000 is two seconds' worth at 2 tokens per millisecond, so one millisecond after
// draining it exactly two calls pass and the third is refused.
TEST(RateLimiter, MediaBurstAndTwoTokensPerMillisecond) {
  PeerRateLimiters limiters;
  const auto p = peer(1);
  for (int i = 0; i < 4000; ++i) ASSERT_TRUE(limiters.media.allow(p, kNow)) << i;
  EXPECT_FALSE(limiters.media.allow(p, kNow));
  EXPECT_TRUE(limiters.media.allow(p, kNow + 1));
  EXPECT_TRUE(limiters.media.allow(p, kNow + 1));
  EXPECT_FALSE(limiters.media.allow(p, kNow + 1));
}

// The refill time may only move forward. If the call made 10 s in the past had set last_refill
// back, the final call at kNow would see 10 s elapsed, refill at 5 tokens a second and pass.
TEST(RateLimiter, ClockGoingBackRefillsNothing) {
  RateLimiter limiter(5.0, 2);
  const auto p = peer(1);
  ASSERT_TRUE(limiter.allow(p, kNow));
  // Tokens are held in thousandths: a burst of 2 is 2000, and one call takes 1000.
  ASSERT_EQ(limiter.bucket(p)->tokens, 1000u);
  EXPECT_TRUE(limiter.allow(p, kNow - 10'000));
  EXPECT_EQ(limiter.bucket(p)->last_refill, kNow);
  EXPECT_FALSE(limiter.allow(p, kNow - 10'000));
  EXPECT_FALSE(limiter.allow(p, kNow));
}

// A rate becomes whole thousandths per second: 0.5 gives 500, negative and NaN rates give 0, and a
// rate too large for 64 bits gives the maximum. Such a rate times a long elapsed time exceeds 64
// bits as well, so the refill has to stop at the capacity, 3 * 1000 = 3000.
TEST(TokenBucket, RefillSaturatesInsteadOfOverflowing) {
  struct Case {
    const char* name;
    double rate;
    std::uint64_t expected_rate;
  };
  const Case cases[] = {
      {"negative", -3.0, 0},
      {"nan", std::nan(""), 0},
      {"fraction", 0.5, 500},
      {"huge", 1e30, std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refill_rate_thousandths(c.rate), c.expected_rate);
    auto b = TokenBucket::full(3, refill_rate_thousandths(c.rate));
    // Emptying the bucket first gives the refill something to add.
    EXPECT_TRUE(b.charge(3000, kNow));
    b.refill(std::numeric_limits<std::uint64_t>::max());
    EXPECT_LE(b.tokens, 3000u);
  }
}

// Six stores at cost 4 use up 24 tokens, after which even cost 1 is refused. The edge between 166
// and 167 ms fits 6 tokens a second: 166 * 6 = 996 thousandths is too little, 167 * 6 = 1002 is
// enough.
TEST(DhtRequestLimiter, StoresCostFourAndAbusivePeersAreRefusedWithAFullBucket) {
  DhtRequestLimiter dht;
  const auto p = peer(1);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(dht.check(p, 4, kNow)) << i;
  EXPECT_FALSE(dht.check(p, 4, kNow));
  EXPECT_FALSE(dht.check(p, 1, kNow));
  EXPECT_FALSE(dht.check(p, 1, kNow + 166));
  EXPECT_TRUE(dht.check(p, 1, kNow + 167));

  // This peer has not been checked before, so it has no bucket yet. The mark is consulted first,
  // and the one bucket counted below is that of the first peer.
  const auto q = peer(2);
  dht.mark_abusive(q, kNow);
  EXPECT_FALSE(dht.check(q, 1, kNow));
  EXPECT_EQ(dht.bucket_count(), 1u);  // the refusal touched no bucket
}

// A mark is kept apart from the bucket: forget_bucket drops only the bucket, while forget drops
// the mark as well. The mark refuses up to mark_ms - 1 and has ended at exactly mark_ms after it
// was set.
TEST(AbusiveSet, MarksOutliveTheLinkExpireAndAreBounded) {
  AbusiveSettings settings;
  settings.mark_ms = 600'000;
  settings.max_marks = 3;
  RelayRequestLimiter relay(1.0, 6, settings);
  const auto p = peer(1);
  relay.mark_abusive(p, kNow);
  relay.forget_bucket(p);  // the link ended
  EXPECT_FALSE(relay.check(p, kNow + 599'999));
  EXPECT_TRUE(relay.check(p, kNow + 600'000));

  // A fourth mark pushes out the oldest.
  relay.mark_abusive(peer(2), kNow + 1);
  relay.mark_abusive(peer(3), kNow + 2);
  relay.mark_abusive(peer(4), kNow + 3);
  relay.mark_abusive(peer(5), kNow + 4);
  // Peers 2 to 5 were marked in that order with room for three, so the mark of peer 2 went. None
  // of the others has expired by kNow + 5.
  EXPECT_EQ(relay.abusive_count(kNow + 5), 3u);
  EXPECT_FALSE(relay.is_abusive(peer(2), kNow + 5));
  EXPECT_TRUE(relay.is_abusive(peer(5), kNow + 5));
  // The disconnect command forgets the mark too.
  relay.forget(peer(5));
  EXPECT_FALSE(relay.is_abusive(peer(5), kNow + 5));
}

// Each penalty takes 10 and the ban includes its threshold: four penalties give -40 and no ban,
// the fifth gives -50 and a ban. Eleven would give -110, but the score stops at -100 while
// violation_count goes on to 11. A peer without an entry is not banned.
TEST(PeerScores, ClampBanThresholdAndRewards) {
  PeerScores scores;
  const auto p = peer(1);
  EXPECT_FALSE(scores.is_banned(p));
  for (int i = 0; i < 4; ++i) scores.penalize(p);
  EXPECT_FALSE(scores.is_banned(p));
  scores.penalize(p);
  EXPECT_DOUBLE_EQ(scores.entry(p)->score, -50.0);
  EXPECT_TRUE(scores.is_banned(p));
  for (int i = 0; i < 6; ++i) scores.penalize(p);
  EXPECT_DOUBLE_EQ(scores.entry(p)->score, -100.0);
  EXPECT_EQ(scores.entry(p)->violation_count, 11u);

  const auto q = peer(2);
  // More rewards than the upper limit of 100 needs: the score stops there and good_count still
  // counts each one.
  for (int i = 0; i < 2000; ++i) scores.reward(q);
  EXPECT_DOUBLE_EQ(scores.entry(q)->score, 100.0);
  EXPECT_EQ(scores.entry(q)->good_count, 2000u);
}

// A negative score outlives its link, so reconnecting does not wipe out penalties. max_kept bounds
// how many such scores remain, and the lowest ones are preferred.
TEST(PeerScores, LinkEndKeepsOnlyBoundedNegativeScores) {
  PeerScoreSettings settings;
  settings.max_kept = 2;
  PeerScores scores(settings);
  scores.reward(peer(1));
  scores.on_link_end(peer(1), 0);
  EXPECT_EQ(scores.entry(peer(1)), nullptr);  // a non-negative score goes

  // -10, -20, -30: the third kept one pushes out the score closest to 0.
  for (std::uint8_t n = 2; n <= 4; ++n) {
    for (int i = 0; i < n - 1; ++i) scores.penalize(peer(n));
    scores.on_link_end(peer(n), 0);
  }
  EXPECT_EQ(scores.entry(peer(2)), nullptr);
  ASSERT_NE(scores.entry(peer(3)), nullptr);
  ASSERT_NE(scores.entry(peer(4)), nullptr);
  // A banned peer that reconnects resumes with its score.
  EXPECT_DOUBLE_EQ(scores.entry(peer(4))->score, -30.0);
}

// Ending the link gives the peer a full general bucket on its next connection but leaves its -10
// in place. Only forget removes the score too.
TEST(PeerAdmission, LinkEndResetsBucketsButNotTheScore) {
  PeerAdmission admission;
  const auto p = peer(1);
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(admission.limiters.general.allow(p, kNow));
  ASSERT_FALSE(admission.limiters.general.allow(p, kNow));
  admission.scores.penalize(p);
  admission.on_link_end(p, 0);
  EXPECT_TRUE(admission.limiters.general.allow(p, kNow));
  EXPECT_DOUBLE_EQ(admission.scores.entry(p)->score, -10.0);
  admission.forget(p);
  EXPECT_EQ(admission.scores.entry(p), nullptr);
}

TEST(WarningThrottle, RepeatsComeBackEachIntervalWithTheCountHeldBack) {
  WarningThrottle throttle;
  struct Step {
    std::uint8_t peer;
    const char* kind;
    std::uint64_t at;
    // Empty when the warning is held back; otherwise the number held back since the last one that
    // was logged.
    std::optional<std::uint64_t> logged;
  };
  // The interval runs from the last logged warning, per peer and kind. The two held back at +1 and
  // +9,999 are reported as 2 at +10,000. The one at +10,001 is reported as 1 when the clock
  // returns to kNow, and from that new start +30,000 is past the interval with nothing held back.
  const Step steps[] = {
      {1, "voice data", kNow, 0},
      {1, "voice data", kNow + 1, std::nullopt},
      {1, "voice data", kNow + 9'999, std::nullopt},
      // Another kind and another peer have their own first warning.
      {1, "typing update", kNow + 9'999, 0},
      {2, "voice data", kNow + 9'999, 0},
      {1, "voice data", kNow + 10'000, 2},
      {1, "voice data", kNow + 10'001, std::nullopt},
      // A clock that went back does not keep a warning held back for ever.
      {1, "voice data", kNow, 1},
      {1, "voice data", kNow + 30'000, 0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(::testing::Message() << step.kind << " at +" << step.at - kNow);
    EXPECT_EQ(throttle.admit(peer(step.peer), step.kind, step.at), step.logged);
  }
  throttle.forget(peer(1));
  // Just 1 ms after a logged warning this would be held back, had forget not dropped the peer's
  // state.
  EXPECT_EQ(throttle.admit(peer(1), "voice data", kNow + 30'001), std::optional<std::uint64_t>(0));
  EXPECT_EQ(suppressed_note(0), "");
  EXPECT_EQ(suppressed_note(24), " (suppressed 24 more)");
}

// A warning that is held back still counts as use. After peer 1 repeats, the order from least
// recent is 2, 3, 1, so peer 4 takes the place of peer 2.
TEST(WarningThrottle, IsBoundedAndLetsTheLeastRecentlyWarnedPeerGo) {
  WarningThrottle throttle(WarningThrottleSettings{.interval_ms = 10'000, .max_peers = 3});
  for (std::uint8_t p = 1; p <= 3; ++p)
    ASSERT_EQ(throttle.admit(peer(p), "k", kNow), std::optional<std::uint64_t>(0));
  // Peer 1 is warned about again (held back): peer 2 is now the least recent.
  EXPECT_EQ(throttle.admit(peer(1), "k", kNow + 1), std::nullopt);
  EXPECT_EQ(throttle.admit(peer(4), "k", kNow + 2), std::optional<std::uint64_t>(0));
  EXPECT_EQ(throttle.size(), 3u);
  // Being held back shows that peers 1 and 3 kept their entries. Peer 2 gets a first warning
  // again, which in turn pushes out peer 4, now the least recent.
  EXPECT_EQ(throttle.admit(peer(1), "k", kNow + 3), std::nullopt);
  EXPECT_EQ(throttle.admit(peer(3), "k", kNow + 3), std::nullopt);
  EXPECT_EQ(throttle.admit(peer(2), "k", kNow + 3), std::optional<std::uint64_t>(0))
      << "peer 2 was let go";
  EXPECT_EQ(throttle.size(), 3u);
}

TEST(PresenceState, TenThousandFreshIdentitiesLeaveAtMost4096RecordsAndTheOldestGo) {
  PresenceState state;
  // peer() can make only 256 ids, so the counter is copied into the first four bytes instead.
  const auto nth = [](std::uint32_t i) {
    PeerId id{};
    std::memcpy(id.data(), &i, sizeof i);
    id[31] = 1;
    return id;
  };
  for (std::uint32_t i = 0; i < 10'000; ++i) state.set_presence(nth(i), PresenceRecord{0, std::nullopt, kNow + i});
  EXPECT_EQ(state.presence.size(), 4096u);
  EXPECT_FALSE(state.presence.contains(nth(0)));
  // With 10,000 records written, the last 4096 are numbers 5904 to 9999; 5903 is the newest one
  // that had to go.
  EXPECT_FALSE(state.presence.contains(nth(10'000 - 4097)));
  EXPECT_TRUE(state.presence.contains(nth(10'000 - 4096)));
  EXPECT_TRUE(state.presence.contains(nth(9'999)));
  // A known peer's update replaces its record without pushing anyone out.
  state.set_presence(nth(9'999), PresenceRecord{2, "busy", kNow});
  EXPECT_EQ(state.presence.size(), 4096u);
}

TEST(PresenceState, OfflineClearsTypingAndEmptyPairsGo) {
  PresenceState state;
  const auto a = peer(1);
  const auto b = peer(2);
  const ChannelId c1 = hub(7);
  state.set_presence(a, PresenceRecord{0, std::nullopt, kNow});
  // Peer a types in two hubs and b in one of them. Taking a offline empties the pair of hub 2,
  // which disappears, and leaves b alone in the pair of hub 1.
  state.typing.insert(hub(1), c1, a, kNow);
  state.typing.insert(hub(1), c1, b, kNow);
  state.typing.insert(hub(2), c1, a, kNow);
  mark_peer_offline(state, a, kNow + 5);
  EXPECT_EQ(state.presence.at(a), (PresenceRecord{3, std::nullopt, kNow + 5}));
  EXPECT_EQ(state.typing.pair_count(), 1u);
  EXPECT_EQ(state.typing.members(hub(1), c1).size(), 1u);
  // remove takes the peer first, whereas insert takes it after the channel.
  state.typing.remove(b, hub(1), c1);
  EXPECT_EQ(state.typing.pair_count(), 0u);
  state.typing.remove(b, hub(1), c1);  // absent: no-op

  // set_presence hands back the record it replaced, or nothing for a peer that had none, so a
  // caller can compare old and new.
  auto previous = state.set_presence(b, PresenceRecord{2, "busy", kNow});
  EXPECT_FALSE(previous.has_value());
  previous = state.set_presence(b, PresenceRecord{0, std::nullopt, kNow + 1});
  ASSERT_TRUE(previous.has_value());
  EXPECT_EQ(previous->text, "busy");
}

// heard_from moves only the time. Even an announced offline status stays, and the text is kept.
TEST(PresenceState, TrafficRefreshesTheTimeAndKeepsTheAnnouncedStatus) {
  // Status bytes: 0 online, 1 idle, 2 do not disturb, 3 offline.
  struct Row {
    std::uint8_t status;
    std::uint8_t after;
  };
  const Row rows[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}};
  PresenceState state;
  for (std::size_t i = 0; i < std::size(rows); ++i)
    state.set_presence(peer(static_cast<std::uint8_t>(i + 1)), PresenceRecord{rows[i].status, "text", kNow});
  for (std::size_t i = 0; i < std::size(rows); ++i) state.heard_from(peer(static_cast<std::uint8_t>(i + 1)), kNow + 9);
  state.heard_from(peer(9), kNow + 9);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(static_cast<int>(rows[i].status));
    EXPECT_EQ(state.presence.at(peer(static_cast<std::uint8_t>(i + 1))),
              (PresenceRecord{rows[i].after, "text", kNow + 9}));
  }
  EXPECT_FALSE(state.presence.contains(peer(9))) << "traffic alone makes no record";
}

// Silence is a mark beside the announced status, not a change of it. shown_status combines the two
// and turns only online into idle, so traffic can restore the display without a new announcement.
TEST(PresenceState, SilenceShowsAnOnlinePeerIdleUntilItIsHeardFromAgain) {
  struct Row {
    const char* name;
    std::uint8_t announced;
    std::uint8_t shown_when_silent;
  };
  const Row rows[] = {
      {"online turns idle", 0, 1},
      {"an announced idle stays idle", 1, 1},
      {"do not disturb stays", 2, 2},
      {"offline stays", 3, 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PresenceState state;
    const auto p = peer(1);
    state.set_presence(p, PresenceRecord{row.announced, std::nullopt, kNow});
    // The peer has been silent for 300,001 ms, one more than the limit passed in.
    state.mark_silent_idle(kNow + 300'001, 300'000);
    EXPECT_EQ(state.presence.at(p).shown_status(), row.shown_when_silent);
    state.heard_from(p, kNow + 300'002);
    EXPECT_EQ(state.presence.at(p).shown_status(), row.announced) << "traffic clears only the mark";
    EXPECT_EQ(state.presence.at(p).status, row.announced);
  }
}

// size counts keys, not members: hub 1 still holds two peers when it reads 1. Removing the last
// member removes the key, and contains on a missing key answers false. keys_containing is compared
// as an ordered list.
TEST(IdSetMap, KeysExistWhileTheirSetsAreNonEmpty) {
  IdSetMap sets;
  sets.insert(hub(1), peer(1));
  sets.insert(hub(1), peer(2));
  sets.insert(hub(2), peer(1));
  EXPECT_EQ(sets.keys_containing(peer(1)), (std::vector<HubId>{hub(1), hub(2)}));
  sets.remove(hub(2), peer(1));
  EXPECT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets.keys_containing(peer(1)), (std::vector<HubId>{hub(1)}));
  sets.remove(hub(1), peer(1));
  sets.remove(hub(1), peer(2));
  EXPECT_EQ(sets.size(), 0u);
  EXPECT_FALSE(sets.contains(hub(1), peer(2)));
}

}  // namespace
}  // namespace vovere::supervisor
