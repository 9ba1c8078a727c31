/*
 * Pins the media key derivation to fixed hex values and checks that a sealed packet opens only
 * with the parameters it was sealed with. Packets are sealed here by feeding media_packet_key into
 * seal_with_counter_nonce and opened through open_voice_packet and open_stream_packet, so both
 * sides must agree on the key inputs and on the nonce words. The last test follows the choice of a
 * relay root: the link's own root if the tables hold one, otherwise a static root that is derived
 * through the agreement callback and cached in the same tables.
 */
#include "crypto/media_keys.hpp"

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

StreamId stream(std::uint8_t b) {
  StreamId id;
  id.fill(b);
  return id;
}

core::Bytes text(std::string_view s) {
  return core::Bytes(s.begin(), s.end());
}

TEST(MediaKeys, KnownRootsAndPacketKeys) {
  auto media_root = filled(0x44);
  auto direct = VoiceTarget::direct(filled(0x11), filled(0x22));
  // The stream root is derived without the media root, while the packet keys below take it as an
  // extra input. A change to a label, a field order or the encoding of a target would alter these
  // digests and separate peers that derive keys differently.
  EXPECT_EQ(
      core::to_hex(derive_media_stream_root(kVoiceStreamLabel, direct, filled(0x11), stream(0x33))),
      "96db7c1b9a206b10f3ba7e1d87c7aceb9bf8fe1834e75cdb6c3228eb7c78b47e");
  EXPECT_EQ(core::to_hex(
                media_packet_key(kVoiceStreamLabel, direct, filled(0x11), stream(0x33), media_root)
                    .copy()),
            "14d39e89c980ad098f3b260f5ea42778db5aaf6c431a32bf00080b7c09c75ce7");
  auto hub = VoiceTarget::hub_channel(filled(0x11), filled(0x22));
  EXPECT_EQ(core::to_hex(media_packet_key(kScreenShareStreamLabel, hub, filled(0x11), stream(0x33),
                                          media_root)
                             .copy()),
            "a98a33984d2dbe54239e7aed36470665e718e2395e082ad2c97bf57bab50b31e");
}

class MediaPacketTest : public ::testing::Test {
 protected:
  core::ByteArray<32> media_root = random_array<32>();
  core::PeerId sender = filled(0xa1);
  StreamId stream_id = random_array<16>();
  VoiceTarget direct = VoiceTarget::direct(filled(0xa1), filled(0xb0));

  // The sequence number goes only into the first nonce word and the second stays 0, so all voice
  // packets of one stream share a key and differ by nonce.
  core::Bytes seal_voice(const VoiceTarget& target, std::uint32_t sequence) {
    return seal_with_counter_nonce(
        media_packet_key(kVoiceStreamLabel, target, sender, stream_id, media_root),
        text("voice frame"), sequence, 0);
  }
  core::Bytes seal_stream(std::string_view label, std::uint32_t frame, std::uint16_t fragment) {
    return seal_with_counter_nonce(media_packet_key(label, direct, sender, stream_id, media_root),
                                   text("fragment"), frame, fragment);
  }
};

TEST_F(MediaPacketTest, VoicePacketOpensOnlyWithItsOwnParameters) {
  auto packet = seal_voice(direct, 7);
  EXPECT_EQ(open_voice_packet(media_root, direct, sender, stream_id, 7, packet).value(),
            text("voice frame"));
  auto hub = VoiceTarget::hub_channel(direct.first, direct.second);
  struct Case {
    const char* name;
    core::ByteArray<32> root;
    VoiceTarget target;
    core::PeerId sender;
    StreamId stream_id;
    std::uint32_t sequence;
  };
  // Each row changes one argument of the successful open above. Sequence 8 instead of 7 changes
  // only the nonce; the other rows change the derived key. The hub row keeps both ids, so its
  // failure shows that the kind of target enters the key as well.
  const Case cases[] = {
      {"next sequence number", media_root, direct, sender, stream_id, 8},
      {"hub target with the same ids", media_root, hub, sender, stream_id, 7},
      {"swapped direct ids", media_root, VoiceTarget::direct(direct.second, direct.first), sender,
       stream_id, 7},
      {"other sender", media_root, direct, filled(0xb0), stream_id, 7},
      {"other stream", media_root, direct, sender, random_array<16>(), 7},
      {"other root", random_array<32>(), direct, sender, stream_id, 7},
  };
  for (const auto& c : cases) {
    auto opened = open_voice_packet(c.root, c.target, c.sender, c.stream_id, c.sequence, packet);
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_EQ(opened.error(), "media payload decrypt failed: decryption failed") << c.name;
  }
}

TEST_F(MediaPacketTest, StreamPacketsNeedFrameFragmentAndLabel) {
  auto packet = seal_stream(kVideoStreamLabel, 3, 1);
  EXPECT_TRUE(
      open_stream_packet(kVideoStreamLabel, media_root, direct, sender, stream_id, 3, 1, packet)
          .has_value());
  // Fragment 2 of frame 3 has the same key as fragment 1, so only the second nonce word makes this
  // open fail.
  EXPECT_FALSE(
      open_stream_packet(kVideoStreamLabel, media_root, direct, sender, stream_id, 3, 2, packet)
          .has_value());
  EXPECT_FALSE(open_stream_packet(kScreenShareStreamLabel, media_root, direct, sender, stream_id, 3,
                                  1, packet)
                   .has_value());
}

TEST(RelayMediaRoots, LinkRootFirstThenCachedStaticRoot) {
  MediaRootTables tables;
  auto local = filled(0x22), peer = filled(0x11);
  int agreements = 0;
  // Agreement succeeds only for the peer 0x11 and counts each call, which lets the test tell a
  // cached root from a newly derived one.
  PeerAgreement dh = [&](const core::PeerId& id) -> std::optional<SecretKey> {
    ++agreements;
    if (id != peer) return std::nullopt;
    return SecretKey(filled(0x66));
  };
  const char* expected_static = "56a8ee052455726a3bc60f7454924fd0a07d4601b38efd01fbb616a3413e5dc2";
  auto static_root = relay_media_root_for_peer(tables, std::nullopt, local, peer, dh);
  ASSERT_TRUE(static_root.has_value());
  EXPECT_EQ(core::to_hex(static_root->copy()), expected_static);
  // Cached: no second agreement; the ids are ordered so both ends agree.
  EXPECT_EQ(relay_static_media_root(tables, local, peer, dh), static_root);
  EXPECT_EQ(agreements, 1);
  EXPECT_EQ(core::to_hex(derive_relay_static_media_root(peer, local, filled(0x66)).copy()),
            expected_static);

  // The static root of this peer is already cached here, so getting 0x77 back proves that a link
  // root takes precedence over the cache.
  tables.link_media_roots.emplace(7, SecretKey(filled(0x77)));
  EXPECT_EQ(relay_media_root_for_peer(tables, 7, local, peer, dh)->copy(), filled(0x77));
  // A connected peer whose link has no root falls back to the static root.
  EXPECT_EQ(relay_media_root_for_peer(tables, 8, local, peer, dh), static_root);
  // Nothing is cached for 0x99 and the callback returns nullopt, so the caller gets no root.
  EXPECT_FALSE(relay_media_root_for_peer(tables, std::nullopt, local, filled(0x99), dh));
}

}  // namespace
}  // namespace vovere::crypto
