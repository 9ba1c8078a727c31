// The holds of a join's first messages and file offers over plain state.
#include <gtest/gtest.h>

#include "relays/relayed_steps.hpp"

namespace vovere::relays {
namespace {

// A fixed time in milliseconds, so the end of a hold can be tested to the millisecond without a
// clock.
constexpr std::uint64_t kNow = 1'700'000'000'000;

core::Id32 id(std::uint8_t byte) {
  core::Id32 out;
  out.fill(byte);
  return out;
}

net::PeerMessage::ChannelMessage message(std::uint8_t n, const HubId& hub) {
  net::PeerMessage::ChannelMessage m;
  m.hub_id = hub;
  m.message_id = id(n);
  m.ciphertext = core::Bytes(16, n);
  return m;
}

// The hub is optional because an offer may name none, which is one of the cases below.
net::BlobManifest manifest(std::uint8_t n, std::optional<HubId> hub) {
  net::BlobManifest m;
  m.blob_id = id(n);
  m.file_name = "seeds.bin";
  m.chunk_count = 1;
  m.chunk_hashes = {id(n)};
  m.hub_id = hub;
  return m;
}

struct JoinSyncHold : ::testing::Test {
  SupervisorShared state{id(1)};
  const PeerId inviter = id(0xA1);
  const PeerId other = id(0xB2);
  const HubId hub = id(0x55);
};

TEST_F(JoinSyncHold, AFileOfferBeforeTheSyncComesBackWithTheMessagesWhenItIsAnswered) {
  struct Case {
    const char* what;
    PeerId from;
    std::optional<HubId> hub;
    bool held;
  };
  const Case cases[] = {
      {"the inviter's offer in the joined hub", inviter, hub, true},
      {"another peer's offer", other, hub, false},
      {"an offer in another hub", inviter, id(0x66), false},
      {"an offer naming no hub", inviter, std::nullopt, false},
  };
  // Opens the hold for this inviter and hub; the calls that follow depend on it.
  join_sync_pending(state, inviter, hub, kNow);
  ASSERT_TRUE(hold_for_join_sync(state, inviter, message(1, hub)));
  std::uint8_t n = 10;
  // The number goes up for refused offers too, so the four cases carry ids 10 to 13 and the one
  // that is held has id 10.
  for (const auto& c : cases)
    EXPECT_EQ(hold_manifest_for_join_sync(state, c.from, manifest(n++, c.hub)), c.held) << c.what;
  // A second offer after the refused ones shows that those left the hold open.
  ASSERT_TRUE(hold_manifest_for_join_sync(state, inviter, manifest(20, hub)));

  // Hands over the held messages and offers together and ends the hold.
  auto held = join_sync_answered(state, inviter, hub);
  ASSERT_EQ(held.held.size(), 1u);
  ASSERT_EQ(held.manifests.size(), 2u);
  // Offers come back in order of arrival, without 11, 12 and 13.
  EXPECT_EQ(held.manifests[0].blob_id, id(10));
  EXPECT_EQ(held.manifests[1].blob_id, id(20));
  // Answered once: nothing more is held for it.
  EXPECT_FALSE(hold_manifest_for_join_sync(state, inviter, manifest(21, hub)));
  EXPECT_TRUE(join_sync_answered(state, inviter, hub).manifests.empty());
}

TEST_F(JoinSyncHold, MessagesAndOffersShareOneBoundAndOffersEndWithAnUnansweredHold) {
  join_sync_pending(state, inviter, hub, kNow);
  std::size_t kept = 0;
  // Adding the returned bool counts the messages that were accepted. They fill half of the bound.
  for (std::size_t i = 0; i < supervisor::kMaxSyncHeldMessages / 2; ++i)
    kept += hold_for_join_sync(state, inviter, message(static_cast<std::uint8_t>(i), hub));
  // As many offers as the whole bound are tried, but half the places are taken. With a bound for
  // each kind, the total would be one and a half times the maximum.
  for (std::size_t i = 0; i < supervisor::kMaxSyncHeldMessages; ++i)
    kept +=
        hold_manifest_for_join_sync(state, inviter, manifest(static_cast<std::uint8_t>(i), hub));
  EXPECT_EQ(kept, supervisor::kMaxSyncHeldMessages);

  // Still within its time, the hold stays.
  EXPECT_TRUE(expired_join_sync_holds(state, inviter, kNow + supervisor::kSyncHoldMs - 1).empty());
  // The limit is inclusive: one millisecond earlier nothing had expired, and at exactly
  // kSyncHoldMs the hold ends.
  auto late = expired_join_sync_holds(state, inviter, kNow + supervisor::kSyncHoldMs);
  // What comes back is the messages, half of the bound. The offers are not handed over, and the
  // next check shows that they went with the hold.
  EXPECT_EQ(late.size(), supervisor::kMaxSyncHeldMessages / 2);
  EXPECT_TRUE(join_sync_answered(state, inviter, hub).manifests.empty());
}

}  // namespace
}  // namespace vovere::relays
