/*
 * Checks the compact binary encoding: varints, bools, options, enum indexes, texts, byte strings,
 * id lists and socket addresses. Most inputs are written as hex, read through a Cursor, and
 * compared with either a value or the exact kind of error. Encoders are checked against fixed
 * bytes or by reading their output back. Sizes claimed by the input get tests of their own, since
 * a reader must not reserve memory on their word alone.
 */
#include "core/compact.hpp"

#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace vovere::core {
namespace {

// Dereferences the result without a check, so pass only well-formed hex literals.
Bytes hex(std::string_view text) {
  return *from_hex(text);
}

// Runs one reader over the input from its start. Bytes left over are not reported; a test that
// cares about them needs its own Cursor.
template <typename F>
auto read_all(const Bytes& input, F&& read) {
  Cursor in(input);
  return read(in);
}

// Brings 16-bit and 32-bit results to 64 bits, so one table can hold the cases of every width.
// Errors pass through unchanged.
template <typename T>
DecodeResult<std::uint64_t> widen(DecodeResult<T> r) {
  if (!r) return std::unexpected(r.error());
  return std::uint64_t{*r};
}

// When `error` is set, `value` is not looked at.
struct VarintReadCase {
  const char* input;
  int width;  // 16, 32 or 64
  std::uint64_t value;
  std::optional<DecodeErrorKind> error;
};

TEST(CompactVarint, ReaderLimitsAndCaps) {
  // Each byte carries seven bits, lowest first, and its top bit says more follow: ac02 is 44 + 2 *
  // 128 = 300. The last byte a width allows is capped at 03, 0f or 01 for 16, 32 and 64 bits. So
  // ffff04, which would be 81919, is BadVarint, and a tenth byte of 81 is too, not Truncated.
  const VarintReadCase cases[] = {
      {"00", 64, 0, {}},
      {"ac02", 64, 300, {}},
      {"8000", 32, 0, {}},  // overlong forms are accepted
      {"ffff03", 16, 65535, {}},
      {"ffff04", 16, 0, DecodeErrorKind::BadVarint},
      {"ff80", 16, 0, DecodeErrorKind::Truncated},
      {"ffffffff0f", 32, 4294967295ULL, {}},
      {"ffffffff10", 32, 0, DecodeErrorKind::BadVarint},
      {"ffffffffffffffffff01", 64, std::numeric_limits<std::uint64_t>::max(), {}},
      {"ffffffffffffffffff02", 64, 0, DecodeErrorKind::BadVarint},
      {"ffffffffffffffffff81", 64, 0, DecodeErrorKind::BadVarint},
      {"", 64, 0, DecodeErrorKind::Truncated},
      {"80", 32, 0, DecodeErrorKind::Truncated},
  };
  for (const auto& c : cases) {
    const Bytes input = hex(c.input);
    Cursor in(input);
    DecodeResult<std::uint64_t> got = c.width == 16   ? widen(decode_u16(in))
                                      : c.width == 32 ? widen(decode_u32(in))
                                                      : decode_u64(in);
    if (c.error) {
      ASSERT_FALSE(got) << c.input;
      EXPECT_EQ(got.error().kind, *c.error) << c.input;
    } else {
      ASSERT_TRUE(got) << c.input;
      EXPECT_EQ(*got, c.value) << c.input;
      // A good value must use up its whole input.
      EXPECT_TRUE(in.empty()) << c.input;
    }
  }
}

// The step from 127 to 128 is where a second byte is needed: the low seven bits are 0, giving 80
// with the top bit set, then 01.
TEST(CompactVarint, WriterEmitsShortestForm) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "00"},
      {11, "0b"},
      {127, "7f"},
      {128, "8001"},
      {300, "ac02"},
      {65535, "ffff03"},
      {4294967295ULL, "ffffffff0f"},
      {std::numeric_limits<std::uint64_t>::max(), "ffffffffffffffffff01"},
  };
  for (const auto& [value, expected] : cases) {
    Bytes out;
    encode_varint_u64(out, value);
    EXPECT_EQ(to_hex(out), expected) << value;
    Cursor in(out);
    EXPECT_EQ(decode_u64(in).value(), value);
  }
}

