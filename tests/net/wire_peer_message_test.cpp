/*
 * Pins the byte format of PeerMessage by comparing the encoder and decoder with hex strings put
 * together by hand. One table of message and hex pairs feeds the tests for encoding, decoding, tag
 * coverage, trailing bytes and truncated input, so a new entry is checked in all of them. A second
 * table lists malformed inputs with the error kind each must give, and the remaining tests cover
 * lenient decoding, extreme values and names. Small helpers come in pairs, one building a value
 * and one its hex, and both have to change together. The string constants are initialised in the
 * order they are written, so one that uses another must stand below it.
 */
#include <initializer_list>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "net/wire/peer_message.hpp"

namespace vovere::net {
namespace {

using core::DecodeErrorKind;
using PM = PeerMessage;

// ---- hand-written byte strings ----

std::string rep(std::string_view byte_hex, int n) {
  // Here n counts copies of the given hex, not digits: "5e" with 16 gives 32 digits, which is 16
  // bytes.
  std::string out;
  for (int i = 0; i < n; ++i) out += byte_hex;
  return out;
}

// The hex of a text's bytes, preceded by its one-byte length.
std::string text(std::string_view s) {
  // Two digits hold the length, so only sizes below 256 come out whole. As an example, "a.txt"
  // becomes 05612e747874.
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out += kDigits[(s.size() >> 4) & 0xf];
  out += kDigits[s.size() & 0xf];
  // The loop variable is unsigned because a negative char, as in UTF-8 text, would give a negative
  // index into kDigits.
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return out;
}

// The parts may be views of temporaries such as idh(0x48), because they live until the full
// expression ends and the text is copied before that.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

// A typing error in a test's hex is recorded as a failure, and the empty result lets the test run
// on.
Bytes hex(std::string_view h) {
  auto bytes = core::from_hex(h);
  EXPECT_TRUE(bytes.has_value()) << h;
  return bytes.value_or(Bytes{});
}

// Each field of a sample gets its own fill byte where possible, so two fields swapped on the wire
// show up in the comparison.
Id32 id(std::uint8_t fill) {
  Id32 out;
  out.fill(fill);
  return out;
}
events::EventId eid(std::uint8_t fill) {
  return events::EventId{id(fill)};
}
// The hex twin of id(): idh(0x48) is "48" 32 times over, with no length in front, as 32-byte ids
// are written bare.
std::string idh(std::uint8_t fill) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // The closing zero is needed, since rep() takes the array as a C string.
  const char b[3] = {kDigits[fill >> 4], kDigits[fill & 0xf], 0};
  return rep(b, 32);
}

StreamId stream() {
  StreamId s;
  s.fill(0x5e);
  return s;
}
// Has to match the fill byte and size used in stream().
const std::string kStream = rep("5e", 16);

SocketAddr v4_443() {
  return SocketAddr::v4({192, 0, 2, 1}, 443);
}
// Used where addresses travel as text, which puts IPv6 in brackets: [::1]:9000.
SocketAddr v6_loop() {
  std::array<std::uint8_t, 16> ip{};
  ip[15] = 1;
  return SocketAddr::v6(ip, 9000);
}
// The bytes not listed are zero, which gives 20010db8, eleven zero bytes and 01. The port is the
// largest a u16 holds and takes three varint bytes, ff ff 03.
SocketAddr v6_doc() {
  std::array<std::uint8_t, 16> ip{0x20, 0x01, 0x0d, 0xb8};
  ip[15] = 1;
  return SocketAddr::v6(ip, 65535);
}

crypto::IdentityBinding binding() {
  crypto::IdentityBinding b;
  b.ephemeral_key = id(0xe1);
  b.static_key = id(0xe2);
  b.certificate_hash = id(0xe3);
  b.identity_key = id(0xe4);
  b.signature.fill(0x77);
  return b;
}
// The four 32-byte fields are bare, but the signature has its length in front, 0x40 for 64. The
// refusal cases change that byte to 3f and 41.
const std::string kBinding = cat({idh(0xe1), idh(0xe2), idh(0xe3), idh(0xe4), "40", rep("77", 64)});

VoiceTarget hub_target() {
  return VoiceTarget::hub_channel(id(0x48), id(0x43));
}
// The leading byte picks the kind of target, 00 for a hub channel and 01 for a direct one; two
// 32-byte ids follow in both.
const std::string kHubTarget = cat({"00", idh(0x48), idh(0x43)});
VoiceTarget direct_target() {
  return VoiceTarget::direct(id(0xa1), id(0xb2));
}
const std::string kDirectTarget = cat({"01", idh(0xa1), idh(0xb2)});

// A valid Ed25519 public key (RFC 8032, test 1).
const std::string kAuthorHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// The network id is not set here, so the 32 bytes kEventHex has for it pin the default of the
// type. The logical time of 300 is chosen to need two varint bytes: 300 is 2 * 128 + 44, written
// ac 02.
events::EventEnvelope sample_event() {
  events::EventEnvelope e;
  e.version = 1;
  e.hub_id = id(0x48);
  e.author = *core::array_from_hex<32>(kAuthorHex);
  e.logical_time = 300;
  e.parents = {eid(0x9a)};
  e.event_type = events::EventType::HubCreate;
  e.body = {0x01, 0x02};
  e.body_hash = id(0xbb);
  core::ByteArray<64> sig;
  sig.fill(0x5f);
  // The signature is optional in the envelope, so its 64 bytes follow an option byte 01 and not a
  // length.
  e.signature = sig;
  return e;
}
// version, network id, hub option, author, time, parents, type index 4, body, hash, signature
const std::string kEventHex =
    cat({"01", "564f56455245", rep("00", 26), "01", idh(0x48), "20", kAuthorHex, "ac02", "01",
         idh(0x9a), "04", "020102", idh(0xbb), "01", rep("5f", 64)});

BlobManifest manifest() {
  BlobManifest m;
  m.blob_id = id(0xb0);
  m.file_name = "a.txt";
  m.size = 300;
  m.chunk_count = 2;
  m.chunk_hashes = {id(0xc1), id(0xc2)};
  m.merkle_root = id(0x3e);
  m.created_at = 5;
  m.sender = id(0x5d);
  m.hub_id = id(0x48);
  return m;
}
// The first 02 is chunk_count and the second the number of entries in chunk_hashes; both are on
// the wire. The last 00 is for what manifest() leaves at its default.
const std::string kManifest = cat({idh(0xb0), text("a.txt"), "ac02", "02", "02", idh(0xc1),
                                   idh(0xc2), idh(0x3e), "05", idh(0x5d), "01", idh(0x48), "00"});

// The widths of the numbers vary on purpose, from one varint byte to three. A fragment_index of
// 65535 beside a fragment_count of 1 is expected to decode, so receivers cannot rely on the
// decoder to compare the two.
PM::VideoData video_data() {
  PM::VideoData v;
  v.target = hub_target();
  v.stream_id = stream();
  v.frame_number = 2;
  v.width = 1280;
  v.height = 720;
  v.fragment_index = 65535;
  v.fragment_count = 1;
  v.timestamp = 90000;
  v.delta = true;
  v.codec = 1;
  v.payload = {1, 2};
  return v;
}
// frame 02, width 80 0a, height d0 05, index ff ff 03, count 01, time 90 bf 05, delta, codec
const std::string kVideoFields = cat(
    {kHubTarget, kStream, "02", "800a", "d005", "ffff03", "01", "90bf05", "01", "01", "020102"});

// The bytes are lowercase hex, since they are compared as text with the output of to_hex.
struct Golden {
  const char* name;
  PeerMessage message;
  std::string bytes;
};

// Covers the message types with their nested kinds, and adds empty or absent forms where a count
// or option byte changes the layout. A new message type needs an entry here, or EveryTagIsCovered
// fails.
std::vector<Golden> golden_cases() {
  // Sets the optional parts that the bare payload leaves out. Neither sets the protocol version,
  // so the 0b in both hex strings pins its default.
  HelloPayload full;
  full.node_id = id(0x01);
  full.capabilities = kCapabilityRelay;
  full.advertised_addr = v4_443();
  full.candidates = {{v6_loop(), TransportKind::Tcp, 120}};
  full.shared_hubs = {id(0x02)};
  full.binding = binding();

  // Gives four zero bytes after the node id: no capabilities, no advertised address, no candidates
  // and no shared hubs.
  HelloPayload bare;
  bare.node_id = id(0x01);
  bare.binding = binding();

  PeerRecordEntry record;
  record.node_id = id(0x07);
  record.addresses = {SocketAddr::v4({10, 0, 0, 1}, 5)};
  // The value 180 is 128 + 52 and so takes two bytes, b4 01, while the 120 in the full Hello fits
  // in one, 78.
  record.candidates = {{SocketAddr::v4({10, 0, 0, 1}, 5), TransportKind::Quic, 180}};
  record.last_seen = 300;

  DhtRecord dht_record{id(0x09), {'a', 'b', 'c'}, id(0x0a), 1, 300};
  const std::string kDhtRecord = cat({idh(0x09), "03616263", idh(0x0a), "01", "ac02"});

  HubSnapshot snapshot{id(0xa0), {eid(0x71)}, {0xab, 0xcd}, id(0xb0)};
  Frontier proof{{eid(0x71)}, id(0xd1), id(0x48)};

  // An empty file has size, chunk_count and hash count zero, yet its Merkle root is still written
  // in full.
  BlobManifest empty_file;
  empty_file.blob_id = id(0xb0);
  empty_file.merkle_root = id(0x3e);
  empty_file.sender = id(0x5d);

  // The 960 is 7 * 128 + 64, written c0 07.
  PM::VoiceData voice{hub_target(), stream(), 300, 960, 0, {9}};

  const auto vd = video_data();
  // Takes its values from the video sample, so both messages share kVideoFields and differ only in
  // the tag, 22 against 26. The initialisers follow the member order of the struct.
  PM::ScreenShareData share{vd.target, vd.stream_id,      vd.frame_number,   vd.width,
                            vd.height, vd.fragment_index, vd.fragment_count, vd.timestamp,
                            vd.delta,  vd.codec,          vd.payload};

  // Each string starts with the tag of the message, and Dht and Blob add a second index for the
  // nested kind, such as 0401 for Nodes. RelayClose shows a long varint: bit 63 lies after nine
  // groups of seven zero bits, so nine bytes 80 come before the 01.
  return {
      {"Hello", PM::Hello{full},
       cat({"00", "0b", idh(0x01), "01", "01", text("192.0.2.1:443"), "01", text("[::1]:9000"),
            "01", "78", "01", idh(0x02), kBinding})},
      {"HelloAck bare", PM::HelloAck{bare},
       cat({"01", "0b", idh(0x01), "00", "00", "00", "00", kBinding})},
      {"PeerRecordsRequest", PM::PeerRecordsRequest{}, "02"},
      {"PeerRecords empty", PM::PeerRecords{}, "0300"},
      {"PeerRecords", PM::PeerRecords{{record}},
       cat({"03", "01", idh(0x07), "01", text("10.0.0.1:5"), "01", text("10.0.0.1:5"), "00", "b401",
            "ac02", "00"})},
      {"Dht FindNode", PM::Dht{DhtMessage::FindNode{id(0x0f)}}, cat({"0400", idh(0x0f)})},
      {"Dht Nodes", PM::Dht{DhtMessage::Nodes{{{id(0x08), v4_443(), 0}}}},
       cat({"0401", "01", idh(0x08), "00c0000201bb03", "00"})},
      {"Dht Store", PM::Dht{DhtMessage::Store{dht_record}}, cat({"0402", kDhtRecord})},
      {"Dht StoreAck", PM::Dht{DhtMessage::StoreAck{true}}, "040301"},
      {"Dht FindValue", PM::Dht{DhtMessage::FindValue{id(0x0b)}}, cat({"0404", idh(0x0b)})},
      {"Dht Value empty", PM::Dht{DhtMessage::Value{}}, "04050000"},
      {"Dht Value", PM::Dht{DhtMessage::Value{dht_record, {{id(0x08), v6_doc(), 7}}}},
       cat({"0405", "01", kDhtRecord, "01", idh(0x08), "01", "20010db8", rep("00", 11), "01",
            "ffff03", "07"})},
      {"Dht DhtPing", PM::Dht{DhtMessage::DhtPing{}}, "0406"},
      {"Dht DhtPong", PM::Dht{DhtMessage::DhtPong{}}, "0407"},
      {"RelayConnectRequest", PM::RelayConnectRequest{300, id(0x7a), v4_443()},
       cat({"05", "ac02", idh(0x7a), text("192.0.2.1:443")})},
      {"RelayConnectOffer", PM::RelayConnectOffer{1, id(0x7b), v6_loop()},
       cat({"06", "01", idh(0x7b), text("[::1]:9000")})},
      {"RelayConnectResponse", PM::RelayConnectResponse{1, id(0x7a), false, "busy"},
       cat({"07", "01", idh(0x7a), "00", "01", text("busy")})},
      {"RelayRouteRequest", PM::RelayRouteRequest{id(0x1a), id(0x2b), 7},
       cat({"08", idh(0x1a), idh(0x2b), "07"})},
      {"RelayRouteResponse", PM::RelayRouteResponse{7, true, std::nullopt}, "09070100"},
      {"RelayData", PM::RelayData{7, {1, 2, 3}}, "0a0703010203"},
      {"HolePunchInfo", PM::HolePunchInfo{7, id(0x9e), {v4_443(), v6_doc()}, 1'000'000},
       cat({"0b", "07", idh(0x9e), "02", "00c0000201bb03", "01", "20010db8", rep("00", 11), "01",
            "ffff03", "c0843d"})},
      {"HolePunchInfo no addresses", PM::HolePunchInfo{7, id(0x9e), {}, 0},
       cat({"0b", "07", idh(0x9e), "00", "00"})},
      {"RelayClose", PM::RelayClose{1ull << 63}, cat({"0c", rep("80", 9), "01"})},
      {"EventNotice", PM::EventNotice{eid(0xe0)}, cat({"0d", idh(0xe0)})},
      {"EventRequest", PM::EventRequest{{eid(0xe0), eid(0xe1)}},
       cat({"0e", "02", idh(0xe0), idh(0xe1)})},
      {"EventBatch empty", PM::EventBatch{}, "0f00"},
      {"EventBatch", PM::EventBatch{{sample_event()}}, cat({"0f", "01", kEventHex})},
      {"DirectMessage",
       PM::DirectMessage{id(0x5a),
                         id(0x4b),
                         5,
                         6,
                         {0xaa, 0xbb},
                         [] {
                           // This 12-byte array has a fixed size and goes out without a length,
                           // unlike the byte string 02aabb before it.
                           core::ByteArray<12> n;
                           n.fill(0x0c);
                           return n;
                         }()},
       cat({"10", idh(0x5a), idh(0x4b), "05", "06", "02aabb", rep("0c", 12)})},
      {"ChannelMessage",
       PM::ChannelMessage{id(0x5a),
                          id(0x3a),
                          id(0x48),
                          id(0x43),
                          300,
                          {'h', 'i'},
                          [] {
                            // The same holds for these 24 bytes, while the signature after them is
                            // a byte string and has its length 40 in front.
                            core::ByteArray<24> n;
                            n.fill(0x18);
                            return n;
                          }(),
                          Bytes(64, 0x55)},
       cat({"11", idh(0x5a), idh(0x3a), idh(0x48), idh(0x43), "ac02", "026869", rep("18", 24), "40",
            rep("55", 64)})},
      {"FrontierExchange", PM::FrontierExchange{id(0x48), {eid(0x71)}},
       cat({"12", idh(0x48), "01", idh(0x71)})},
      {"SyncRequest", PM::SyncRequest{id(0x48), {eid(0x71)}, {}},
       cat({"13", idh(0x48), "01", idh(0x71), "00"})},
      {"SyncResponse empty", PM::SyncResponse{id(0x48), {}, false, {}, {}},
       cat({"14", idh(0x48), "00000000"})},
      {"SyncResponse full", PM::SyncResponse{id(0x48), {sample_event()}, true, snapshot, proof},
       cat({"14", idh(0x48), "01", kEventHex, "01", "01", idh(0xa0), "01", idh(0x71), "02abcd",
            idh(0xb0), "01", "01", idh(0x71), idh(0xd1), idh(0x48)})},
      {"PresenceUpdate offline", PM::PresenceUpdate{PresenceStatus::Offline, {}, 0}, "15030000"},
      {"PresenceUpdate", PM::PresenceUpdate{PresenceStatus::DoNotDisturb, "away", 300},
       cat({"15", "02", "01", text("away"), "ac02"})},
      {"TypingUpdate", PM::TypingUpdate{id(0x0d), id(0x48), id(0x43), true, 1000},
       cat({"16", idh(0x0d), idh(0x48), idh(0x43), "01", "e807"})},
      {"ReadReceipt", PM::ReadReceipt{id(0x0d), id(0x48), id(0x43), id(0x3a), 5},
       cat({"17", idh(0x0d), idh(0x48), idh(0x43), idh(0x3a), "05"})},
      {"Ping", PM::Ping{300}, "18ac02"},
      {"Pong", PM::Pong{0}, "1900"},
      {"HubJoinRequest no token", PM::HubJoinRequest{id(0x48), std::nullopt},
       cat({"1a", idh(0x48), "00"})},
      {"HubJoinRequest", PM::HubJoinRequest{id(0x48), Bytes{1, 2}},
       cat({"1a", idh(0x48), "01", "020102"})},
      {"HubJoinAnswer", PM::HubJoinAnswer{false, "banned"},
       cat({"1b", "00", "01", text("banned")})},
      {"VoiceJoin", PM::VoiceJoin{hub_target(), stream(), 0},
       cat({"1c", kHubTarget, kStream, "00"})},
      {"VoiceLeave hub", PM::VoiceLeave{hub_target()}, cat({"1d", kHubTarget})},
      {"VoiceLeave direct", PM::VoiceLeave{direct_target()}, cat({"1d", kDirectTarget})},
      {"VoiceData", voice, cat({"1e", kHubTarget, kStream, "ac02", "c007", "00", "0109"})},
      {"VoiceActivity", PM::VoiceActivity{direct_target(), true}, cat({"1f", kDirectTarget, "01"})},
      {"VideoJoin", PM::VideoJoin{hub_target(), stream(), 1},
       cat({"20", kHubTarget, kStream, "01"})},
      {"VideoLeave", PM::VideoLeave{hub_target()}, cat({"21", kHubTarget})},
      {"VideoData", vd, cat({"22", kVideoFields})},
      {"VideoKeyframeRequest", PM::VideoKeyframeRequest{direct_target(), stream()},
       cat({"23", kDirectTarget, kStream})},
      {"ScreenShareJoin", PM::ScreenShareJoin{direct_target(), stream(), 1},
       cat({"24", kDirectTarget, kStream, "01"})},
      {"ScreenShareLeave", PM::ScreenShareLeave{direct_target()}, cat({"25", kDirectTarget})},
      {"ScreenShareData", share, cat({"26", kVideoFields})},
      {"ScreenShareKeyframeRequest", PM::ScreenShareKeyframeRequest{hub_target(), stream()},
       cat({"27", kHubTarget, kStream})},
      {"MessageEdit", PM::MessageEdit{id(0x0d), id(0x48), id(0x43), id(0x3a), {'n', 'e', 'w'}},
       cat({"28", idh(0x0d), idh(0x48), idh(0x43), idh(0x3a), "036e6577"})},
      {"MessageDelete", PM::MessageDelete{id(0x0d), id(0x48), id(0x43), id(0x3a)},
       cat({"29", idh(0x0d), idh(0x48), idh(0x43), idh(0x3a)})},
      {"ReactionAdd", PM::ReactionAdd{id(0x0d), id(0x48), id(0x43), id(0x3a), "\xf0\x9f\x91\x8d"},
       cat({"2a", idh(0x0d), idh(0x48), idh(0x43), idh(0x3a), "04f09f918d"})},
      {"ReactionRemove", PM::ReactionRemove{id(0x0d), id(0x48), id(0x43), id(0x3a), "x"},
       cat({"2b", idh(0x0d), idh(0x48), idh(0x43), idh(0x3a), "0178"})},
      {"Blob Manifest", PM::Blob{BlobMessage::Manifest{manifest()}}, cat({"2c00", kManifest})},
      {"Blob ManifestRequest", PM::Blob{BlobMessage::ManifestRequest{id(0xb0)}},
       cat({"2c01", idh(0xb0)})},
      {"Blob ManifestReply empty file", PM::Blob{BlobMessage::ManifestReply{empty_file}},
       cat({"2c02", idh(0xb0), "00", "00", "00", "00", idh(0x3e), "00", idh(0x5d), "00", "00"})},
      {"Blob ChunkRequest", PM::Blob{BlobMessage::ChunkRequest{id(0xb0), 0}},
       cat({"2c03", idh(0xb0), "00"})},
      {"Blob Chunk", PM::Blob{BlobMessage::Chunk{id(0xb0), 300, {1}}},
       cat({"2c04", idh(0xb0), "ac02", "0101"})},
  };
}

TEST(PeerMessageGolden, EncodesToHandWrittenBytes) {
  for (const auto& c : golden_cases()) {
    // Comparing hex rather than bytes makes a mismatch readable, and the name tells which entry
    // failed.
    EXPECT_EQ(core::to_hex(encode_peer_message(c.message)), c.bytes) << c.name;
  }
}

TEST(PeerMessageGolden, DecodesHandWrittenBytes) {
  for (const auto& c : golden_cases()) {
    const Bytes bytes = hex(c.bytes);
    auto decoded = decode_peer_message(bytes);
    ASSERT_TRUE(decoded.has_value()) << c.name << ": " << decoded.error().text();
    EXPECT_EQ(*decoded, c.message) << c.name;
    // The first byte can stand for the tag because the tags stay below 128, where a varint is a
    // single byte.
    EXPECT_EQ(decoded->tag(), bytes[0]) << c.name;
  }
}

// The set drops the repeats of types with several entries, so its size is the number of different
// tags.
TEST(PeerMessageGolden, EveryTagIsCovered) {
  std::set<std::uint32_t> tags;
  for (const auto& c : golden_cases()) tags.insert(c.message.tag());
  EXPECT_EQ(tags.size(), PeerMessage::kVariantCount);
}

TEST(PeerMessageDecode, BytesAfterAMessageAreIgnored) {
  for (const auto& c : golden_cases()) {
    Bytes bytes = hex(c.bytes);
    // The decoder reads as far as the message needs and does not ask for the end of the input. A
    // caller that must notice leftover bytes has to compare lengths itself.
    bytes.insert(bytes.end(), {0xff, 0x00, 0x13});
    auto decoded = decode_peer_message(bytes);
    ASSERT_TRUE(decoded.has_value()) << c.name;
    EXPECT_EQ(*decoded, c.message) << c.name;
  }
}

TEST(PeerMessageDecode, EveryProperPrefixFails) {
  // Each field is needed, so a message cut anywhere is Truncated, never a shorter message.
  for (const auto& c : golden_cases()) {
    const Bytes bytes = hex(c.bytes);
    // Starts at the empty input and stops one byte short of the whole. A cut inside a varint
    // counts as well: 18ac02 cut to 18ac must give Truncated, not BadVarint.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      auto decoded = decode_peer_message(core::ByteView(bytes.data(), n));
      ASSERT_FALSE(decoded.has_value()) << c.name << " cut at " << n;
      EXPECT_EQ(decoded.error().kind, DecodeErrorKind::Truncated) << c.name << " cut at " << n;
    }
  }
}

