/*
 * Exercises the path a channel message takes when a hub member is offline. Messages come from
 * message_from, go through cache_for_offline_members into a cache, and are read back by recipient,
 * by field or by message id. One test runs two real nodes, to show that a held copy still decrypts
 * after the detour. The later tests cover the per-peer queues of recent sends, which
 * requeue_to_store_forward empties into the same kind of cache when a peer drops away. Times are
 * passed in as plain numbers, so nothing here depends on the real clock.
 */
#include "supervisor/store_forward_caching.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "app/node.hpp"
#include "crypto/identity.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vovere::supervisor {
namespace {

core::Id32 filled(std::uint8_t b) {
  core::Id32 out;
  out.fill(b);
  return out;
}

// Only the sender varies. The content is 100 bytes and the signature 64, sizes that the
// total_bytes check below counts on.
app::ChannelMessageFields message_from(std::uint8_t sender) {
  app::ChannelMessageFields m;
  m.hub_id = filled(0xA0);
  m.channel_id = filled(0xA1);
  m.message_id = filled(0xA2);
  m.sender = filled(sender);
  m.index = 41;
  m.sealed_content = core::Bytes(100, 0x33);
  m.signature = core::Bytes(64, 0x44);
  return m;
}

// Lists a recipient once per held message, so a message filed twice shows up as a repeated id. The
// ids come out in the cache's iteration order, and callers compare them with an ordered vector.
std::vector<core::Id32> recipients(const storage::StoreForwardCache& cache) {
  std::vector<core::Id32> out;
  for (const auto& [recipient, list] : cache.entries) {
    for (const auto& m : list) {
      EXPECT_EQ(m.recipient, recipient);
      out.push_back(recipient);
    }
  }
  return out;
}

// The local peer is 1. In the second case neither 1 nor 2 is in the reachable set, yet nothing is
// filed: the sender and the local node are skipped by identity, not by reachability.
TEST(CacheForOfflineMembers, FilesOnlyForUnreachableOtherMembers) {
  const PeerId local = filled(1);
  struct Case {
    const char* name;
    std::vector<PeerId> members;
    std::vector<PeerId> reachable;
    std::vector<PeerId> filed;
  };
  // The sender is 2 throughout.
  const Case cases[] = {
      {"others reachable", {filled(1), filled(2), filled(3)}, {filled(3)}, {}},
      {"sender and local unreachable", {filled(1), filled(2)}, {}, {}},
      {"one offline", {filled(1), filled(2), filled(3), filled(4)}, {filled(3)}, {filled(4)}},
      {"all offline", {filled(2), filled(3), filled(4)}, {}, {filled(3), filled(4)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storage::StoreForwardCache cache;
    events::PeerIdSet reachable(c.reachable.begin(), c.reachable.end());
    cache_for_offline_members(cache, local, c.members, reachable, message_from(2), 5000);
    EXPECT_EQ(recipients(cache), c.filed);
  }
}

TEST(CacheForOfflineMembers, EntryKeepsCounterAndSignature) {
  storage::StoreForwardCache cache;
  const auto m = message_from(2);
  cache_for_offline_members(cache, filled(1), {filled(3)}, {}, m, 5000);
  // Asserted rather than expected, because front() below needs a non-empty list.
  ASSERT_EQ(cache.entries[filled(3)].size(), 1u);
  const auto& held = cache.entries[filled(3)].front();
  EXPECT_EQ(held.index, 41u);
  EXPECT_EQ(held.signature, m.signature);
  EXPECT_EQ(held.content, m.sealed_content);
  EXPECT_EQ(held.stored_at, 5000u);
  // Seven days in seconds: 7 * 86,400.
  EXPECT_EQ(held.ttl_secs, 604'800u);
  EXPECT_EQ(held.sender, m.sender);
  EXPECT_EQ(held.hub_id, m.hub_id);
  EXPECT_EQ(held.channel_id, m.channel_id);
  EXPECT_EQ(held.message_id, m.message_id);
  // The cache charges a fixed 184 bytes per entry on top of content and signature, which makes 348
  // here.
  EXPECT_EQ(cache.total_bytes, 100u + 64u + 184u);
}

TEST(CacheForOfflineMembers, ARefusedMemberDoesNotStopTheRest) {
  testing::LogCapture log("vovere::supervisor");
  storage::StoreForwardCache cache;
  // Peer 3's single slot is taken by an earlier message from 9. Peer 3 also comes first in the
  // member list, so a loop that gave up at the refusal would leave peer 4 with nothing.
  cache.per_recipient_limit = 1;
  ASSERT_TRUE(storage::add_store_forward_entry(cache, held_message_for(message_from(9), filled(3), 1)));
  cache_for_offline_members(cache, filled(1), {filled(3), filled(4)}, {}, message_from(2), 5000);
  EXPECT_EQ(cache.entries[filled(3)].size(), 1u);
  EXPECT_EQ(cache.entries[filled(4)].size(), 1u);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "debug failed to cache channel message for offline peer peer=" +
                          core::to_hex(filled(3)) + " message=" + core::to_hex(filled(0xA2)) +
                          " error=recipient has reached the 1 message limit");
}

TEST(CacheForOfflineMembers, AHeldCopyOpensAtTheRecipient) {
  vovere::testing::TempDir sender_dir, recipient_dir;
  // Different seeds give the two nodes different identities; the hub secret they share is what
  // they have in common.
  core::ByteArray<32> seed;
  seed.fill(1);
  app::Node sender(sender_dir.path, crypto::derive_identity_keys(seed));
  seed.fill(2);
  app::Node recipient(recipient_dir.path, crypto::derive_identity_keys(seed));
  const auto hub = filled(0x70), channel = filled(0x71);
  ASSERT_TRUE(sender.set_hub_secret(hub, filled(0x55)));
  ASSERT_TRUE(recipient.set_hub_secret(hub, filled(0x55)));
  const std::string text = "held for later";
  // Two messages, so that the held one is not at the ratchet's first index.
  ASSERT_TRUE(sender.seal_channel_message(hub, channel, filled(0x10), core::Bytes(3, 'x')));
  auto sealed = sender.seal_channel_message(
      hub, channel, filled(0x11), core::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  ASSERT_TRUE(sealed) << sealed.error();

  storage::StoreForwardCache cache;
  // The sender's id is both the local peer and a listed member, so the recipient alone gets an
  // entry.
  cache_for_offline_members(cache, sender.identity_id(), {sender.identity_id(), recipient.identity_id()},
                            {}, *sealed, 1000);
  ASSERT_EQ(cache.entries[recipient.identity_id()].size(), 1u);
  // channel_message_fields turns the held entry back into the form open_channel_message takes.
  // Losing the index or the signature on the way would show up here.
  auto opened = recipient.open_channel_message(
      channel_message_fields(cache.entries[recipient.identity_id()].front()));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(std::string(opened->begin(), opened->end()), text);
}

// The tag becomes the message id, which lets a test tell which of several queued messages came
// through.
storage::HeldMessage held(std::uint8_t tag) {
  auto m = held_message_for(message_from(2), filled(3), 1);
  m.message_id = filled(tag);
  return m;
}

// Keeps the order in which messages were filed; a peer with no entry gives an empty list.
std::vector<core::Id32> message_ids(const storage::StoreForwardCache& cache, const PeerId& peer) {
  std::vector<core::Id32> out;
  if (auto it = cache.entries.find(peer); it != cache.entries.end())
    for (const auto& m : it->second) out.push_back(m.message_id);
  return out;
}

// The window includes its edge: at kNow the item aged 60,001 ms is left out and the one aged
// exactly 60,000 ms is filed. In the other two cases the items lie later than now, where a plain
// unsigned now - queued would wrap to a huge age and drop them. They count as recent instead.
TEST(RequeueToStoreForward, FilesWhatWasSentInTheLastMinute) {
  constexpr std::uint64_t kNow = 1'700'000'000'000;
  struct Case {
    const char* name;
    std::uint64_t now;
    std::vector<core::Id32> filed;
  };
  // Items queued 60,001, 60,000 and 10 ms before kNow.
  const Case cases[] = {
      {"at the boundary", kNow, {filled(0xB2), filled(0xB3)}},
      {"clock before 1970", 0, {filled(0xB1), filled(0xB2), filled(0xB3)}},
      {"queued in the future", kNow - 70'000, {filled(0xB1), filled(0xB2), filled(0xB3)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecentSendQueues queues;
    push_recent_send(queues, filled(3), kNow - 60'001, held(0xB1));
    push_recent_send(queues, filled(3), kNow - 60'000, held(0xB2));
    push_recent_send(queues, filled(3), kNow - 10, held(0xB3));
    push_recent_send(queues, filled(4), kNow, held(0xB4));
    storage::StoreForwardCache cache;
    requeue_to_store_forward(queues, cache, filled(3), c.now);
    EXPECT_EQ(message_ids(cache, filled(3)), c.filed);
    // The peer's queue goes as a whole, including the item that was too old to file, while peer
    // 4's queue stays.
    EXPECT_FALSE(queues.contains(filled(3)));
    EXPECT_TRUE(queues.contains(filled(4)));
  }
}

TEST(RequeueToStoreForward, APeerWithoutAQueueChangesNothing) {
  RecentSendQueues queues;
  storage::StoreForwardCache cache;
  requeue_to_store_forward(queues, cache, filled(3), 1000);
  EXPECT_TRUE(cache.entries.empty());
  EXPECT_EQ(cache.version, 0u);
  EXPECT_TRUE(queues.empty());
}

// Pushing times 0 to 599 drops the 88 oldest, so the front is 600 - 512 = 88 and the back is 599.
TEST(RecentSends, KeepTheNewest512PerPeer) {
  RecentSendQueues queues;
  for (std::uint64_t i = 0; i < 600; ++i) push_recent_send(queues, filled(3), i, held(1));
  ASSERT_EQ(queues[filled(3)].size(), kRecentSendsPerPeer);
  EXPECT_EQ(queues[filled(3)].front().first, 600u - 512u);
  EXPECT_EQ(queues[filled(3)].back().first, 599u);
}

}  // namespace
}  // namespace vovere::supervisor
