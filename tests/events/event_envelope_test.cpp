/*
 * Fixes the canonical bytes and the id of an event, the numbering of event types and the text
 * forms of ids. One hand-built event is compared byte for byte with its full expected encoding,
 * and variations of it show what the id depends on. Further tests walk the encoding at known
 * offsets to check the varints and the type byte. Ids are derived from these bytes, so a change
 * that breaks the expected values also changes the ids of existing events.
 */
#include "events/event_envelope.hpp"

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "crypto/sha256.hpp"
#include "event_fixtures.hpp"
#include "events/event_type.hpp"

namespace vovere::events {
namespace {

using testing::event_id;
using testing::filled;
using testing::hex_bytes;

std::string repeat(std::string_view hex_byte, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += hex_byte;
  return out;
}

const std::string kAuthorHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// A hub event with logical time 5, two parents and a 40-byte body.
EventEnvelope worked_example() {
  EventEnvelope e;
  e.hub_id = filled(0x11);
  e.author = *core::array_from_hex<32>(kAuthorHex);
  e.logical_time = 5;
  e.parents = {event_id(0x22), event_id(0x33)};
  e.event_type = EventType::ChannelCreate;
  e.body = core::Bytes(40, 0x44);
  // The body hash is a field of its own and is not kept in step with the body, so it is set after
  // the body.
  e.body_hash = body_hash_of(e.body);
  return e;
}

TEST(EventEnvelope, WorkedExampleGoldenBytesAndId) {
  const std::string expected =
      "01"
      "564f56455245" +
      repeat("00", 26) +                            // version, network
      "01" + repeat("11", 32) +                     // hub
      "20" + kAuthorHex +                           // author
      "05" +                                        // logical time
      "02" + repeat("22", 32) + repeat("33", 32) +  // parents
      "06" +                                        // ChannelCreate
      "28" + repeat("44", 40) +                     // body
      "9cafe79a71bbef7d59f7a6a2ae3441a419fa938be7378906a6fc47e7a778c746";
  const EventEnvelope e = worked_example();
  const core::Bytes bytes = e.canonical_bytes();
  // 33 for version and network, 33 hub, 33 author, 1 time, 65 parents, 1 type, 41 body with its
  // length and 32 body hash make 239.
  EXPECT_EQ(bytes.size(), 239u);
  EXPECT_EQ(core::to_hex(bytes), expected);
  EXPECT_EQ(e.id().to_hex(), "2f67ed1af456e27dca6cf44b8daf50144426edbf7ed880a734542bffe201b3ee");
  // The single digest of the encoding is not the id.
  EXPECT_NE(core::to_hex(crypto::sha256(bytes)), e.id().to_hex());
}

TEST(EventEnvelope, SignatureIsOutsideTheIdAndTheEncoding) {
  EventEnvelope a = worked_example();
  const EventId unsigned_id = a.id();
  const core::Bytes unsigned_bytes = a.canonical_bytes();
  // The optional must hold an array before fill can write to it.
  a.signature = core::ByteArray<64>{};
  a.signature->fill(0x01);
  EventEnvelope b = a;
  b.signature->fill(0xfe);
  // Signing an event, or signing it differently, leaves its id alone, so links from children to it
  // stay valid.
  EXPECT_EQ(a.id(), unsigned_id);
  EXPECT_EQ(b.id(), unsigned_id);
  EXPECT_EQ(a.canonical_bytes(), unsigned_bytes);
}

TEST(EventEnvelope, ReorderingParentsChangesTheId) {
  EventEnvelope a = worked_example();
  EventEnvelope b = a;
  // Parents are encoded in the order given, not sorted, so the same two parents swapped make a
  // different event.
  std::swap(b.parents[0], b.parents[1]);
  EXPECT_NE(a.canonical_bytes(), b.canonical_bytes());
  EXPECT_NE(a.id(), b.id());
}

// Fields of an identity event (no hub): the hub option sits at offset 33, the logical
// time starts at 67.
struct FieldCase {
  const char* name;
  std::uint64_t logical_time;
  std::size_t parent_count;
  std::size_t body_size;
  // The three strings hold only the varints: the time, the parent count and the body length. The
  // parents and the body themselves are skipped by size.
  std::string time_hex;
  std::string parents_prefix_hex;
  std::string body_prefix_hex;
};

TEST(EventEnvelope, VarintEdges) {
  // Varints carry seven bits a byte, lowest first. 127 still fits in one byte as 7f, 128 becomes
  // 80 01, 16384 becomes 80 80 01, and the largest u64 takes ten bytes.
  const FieldCase cases[] = {
      {"root at time 0", 0, 0, 0, "00", "00", "00"},
      {"time 127", 127, 1, 1, "7f", "01", "01"},
      {"time 128", 128, 0, 127, "8001", "00", "7f"},
      {"largest time", std::numeric_limits<std::uint64_t>::max(), 0, 300, "ffffffffffffffffff01",
       "00", "ac02"},
      {"128-byte body", 16384, 2, 128, "808001", "02", "8001"},
  };
  for (const auto& c : cases) {
    EventEnvelope e;
    e.author = *core::array_from_hex<32>(kAuthorHex);
    e.logical_time = c.logical_time;
    for (std::size_t i = 0; i < c.parent_count; ++i) e.parents.push_back(event_id(0xa0 + i));
    e.event_type = EventType::IdentityAnnounce;
    e.body = core::Bytes(c.body_size, 0x5a);
    const std::string hex = core::to_hex(e.canonical_bytes());
    SCOPED_TRACE(c.name);
    // Offsets are doubled because each byte is two hex digits.
    EXPECT_EQ(hex.substr(33 * 2, 2), "00");  // no hub
    EXPECT_EQ(hex.substr(34 * 2, 2), "20");
    // From here the position moves by the length of each field, since a longer time or more
    // parents shift what follows.
    std::size_t at = 67 * 2;
    EXPECT_EQ(hex.substr(at, c.time_hex.size()), c.time_hex);
    at += c.time_hex.size();
    EXPECT_EQ(hex.substr(at, c.parents_prefix_hex.size()), c.parents_prefix_hex);
    // Each parent is 32 bytes, so 64 digits.
    at += c.parents_prefix_hex.size() + c.parent_count * 64;
    EXPECT_EQ(hex.substr(at, 2), "00");  // IdentityAnnounce is index 0
    at += 2;
    EXPECT_EQ(hex.substr(at, c.body_prefix_hex.size()), c.body_prefix_hex);
    // The last 64 digits are the body hash. The exact size shows that nothing follows it: the root
    // at time 0 takes 67 + 4 + 32 = 103 bytes.
    EXPECT_EQ(hex.size(), at + c.body_prefix_hex.size() + c.body_size * 2 + 64);
  }
}

TEST(EventEnvelope, EventTypeWrittenAsDeclarationIndex) {
  const struct {
    EventType type;
    std::uint8_t index;
  } cases[] = {
      {EventType::IdentityAnnounce, 0x00}, {EventType::HubCreate, 0x04},
      {EventType::MemberJoin, 0x0c},       {EventType::MemberUnban, 0x10},
      {EventType::RoleGrant, 0x14},        {EventType::PermissionOverwrite, 0x16},
      {EventType::ReactionAdd, 0x1b},      {EventType::RetentionPolicySet, 0x1d},
  };
  // Only the type differs between cases. The index is written, not the type's code:
  // RetentionPolicySet gives 0x1d although its code is 0x0700.
  for (const auto& c : cases) {
    EventEnvelope e;
    e.event_type = c.type;
    const core::Bytes bytes = e.canonical_bytes();
    // version, network, no hub, author, time 0, no parents: the type byte is at 69.
    EXPECT_EQ(bytes[69], c.index) << event_type_name(c.type);
  }
}

TEST(EventType, CodesIndexesAndNames) {
  // Starting at 0 makes the loop demand that the first code is above 0, and that codes rise
  // strictly with the index.
  std::uint16_t previous = 0;
  for (std::uint32_t i = 0; i < kEventTypeCount; ++i) {
    const EventType type = *event_type_from_index(i);
    EXPECT_EQ(event_type_index(type), i);
    EXPECT_EQ(event_type_from_code(event_type_code(type)), type);
    EXPECT_GT(event_type_code(type), previous);
    previous = event_type_code(type);
  }
  // Indexes run without gaps from 0 to 29, but codes do not, so unused codes must give no type
  // instead of a neighbouring one.
  EXPECT_EQ(event_type_from_index(30), std::nullopt);
  EXPECT_EQ(event_type_from_code(0x0000), std::nullopt);
  EXPECT_EQ(event_type_from_code(0x0303), std::nullopt);
  EXPECT_EQ(event_type_from_code(0x0612), std::nullopt);
  EXPECT_EQ(event_type_code(*event_type_from_index(29)), 0x0700);
  EXPECT_EQ(event_type_code(*event_type_from_index(14)), 0x0312);
  EXPECT_EQ(fmt::format("{}", EventType::MemberBan), "MemberBan");
  EXPECT_EQ(event_type_name(EventType::RetentionPolicySet), "RetentionPolicySet");
  EXPECT_TRUE(is_identity_event_type(EventType::DeviceAnnounce));
  EXPECT_FALSE(is_identity_event_type(EventType::HubCreate));
}

TEST(EventId, TextAndDebugForms) {
  // The last byte is 0f to show that a leading zero digit is kept in the text.
  const EventId a = *EventId::from_hex(repeat("ab", 31) + "0f");
  EXPECT_EQ(a.to_hex(), repeat("ab", 31) + "0f");
  EXPECT_EQ(fmt::format("{}", a), a.to_hex());
  EXPECT_EQ(a.debug(), "EventId(" + a.to_hex() + ")");
  EXPECT_EQ(debug_list({}), "[]");
  EXPECT_EQ(debug_list({event_id(0), event_id(1)}),
            "[EventId(" + repeat("00", 32) + "), EventId(" + repeat("01", 32) + ")]");
  // 62 digits are 31 bytes, one short of an id, and are refused instead of padded.
  EXPECT_FALSE(EventId::from_hex(repeat("ab", 31)));
  // First byte most significant, unsigned.
  core::Id32 low = filled(0xff);
  low[0] = 0x7f;
  core::Id32 high = filled(0x00);
  // The other bytes are ff in the low id and 00 in the high one, so comparing from the far end
  // would reverse the result. Signed bytes would too, as 0x80 would read as -128, below 0x7f.
  high[0] = 0x80;
  EXPECT_LT(EventId{low}, EventId{high});
}

}  // namespace
}  // namespace vovere::events