// The bytes need to reach only as far as the fault, since decoding stops there. The kind is that
// of the first fault in field order.
struct Refusal {
  const char* name;
  std::string bytes;
  DecodeErrorKind kind;
};

TEST(PeerMessageDecode, Refusals) {
  // Tag, version, node id and zero capabilities, so the next byte a case adds is the option byte
  // of the advertised address.
  const std::string hello_head = cat({"00", "0b", idh(0x01), "00"});
  // Four ids without a tag; each case puts its own tag in front.
  const std::string update_head = cat({idh(0x0d), idh(0x48), idh(0x43), idh(0x3a)});
  // Varint cases sit just past a limit. The bytes ffff03 are 65535 and fit a u16, while ffff04 is
  // 81919 and does not; in ffffffff10 the fifth byte sets bit 32. Tag 8001 is a proper varint for
  // 128, so it is Invalid and not BadVarint. A count of 2^40 with 40 bytes behind it has to end as
  // Truncated, which rules out reserving memory for the count first. In 02c328 the c3 opens a
  // two-byte character that 28 cannot complete.
  const Refusal cases[] = {
      {"empty input", "", DecodeErrorKind::Truncated},
      {"tag 45", "2d", DecodeErrorKind::Invalid},
      {"tag 128", "8001", DecodeErrorKind::Invalid},
      {"tag varint too long", "ffffffff10", DecodeErrorKind::BadVarint},
      {"protocol version past u16", cat({"00", "ffff04"}), DecodeErrorKind::BadVarint},
      {"binding signature of 63 bytes",
       cat({hello_head, "000000", rep("e1", 128), "3f", rep("77", 63)}), DecodeErrorKind::Invalid},
      {"binding signature of 65 bytes",
       cat({hello_head, "000000", rep("e1", 128), "41", rep("77", 65)}), DecodeErrorKind::Invalid},
      {"binding signature cut short",
       cat({hello_head, "000000", rep("e1", 128), "40", rep("77", 63)}),
       DecodeErrorKind::Truncated},
      {"advertised address without brackets", cat({hello_head, "01", text("::1:9000")}),
       DecodeErrorKind::Invalid},
      {"advertised option byte 2", cat({hello_head, "02"}), DecodeErrorKind::BadOption},
      {"candidate transport 2", cat({hello_head, "00", "01", text("[::1]:9000"), "02", "00"}),
       DecodeErrorKind::Invalid},
      {"candidate address not UTF-8", cat({hello_head, "00", "01", "02c328"}),
       DecodeErrorKind::BadUtf8},
      {"DhtMessage index 8", "0408", DecodeErrorKind::Invalid},
      {"StoreAck byte 2", "040302", DecodeErrorKind::BadBool},
      {"DhtContact address index 2", cat({"0401", "01", idh(0x08), "02"}),
       DecodeErrorKind::Invalid},
      {"Value record option 2", "040502", DecodeErrorKind::BadOption},
      {"RelayConnectRequest bad address", cat({"05", "01", idh(0x7a), text("example:1")}),
       DecodeErrorKind::Invalid},
      {"RelayConnectResponse accepted 2", cat({"07", "01", idh(0x7a), "02"}),
       DecodeErrorKind::BadBool},
      {"RelayRouteResponse reason option 2", "09070002", DecodeErrorKind::BadOption},
      {"HolePunchInfo address index 2", cat({"0b", "07", idh(0x9e), "01", "02"}),
       DecodeErrorKind::Invalid},
      {"EventRequest count 2^40", cat({"0e", "808080808020", rep("ab", 40)}),
       DecodeErrorKind::Truncated},
      {"PeerRecords count 2^40", cat({"03", "808080808020", rep("ab", 40)}),
       DecodeErrorKind::Truncated},
      {"EventBatch event type 30",
       cat({"0f", "01", "01", "564f56455245", rep("00", 26), "00", "20", kAuthorHex, "00", "00",
            "1e"}),
       DecodeErrorKind::Invalid},
      {"PresenceUpdate status 4", "150400", DecodeErrorKind::Invalid},
      {"PresenceUpdate text option 2", "150002", DecodeErrorKind::BadOption},
      {"SyncResponse flag 2", cat({"14", idh(0x48), "00", "02"}), DecodeErrorKind::BadBool},
      {"SyncResponse snapshot option 2", cat({"14", idh(0x48), "00", "00", "02"}),
       DecodeErrorKind::BadOption},
      {"TypingUpdate typing 2", cat({"16", idh(0x0d), idh(0x48), idh(0x43), "02"}),
       DecodeErrorKind::BadBool},
      {"HubJoinRequest token option 2", cat({"1a", idh(0x48), "02"}), DecodeErrorKind::BadOption},
      {"HubJoinAnswer accepted 2", "1b02", DecodeErrorKind::BadBool},
      {"VoiceTarget index 2", cat({"1d", "02", idh(0x48), idh(0x43)}), DecodeErrorKind::Invalid},
      {"VoiceActivity speaking 2", cat({"1f", kDirectTarget, "02"}), DecodeErrorKind::BadBool},
      {"VideoData fragment index past u16",
       cat({"22", kHubTarget, kStream, "02", "800a", "d005", "ffff04"}),
       DecodeErrorKind::BadVarint},
      {"VideoData delta 2",
       cat({"22", kHubTarget, kStream, "02", "800a", "d005", "00", "01", "00", "02"}),
       DecodeErrorKind::BadBool},
      {"ReactionAdd emoji not UTF-8", cat({"2a", update_head, "02c328"}), DecodeErrorKind::BadUtf8},
      {"ReactionRemove emoji longer than the input", cat({"2b", update_head, "0a616263"}),
       DecodeErrorKind::Truncated},
      {"Blob index 5", "2c05", DecodeErrorKind::Invalid},
      {"Manifest hub option 2",
       cat({"2c00", idh(0xb0), "00", "00", "00", "00", idh(0x3e), "00", idh(0x5d), "02"}),
       DecodeErrorKind::BadOption},
      {"Manifest chunk count past u32", cat({"2c00", idh(0xb0), "00", "00", "ffffffff10"}),
       DecodeErrorKind::BadVarint},
  };
  for (const auto& c : cases) {
    auto decoded = decode_peer_message(hex(c.bytes));
    ASSERT_FALSE(decoded.has_value()) << c.name;
    // The kind is checked as well as the failure, so an input refused for the wrong reason does
    // not pass.
    EXPECT_EQ(decoded.error().kind, c.kind) << c.name << ": " << decoded.error().text();
  }
}

