/*
 * Checks the channel ratchets by letting small in-memory members seal messages and open each
 * other's. Each member holds its own set of ratchets, while one fixed hub secret feeds them all,
 * so members agree on keys without exchanging anything. Sending moves the sender's index;
 * receiving keeps a separate chain for each sender, and the tests look at its next_index to see
 * what moved it. Lost, late, repeated, altered and far-ahead messages are covered, as are restarts
 * and the byte layouts that are authenticated or signed.
 */
#include "crypto/channel_ratchet.hpp"

#include <gtest/gtest.h>

#include "crypto/random.hpp"
#include "crypto/sealed_box.hpp"

namespace vovere::crypto {
namespace {

core::Id32 filled(std::uint8_t b) {
  core::Id32 id;
  id.fill(b);
  return id;
}

core::Bytes text(std::string_view s) {
  return core::Bytes(s.begin(), s.end());
}

const core::HubId kHub = filled(0x01);
const core::Id32 kChannel = filled(0x02);
const core::Id32 kOtherChannel = filled(0x03);

// The same secret for each member is what makes their ratchets agree. Any hub other than kHub gets
// an error, whose text init is expected to hand back unchanged.
HubSecretLookup secret_lookup() {
  return [](const core::HubId& hub) -> std::expected<core::ByteArray<32>, std::string> {
    if (hub != kHub)
      return std::unexpected(std::string("missing hub secret for ") + core::to_hex(hub));
    return filled(0x55);
  };
}

// One member's node: its ratchets and its id.
struct Member {
  explicit Member(std::uint8_t id_byte) : id(filled(id_byte)) {}

  // Runs init on each call, yet indexes carry on from call to call, because the state is kept in
  // `ratchets` and init returns the entry already there.
  ChannelRatchet& ratchet(const core::Id32& channel = kChannel) {
    return *ChannelRatchet::init(secret_lookup(), ratchets, kHub, channel).value();
  }
  SealedChannelMessage send(std::string_view body, const core::Id32& channel = kChannel) {
    return ratchet(channel).seal(id, random_array<32>(), text(body)).value();
  }
  // Opens with this member's own ratchet for `channel`, which a test may choose to differ from the
  // one the message was sealed on.
  CryptoResult<core::Bytes> receive(const SealedChannelMessage& m,
                                    const core::Id32& channel = kChannel) {
    return ratchet(channel).open(m.sender, m.message_id, m.index, m.sealed_content);
  }
  // Drops the ratchets but keeps the id, so the member comes back as the same sender with no
  // memory of its indexes.
  void restart() { ratchets = ChannelRatchets(); }

