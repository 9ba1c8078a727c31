/*
 * Checks knocks, the sealed messages with which one node asks another to meet it at a pipe URL.
 * seal_knock turns an input into a text, a topic and a pipe token; open_knock takes the text and
 * the recipient's keys and gives back the packet or nothing. Both ends derive the same token from
 * their shared secret and the nonce, so it need not be sent. The rest pins the byte layout, the
 * key derivations and the day-based topics, because two nodes must agree on them exactly.
 */
#include "net/discovery/knock.hpp"

#include <gtest/gtest.h>

#include "crypto/blake3.hpp"
#include "crypto/primitives.hpp"
#include "crypto/sealed_box.hpp"
#include "net/discovery/invite_links.hpp"
#include "net/pipe/ws_handshake.hpp"

namespace vovere::net::discovery {
namespace {

// The id is independent of the key pair here; the packet carries both.
struct Keys {
  core::PeerId id{};
  crypto::SecretKey secret;
  core::ByteArray<32> pub{};
};

Keys keys(std::uint8_t fill) {
  Keys k;
  // Makes the id differ from the secret's fill byte, for example 0x11 gives 0x44, so mixing up the
  // two fields would show.
  k.id.fill(static_cast<std::uint8_t>(fill ^ 0x55));
  core::ByteArray<32> s;
  s.fill(fill);
  k.secret = crypto::SecretKey(s);
  k.pub = crypto::x25519_public_key(k.secret.view());
  return k;
}

core::ByteArray<32> filled(std::uint8_t b) {
  core::ByteArray<32> out;
  out.fill(b);
  return out;
}

constexpr std::uint64_t kSentAt = 1'790'000'000'123;

// The secrets go in as views of the callers' keys, so from and ephemeral must stay alive until the
// input has been used. The fixed nonce and time make the result repeatable.
KnockSealInput input_for(const Keys& from, const Keys& to, const crypto::SecretKey& ephemeral,
                         std::string_view url) {
  KnockSealInput in{.own_id = from.id,
                    .own_static_secret = from.secret.view(),
                    .own_static_public = from.pub,
                    .recipient_public = to.pub,
                    .ephemeral_secret = ephemeral.view(),
                    .nonce = filled(0x77),
                    .sent_at = kSentAt,
                    .pipe_url = url};
  return in;
}

TEST(KnockPacket, LayoutByteForByte) {
  // The fixed part is 32 + 32 + 32 + 8 + 2 + 32 = 138 bytes. The time starts at byte 96 and the
  // URL length at byte 104, both with the high byte first; the mac comes after the URL.
  KnockPacket p;
  p.sender = filled(1);
  p.sender_key = filled(2);
  p.nonce = filled(3);
  p.sent_at = 0x0102030405060708;
  p.pipe_url = "wss://x";
  p.mac = filled(9);
  Bytes expected;
  expected.insert(expected.end(), 32, 1);
  expected.insert(expected.end(), 32, 2);
  expected.insert(expected.end(), 32, 3);
  for (std::uint8_t b = 1; b <= 8; ++b) expected.push_back(b);
  expected.push_back(0);
  expected.push_back(7);
  expected.insert(expected.end(), p.pipe_url.begin(), p.pipe_url.end());
  expected.insert(expected.end(), 32, 9);
  const auto bytes = encode_knock_packet(p);
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(bytes.size(), 138u + 7u);
  EXPECT_EQ(decode_knock_packet(bytes), p);
}

TEST(KnockPacket, DecodeRefusesBadLengths) {
  KnockPacket p;
  p.pipe_url = "ws://a";
  auto good = encode_knock_packet(p);
  struct Case {
    const char* name;
    Bytes bytes;
  };
  auto longer = good;
  longer.push_back(0);
  auto shorter = good;
  shorter.pop_back();
  // Bytes 104 and 105 hold the URL length: 0x01 0x01 is 257, and 0x01 0x00 is 256. The total size
  // matches the length in both, so the limit on the URL is what separates them.
  Bytes url257(138 + 257, 0);
  url257[104] = 0x01;
  url257[105] = 0x01;
  Bytes url256(138 + 256, 0);
  url256[104] = 0x01;
  url256[105] = 0x00;
  for (const auto& c : {Case{"extra byte", longer}, Case{"short byte", shorter},
                        Case{"137 bytes", Bytes(137, 0)}, Case{"URL of 257", url257}}) {
    EXPECT_FALSE(decode_knock_packet(c.bytes)) << c.name;
  }
  // The mac is all zero here and decoding still succeeds: this step does not authenticate
  // anything. The tag is checked in open_knock.
  EXPECT_TRUE(decode_knock_packet(url256));
}

TEST(Knock, SealedByOneOpenedByTheOther) {
  const auto a = keys(0x11);
  const auto b = keys(0x22);
  const crypto::SecretKey ephemeral(filled(0x33));
  auto sealed = seal_knock(input_for(a, b, ephemeral, "wss://pipe.example/p"));
  ASSERT_TRUE(sealed) << sealed.error();

  auto opened = open_knock(sealed->text, b.secret.view(), b.pub);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->sender, a.id);
  EXPECT_EQ(opened->sender_key, a.pub);
  EXPECT_EQ(opened->nonce, filled(0x77));
  EXPECT_EQ(opened->sent_at, kSentAt);
  EXPECT_EQ(opened->pipe_url, "wss://pipe.example/p");

