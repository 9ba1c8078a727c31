/*
 * Pins the byte format of the hub bodies by running their encoders and decoders against each other
 * and against fixed hex. A round trip alone would pass if both sides shared the same mistake, so
 * other tests compare the encoders with exact bytes and feed the decoders hand-written input. The
 * refusal table routes decoders for different body types through one wrapper and looks only at
 * success or error kind; the last test then checks decoded values. The tests share no state and
 * can run in any order.
 */
#include "hub_rules/bodies.hpp"

#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace vovere::hub_rules {
namespace {

using core::Bytes;
using core::DecodeErrorKind;
using testing::encoded;
using testing::filled;
using testing::hex;

// Writes the body, reads it back, compares; then reads it again with trailing bytes.
template <typename Body, typename Writer, typename Reader>
void expect_round_trip(const Body& body, Writer&& write, Reader&& read) {
  Bytes bytes = encoded(write, body);
  auto back = read(bytes);
  // ASSERT leaves only this helper, so a failed body is reported and the calling test goes on with
  // its next one. It must come before the dereference below.
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, body);
  // The two extra bytes stand after a complete body. A decoder has to ignore them and still return
  // the same value, so a body with bytes added at its end stays readable.
  bytes.push_back(0xff);
  bytes.push_back(0x07);
  auto lenient = read(bytes);
  ASSERT_TRUE(lenient.has_value()) << lenient.error().text();
  EXPECT_EQ(*lenient, body);
}

TEST(HubBodies, EveryLayoutRoundTrips) {
  expect_round_trip(HubMetadata{"hub", "about", filled(3), 1700000000000ull}, encode_hub_metadata,
                    decode_hub_metadata);
  // The low end: empty name, both optionals absent, zero time. The case above has both optionals
  // present and a time that doesn't fit in 32 bits.
  expect_round_trip(HubMetadata{"", std::nullopt, std::nullopt, 0}, encode_hub_metadata,
                    decode_hub_metadata);
  expect_round_trip(ChannelBody{filled(1), {"general", std::nullopt, 0, ChannelType::Text}},
                    encode_channel_body, decode_channel_body);
  expect_round_trip(ChannelBody{filled(1), {"talk", "topic", 4294967295u, ChannelType::Other}},
                    encode_channel_body, decode_channel_body);
  expect_round_trip(TargetBody{filled(9)}, encode_target_body, decode_target_body);
  expect_round_trip(InviteCreateBody{filled(2), 100, std::nullopt, 5}, encode_invite_create,
                    decode_invite_create);
  // Both numbers are the largest 64-bit value, which takes the full ten varint bytes, and here the
  // first optional is absent and the second present, the reverse of the case above.
  expect_round_trip(InviteCreateBody{filled(2), std::nullopt, ~0ull, ~0ull}, encode_invite_create,
                    decode_invite_create);
  expect_round_trip(InviteAcceptBody{filled(2), filled(3), "guest", 7}, encode_invite_accept,
                    decode_invite_accept);
  expect_round_trip(MemberJoinBody{filled(3), std::nullopt, 8}, encode_member_join,
                    decode_member_join);
  expect_round_trip(MemberLeaveBody{filled(3), 9}, encode_member_leave, decode_member_leave);
  expect_round_trip(MemberBanBody{filled(3), "spam", 10}, encode_member_ban, decode_member_ban);
  expect_round_trip(RoleBody{filled(4), "mods", Permissions::admin, 3, false}, encode_role_body,
                    decode_role_body);
  expect_round_trip(RoleAssignmentBody{filled(3), filled(4)}, encode_role_assignment,
                    decode_role_assignment);
  expect_round_trip(
      PermissionOverwriteBody{filled(1), filled(4), Permissions(0x80000), Permissions::admin},
      encode_permission_overwrite, decode_permission_overwrite);
  expect_round_trip(PinBody{filled(1), filled(5)}, encode_pin_body, decode_pin_body);
  // No policy at all differs from a policy with absent limits. These three cases cover no policy
  // and each limit alone; a policy with neither limit is covered by the byte and decode tests
  // below.
  expect_round_trip(RetentionBody{std::nullopt}, encode_retention_body, decode_retention_body);
  expect_round_trip(RetentionBody{RetentionPolicy{30, std::nullopt}}, encode_retention_body,
                    decode_retention_body);
  expect_round_trip(RetentionBody{RetentionPolicy{std::nullopt, 1000}}, encode_retention_body,
                    decode_retention_body);
}

