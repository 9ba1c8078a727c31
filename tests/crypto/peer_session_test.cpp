/*
 * Runs both ends of one link in a single process and checks that what one seals the other opens,
 * in order, out of order or late. The fixture creates a session in each of two tables from the
 * same secret, and the tests then pass sealed messages by hand from low to high. Most checks look
 * at recv_counter and skipped_keys after an open, because a refused message must leave both as
 * they were.
 */
#include "crypto/peer_session.hpp"

#include <gtest/gtest.h>

#include "crypto/random.hpp"

namespace vovere::crypto {
namespace {

core::PeerId filled(std::uint8_t b) {
  core::PeerId id;
  id.fill(b);
  return id;
}

core::Bytes text(std::string_view s) {
  return core::Bytes(s.begin(), s.end());
}

// Two ends of one link that ensured their sessions with the same rekey key.
class PeerSessionPair : public ::testing::Test {
 protected:
  // The ids 0x11 and 0x22 decide which end is the higher one. The creation times differ on
  // purpose: the derived keys still match, so time is not an input to them. The raw pointers refer
  // to sessions held by the two tables, which live as long as the fixture.
  PeerSessionPair() : low_sessions(filled(0x11)), high_sessions(filled(0x22)) {
    rekey.fill(0x33);
    low = low_sessions.ensure(filled(0x22), rekey, 1000).value();
    high = high_sessions.ensure(filled(0x11), rekey, 2000).value();
  }

  CryptoResult<core::Bytes> deliver(PeerSession& to, const SealedDirectMessage& m) {
    return to.open(m.generation, m.counter, m.nonce, m.ciphertext);
  }

