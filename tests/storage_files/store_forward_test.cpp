/*
 * Tests the cache of messages held for offline peers and the sealed outbox file that carries it,
 * with pending direct messages, across restarts. Entries are added to the cache under byte and
 * count limits, taken out for sending, and released from the byte total afterwards. The outbox
 * side writes messages to a temporary folder and loads them back at a chosen time, which drops
 * what is too old and moves an unusable file aside. One fixture seals and signs real channel
 * messages to show that a restored copy can still be opened; the other tests use filler bytes.
 */
#include "storage/store_forward.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "crypto/channel_ratchet.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/random.hpp"
#include "crypto/sealed_box.hpp"
#include "storage/file_io.hpp"
#include "support/temp_dir.hpp"

namespace vovere::storage {
namespace {

using testing::TempDir;

// Takes content and signature as lengths and fills them with constant bytes, so these messages
// suit size and age checks but not opening. The random id keeps two otherwise equal messages
// distinct. Times are in seconds, and the default stored_at of 0 counts as long expired when
// loaded at the times used below.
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
  // The total is set by hand to avoid filling the cache with real messages. An entry costs its
  // content and signature plus 184 bytes here: 500 + 64 + 184 = 748 goes over the limit, while 400
  // + 0 + 184 = 584 ends at 104,857,584, 16 bytes below it.
  cache.total_bytes = 104'857'000;
  auto refused = add_store_forward_entry(cache, held(1, 500, 64));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "store-forward cache full: adding 748 bytes would exceed 104857600 byte limit");
  // A refused add must leave the version alone, since a change there would make the saver write
  // the file for nothing.
  EXPECT_EQ(cache.version, 0u);
  ASSERT_TRUE(add_store_forward_entry(cache, held(1, 400, 0)));
  EXPECT_EQ(cache.total_bytes, 104'857'584u);
  EXPECT_EQ(cache.version, 1u);
}

TEST(StoreForwardCache, PerRecipientLimit) {
  StoreForwardCache cache;
  // Small messages reach the count limit long before the byte limit. The last add shows that the
  // count is kept for each recipient and not for the whole cache.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(add_store_forward_entry(cache, held(1, 1, 0)));
  auto refused = add_store_forward_entry(cache, held(1, 1, 0));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "recipient has reached the 1000 message limit");
  EXPECT_TRUE(add_store_forward_entry(cache, held(2, 1, 0)));
}

// Taking removes the entries from the cache but leaves their bytes counted, so messages on their
// way out still use up room. The caller must hand the taken entries to release_sent_entries to
// bring the total down. A second take finds nothing and gives nullopt, not an empty list.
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

// A channel message as a member files it for an offline peer: sealed with the sender's
// channel ratchet and signed over the composer's signing bytes.
struct SealedFixture {
  core::ByteArray<32> hub_secret = crypto::random_array<32>();
  core::HubId hub_id = crypto::random_array<32>();
  core::Id32 channel_id = crypto::random_array<32>();
  crypto::Ed25519KeyPair sender = crypto::Ed25519KeyPair::from_seed(crypto::random_array<32>());
  // Gives the same secret whatever hub is asked for. The lambda holds this fixture's address, so a
  // copied or moved fixture would still read the secret of the first one.
  crypto::HubSecretLookup lookup =
      [this](const core::HubId&) -> std::expected<core::ByteArray<32>, std::string> {
    return hub_secret;
  };

  // The caller keeps the ratchets between calls, and the sender's chain moves on in them: the
  // first message of a channel gets index 0 and the next index 1. Fresh ratchets for each call
  // would start again at 0.
  HeldMessage seal(crypto::ChannelRatchets& ratchets, std::string_view text,
                   std::uint64_t stored_at) {
    auto* ratchet = crypto::ChannelRatchet::init(lookup, ratchets, hub_id, channel_id).value();
    const auto message_id = crypto::random_array<32>();
    auto sealed = ratchet->seal(sender.public_key(), message_id, core::as_bytes(text)).value();
    HeldMessage m;
    m.message_id = message_id;
    m.recipient.fill(1);
    m.hub_id = hub_id;
    m.channel_id = channel_id;
    m.content = sealed.sealed_content;
    m.sender = sealed.sender;
    m.index = sealed.index;
    // The signature covers the fields passed here, so they must be set before this point. The
    // recipient, storing time and lifetime are not among them.
    const auto signature = sender.sign(crypto::channel_message_signing_bytes(
        m.sender, m.message_id, m.hub_id, m.channel_id, m.index, m.content));
    m.signature.assign(signature.begin(), signature.end());
    m.stored_at = stored_at;
    m.ttl_secs = kOfflineTtlSecs;
    return m;
  }

