// The kept X25519 agreements: a repeated look-up answers from the kept key, the table stays
// within its bound (least recently used out first), and distinct key pairs never share a key.
#include "relays/agreed_keys.hpp"

#include <gtest/gtest.h>

#include "crypto/identity.hpp"

namespace vovere::relays {
namespace {

// One byte fills the whole seed, so a number stands for one identity: the tests name nodes by
// small numbers and need different numbers to give different keys.
crypto::IdentityKeys keys_from(std::uint8_t byte) {
  core::ByteArray<32> seed;
  seed.fill(byte);
  return crypto::derive_identity_keys(seed);
}

// The reference value for the tests, agreed straight from the two keys with no table in between.
// The dereference needs an agreement that succeeds, so this can't be called with a refused point
// such as the zero key below.
crypto::SecretKey direct(const crypto::IdentityKeys& own, const crypto::IdentityKeys& peer) {
  return *crypto::x25519_shared_secret(own.encryption_secret.view(),
                                       crypto::KeyView(peer.encryption_public));
}

// The own public key goes in beside the secret, so the table can tell two local identities apart.
// An empty result means the agreement was refused.
std::optional<crypto::SecretKey> agree(AgreedKeys& kept, const crypto::IdentityKeys& own,
                                       const crypto::IdentityKeys& peer) {
  return kept.agree(own.encryption_secret, own.encryption_public, peer.encryption_public);
}

TEST(AgreedKeys, ARepeatedLookUpAnswersFromTheKeptKey) {
  const auto a = keys_from(1), b = keys_from(2);
  AgreedKeys kept;
  const auto first = agree(kept, a, b);
  const auto second = agree(kept, a, b);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, direct(a, b));
  EXPECT_EQ(*second, *first);
  // Equal keys alone would not show that the table answered, since agreeing again gives the same
  // key. The count staying at 1 after two look-ups does.
  EXPECT_EQ(kept.computed(), 1u);
  EXPECT_EQ(kept.size(), 1u);
}

TEST(AgreedKeys, KeepsAtMostItsCapacityAndDropsTheLeastRecentlyUsed) {
  const auto own = keys_from(1);
  std::vector<crypto::IdentityKeys> peers;
  for (std::uint8_t i = 0; i < 4; ++i)
    peers.push_back(keys_from(static_cast<std::uint8_t>(10 + i)));
  AgreedKeys kept(3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(agree(kept, own, peers[static_cast<std::size_t>(i)]));
  ASSERT_TRUE(agree(kept, own, peers[0]));  // peers[1] is now the least recently used
  // From oldest to newest use the order is now 1, 2, 0, so the fourth peer puts out peers[1] and
  // leaves 2, 0, 3.
  ASSERT_TRUE(agree(kept, own, peers[3]));
  EXPECT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept.computed(), 4u);

  struct Case {
    std::size_t peer;
    std::uint64_t computed_after;  // a dropped key is agreed again
  };
  // The order matters, because a look-up also counts as a use. Peers 0, 3 and 2 are still kept and
  // leave the count at 4; peer 1 comes last, since agreeing it again raises the count to 5 and
  // puts out another peer.
  const Case cases[] = {{0, 4}, {3, 4}, {2, 4}, {1, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    const auto key = agree(kept, own, peers[c.peer]);
    ASSERT_TRUE(key);
    EXPECT_EQ(*key, direct(own, peers[c.peer]));
    EXPECT_EQ(kept.computed(), c.computed_after);
    EXPECT_LE(kept.size(), 3u);
  }
  // Many distinct peers never grow the table past its bound.
  for (std::uint8_t i = 0; i < 40; ++i)
    ASSERT_TRUE(agree(kept, own, keys_from(static_cast<std::uint8_t>(100 + i))));
  EXPECT_EQ(kept.size(), 3u);
}

TEST(AgreedKeys, EachPairOfPublicKeysHasItsOwnKey) {
  const auto a = keys_from(1), b = keys_from(2), c = keys_from(3), b_new = keys_from(4);
  struct Case {
    const char* what;
    // References to the identities declared above, which outlive the case table.
    const crypto::IdentityKeys& own;
    const crypto::IdentityKeys& peer;
  };
  const Case cases[] = {
      {"a with b", a, b},
      {"c with b (another node in the process, same peer)", c, b},
      {"a with b's new key", a, b_new},
      {"b with a (the other end agrees the same key)", b, a},
  };
  AgreedKeys kept;
  // Agreed ahead of the loop, so the first case is answered by an entry that already exists.
  ASSERT_TRUE(agree(kept, a, b));
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    const auto key = agree(kept, test.own, test.peer);
    ASSERT_TRUE(key);
    EXPECT_EQ(*key, direct(test.own, test.peer));
  }
  // One entry for each ordered pair. "b with a" has the same secret as "a with b" but a different
  // own key, so it takes a place of its own.
  EXPECT_EQ(kept.size(), 4u);
  // The peer is the same and the own key differs, so a table keyed by the peer alone would fail
  // here.
  EXPECT_FALSE(*agree(kept, c, b) == *agree(kept, a, b));
}

TEST(AgreedKeys, ARefusedAgreementIsNotKept) {
  const auto a = keys_from(1);
  const core::ByteArray<32> zero{};  // a low-order point: the agreement is all zeros
  AgreedKeys kept;
  EXPECT_FALSE(kept.agree(a.encryption_secret, a.encryption_public, zero));
  // Asking again must refuse again. Both counters stay at 0, so a refusal neither takes a place
  // nor counts as computed.
  EXPECT_FALSE(kept.agree(a.encryption_secret, a.encryption_public, zero));
  EXPECT_EQ(kept.size(), 0u);
  EXPECT_EQ(kept.computed(), 0u);
}

}  // namespace
}  // namespace vovere::relays
