#include "storage/store_forward.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "crypto/random.hpp"
#include "support/temp_dir.hpp"

namespace vovere::storage {
namespace {

using testing::TempDir;

HeldMessage held(std::uint8_t recipient, std::size_t content, std::size_t signature,
                 std::uint64_t stored_at = 0, std::uint64_t ttl = kOfflineTtlSecs) {
  HeldMessage m;
  m.message_id = crypto::random_array<32>();
  m.recipient.fill(recipient);
  m.hub_id.fill(0x11);
  m.channel_id.fill(0x22);
  m.content.assign(content, 0xc0);
  m.sender.fill(0x33);
  m.index = 42;
  m.signature.assign(signature, 0x5e);
  m.stored_at = stored_at;
  m.ttl_secs = ttl;
  return m;
}

TEST(StoreForwardCache, ByteLimit) {
  StoreForwardCache cache;
  cache.total_bytes = 104'857'000;
  auto refused = add_store_forward_entry(cache, held(1, 500, 64));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "store-forward cache full: adding 748 bytes would exceed 104857600 byte limit");
  EXPECT_EQ(cache.version, 0u);
  ASSERT_TRUE(add_store_forward_entry(cache, held(1, 400, 0)));
  EXPECT_EQ(cache.total_bytes, 104'857'584u);
  EXPECT_EQ(cache.version, 1u);
}

TEST(StoreForwardCache, PerRecipientLimit) {
  StoreForwardCache cache;
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(add_store_forward_entry(cache, held(1, 1, 0)));
  auto refused = add_store_forward_entry(cache, held(1, 1, 0));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "recipient has reached the 1000 message limit");
  EXPECT_TRUE(add_store_forward_entry(cache, held(2, 1, 0)));
}

TEST(StoreForwardCache, TakeLeavesAccountingToTheSender) {
  StoreForwardCache cache;
  ASSERT_TRUE(add_store_forward_entry(cache, held(1, 16, 64)));
  const auto bytes = cache.total_bytes;
  auto taken = take_store_forward_entries(cache, held(1, 0, 0).recipient).value();
  EXPECT_EQ(taken.size(), 1u);
  EXPECT_EQ(cache.total_bytes, bytes);
  release_sent_entries(cache, taken);
  EXPECT_EQ(cache.total_bytes, 0u);
  EXPECT_EQ(take_store_forward_entries(cache, held(1, 0, 0).recipient), std::nullopt);
}

TEST(Outbox, RoundTripKeepsWhatOpensAMessage) {
  TempDir dir;
  const auto key = crypto::random_array<32>();
  const std::uint64_t now_ms = 1'800'000'000'000;
  HeldMessageOutbox outbox;
  outbox.held.push_back(held(1, 100, 64, now_ms / 1000));
  core::Id32 peer{};
  peer.fill(9);
  outbox.pending_direct_messages[peer] = {{crypto::random_array<32>(), "hi", now_ms - 10, {}},
                                          {crypto::random_array<32>(), "again", now_ms, now_ms}};
  ASSERT_TRUE(write_outbox_file(dir.path, key, outbox));
  EXPECT_FALSE(std::filesystem::exists(dir.path / "outbox.tmp"));

  auto loaded = load_held_messages(dir.path, key, now_ms);
  const auto back = all_held_messages(loaded.cache);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0], outbox.held[0]);
  EXPECT_EQ(back[0].index, 42u);
  EXPECT_EQ(loaded.pending.by_peer.at(peer), outbox.pending_direct_messages.at(peer));
  EXPECT_EQ(loaded.cache.total_bytes, held_message_cost(outbox.held[0]));

  // Another identity's key reads nothing.
  auto foreign = load_held_messages(dir.path, crypto::random_array<32>(), now_ms);
  EXPECT_TRUE(foreign.cache.entries.empty());
  EXPECT_TRUE(foreign.pending.by_peer.empty());
}

TEST(Outbox, AgesAreCheckedAtLoad) {
  TempDir dir;
  const auto key = crypto::random_array<32>();
  const std::uint64_t now_ms = 1'800'000'000'000, now_s = now_ms / 1000;
  HeldMessageOutbox outbox;
  outbox.held.push_back(held(1, 1, 0, now_s - 604'800));  // expired
  outbox.held.push_back(held(2, 1, 0, now_s - 604'799));  // kept
  core::Id32 peer{};
  outbox.pending_direct_messages[peer] = {{crypto::random_array<32>(), "old", now_ms - 604'800'001, {}},
                                          {crypto::random_array<32>(), "edge", now_ms - 604'800'000, {}}};
  ASSERT_TRUE(write_outbox_file(dir.path, key, outbox));
  auto loaded = load_held_messages(dir.path, key, now_ms);
  auto back = all_held_messages(loaded.cache);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].recipient, outbox.held[1].recipient);
  ASSERT_EQ(loaded.pending.by_peer.at(peer).size(), 1u);
  EXPECT_EQ(loaded.pending.by_peer.at(peer)[0].text, "edge");
}

TEST(Outbox, SaverSkipsUnchangedAndRemovesWhenEmpty) {
  TempDir dir;
  const auto key = crypto::random_array<32>();
  StoreForwardCache cache;
  PendingDirectMessages pending;
  HeldMessageSaver saver;
  ASSERT_TRUE(add_store_forward_entry(cache, held(1, 1, 0)));
  ASSERT_TRUE(saver.needs_save(cache, pending));
  ASSERT_TRUE(saver.save(dir.path, key, saver.snapshot(cache, pending)));
  EXPECT_TRUE(std::filesystem::exists(dir.path / "outbox.bin"));
  EXPECT_FALSE(saver.needs_save(cache, pending));

  // Nothing changed: no file work, even with the file gone.
  std::filesystem::remove(dir.path / "outbox.bin");
  EXPECT_FALSE(saver.needs_save(cache, pending));

  auto taken = take_store_forward_entries(cache, held(1, 0, 0).recipient).value();
  release_sent_entries(cache, taken);
  ASSERT_TRUE(saver.needs_save(cache, pending));
  std::ofstream(dir.path / "outbox.bin") << "stale";
  ASSERT_TRUE(saver.save(dir.path, key, saver.snapshot(cache, pending)));
  EXPECT_FALSE(std::filesystem::exists(dir.path / "outbox.bin"));
}

TEST(Outbox, DecoderRefusesCutInput) {
  HeldMessageOutbox outbox;
  outbox.held.push_back(held(1, 10, 64));
  const auto bytes = encode_outbox(outbox);
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    EXPECT_FALSE(decode_outbox(core::ByteView(bytes.data(), cut))) << cut;
  }
  EXPECT_EQ(decode_outbox(bytes).value(), outbox);
}

}  // namespace
}  // namespace vovere::storage