TEST(CompactPrimitives, BoolsOptionsAndEnumIndexes) {
  EXPECT_EQ(read_all(hex("01"), decode_bool).value(), true);
  EXPECT_EQ(read_all(hex("00"), decode_bool).value(), false);
  EXPECT_EQ(read_all(hex("02"), decode_bool).error().kind, DecodeErrorKind::BadBool);
  EXPECT_EQ(read_all(hex("02"), decode_option_tag).error().kind, DecodeErrorKind::BadOption);
  EXPECT_EQ(read_all(hex("02"), decode_optional_id).error().kind, DecodeErrorKind::BadOption);
  EXPECT_EQ(read_all(hex("00"), decode_optional_id).value(), std::nullopt);
  // The tag says an id follows, but only one of its 32 bytes is there.
  EXPECT_EQ(read_all(hex("01aa"), decode_optional_id).error().kind, DecodeErrorKind::Truncated);

  // With 45 variants the last valid index is 44, or 2c, and 2d is the first refused.
  auto index = [](Cursor& c) { return decode_enum_index(c, 45); };
  EXPECT_EQ(read_all(hex("2c"), index).value(), 44u);
  EXPECT_EQ(read_all(hex("2d"), index).error().kind, DecodeErrorKind::Invalid);
  EXPECT_EQ(read_all(hex("8001"), index).error().kind, DecodeErrorKind::Invalid);
  // The varint is read before the range is checked, so a number too large for 32 bits is BadVarint
  // and not Invalid.
  EXPECT_EQ(read_all(hex("ffffffff10"), index).error().kind, DecodeErrorKind::BadVarint);
}

TEST(CompactPrimitives, TextsAndByteStrings) {
  EXPECT_EQ(read_all(hex("0568656c6c6f"), decode_string).value(), "hello");
  // The length says 10 bytes and only 3 follow.
  EXPECT_EQ(read_all(hex("0a616263"), decode_string).error().kind, DecodeErrorKind::Truncated);
  // c3 opens a two-byte sequence, but 28 cannot continue it. The later bad cases look well formed
  // byte by byte: c0af is an overlong form of a slash, and eda080 encodes a surrogate.
  EXPECT_EQ(read_all(hex("02c328"), decode_string).error().kind, DecodeErrorKind::BadUtf8);
  EXPECT_EQ(read_all(hex("03e282ac"), decode_string).value(), "\xe2\x82\xac");
  EXPECT_EQ(read_all(hex("02c0af"), decode_string).error().kind, DecodeErrorKind::BadUtf8);
  EXPECT_EQ(read_all(hex("03eda080"), decode_string).error().kind, DecodeErrorKind::BadUtf8);
  EXPECT_EQ(read_all(hex("03010203"), decode_bytes).value(), (Bytes{1, 2, 3}));
  EXPECT_EQ(read_all(hex("0401"), decode_bytes).error().kind, DecodeErrorKind::Truncated);

  Bytes out;
  encode_bytes(out, std::string_view("hi"));
  EXPECT_EQ(to_hex(out), "026869");
}

TEST(CompactPrimitives, HostileCountFailsWithoutLargeReservation) {
  Bytes input;
  // Claims 2^40 elements with three bytes behind the count. Reserving for the claim would ask for
  // 32 TiB of ids before the first read failed.
  encode_varint_u64(input, 1ULL << 40);
  input.insert(input.end(), {1, 2, 3});
  EXPECT_EQ(read_all(input, decode_id_list).error().kind, DecodeErrorKind::Truncated);
  EXPECT_EQ(read_all(input, decode_bytes).error().kind, DecodeErrorKind::Truncated);
  // The reservation is the smallest of the claimed count, what the remaining bytes can hold, and
  // what fits in 1 MiB. Three bytes hold no 32-byte element, giving 0; 400 bytes hold 12, so all
  // 10 are reserved; the last case stops at 2^20 / 32 = 32768.
  EXPECT_EQ(reservation_for(1ULL << 40, 32, 3), 0u);
  EXPECT_EQ(reservation_for(10, 32, 400), 10u);
  EXPECT_EQ(reservation_for(100000, 32, 1 << 30), (1u << 20) / 32);
}