  core::ByteArray<32> rekey;
  PeerSessions low_sessions;
  PeerSessions high_sessions;
  PeerSession* low = nullptr;
  PeerSession* high = nullptr;
};

TEST_F(PeerSessionPair, BothEndsDeriveTheSameSession) {
  EXPECT_EQ(core::to_hex(low->session_id), "4fbb971b3b24740db79a0ed7c13149cb");
  EXPECT_EQ(high->session_id, low->session_id);
  EXPECT_EQ(core::to_hex(low->root_key.copy()),
            "2aca505f11ac3aee057c1c5a10e0beb0411d9561e705961e66224b30ee8da46b");
  EXPECT_EQ(high->root_key, low->root_key);
  // The chains are crossed: what one end sends with, the other receives with. If both ends picked
  // the same chain for sending, neither could open the other's messages.
  EXPECT_EQ(low->send_chain_key, high->recv_chain_key);
  EXPECT_EQ(low->recv_chain_key, high->send_chain_key);
  EXPECT_FALSE(low->local_is_higher);
  EXPECT_TRUE(high->local_is_higher);
  EXPECT_EQ(low->created_at, 1000u);
}

TEST_F(PeerSessionPair, EnsureKeepsTheFirstSession) {
  core::ByteArray<32> other_secret;
  other_secret.fill(0x44);
  // A second ensure for a known peer ignores the new secret and the new time and returns the same
  // pointer, so a running session is not reset.
  auto again = low_sessions.ensure(filled(0x22), other_secret, 5000);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, low);
  EXPECT_EQ(low->created_at, 1000u);
  EXPECT_EQ(low_sessions.size(), 1u);
}

TEST_F(PeerSessionPair, FirstMessagesHaveTheKnownBytes) {
  auto first = low->seal(text("hi")).value();
  EXPECT_EQ(first.counter, 0u);
  EXPECT_EQ(first.generation, 0u);
  // The nonce starts with the first four bytes of the session id, 4fbb971b, followed by eight
  // counter bytes, which are zero for message 0. The ciphertext is 18 bytes: two of text and a
  // 16-byte tag.
  EXPECT_EQ(core::to_hex(first.nonce), "4fbb971b0000000000000000");
  EXPECT_EQ(core::to_hex(first.ciphertext), "b4caf4a7759ecd67fd8d72e7d86c214e829a");
  auto second = low->seal(text("hi")).value();
  EXPECT_EQ(core::to_hex(second.ciphertext), "b39cac1bbafaedd96a523116a832496a589c");
  auto aad = peer_session_aad(*low, 0, 0, low->local_id, low->peer_id);
  EXPECT_EQ(aad[42], 1);
  EXPECT_EQ(aad[51], 0x00);
  EXPECT_EQ(aad[52], 0x0b);
  EXPECT_EQ(deliver(*high, first).value(), text("hi"));
  EXPECT_EQ(deliver(*high, second).value(), text("hi"));
}

TEST_F(PeerSessionPair, ReplayIsDropped) {
  auto m = low->seal(text("once")).value();
  ASSERT_TRUE(deliver(*high, m).has_value());
  auto replay = deliver(*high, m);
  ASSERT_FALSE(replay.has_value());
  EXPECT_EQ(replay.error(), CryptoError::decryption_failed());
  EXPECT_EQ(high->recv_counter, 1u);
}

TEST_F(PeerSessionPair, ReorderedAndLostMessagesDoNotBreakTheSession) {
  std::vector<SealedDirectMessage> sent;
  for (int i = 0; i < 6; ++i) sent.push_back(low->seal(text("m" + std::to_string(i))).value());
  // Arrival order 1, 0, 3, (2 lost), 5, 4; then replays of 0 and 4.
  struct Arrival {
    std::size_t index;
    bool opens;
  };
  // Opening 1 first sets aside the key of 0 and moves recv_counter to 2; message 0 then uses up
  // that key. Likewise 3 leaves a key for 2, and 5 leaves one for 4. A replay finds its key
  // already spent and fails.
  const Arrival arrivals[] = {{1, true}, {0, true},  {3, true},  {5, true},
                              {4, true}, {0, false}, {4, false}, {1, false}};
  for (const auto& a : arrivals) {
    auto opened = deliver(*high, sent[a.index]);
    EXPECT_EQ(opened.has_value(), a.opens) << a.index;
    if (opened) {
      EXPECT_EQ(*opened, text("m" + std::to_string(a.index)));
    }
  }
  EXPECT_EQ(high->recv_counter, 6u);
  // The lost message still opens when it finally comes.
  EXPECT_EQ(deliver(*high, sent[2]).value(), text("m2"));
  EXPECT_TRUE(high->skipped_keys.empty());
}

TEST_F(PeerSessionPair, CounterTooFarAheadIsRefused) {
  SealedDirectMessage far;
  // The loop seals kMaxSkippedMessageKeys + 2 messages, so the last has counter
  // kMaxSkippedMessageKeys + 1. Opening it first would mean setting aside one key more than the
  // limit.
  for (std::uint64_t i = 0; i <= kMaxSkippedMessageKeys + 1; ++i)
    far = low->seal(text("x")).value();
  EXPECT_FALSE(deliver(*high, far).has_value());
  EXPECT_EQ(high->recv_counter, 0u);
}

TEST_F(PeerSessionPair, FailedOpenLeavesTheSessionUnchanged) {
  auto m0 = low->seal(text("zero")).value();
  auto m1 = low->seal(text("one")).value();
  struct Case {
    const char* name;
    SealedDirectMessage message;
  };
  // The message is taken by value, so each row alters its own copy and m1 stays intact for the
  // final check.
  auto with = [](SealedDirectMessage m, auto change) {
    change(m);
    return m;
  };
  const Case cases[] = {
      {"tampered tag", with(m1, [](auto& m) { m.ciphertext.back() ^= 1; })},
      {"wrong generation", with(m1, [](auto& m) { m.generation = 1; })},
      {"wrong nonce", with(m1, [](auto& m) { m.nonce[11] ^= 1; })},
      {"counter of another message", with(m1,
                                          [](auto& m) {
                                            // Counter and nonce change together so that they agree
                                            // with message 0, which leaves the decryption itself
                                            // to refuse the message.
                                            m.counter = 0;
                                            m.nonce[11] = 0;
                                          })},
      {"truncated", with(m1, [](auto& m) { m.ciphertext.resize(10); })},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(deliver(*high, c.message).has_value()) << c.name;
    EXPECT_EQ(high->recv_counter, 0u) << c.name;
    EXPECT_TRUE(high->skipped_keys.empty()) << c.name;
  }
  EXPECT_EQ(deliver(*high, m0).value(), text("zero"));
  EXPECT_EQ(deliver(*high, m1).value(), text("one"));
}

TEST_F(PeerSessionPair, ChangedAssociatedDataIsUndecryptable) {
  // The recipient's session of another local id computes a different recipient field.
  PeerSessions other(filled(0x23));
  auto* stranger = other.ensure(filled(0x11), rekey, 0).value();
  auto m = low->seal(text("for 0x22")).value();
  // The nonce comes from the stranger's own session, so a nonce mismatch cannot be what causes the
  // refusal.
  EXPECT_FALSE(stranger->open(m.generation, m.counter, stranger->nonce_for(m.counter), m.ciphertext)
                   .has_value());
}

}  // namespace
}  // namespace vovere::crypto
