/*
 * Checks the byte form of the network records, mostly by comparing an encoder's output with hex
 * written out by hand or by decoding the same bytes through a Cursor. The fixed hex catches a
 * change made to encoder and decoder alike, which a round trip alone would miss. Input that ends
 * too early has to give Truncated and no partial result.
 */
#include <string>

#include <gtest/gtest.h>

#include "net/wire/records.hpp"

namespace vovere::net {
namespace {

using core::Cursor;
using core::DecodeErrorKind;

Id32 id(std::uint8_t fill) {
  Id32 out;
  out.fill(fill);
  return out;
}

Bytes hex(std::string_view h) {
  return core::from_hex(h).value();
}

std::string rep(std::string_view byte_hex, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += byte_hex;
  return out;
}

TEST(VoiceTargetKey, NamesTheKindAndBothIdsInLowercaseHex) {
  const struct {
    VoiceTarget target;
    std::string key;
  } cases[] = {
      {VoiceTarget::hub_channel(id(0xab), id(0x01)), "hub:" + rep("ab", 32) + ":" + rep("01", 32)},
      {VoiceTarget::direct(id(0x10), id(0xff)), "direct:" + rep("10", 32) + ":" + rep("ff", 32)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.target.key(), c.key);
}

TEST(VoiceTargetCodec, WritesIndexThenIdsAndReadsBack) {
  const VoiceTarget target = VoiceTarget::direct(id(0x01), id(0x02));
  Bytes out;
  encode_voice_target(out, target);
  // The index byte 01 stands for a direct target, so the whole record is 1 + 32 + 32 = 65 bytes.
  EXPECT_EQ(core::to_hex(out), "01" + core::to_hex(id(0x01)) + core::to_hex(id(0x02)));
  Cursor in(out);
  auto back = decode_voice_target(in);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, target);
  EXPECT_TRUE(in.empty());

  // One id instead of two follows the index, so the reader runs out after 33 bytes.
  const Bytes short_input = hex("00" + core::to_hex(id(0x01)));
  Cursor cut(short_input);
  EXPECT_EQ(decode_voice_target(cut).error().kind, DecodeErrorKind::Truncated);
}

TEST(EndpointCandidates, SharedFormOfHelloAndBeacon) {
  const std::vector<EndpointCandidate> candidates = {
      {SocketAddr::v4({192, 0, 2, 1}, 443), TransportKind::Quic, 180},
      {SocketAddr::v4({192, 0, 2, 1}, 443), TransportKind::Tcp, 65535},
  };
  Bytes out;
  encode_endpoint_candidates(out, candidates);
  // count, then per candidate: address text, transport byte, priority varint
  const std::string addr = "0d3139322e302e322e313a343433";
  EXPECT_EQ(core::to_hex(out), "02" + addr + "00b401" + addr + "01ffff03");
  Cursor in(out);
  auto back = decode_endpoint_candidates(in);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, candidates);
}

TEST(OptionalAddr, AbsentIsOneZeroByte) {
  Bytes out;
  encode_optional_addr(out, std::nullopt);
  encode_optional_addr(out, SocketAddr::v4({10, 0, 0, 1}, 5));
  EXPECT_EQ(core::to_hex(out), "00010a31302e302e302e313a35");
}

TEST(BlobManifestWriter, WritesTheOfferOrReplyIndex) {
  BlobManifest m;
  m.blob_id = id(0xb0);
  Bytes offer, reply;
  encode_blob_manifest(offer, m, false);
  encode_blob_manifest(reply, m, true);
  EXPECT_EQ(offer[0], 0);
  EXPECT_EQ(reply[0], 2);
  Cursor in(reply);
  auto message = decode_blob_message(in);
  ASSERT_TRUE(message.has_value());
  ASSERT_TRUE(std::holds_alternative<BlobMessage::ManifestReply>(message->value));
  EXPECT_EQ(std::get<BlobMessage::ManifestReply>(message->value).manifest, m);
}

TEST(DhtContactCodec, WireAddressDropsFlowAndScope) {
  std::array<std::uint8_t, 16> ip{0xfe, 0x80};
  ip[15] = 1;
  const std::vector<DhtContact> contacts = {{id(0x08), SocketAddr::v6(ip, 80, 7, 3), 1}};
  Bytes out;
  encode_dht_contacts(out, contacts);
  Cursor in(out);
  auto back = decode_dht_contacts(in);
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 1u);
  // Flow 7 and scope 3 went in but do not travel, so the address read back equals one built
  // without them.
  EXPECT_EQ((*back)[0].addr, SocketAddr::v6(ip, 80));
}

TEST(PeerRecordsReader, HostileCountFailsOnTheInput) {
  // 2^40 entries announced, a few bytes present.
  const Bytes input = hex("808080808020" + std::string(20, 'a'));
  Cursor in(input);
  // The count's sixth byte is 0x20, giving 32 * 2^35 = 2^40. The error has to come from the ten
  // bytes that follow running out.
  auto records = decode_peer_records(in);
  ASSERT_FALSE(records.has_value());
  EXPECT_EQ(records.error().kind, DecodeErrorKind::Truncated);
}

}  // namespace
}  // namespace vovere::net
