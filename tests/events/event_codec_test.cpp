/*
 * Checks the byte form of signed events and of the smaller record parts, in both directions. Two
 * helpers wrap the codec so that tests work on whole byte strings; round trips compare the decoded
 * event with its source, and the refusal test damages a good record at fixed offsets. Those
 * offsets hold only for a hub event with a one-byte time, no parents and an empty body, so a
 * change of layout must be followed in the constants too.
 */
#include "events/event_codec.hpp"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "event_fixtures.hpp"
#include "events/records.hpp"

namespace vovere::events {
namespace {

using testing::event_id;
using testing::filled;
using testing::make_event;
using testing::signed_copy;

core::Bytes encode(const EventEnvelope& e) {
  core::Bytes out;
  encode_signed_event(e, out);
  return out;
}

// Reads one event from the front of the bytes. The cursor is local, so bytes left over after the
// event go unnoticed here.
core::DecodeResult<EventEnvelope> decode(const core::Bytes& bytes) {
  core::Cursor in(bytes);
  return decode_signed_event(in);
}

TEST(SignedEvent, RoundTripsSignedAndUnsigned) {
  const EventEnvelope unsigned_event =
      make_event(EventType::MemberBan, 9, {event_id(1), event_id(2)}, core::Bytes{1, 2, 3});
  const EventEnvelope signed_event = signed_copy(unsigned_event);
  // Without a hub the hub option is a lone zero byte, which gives the third layout of the round
  // trip.
  const EventEnvelope identity =
      signed_copy(make_event(EventType::IdentityAnnounce, 0, {}, {}, std::nullopt));
  for (const EventEnvelope* e : {&unsigned_event, &signed_event, &identity}) {
    const core::Bytes bytes = encode(*e);
    const core::Bytes canonical = e->canonical_bytes();
    ASSERT_GE(bytes.size(), canonical.size());
    EXPECT_TRUE(std::equal(canonical.begin(), canonical.end(), bytes.begin()));
    // The canonical bytes come first, then the signature option: one byte 0x00 when unsigned, or
    // 0x01 and 64 signature bytes, 65 in all.
    EXPECT_EQ(bytes.size(), canonical.size() + (e->signature ? 65 : 1));
    auto back = decode(bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, *e);
  }
  EXPECT_EQ(encode(unsigned_event).back(), 0x00);
  EXPECT_EQ(encode(signed_event)[encode(signed_event).size() - 65], 0x01);
  // Offset 33 is the hub option, after one version byte and 32 network bytes.
  EXPECT_EQ(encode(identity)[33], 0x00);
  EXPECT_EQ(encode(signed_event)[33], 0x01);
}

TEST(SignedEvent, IndexTwentyNineReadsAsRetentionPolicySet) {
  core::Bytes bytes = encode(make_event(EventType::RetentionPolicySet, 1, {}));
  // Hub event, one-byte time, no parents: the type index is at 101.
  ASSERT_EQ(bytes[101], 0x1d);
  auto back = decode(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(event_type_code(back->event_type), 0x0700);
}

// Offsets in the signed form of a hub event at time 1 with no parents and an empty body.
constexpr std::size_t kHubOption = 33;
// The hub option at 33 is followed by 32 hub bytes, so the author's length byte sits at 33 + 1 +
// 32 = 66.
constexpr std::size_t kAuthorLength = 66;
constexpr std::size_t kAuthorKey = 67;
// The author key ends at 98; the time takes byte 99 and the parent count byte 100, which leaves
// the type at 101.
constexpr std::size_t kTypeIndex = 101;
// After the type come the body length at 102 and the 32-byte body hash at 103 to 134.
constexpr std::size_t kSignatureOption = 135;

struct BadCase {
  const char* name;
  // Changes a copy of the good record in place; it may also change its length.
  std::function<void(core::Bytes&)> damage;
  core::DecodeErrorKind kind;
};

TEST(SignedEvent, RefusesMalformedRecords) {
  const core::Bytes good = encode(signed_copy(make_event(EventType::HubCreate, 1, {})));
  ASSERT_EQ(good.size(), kSignatureOption + 65);
  ASSERT_TRUE(decode(good));
  const BadCase cases[] = {
      {"version overflows u16",
       [](core::Bytes& b) {
         // The version becomes ff ff 04, seven bits a byte with the lowest first: 127 + 127 * 128
         // + 4 * 16384 = 81919, above the 65535 a u16 holds.
         b[0] = 0xff;
         b.insert(b.begin() + 1, {0xff, 0x04});
       },
       core::DecodeErrorKind::BadVarint},
      {"hub option 2", [](core::Bytes& b) { b[kHubOption] = 0x02; }, core::DecodeErrorKind::BadOption},
      {"author length 0x1f", [](core::Bytes& b) { b[kAuthorLength] = 0x1f; }, core::DecodeErrorKind::Invalid},
      {"author length 0x21", [](core::Bytes& b) { b[kAuthorLength] = 0x21; }, core::DecodeErrorKind::Invalid},
      {"author length beyond the input",
       [](core::Bytes& b) {
         // Keeps the length byte as the last one, so it promises 32 key bytes where none follow.
         b.resize(kAuthorLength + 1);
         b[kAuthorLength] = 0x20;
       },
       core::DecodeErrorKind::Truncated},
      {"author not a curve point",
       [](core::Bytes& b) {
         std::fill(b.begin() + kAuthorKey, b.begin() + kAuthorKey + 32, 0);
         b[kAuthorKey] = 0x02;
       },
       core::DecodeErrorKind::Invalid},
      {"type index 30", [](core::Bytes& b) { b[kTypeIndex] = 30; }, core::DecodeErrorKind::Invalid},
      {"signature option 2", [](core::Bytes& b) { b[kSignatureOption] = 0x02; },
       core::DecodeErrorKind::BadOption},
      {"cut inside the signature", [](core::Bytes& b) { b.resize(b.size() - 1); },
       core::DecodeErrorKind::Truncated},
      {"cut before the signature option", [](core::Bytes& b) { b.resize(kSignatureOption); },
       core::DecodeErrorKind::Truncated},
      {"parent count beyond the input", [](core::Bytes& b) { b[kAuthorKey + 33] = 0x7f; },
       core::DecodeErrorKind::Truncated},
  };
  for (const auto& c : cases) {
    // Each case starts from the intact record, so damage from one case cannot hide or cause the
    // error of the next.
    core::Bytes bytes = good;
    c.damage(bytes);
    auto result = decode(bytes);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().kind, c.kind) << c.name;
  }
}

TEST(SignedEvent, SmallOrderAuthorDecodes) {
  core::Bytes bytes = encode(make_event(EventType::HubCreate, 1, {}));
  // The key must decode as a curve point, but a point of small order is accepted at this stage.
  std::fill(bytes.begin() + kAuthorKey, bytes.begin() + kAuthorKey + 32, 0);
  bytes[kAuthorKey] = 0x01;  // the identity point
  EXPECT_TRUE(decode(bytes).has_value());
}

TEST(SignedEvent, ListsFailWhole) {
  const std::vector<EventEnvelope> events = {
      signed_copy(make_event(EventType::HubCreate, 0, {})),
      signed_copy(make_event(EventType::ChannelCreate, 1, {event_id(7)}, core::Bytes(300, 9))),
  };
  core::Bytes bytes;
  encode_signed_events(events, bytes);
  core::Cursor in(bytes);
  auto back = decode_signed_events(in);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, events);
  // The list decoder must stop exactly at the end of its last event, so that a caller can read on
  // from the cursor.
  EXPECT_TRUE(in.empty());