TEST(CompactPrimitives, ListsRoundTripAndIgnoreTrailingBytes) {
  Id32 a{}, b{};
  a.fill(0x11);
  b.fill(0x22);
  Bytes out;
  encode_id_list(out, {a, b});
  out.push_back(0xee);  // bytes after a complete value are not read
  Cursor in(out);
  EXPECT_EQ(decode_id_list(in).value(), (std::vector<Id32>{a, b}));
  EXPECT_EQ(in.remaining(), 1u);
}

struct AddrTextCase {
  const char* text;
  bool ok;
  const char* formatted;  // standard text form after parsing
};

TEST(CompactSocketAddr, TextForm) {
  // IPv6 needs brackets, a port is required, host names are refused, and so are leading zeros in
  // an IPv4 part. Of two equally long runs of zeros, the formatted text shortens the first.
  const AddrTextCase cases[] = {
      {"192.0.2.1:443", true, "192.0.2.1:443"},
      {"[::1]:9000", true, "[::1]:9000"},
      {"::1:9000", false, ""},
      {"[fe80::1%3]:5", true, "[fe80::1%3]:5"},
      {"[2001:db8:0:0:1:0:0:1]:80", true, "[2001:db8::1:0:0:1]:80"},
      {"[::ffff:192.0.2.1]:1", true, "[::ffff:192.0.2.1]:1"},
      {"256.0.0.1:1", false, ""},
      {"1.2.3:4", false, ""},
      {"01.2.3.4:4", false, ""},
      {"1.2.3.4:65536", false, ""},
      {"1.2.3.4", false, ""},
      {"[::1]", false, ""},
      {"example.com:80", false, ""},
  };
  for (const auto& c : cases) {
    Bytes input;
    encode_bytes(input, std::string_view(c.text));
    auto got = read_all(input, decode_socket_addr_text);
    if (!c.ok) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().kind, DecodeErrorKind::Invalid) << c.text;
      continue;
    }
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(got->to_string(), c.formatted);
  }
  // The first byte, 0a, is the length of the ten characters after it.
  auto loopback = read_all(hex("0a5b3a3a315d3a39303030"), decode_socket_addr_text).value();
  EXPECT_TRUE(loopback.is_v6());
  EXPECT_EQ(loopback.port, 9000);
  EXPECT_EQ(loopback.ip[15], 1);
}

TEST(CompactSocketAddr, WireForm) {
  Bytes out;
  encode_socket_addr_wire(out, SocketAddr::v4({192, 0, 2, 1}, 443));
  // Tag 00 for IPv4, the four address bytes, then the port as a varint: bb03 is 59 + 3 * 128 =
  // 443.
  EXPECT_EQ(to_hex(out), "00c0000201bb03");
  EXPECT_EQ(read_all(out, decode_socket_addr_wire).value().to_string(), "192.0.2.1:443");

  // The wire form drops flow information and scope id.
  auto v6 = SocketAddr::v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 7, 9, 3);
  Bytes out6;
  encode_socket_addr_wire(out6, v6);
  // Flow information and scope id were set to nonzero values above, so reading zeros here shows
  // that they were dropped.
  auto back = read_all(out6, decode_socket_addr_wire).value();
  EXPECT_EQ(back.ip, v6.ip);
  EXPECT_EQ(back.scope_id, 0u);
  EXPECT_EQ(back.flowinfo, 0u);

  EXPECT_EQ(read_all(hex("02"), decode_socket_addr_wire).error().kind, DecodeErrorKind::Invalid);
  EXPECT_EQ(read_all(hex("00c00002"), decode_socket_addr_wire).error().kind,
            DecodeErrorKind::Truncated);
}

TEST(CompactErrors, Texts) {
  EXPECT_EQ(DecodeError{DecodeErrorKind::Truncated}.text(),
            "Hit the end of buffer, expected more data");
  EXPECT_EQ(DecodeError{DecodeErrorKind::BadBool}.text(), "Found a bool that wasn't 0 or 1");
  EXPECT_EQ(DecodeError{DecodeErrorKind::BadUtf8}.text(), "Tried to parse invalid utf-8");
  EXPECT_EQ(DecodeError{DecodeErrorKind::BadOption}.text(),
            "Found an Option discriminant that wasn't 0 or 1");
}

}  // namespace
}  // namespace vovere::core