  // What the recipient does with a held message: check the signature, then open it with a
  // ratchet of its own.
  std::expected<std::string, std::string> open(const HeldMessage& m) {
    crypto::Ed25519Signature signature{};
    // A held signature is a byte vector of any length, so its size is checked before it is copied
    // into the fixed array.
    if (m.signature.size() != signature.size()) return std::unexpected("signature size");
    std::copy(m.signature.begin(), m.signature.end(), signature.begin());
    if (!crypto::ed25519_verify(
            sender.public_key(),
            crypto::channel_message_signing_bytes(m.sender, m.message_id, m.hub_id, m.channel_id,
                                                  m.index, m.content),
            signature)) {
      return std::unexpected("bad signature");
    }
    // New ratchets for each call mean that nothing is carried over from an earlier open. A message
    // at index 1 has to open from the hub secret and its own fields, without message 0 having been
    // seen.
    crypto::ChannelRatchets receiver;
    auto* ratchet = crypto::ChannelRatchet::init(lookup, receiver, m.hub_id, m.channel_id).value();
    auto plain = ratchet->open(m.sender, m.message_id, m.index, m.content);
    if (!plain) return std::unexpected("does not open");
    return std::string(plain->begin(), plain->end());
  }
};

TEST(Outbox, RoundTripKeepsWhatOpensAMessage) {
  TempDir dir;
  const auto key = crypto::random_array<32>();
  const std::uint64_t now_ms = 1'800'000'000'000;
  SealedFixture fixture;
  crypto::ChannelRatchets sender_ratchets;
  HeldMessageOutbox outbox;
  // The second message sits at index 1 of the sender's chain: it opens only with its index.
  outbox.held.push_back(fixture.seal(sender_ratchets, "first words", now_ms / 1000));
  outbox.held.push_back(fixture.seal(sender_ratchets, "held for later", now_ms / 1000));
  ASSERT_EQ(outbox.held[1].index, 1u);
  core::Id32 peer{};
  peer.fill(9);
  // One message that was not sent yet and one that was, so both states of the optional sent time
  // go through the file.
  outbox.pending_direct_messages[peer] = {{crypto::random_array<32>(), "hi", now_ms - 10, {}},
                                          {crypto::random_array<32>(), "again", now_ms, now_ms}};
  ASSERT_TRUE(write_outbox_file(dir.path, key, outbox));
  EXPECT_FALSE(std::filesystem::exists(dir.path / "outbox.tmp"));

  auto loaded = load_held_messages(dir.path, key, now_ms);
  const auto back = all_held_messages(loaded.cache);
  ASSERT_EQ(back.size(), 2u);
  // Whole-message equality also covers the order of the entries, the storing time and the
  // lifetime, which opening a message does not test.
  EXPECT_EQ(back, outbox.held);
  EXPECT_EQ(fixture.open(back[0]), "first words");
  EXPECT_EQ(fixture.open(back[1]), "held for later");
  EXPECT_EQ(loaded.pending.by_peer.at(peer), outbox.pending_direct_messages.at(peer));
  EXPECT_EQ(loaded.cache.total_bytes,
            held_message_cost(outbox.held[0]) + held_message_cost(outbox.held[1]));

  // Without its index or with a changed byte, the held copy no longer opens.
  auto moved = back[1];
  moved.index = 0;
  EXPECT_FALSE(fixture.open(moved));
  auto flipped = back[1];
  flipped.content[flipped.content.size() / 2] ^= 1;
  EXPECT_FALSE(fixture.open(flipped));
}