  core::Bytes empty;
  encode_signed_events({}, empty);
  EXPECT_EQ(empty, core::Bytes{0x00});

  // The cut falls inside the second event's signature. The first event is still whole, yet the
  // result is an error and not a shorter list.
  bytes.resize(bytes.size() - 10);
  core::Cursor cut(bytes);
  EXPECT_FALSE(decode_signed_events(cut));

  // A huge count with no records behind it fails without reserving for it.
  core::Bytes huge = {0xff, 0xff, 0xff, 0xff, 0x0f};
  core::Cursor h(huge);
  auto result = decode_signed_events(h);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, core::DecodeErrorKind::Truncated);
}

TEST(Records, CompoundWriters) {
  core::Bytes out;
  // An absent map is one zero byte; a present one starts with 01, then the entry count and the
  // length-prefixed strings.
  encode_metadata_map(out, std::optional<std::vector<std::pair<std::string, std::string>>>{});
  EXPECT_EQ(core::to_hex(out), "00");

  out.clear();
  // Iteration order, not sorted.
  encode_metadata_map(out, std::optional<std::vector<std::pair<std::string, std::string>>>{
                               {{"z", "1"}, {"a", ""}}});
  EXPECT_EQ(core::to_hex(out),
            "0102"
            "017a"
            "0131"
            "0161"
            "00");

  out.clear();
  encode_channel_fields(out, "general", std::nullopt, 3, 0);
  EXPECT_EQ(core::to_hex(out),
            "0767656e6572616c"
            "00"
            "03"
            "00");
  out.clear();
  // 300 needs two varint bytes: 300 = 44 + 2 * 128, so the low byte is 44 with the continuation
  // bit, ac, followed by 02.
  encode_channel_fields(out, "v", std::string("hi"), 300, 1);
  EXPECT_EQ(core::to_hex(out),
            "0176"
            "01026869"
            "ac02"
            "01");

  // Absent and zero must stay distinct: 00 against 01 00. The largest u32 takes five varint bytes
  // after the option byte.
  out.clear();
  encode_optional_u32(out, std::nullopt);
  encode_optional_u32(out, 0);
  encode_optional_u32(out, 0xffffffffu);
  EXPECT_EQ(core::to_hex(out),
            "00"
            "0100"
            "01ffffffff0f");
}

}  // namespace
}  // namespace vovere::events