TEST(PeerMessageDecode, UncheckedBytesDecode) {
  const std::string update_head = cat({idh(0x0d), idh(0x48), idh(0x43), idh(0x3a)});
  // An edit's content is a byte string: not checked for UTF-8.
  auto edit = decode_peer_message(hex(cat({"28", update_head, "02c328"})));
  ASSERT_TRUE(edit.has_value());
  // These are the bytes ReactionAdd refuses as BadUtf8, here kept unchanged.
  EXPECT_EQ(edit->get_if<PM::MessageEdit>()->new_content, (Bytes{0xc3, 0x28}));

  // A channel message signature of the wrong length is refused when opened, not here.
  auto channel = decode_peer_message(
      hex(cat({"11", rep("01", 128), "00", "00", rep("18", 24), "3f", rep("55", 63)})));
  ASSERT_TRUE(channel.has_value());
  // The length byte 3f is taken as sent. The binding signature in Hello differs: there the decoder
  // itself refuses 63 bytes.
  EXPECT_EQ(channel->get_if<PM::ChannelMessage>()->signature.size(), 63u);

  // Codec bytes are the receivers' to check; overlong varints read as their value.
  auto join = decode_peer_message(hex(cat({"1c", kHubTarget, kStream, "ff"})));
  ASSERT_TRUE(join.has_value());
  EXPECT_EQ(join->get_if<PM::VoiceJoin>()->codec, 0xff);
  auto ping = decode_peer_message(hex("188000"));
  ASSERT_TRUE(ping.has_value());
  EXPECT_EQ(ping->get_if<PM::Ping>()->nonce, 0u);
  // The bytes 80 00 are zero with a needless continuation byte, and encoding writes the short
  // form. Decoding and encoding again may therefore change the bytes, so a hash or signature over
  // received bytes must not be checked against a fresh encoding.
  EXPECT_EQ(core::to_hex(encode_peer_message(*ping)), "1800");
}