// An outbox that exists but cannot be used is kept aside under its original bytes, and the
// next save leaves it alone.
TEST(Outbox, UnreadableFileIsKeptAside) {
  const std::uint64_t now_ms = 1'800'000'000'000;
  const auto key = crypto::random_array<32>();
  HeldMessageOutbox one;
  one.held.push_back(held(1, 10, 64, now_ms / 1000));
  // Each sealed row fails at a different point. This one has good contents under a key that the
  // loader does not hold.
  const auto sealed_foreign =
      crypto::seal_with_label(crypto::random_array<32>(), encode_outbox(one), kOutboxLabel).value();
  // Sealed with the right key and label, so it unseals and fails only when the contents are
  // decoded.
  const core::Bytes junk_plain = {0xff, 0xff, 0xff, 0xff, 0xff};
  const auto sealed_junk = crypto::seal_with_label(key, junk_plain, kOutboxLabel).value();
  const auto sealed_other_label =
      crypto::seal_with_label(key, encode_outbox(one), "vovere-other-v1").value();
  struct Case {
    const char* name;
    core::Bytes bytes;
  };
  const Case cases[] = {
      {"empty file", {}},
      {"not sealed", {'s', 't', 'a', 'l', 'e'}},
      {"another identity's key", sealed_foreign},
      {"another label", sealed_other_label},
      {"contents that do not decode", sealed_junk},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ASSERT_TRUE(write_file_atomically(dir.path / "outbox.bin", c.bytes)) << c.name;
    auto loaded = load_held_messages(dir.path, key, now_ms);
    EXPECT_TRUE(loaded.cache.entries.empty()) << c.name;
    EXPECT_TRUE(loaded.pending.by_peer.empty()) << c.name;
    // The name ends with the load time in milliseconds, so the fixed now_ms makes it predictable.
    const auto aside = dir.path / "outbox.bin.unreadable-1800000000000";
    EXPECT_FALSE(std::filesystem::exists(dir.path / "outbox.bin")) << c.name;
    // The one-byte fallback stands for a failed read. An empty fallback would equal the contents
    // of the "empty file" row and hide a missing file.
    EXPECT_EQ(read_whole_file(aside).value_or(core::Bytes{9}), c.bytes) << c.name;

    // The empty outbox's save removes nothing kept aside, and a new save writes beside it.
    HeldMessageSaver saver;
    StoreForwardCache cache;
    PendingDirectMessages pending;
    ASSERT_TRUE(saver.save(dir.path, key, saver.snapshot(cache, pending))) << c.name;
    ASSERT_TRUE(write_outbox_file(dir.path, key, one)) << c.name;
    EXPECT_EQ(read_whole_file(aside).value_or(core::Bytes{9}), c.bytes) << c.name;
    // The new file is readable and its message was stored at the load time, so it is neither moved
    // aside nor expired.
    EXPECT_EQ(all_held_messages(load_held_messages(dir.path, key, now_ms).cache), one.held)
        << c.name;
  }
  // No file at all is simply an empty outbox.
  TempDir empty;
  auto loaded = load_held_messages(empty.path, key, now_ms);
  EXPECT_TRUE(loaded.cache.entries.empty());
  EXPECT_TRUE(std::filesystem::is_empty(empty.path));
}

