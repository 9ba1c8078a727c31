/*
 * Checks what nodes announce about themselves: the beacon on the local network, the table of peers
 * heard there, and the presence value with its candidates. Encoders are compared with bytes
 * written by hand, and decoders get cut, oversized and older forms. Presence values then go
 * through presence_dial_addrs, which orders, filters and limits the addresses worth dialling. The
 * peer table takes its time as an argument, so expiry is checked to the millisecond.
 */
#include "net/discovery/lan_beacon.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/compact.hpp"

namespace vovere::net::discovery {
namespace {

SocketAddr at(std::string_view text) { return SocketAddr::parse(text).value(); }

core::Id32 filled(std::uint8_t b) {
  core::Id32 out;
  out.fill(b);
  return out;
}

TEST(LanBeacon, GoldenBytes) {
  LanBeacon b;
  b.node_id = filled(0xab);
  b.quic_port = 40000;  // 0xc0 0xb8 0x02
  b.tcp_port = 40000;
  b.hubs = {filled(0x01), filled(0x02)};
  b.relay = 1;
  Bytes expected(32, 0xab);
  // The first three bytes are the QUIC port as a varint, low seven bits first: 40000 is 64 + 56 *
  // 128 + 2 * 16384. Then 0x01 marks the TCP port as present, the port follows, and 0x02 is the
  // number of hubs.
  for (std::uint8_t x : {0xc0, 0xb8, 0x02, 0x01, 0xc0, 0xb8, 0x02, 0x02}) expected.push_back(x);
  expected.insert(expected.end(), 32, 0x01);
  expected.insert(expected.end(), 32, 0x02);
  expected.push_back(0x01);  // relay
  expected.push_back(0x01);  // version
  EXPECT_EQ(encode_lan_beacon(b), expected);
  EXPECT_EQ(decode_lan_beacon(expected), b);

  // Bytes after the last field are not read.
  auto longer = expected;
  longer.push_back(0xff);
  EXPECT_EQ(decode_lan_beacon(longer), b);
}

TEST(LanBeacon, DecodeCases) {
  LanBeacon b;
  b.node_id = filled(3);
  b.quic_port = 7;
  b.version = 9;  // read, not checked
  const auto bytes = encode_lan_beacon(b);
  auto decoded = decode_lan_beacon(bytes);
  ASSERT_TRUE(decoded);
  // A port that was never set comes back as absent, not as zero.
  EXPECT_FALSE(decoded->tcp_port);
  EXPECT_EQ(decoded->version, 9);

  // A beacon whose fields run past 2048 bytes is not read beyond them.
  LanBeacon big;
  big.hubs.assign(64, filled(4));  // 37 + 64*32 bytes > 2048
  EXPECT_FALSE(decode_lan_beacon(encode_lan_beacon(big)));
  // 62 hubs make 37 + 62 * 32 = 2021 bytes, which fits; 63 would already be 2053.
  big.hubs.resize(62);
  EXPECT_TRUE(decode_lan_beacon(encode_lan_beacon(big)));

  EXPECT_FALSE(decode_lan_beacon(Bytes{}));
  EXPECT_FALSE(decode_lan_beacon(Bytes(31, 0)));
  auto truncated = bytes;
  // The cut removes the version, the last field, which is therefore required.
  truncated.pop_back();
  EXPECT_FALSE(decode_lan_beacon(truncated));
}

TEST(LanPeerTable, BoundedAndExpiring) {
  LanPeerTable table;
  LanBeacon b;
  for (std::uint32_t i = 0; i < 300; ++i) {
    b.node_id = core::Id32{};
    // The number is spread over two bytes because 300 ids do not fit into one. Number 299 has low
    // byte 43 and high byte 1, which is the id built again further down, where the cast cuts 299
    // to 43.
    b.node_id[0] = static_cast<std::uint8_t>(i);
    b.node_id[1] = static_cast<std::uint8_t>(i >> 8);
    // The result is true for a node not yet in the table, also when an older entry has to make
    // room for it.
    EXPECT_TRUE(table.upsert(b, at("192.0.2.1:19384"), 1000 + i));
  }
  EXPECT_EQ(table.size(), LanPeerTable::kMaxEntries);
  // The first ones heard were replaced, the last ones stay.
  core::Id32 first{};
  EXPECT_EQ(table.get(first), nullptr);
  b.node_id = core::Id32{};
  b.node_id[0] = static_cast<std::uint8_t>(299);
  b.node_id[1] = 1;
  ASSERT_NE(table.get(b.node_id), nullptr);
  // Hearing a known node again replaces its source address and renews its time, here to 2000.
  EXPECT_FALSE(table.upsert(b, at("192.0.2.9:19384"), 2000)) << "known node";
  EXPECT_EQ(table.get(b.node_id)->source, at("192.0.2.9:19384"));

  // The other entries were last heard at 1299 or earlier and go. The renewed one is exactly at the
  // limit and stays; one millisecond later it goes as well.
  table.expire(2000 + LanPeerTable::kForgetAfterMs);
  EXPECT_EQ(table.size(), 1u);
  table.expire(2001 + LanPeerTable::kForgetAfterMs);
  EXPECT_EQ(table.size(), 0u);
}

TEST(PresenceValue, GoldenBytesAndBothForms) {
  const std::vector<EndpointCandidate> candidates{
      {at("198.51.100.7:40000"), TransportKind::Quic, 220},
      {at("[2001:db8::1]:5"), TransportKind::Tcp, 160},
  };
  const auto value = encode_presence_value(candidates, 1'700'000'000'000);
  // The count of candidates comes first, then the length of the first address. A candidate has the
  // same layout as in an invite link, but the time at the end follows directly, with no byte to
  // mark it as present.
  Bytes expected{0x02, 18};
  for (char c : std::string_view("198.51.100.7:40000")) expected.push_back(static_cast<std::uint8_t>(c));
  for (std::uint8_t x : {0x00, 0xdc, 0x01}) expected.push_back(x);
  expected.push_back(15);
  for (char c : std::string_view("[2001:db8::1]:5")) expected.push_back(static_cast<std::uint8_t>(c));
  for (std::uint8_t x : {0x01, 0xa0, 0x01}) expected.push_back(x);
  core::encode_varint_u64(expected, 1'700'000'000'000);
  EXPECT_EQ(value, expected);
  auto decoded = decode_presence_value(value);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->candidates, candidates);
  EXPECT_EQ(decoded->unix_ms, 1'700'000'000'000u);