  // The answering side derives the same token from its own static secret.
  auto ss_b = crypto::x25519(b.secret.view(), a.pub);
  ASSERT_TRUE(ss_b);
  EXPECT_EQ(pipe_token(ss_b->view(), opened->nonce), sealed->pipe_token);
  EXPECT_EQ(sealed->pipe_token.size(), 32u);
  // The topic depends on the recipient's key and the day of sending, so the recipient can work it
  // out without knowing the sender.
  EXPECT_EQ(sealed->topic, knock_topic(b.pub, knock_day(kSentAt)));
  EXPECT_NE(knock_follow_topics(b.pub, knock_day(kSentAt)).find(sealed->topic), std::string::npos);
  // Surrounding white space of the stream's message is trimmed.
  EXPECT_TRUE(open_knock(" " + sealed->text + "\n", b.secret.view(), b.pub));
}

TEST(Knock, UnauthenticOrMisaddressedKnocksDoNotOpen) {
  const auto a = keys(0x11);
  const auto b = keys(0x22);
  const auto c = keys(0x44);
  const crypto::SecretKey ephemeral(filled(0x33));
  auto sealed = seal_knock(input_for(a, b, ephemeral, "wss://pipe.example"));
  ASSERT_TRUE(sealed);
  EXPECT_FALSE(open_knock(sealed->text, c.secret.view(), c.pub)) << "sealed for another node";

  // The same packet with one bit of its tag flipped, sealed properly.
  const auto e_pub = crypto::x25519_public_key(ephemeral.view());
  // Two shared secrets do different jobs: es, from the one-time key, seals the box, while ss, from
  // the sender's static key, authenticates the packet.
  auto es = crypto::x25519(ephemeral.view(), b.pub);
  auto ss = crypto::x25519(a.secret.view(), b.pub);
  ASSERT_TRUE(es && ss);
  KnockPacket p{a.id, a.pub, filled(0x77), kSentAt, "wss://pipe.example", {}};
  // The tag goes in last because it is computed over the head of the finished packet.
  p.mac = knock_auth_tag(ss->view(), e_pub, b.pub, knock_packet_head(p));
  // Builds the wire form by hand: a version byte, the one-time public key, then the box. That key
  // stays in the clear because the recipient needs it to derive the seal key. This allows a
  // properly sealed box around a packet that seal_knock would not produce.
  auto seal_packet = [&](const KnockPacket& packet) {
    const auto key = knock_seal_key(e_pub, b.pub, es->view());
    auto box = crypto::seal_with_label(key.view(), encode_knock_packet(packet), kKnockLabel).value();
    Bytes wire{kKnockWireVersion};
    wire.insert(wire.end(), e_pub.begin(), e_pub.end());
    wire.insert(wire.end(), box.begin(), box.end());
    return base64_encode(wire);
  };
  // The unchanged packet must open, or the refusals below could come from a mistake in
  // seal_packet.
  EXPECT_TRUE(open_knock(seal_packet(p), b.secret.view(), b.pub));
  auto flipped = p;
  flipped.mac[5] ^= 0x10;
  EXPECT_FALSE(open_knock(seal_packet(flipped), b.secret.view(), b.pub)) << "flipped mac bit";
  auto claimed = p;
  // The recipient computes its shared secret with the key the packet claims. With c's key that
  // differs from the secret behind the tag, so a sender cannot pass as another.
  claimed.sender_key = c.pub;
  EXPECT_FALSE(open_knock(seal_packet(claimed), b.secret.view(), b.pub)) << "other sender key";
  auto bad_utf8 = p;
  bad_utf8.pipe_url = "wss://\xff";
  // The tag is computed again for the changed URL, so the bad encoding is the one thing left to
  // refuse. The byte 0xff never occurs in UTF-8.
  bad_utf8.mac = knock_auth_tag(ss->view(), e_pub, b.pub, knock_packet_head(bad_utf8));
  EXPECT_FALSE(open_knock(seal_packet(bad_utf8), b.secret.view(), b.pub)) << "URL not UTF-8";
  EXPECT_FALSE(open_knock("not base64!", b.secret.view(), b.pub));
}

TEST(Knock, UrlLengthLimit) {
  const auto a = keys(0x11);
  const auto b = keys(0x22);
  const crypto::SecretKey ephemeral(filled(0x33));
  // Six characters of scheme and 250 more make 256, the same limit the decoder applies.
  const std::string url256 = "wss://" + std::string(250, 'a');
  EXPECT_TRUE(seal_knock(input_for(a, b, ephemeral, url256)));
  auto too_long = seal_knock(input_for(a, b, ephemeral, url256 + "a"));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "pipe URL too long");
}