// Restoring at start: held messages by their storing time and lifetime, pending direct
// messages by the time they were last sent.
TEST(Outbox, RestoreDropsByAge) {
  constexpr std::uint64_t kDayMs = 86'400'000;
  const std::uint64_t wall_ms = 1'800'000'000'000, wall_s = wall_ms / 1000;
  struct Case {
    const char* name;
    std::uint64_t now_ms;
    std::uint64_t stored_at;               // Unix seconds
    std::uint64_t created_at;              // Unix milliseconds
    std::optional<std::uint64_t> sent_at;  // Unix milliseconds
    bool held_kept;
    bool pending_kept;
  };
  // Both lifetimes are seven days, 604,800 s. A held message is dropped once that time has passed
  // since storing, the exact second included. A pending one is aged from its last sending, or from
  // its creation if it was not sent: created 30 days and sent 6 days ago stays, created 9 and sent
  // 8 days ago goes. With a clock at 0 the stamps are not in the past, and everything is kept; a
  // plain unsigned now - stamp would wrap to a huge age.
  const Case cases[] = {
      {"stored 604,801 s ago", wall_ms, wall_s - 604'801, wall_ms, wall_ms, false, true},
      {"stored 10 s ago", wall_ms, wall_s - 10, wall_ms, wall_ms, true, true},
      {"stored exactly a lifetime ago", wall_ms, wall_s - 604'800, wall_ms, {}, false, true},
      {"last sent 8 days ago", wall_ms, wall_s, wall_ms - 9 * kDayMs, wall_ms - 8 * kDayMs, true,
       false},
      {"created 30 days ago, last sent 6 days ago", wall_ms, wall_s, wall_ms - 30 * kDayMs,
       wall_ms - 6 * kDayMs, true, true},
      {"never sent, created 8 days ago", wall_ms, wall_s, wall_ms - 8 * kDayMs, {}, true, false},
      {"never sent, created 6 days ago", wall_ms, wall_s, wall_ms - 6 * kDayMs, {}, true, true},
      {"clock before 1970", 0, wall_s - 604'801, wall_ms - 30 * kDayMs, wall_ms - 8 * kDayMs, true,
       true},
      {"clock before 1970, stored at 0", 0, 0, 0, {}, true, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto key = crypto::random_array<32>();
    HeldMessageOutbox outbox;
    outbox.held.push_back(held(1, 10, 64, c.stored_at));
    core::Id32 peer{};
    peer.fill(4);
    // The fresh message survives in each row, so the peer still has a list to look up below. It
    // also shows that age is judged per message and not per peer.
    outbox.pending_direct_messages[peer] = {
        {crypto::random_array<32>(), "waiting", c.created_at, c.sent_at},
        {crypto::random_array<32>(), "fresh", c.now_ms, c.now_ms}};
    ASSERT_TRUE(write_outbox_file(dir.path, key, outbox)) << c.name;
    auto loaded = load_held_messages(dir.path, key, c.now_ms);
    EXPECT_EQ(all_held_messages(loaded.cache).size(), c.held_kept ? 1u : 0u) << c.name;
    EXPECT_EQ(loaded.cache.total_bytes, c.held_kept ? held_message_cost(outbox.held[0]) : 0u)
        << c.name;
    std::vector<std::string> texts;
    for (const auto& p : loaded.pending.by_peer.at(peer)) texts.push_back(p.text);
    const std::vector<std::string> want = c.pending_kept
                                              ? std::vector<std::string>{"waiting", "fresh"}
                                              : std::vector<std::string>{"fresh"};
    EXPECT_EQ(texts, want) << c.name;
  }
}

// Pins the edges, which differ between the two kinds. A held message aged exactly 604,800 s is
// dropped and one second less is kept, while a pending message aged exactly 604,800,000 ms is kept
// and one millisecond more is dropped.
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
  // After a successful save the saver remembers the state in the snapshot, which is what makes
  // needs_save false below.
  ASSERT_TRUE(saver.save(dir.path, key, saver.snapshot(cache, pending)));
  EXPECT_TRUE(std::filesystem::exists(dir.path / "outbox.bin"));
  EXPECT_FALSE(saver.needs_save(cache, pending));

  // Nothing changed: no file work, even with the file gone.
  std::filesystem::remove(dir.path / "outbox.bin");
  EXPECT_FALSE(saver.needs_save(cache, pending));

  auto taken = take_store_forward_entries(cache, held(1, 0, 0).recipient).value();
  release_sent_entries(cache, taken);
  ASSERT_TRUE(saver.needs_save(cache, pending));
  // The earlier file was removed above, so another is planted to show that saving an empty outbox
  // deletes the file and does not write an empty one.
  std::ofstream(dir.path / "outbox.bin") << "stale";
  ASSERT_TRUE(saver.save(dir.path, key, saver.snapshot(cache, pending)));
  EXPECT_FALSE(std::filesystem::exists(dir.path / "outbox.bin"));
}

TEST(Outbox, DecoderRefusesCutInput) {
  HeldMessageOutbox outbox;
  outbox.held.push_back(held(1, 10, 64));
  const auto bytes = encode_outbox(outbox);
  // Cuts at each length from 0 to one byte short of the whole. Length 0 is refused too, so an
  // empty file is not mistaken for an empty outbox.
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    EXPECT_FALSE(decode_outbox(core::ByteView(bytes.data(), cut))) << cut;
  }
  EXPECT_EQ(decode_outbox(bytes).value(), outbox);
}

}  // namespace
}  // namespace vovere::storage