  // The other form is a lone address with its length in front. Read as a list it fails: 18 would
  // be the count and the character '1' (49) the length of an address, with 17 bytes left. The
  // address is then taken as Tcp with priority 120.
  Bytes single;
  core::encode_bytes(single, std::string_view("198.51.100.7:40000"));
  const auto one = presence_candidates(single);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], (EndpointCandidate{at("198.51.100.7:40000"), TransportKind::Tcp, 120}));
  // The length promises five bytes and one follows, so neither form fits and the result is empty,
  // not an error.
  EXPECT_TRUE(presence_candidates(Bytes{0x05, 'x'}).empty());
}

TEST(PresenceValue, DialTargetsAreBoundedAndSane) {
  std::vector<EndpointCandidate> many;
  // The best candidate comes last in the input, so cutting the list before sorting it would lose
  // it.
  for (int i = 1; i <= 20; ++i) {
    many.push_back({at(fmt::format("198.51.100.{}:4000", i)), TransportKind::Quic,
                    static_cast<std::uint16_t>(i)});
  }
  const auto addrs = presence_dial_addrs(encode_presence_value(many, 1));
  ASSERT_EQ(addrs.size(), kMaxPresenceDials);
  EXPECT_EQ(addrs.front(), at("198.51.100.20:4000")) << "highest priority first";

  // Left out are unspecified, multicast and broadcast addresses and port 0, none of which can be
  // dialled as a peer. The one usable address has the lowest priority, so a high priority does not
  // save a bad one.
  const std::vector<EndpointCandidate> junk{
      {at("0.0.0.0:4000"), TransportKind::Quic, 9},   {at("198.51.100.1:0"), TransportKind::Quic, 9},
      {at("224.0.0.1:4000"), TransportKind::Quic, 9}, {at("255.255.255.255:4000"), TransportKind::Quic, 9},
      {at("[::]:4000"), TransportKind::Quic, 9},      {at("[ff02::1]:4000"), TransportKind::Quic, 9},
      {at("198.51.100.1:4000"), TransportKind::Quic, 1},
  };
  EXPECT_EQ(presence_dial_addrs(encode_presence_value(junk, 1)),
            std::vector<SocketAddr>{at("198.51.100.1:4000")});
}

TEST(CollectSocketAddrs, StableByPriorityAndDistinct) {
  const std::vector<EndpointCandidate> in{
      {at("192.0.2.1:1"), TransportKind::Tcp, 100},  {at("192.0.2.2:1"), TransportKind::Quic, 200},
      {at("192.0.2.3:1"), TransportKind::Tcp, 100},  {at("192.0.2.2:1"), TransportKind::Tcp, 100},
      {at("192.0.2.4:1"), TransportKind::Quic, 200},
  };
  EXPECT_EQ(collect_socket_addrs(in), (std::vector<SocketAddr>{at("192.0.2.2:1"), at("192.0.2.4:1"),
                                                               at("192.0.2.1:1"), at("192.0.2.3:1")}));
}

}  // namespace
}  // namespace vovere::net::discovery