TEST(HubBodies, WritersProduceTheDocumentedBytes) {
  // InviteCreate as the GUI writes it: id, max uses 100, no expiry, created at 300.
  EXPECT_EQ(encoded(encode_invite_create, InviteCreateBody{filled(0xaa), 100, std::nullopt, 300}),
            hex(std::string(64, 'a') + "016400ac02"));
  // Mask 0x1fffff has 21 set bits, exactly three varint groups of seven, hence ff ff 7f. Before it
  // stand the 32 id bytes, the length 01 and the letter 61; after it come the number 1 and the
  // flag.
  EXPECT_EQ(encoded(encode_role_body, RoleBody{filled(0), "a", Permissions(0x1fffff), 1, true}),
            hex(std::string(64, '0') + "0161ffff7f0101"));
  EXPECT_EQ(encoded(encode_retention_body, RetentionBody{std::nullopt}), hex("00"));
  EXPECT_EQ(encoded(encode_retention_body, RetentionBody{RetentionPolicy{}}), hex("010000"));
  // Read as 01 policy present, 01 07 first limit 7, 01 c8 01 second limit 200. The last is a
  // varint: 0x48 + (1 << 7) = 72 + 128 = 200.
  EXPECT_EQ(encoded(encode_retention_body, RetentionBody{RetentionPolicy{7, 200}}),
            hex("01010701c801"));
  EXPECT_EQ(encoded(encode_hub_metadata, HubMetadata{"hub", std::nullopt, std::nullopt, 1}),
            hex("03687562000001"));
}

// 64 hex digits make one 32-byte id. Table rows with two ids use another digit for the second.
std::string id_hex(char c = '1') {
  return std::string(64, c);
}

struct DecodeCase {
  const char* name;
  std::function<core::DecodeResult<bool>(const Bytes&)> read;  // true when decoded
  std::string body_hex;
  // Empty means the body must decode; otherwise decoding must fail with exactly this kind.
  std::optional<DecodeErrorKind> error;
};

// Hides the body type so that decoders with different results fit in one table. The decoder is
// captured by value, as the returned function outlives this call.
template <typename Reader>
std::function<core::DecodeResult<bool>(const Bytes&)> reader(Reader read) {
  return [read](const Bytes& bytes) -> core::DecodeResult<bool> {
    auto r = read(bytes);
    // The error is passed on unchanged, so the table sees the kind the decoder reported.
    if (!r) return std::unexpected(r.error());
    return true;
  };
}