  core::PeerId id;
  ChannelRatchets ratchets;
};

TEST(ChannelRatchetTest, KeysFollowTheLabelsAndAssociatedData) {
  Member alice(0xa1);
  auto& r = alice.ratchet();
  // Fixed values pin the derivation: a changed label or input gives other keys, and members
  // running old and new code could no longer read each other.
  EXPECT_EQ(core::to_hex(r.channel_key.copy()),
            "8d6463f4b8cfe52dfc8befde6bbc19c61e665d4eb2f46d64e34edee678c21466");
  EXPECT_EQ(core::to_hex(r.start_key.copy()),
            "6b3b1638766803a13c142350d5cd10ceb1ee274cdcad710b326fd066732bdd90");
  auto m0 = alice.send("zero");
  auto m1 = alice.send("one");
  EXPECT_EQ(m0.index, 0u);
  EXPECT_EQ(m1.index, 1u);
  // The expected message keys for indexes 0 and 1. Opening with them directly, without a ratchet,
  // shows which key and associated data seal() used.
  auto mk0 =
      core::array_from_hex<32>("26ea8ee3f4456af9a178e61c1b4372ea3799ff4f8e7ea97761efb78542fbf0a2")
          .value();
  auto mk1 =
      core::array_from_hex<32>("6824efde5c8fbe6aced11defd0d1cc75f1c7aee2a9fc9846c6301336745a6f18")
          .value();
  auto aad0 = channel_message_aad(kHub, kChannel, 0);
  auto aad1 = channel_message_aad(kHub, kChannel, 1);
  // The index starts at byte 64, after 2 * 32 bytes, and takes 8 bytes with the lowest first:
  // index 1 gives 1 at byte 64 and 0 at byte 71.
  EXPECT_EQ(aad1[64], 1);
  EXPECT_EQ(aad1[71], 0);
  EXPECT_EQ(open_with_label(mk0, m0.sealed_content, core::ByteView(aad0)).value(), text("zero"));
  EXPECT_EQ(open_with_label(mk1, m1.sealed_content, core::ByteView(aad1)).value(), text("one"));
}

TEST(ChannelRatchetTest, InitPassesTheLookupErrorOnAndKeepsOneRatchetPerChannel) {
  ChannelRatchets ratchets;
  auto missing = ChannelRatchet::init(secret_lookup(), ratchets, filled(0x09), kChannel);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "missing hub secret for " + core::to_hex(filled(0x09)));
  // A failed lookup must not leave an empty entry behind.
  EXPECT_EQ(ratchets.size(), 0u);
  auto* a = ChannelRatchet::init(secret_lookup(), ratchets, kHub, kChannel).value();
  auto* b = ChannelRatchet::init(secret_lookup(), ratchets, kHub, kChannel).value();
  EXPECT_EQ(a, b);
  ChannelRatchet::init(secret_lookup(), ratchets, kHub, kOtherChannel).value();
  EXPECT_EQ(ratchets.size(), 2u);
  // Both channels belong to kHub, so one call takes the count from 2 to 0.
  ratchets.remove_hub(kHub);
  EXPECT_EQ(ratchets.size(), 0u);
}

TEST(ChannelRatchetTest, TwoSendersBothStartAtIndexZeroAndBothOpen) {
  Member alice(0xa1), bob(0xb0), carol(0xc0);
  auto from_alice = alice.send("hello from alice");
  auto from_bob = bob.send("hello from bob");
  EXPECT_EQ(from_alice.index, 0u);
  EXPECT_EQ(from_bob.index, 0u);
  EXPECT_EQ(carol.receive(from_alice).value(), text("hello from alice"));
  EXPECT_EQ(carol.receive(from_bob).value(), text("hello from bob"));
  // Sealing does not use up the message for its own sender: Alice can still open what she sent.
  EXPECT_EQ(alice.receive(from_alice).value(), text("hello from alice"));
}

TEST(ChannelRatchetTest, OrderReplayAndSkippedIndexes) {
  Member alice(0xa1), bob(0xb0);
  std::vector<SealedChannelMessage> sent;
  for (int i = 0; i < 7; ++i) sent.push_back(alice.send("m" + std::to_string(i)));
  // One delivery: which sent message arrives, and whether it should open at that point in the
  // sequence.
  struct Arrival {
    std::size_t index;
    bool opens;
  };
  // In order, then 5 before 3 and 4, a late 3 and 4, and replays of each.
  const Arrival arrivals[] = {{0, true}, {1, true},  {2, true},  {2, false}, {5, true}, {3, true},
                              {4, true}, {3, false}, {5, false}, {0, false}, {6, true}, {6, false}};
  // When 5 arrives the chain expects 3, so the keys for 3 and 4 have to be kept for later. Each
  // kept key works once, which is why the second 3 fails.
  for (const auto& a : arrivals) {
    auto opened = bob.receive(sent[a.index]);
    ASSERT_EQ(opened.has_value(), a.opens) << a.index;
    if (opened) {
      EXPECT_EQ(*opened, text("m" + std::to_string(a.index)));
    }
  }
  // One past the highest opened index, 6. Late arrivals and refused replays do not move it.
  EXPECT_EQ(bob.ratchet().receive_chains.at(alice.id).next_index, 7u);
}

TEST(ChannelRatchetTest, UnknownSenderAtIndexFive) {
  Member alice(0xa1), bob(0xb0);
  SealedChannelMessage fifth;
  // Only the last message, index 5, is kept and delivered; Bob has no chain for Alice and must
  // step over 0 to 4.
  for (int i = 0; i <= 5; ++i) fifth = alice.send("m");
  ASSERT_EQ(fifth.index, 5u);
  ASSERT_TRUE(bob.receive(fifth).has_value());
  EXPECT_EQ(bob.ratchet().receive_chains.at(alice.id).next_index, 6u);
}

TEST(ChannelRatchetTest, FailedOpenMovesNoChain) {
  Member alice(0xa1), bob(0xb0);
  auto m0 = alice.send("zero");
  auto m1 = alice.send("one");
  auto tampered = m1;
  tampered.sealed_content.back() ^= 1;
  EXPECT_EQ(bob.receive(tampered).error(), CryptoError::decryption_failed());
  // A failed first message must not even create a chain for its claimed sender.
  EXPECT_FALSE(bob.ratchet().receive_chains.contains(alice.id));
  ASSERT_TRUE(bob.receive(m0).has_value());
  auto short_box = m1;
  // Sealing adds 40 bytes, as the 72-byte sealed form of a 32-byte seed in the identity tests
  // shows, so 39 bytes cannot hold even an empty message.
  short_box.sealed_content.resize(39);
  EXPECT_FALSE(bob.receive(short_box).has_value());
  EXPECT_EQ(bob.ratchet().receive_chains.at(alice.id).next_index, 1u);
  EXPECT_EQ(bob.receive(m1).value(), text("one"));
}

TEST(ChannelRatchetTest, IndexTooFarAheadIsRefusedWithoutWalking) {
  Member alice(0xa1), bob(0xb0);
  auto m = alice.send("x");
  // One past the limit, then 2^40, then the largest 64-bit value, where adding one would wrap to
  // 0. Stepping through 2^40 keys would never finish in practice, so the distance has to be
  // checked first.
  for (std::uint64_t index : {kMaxRatchetSkip + 1, std::uint64_t{1} << 40, ~std::uint64_t{0}}) {
    auto far = bob.ratchet().open(alice.id, random_array<32>(), index, m.sealed_content);
    ASSERT_FALSE(far.has_value()) << index;
    EXPECT_EQ(far.error(), CryptoError::decryption_failed());
  }
  EXPECT_FALSE(bob.ratchet().receive_chains.contains(alice.id));
}

TEST(ChannelRatchetTest, OtherChannelDoesNotOpen) {
  Member alice(0xa1), bob(0xb0);
  auto m = alice.send("for A", kChannel);
  // The failed try on the wrong channel comes first, to show that it does not spoil the message
  // for the right one.
  EXPECT_FALSE(bob.receive(m, kOtherChannel).has_value());
  EXPECT_TRUE(bob.receive(m, kChannel).has_value());
}

TEST(ChannelRatchetTest, RestartedSenderStaysReadable) {
  Member alice(0xa1), bob(0xb0), carol(0xc0);
  std::vector<SealedChannelMessage> before;
  for (int i = 0; i < 4; ++i) before.push_back(alice.send("before " + std::to_string(i)));
  for (const auto& m : before) {
    ASSERT_TRUE(bob.receive(m).has_value());
    ASSERT_TRUE(carol.receive(m).has_value());
  }
  alice.restart();
  carol.restart();
  // Alice starts again at index 0; Bob kept his chain at 4, Carol restarted too.
  for (int i = 0; i < 6; ++i) {
    auto m = alice.send("after " + std::to_string(i));
    EXPECT_EQ(m.index, static_cast<std::uint64_t>(i));
    EXPECT_EQ(bob.receive(m).value(), text("after " + std::to_string(i))) << i;
    EXPECT_EQ(carol.receive(m).value(), text("after " + std::to_string(i))) << i;
    // Repeated at once after each success, since accepting a lower index again must not open the
    // door to replays.
    EXPECT_FALSE(bob.receive(m).has_value()) << "replay " << i;
  }
  // Messages from before the restart are still refused as replays.
  for (const auto& m : before) EXPECT_FALSE(bob.receive(m).has_value());
  const auto& chain = bob.ratchet().receive_chains.at(alice.id);
  // The new run sent indexes 0 to 5, so the chain has passed its old position of 4 and ends at 6
  // with the rewind over.
  EXPECT_EQ(chain.next_index, 6u);
  EXPECT_FALSE(chain.rewound);
}

TEST(ChannelRatchetTest, SigningBytesLayout) {
  core::Bytes content = {9, 9};
  auto bytes =
      channel_message_signing_bytes(filled(1), filled(2), filled(3), filled(4), 0x0102, content);
  // Four 32-byte ids, an 8-byte index and the 2 content bytes: 138 in all, with no length field.
  // The index 0x0102 is stored lowest byte first, so byte 128 is 0x02 and byte 129 is 0x01.
  ASSERT_EQ(bytes.size(), 4 * 32 + 8 + 2);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[32], 2);
  EXPECT_EQ(bytes[64], 3);
  EXPECT_EQ(bytes[96], 4);
  EXPECT_EQ(bytes[128], 0x02);
  EXPECT_EQ(bytes[129], 0x01);
  EXPECT_EQ(bytes[135], 0x00);
  EXPECT_EQ(bytes[136], 9);
}

}  // namespace
}  // namespace vovere::crypto