TEST(Knock, DerivationsUseTheirContexts) {
  // Different fill bytes make a swapped argument order change the result.
  const auto a = filled(0xa1);
  const auto b = filled(0xb2);
  // The auth tag: keyed BLAKE3 under derive_key(context, SS) over E || recipient || data.
  const Bytes data{1, 2, 3};
  Bytes tag_input(a.begin(), a.end());
  tag_input.insert(tag_input.end(), b.begin(), b.end());
  tag_input.insert(tag_input.end(), data.begin(), data.end());
  const auto ss = filled(0x5e);
  const auto tag_key = crypto::blake3_derive_key("raqajh isgkx wylf r8", ss);
  EXPECT_EQ(knock_auth_tag(ss, a, b, data), crypto::blake3_keyed(tag_key, tag_input));

  Bytes ab(a.begin(), a.end());
  ab.insert(ab.end(), b.begin(), b.end());
  const auto token_digest = crypto::blake3_derive_key("gafkbj mxmv lmarh z4", ab);
  // 24 of the 32 digest bytes are used; they give exactly 32 base64 characters with no padding.
  EXPECT_EQ(pipe_token(a, b), encode_base64_url(ByteView(token_digest.data(), 24)));
  EXPECT_EQ(pipe_token(a, b).find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);

  Bytes seal_input = ab;
  seal_input.insert(seal_input.end(), ss.begin(), ss.end());
  EXPECT_EQ(knock_seal_key(a, b, ss).copy(),
            crypto::blake3_derive_key("kfpqjk gvfxs zape i9", seal_input));

  Bytes topic_input(a.begin(), a.end());
  // The day goes in as eight bytes with the high byte first: 0x4e20 is 20000. The topic is the
  // first 16 digest bytes in hex, hence 32 characters.
  for (std::uint8_t byte : {0, 0, 0, 0, 0, 0, 0x4e, 0x20}) topic_input.push_back(byte);
  const auto topic_digest = crypto::blake3_derive_key(kKnockTopicContext, topic_input);
  EXPECT_EQ(knock_topic(a, 20000), hex16(core::ByteArray<16>{[&] {
              core::ByteArray<16> h;
              std::copy_n(topic_digest.begin(), 16, h.begin());
              return h;
            }()}));
  EXPECT_EQ(knock_topic(a, 20000).size(), 32u);
}

TEST(Knock, InvitePipeTokenPutsTheInviterFirst) {
  const auto inviter = filled(1);
  const auto joiner = filled(2);
  const Bytes token(96, 7);
  const auto t = invite_pipe_token(inviter, joiner, token);
  EXPECT_EQ(t.size(), 32u);
  // Order matters, so both sides have to put the inviter first, whichever of them is computing the
  // token.
  EXPECT_NE(t, invite_pipe_token(joiner, inviter, token));
  Bytes material(inviter.begin(), inviter.end());
  material.insert(material.end(), joiner.begin(), joiner.end());
  material.insert(material.end(), token.begin(), token.end());
  const auto digest = crypto::blake3_derive_key("vovere invite pipe token v1", material);
  EXPECT_EQ(t, encode_base64_url(ByteView(digest.data(), 24)));
}

TEST(KnockFollow, DayTopicsTimerAndBackoff) {
  const auto k = filled(0x42);
  // A knock sent at 23:59:59.900 is on day d; after midnight the follower's topics still
  // hold day d as "the day before".
  const std::uint64_t d = 20'500;
  const std::uint64_t sent = (d + 1) * kMillisPerDay - 100;
  EXPECT_EQ(knock_day(sent), d);
  // This is the moment at which a day timer set at the time of sending fires: 100 ms to midnight
  // plus one second. The list holds three topics of 32 characters with commas between them, the
  // earliest day first.
  const auto after_midnight = knock_follow_topics(k, knock_day((d + 1) * kMillisPerDay + 1000));
  EXPECT_EQ(after_midnight.substr(0, 32), knock_topic(k, d));
  // Day 0 has no day before it; the list then starts with day 0 instead of wrapping round to a
  // huge number.
  EXPECT_EQ(knock_follow_topics(k, 0).substr(0, 32), knock_topic(k, 0));
  EXPECT_EQ(std::count(after_midnight.begin(), after_midnight.end(), ','), 2);

  EXPECT_EQ(knock_day_timer_ms(sent), 100u + 1000u);
  EXPECT_EQ(knock_day_timer_ms(d * kMillisPerDay), kMillisPerDay + 1000u);

  // The wait doubles from one second and is capped at 120, which 128 would exceed after seven
  // failures. A count of 1000 must give the cap too, although doubling that often would overflow.
  const std::vector<std::uint64_t> waits{1, 2, 4, 8, 16, 32, 64, 120, 120, 120};
  for (std::uint32_t f = 0; f < waits.size(); ++f) {
    EXPECT_EQ(knock_follow_backoff_seconds(f), waits[f]) << "failures " << f;
  }
  EXPECT_EQ(knock_follow_backoff_seconds(1000), 120u);
}

}  // namespace
}  // namespace vovere::net::discovery