// Separates failures of form from failures of meaning. Channel type 3 is a well-formed number
// outside the accepted range, so Invalid; ff ff ff ff 10 sets bit 32 and overflows u32, so
// BadVarint. Likewise 80 80 80 01 is 1 << 21 = 0x200000, one above the highest accepted mask. For
// 64 bits, nine ff bytes leave one bit for the tenth: 01 gives the maximum, 02 overflows.
TEST(HubBodies, StrictFieldsLenientTail) {
  // Adjacent literals join into one string before the +, so the splits only mark field borders. In
  // the truncated ban reason, 01 says a reason is present and 05 promises five bytes, but only
  // three follow.
  const DecodeCase cases[] = {
      {"channel type 2 accepted", reader(decode_channel_body),
       id_hex() + "01610000"
                  "02",
       std::nullopt},
      {"channel type 3 refused", reader(decode_channel_body),
       id_hex() + "01610000"
                  "03",
       DecodeErrorKind::Invalid},
      {"channel type beyond u32", reader(decode_channel_body),
       id_hex() + "016100"
                  "00"
                  "ffffffff10",
       DecodeErrorKind::BadVarint},
      {"channel topic option byte 2", reader(decode_channel_body), id_hex() + "0161020000",
       DecodeErrorKind::BadOption},
      {"channel name not utf-8", reader(decode_channel_body), id_hex() + "01ff000000",
       DecodeErrorKind::BadUtf8},
      {"channel id short", reader(decode_channel_body), std::string(62, '1'),
       DecodeErrorKind::Truncated},
      {"role mask 0x1fffff accepted", reader(decode_role_body),
       id_hex() + "0161"
                  "ffff7f"
                  "0000",
       std::nullopt},
      {"role mask 0x200000 refused", reader(decode_role_body),
       id_hex() + "0161"
                  "808080"
                  "01"
                  "0000",
       DecodeErrorKind::Invalid},
      {"role default flag 2", reader(decode_role_body),
       id_hex() + "0161"
                  "00"
                  "00"
                  "02",
       DecodeErrorKind::BadBool},
      {"role missing flag", reader(decode_role_body),
       id_hex() + "0161"
                  "00"
                  "00",
       DecodeErrorKind::Truncated},
      {"overwrite allow too large", reader(decode_permission_overwrite),
       id_hex() + id_hex('2') +
           "80808001"
           "00",
       DecodeErrorKind::Invalid},
      {"overwrite deny too large", reader(decode_permission_overwrite),
       id_hex() + id_hex('2') +
           "00"
           "80808001",
       DecodeErrorKind::Invalid},
      {"overwrite deny 0x1fffff", reader(decode_permission_overwrite),
       id_hex() + id_hex('2') +
           "00"
           "ffff7f",
       std::nullopt},
      {"kick with extra bytes", reader(decode_target_body), id_hex() + "deadbeef", std::nullopt},
      {"retention off", reader(decode_retention_body), "00", std::nullopt},
      {"retention empty body", reader(decode_retention_body), "", DecodeErrorKind::Truncated},
      {"retention neither limit", reader(decode_retention_body), "010000", std::nullopt},
      {"retention days u32 max", reader(decode_retention_body), "0101ffffffff0f00", std::nullopt},
      {"retention days beyond u32", reader(decode_retention_body), "0101ffffffff1000",
       DecodeErrorKind::BadVarint},
      {"invite ends after expiry", reader(decode_invite_create),
       id_hex() + "00"
                  "0105",
       DecodeErrorKind::Truncated},
      {"invite created_at 11 bytes", reader(decode_invite_create),
       id_hex() + "0000"
                  "ffffffffffffffffffff01",
       DecodeErrorKind::BadVarint},
      {"invite created_at tenth byte 2", reader(decode_invite_create),
       id_hex() + "0000"
                  "ffffffffffffffffff02",
       DecodeErrorKind::BadVarint},
      {"invite created_at u64 max", reader(decode_invite_create),
       id_hex() + "0000"
                  "ffffffffffffffffff01",
       std::nullopt},
      {"accept without time", reader(decode_invite_accept), id_hex() + id_hex('2') + "00",
       DecodeErrorKind::Truncated},
      {"ban reason truncated", reader(decode_member_ban), id_hex() + "0105616263",
       DecodeErrorKind::Truncated},
      {"leave without time", reader(decode_member_leave), id_hex(), DecodeErrorKind::Truncated},
      {"join label option 7", reader(decode_member_join), id_hex() + "0700",
       DecodeErrorKind::BadOption},
      {"metadata extra id truncated", reader(decode_hub_metadata),
       "0161"
       "00"
       "01"
       "1111",
       DecodeErrorKind::Truncated},
      {"pin missing message id", reader(decode_pin_body), id_hex(), DecodeErrorKind::Truncated},
      {"grant missing role id", reader(decode_role_assignment), id_hex() + "22",
       DecodeErrorKind::Truncated},
  };
  for (const auto& c : cases) {
    auto result = c.read(hex(c.body_hex));
    if (c.error) {
      // Reading error() from a result that holds a value is undefined, so this has to stop the
      // test first. The later rows then don't run; the EXPECT checks let the loop continue.
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().kind, *c.error) << c.name;
    } else {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().text();
    }
  }
}

TEST(HubBodies, DecodedValuesAtTheLimits) {
  auto retention = decode_retention_body(hex("0101ffffffff0f00"));
  ASSERT_TRUE(retention.has_value());
  ASSERT_TRUE(retention->policy.has_value());
  // The table proves only that this input is accepted; here the value is checked. Four ff bytes
  // give 28 bits and 0f the top four, which makes 2^32 - 1.
  EXPECT_EQ(retention->policy->max_age_days, 4294967295u);
  EXPECT_EQ(retention->policy->max_messages, std::nullopt);

  auto neither = decode_retention_body(hex("010000"));
  ASSERT_TRUE(neither.has_value());
  // Comparing the optional with a plain policy also fails when it is empty, so 01 00 00 can't be
  // mistaken for the single byte 00.
  EXPECT_EQ(neither->policy, RetentionPolicy{});

  auto kick = decode_target_body(hex(id_hex('a') + "0102"));
  ASSERT_TRUE(kick.has_value());
  // The trailing 01 02 must neither fail the decode nor leak into the id.
  EXPECT_EQ(kick->id, filled(0xaa));
}

}  // namespace
}  // namespace vovere::hub_rules