TEST(PeerMessageEncode, AppendsToTheBuffer) {
  // The byte already in the buffer has to survive, as this overload adds to the end and does not
  // clear first.
  Bytes out = {0xee};
  encode_peer_message(PM::Ping{300}, out);
  EXPECT_EQ(core::to_hex(out), "ee18ac02");
}

TEST(PeerMessageEncode, LargestValuesRoundTrip) {
  constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();
  constexpr auto u32_max = std::numeric_limits<std::uint32_t>::max();
  // Starts from the golden sample and raises fields to the top of their types, u32 for frame
  // number and width, u16 for the fragment count and u64 for the timestamp. A limit set one too
  // low in the decoder would fail here.
  PM::VideoData v = video_data();
  v.frame_number = u32_max;
  v.width = u32_max;
  v.fragment_count = 65535;
  v.timestamp = u64_max;
  const PeerMessage messages[] = {PM::Ping{u64_max}, v,
                                  PM::Blob{BlobMessage::ChunkRequest{id(1), u32_max}}};
  for (const auto& m : messages) {
    auto back = decode_peer_message(encode_peer_message(m));
    ASSERT_TRUE(back.has_value()) << m.name();
    EXPECT_EQ(*back, m) << m.name();
  }
  // A round trip would miss an error made alike in both directions, so the bytes are pinned too.
  // Nine ff carry 63 bits and the final 01 the last one.
  EXPECT_EQ(core::to_hex(encode_peer_message(PM::Pong{u64_max})), cat({"19", rep("ff", 9), "01"}));
}

// Samples tags 0, 12, 20 and 44, so a name left out or added between them shifts a later one and
// shows.
TEST(PeerMessageNames, FollowTheTagOrder) {
  EXPECT_EQ(PeerMessage(PM::Hello{}).name(), "Hello");
  EXPECT_EQ(PeerMessage(PM::RelayClose{}).name(), "RelayClose");
  EXPECT_EQ(PeerMessage(PM::SyncResponse{}).name(), "SyncResponse");
  EXPECT_EQ(PeerMessage(PM::Blob{}).name(), "Blob");
  // Tag 44 is 2c and the highest in use; the refusal table expects 45 to be Invalid, so a new
  // message type changes that case too.
  EXPECT_EQ(PeerMessage(PM::Blob{}).tag(), 44u);
}

}  // namespace
}  // namespace vovere::net
