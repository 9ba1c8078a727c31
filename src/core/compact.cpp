/*
 * Writes and reads a compact binary format in which numbers and lengths are varints, fixed-size
 * data is raw, and bools and options take a one-byte tag. Writers append to a byte buffer; readers
 * advance a Cursor and stop at the first error. Larger values are built from the small ones, so
 * lists, options and addresses inherit their checks. The bytes do not say what type they hold, so
 * the writer and reader of a value must change together.
 */
#include "core/compact.hpp"

#include <algorithm>

namespace vovere::core {

std::string_view DecodeError::text() const {
  switch (kind) {
    case DecodeErrorKind::Truncated:
      return "Hit the end of buffer, expected more data";
    case DecodeErrorKind::BadVarint:
      return "Varint did not terminate within its permitted length";
    case DecodeErrorKind::BadBool:
      return "Found a bool that wasn't 0 or 1";
    case DecodeErrorKind::BadUtf8:
      return "Tried to parse invalid utf-8";
    case DecodeErrorKind::BadOption:
      return "Found an Option discriminant that wasn't 0 or 1";
    case DecodeErrorKind::Invalid:
      return "Decoding failed: the value is not acceptable";
  }
  // Reached only when kind holds a value outside the enumerators above.
  return "Decoding failed";
}

// Limits how much memory a count read from input can reserve up front. A count above the bytes
// remaining reserves nothing, and it is not refused here.
std::size_t reservation_for(std::uint64_t count, std::size_t element_size, std::size_t remaining) {
  if (count > remaining) return 0;
  // The cap is in elements: for 32-byte ids it is kMaxReservationBytes / 32. Treating size 0 as 1
  // avoids a division by zero.
  const std::size_t cap = kMaxReservationBytes / std::max<std::size_t>(element_size, 1);
  return static_cast<std::size_t>(std::min<std::uint64_t>(count, cap));
}

// ---- writers ----

void encode_u8(Bytes& out, std::uint8_t value) { out.push_back(value); }

// Writes seven bits per byte, lowest group first, with the high bit set while more follow. 300
// becomes 0xac 0x02.
void encode_varint_u64(Bytes& out, std::uint64_t value) {
  // Ten bytes are enough, since 64 bits in groups of seven need nine full groups and one bit more.
  std::uint8_t buffer[10];
  std::size_t n = 0;
  // The body runs at least once, so 0 is written as a single zero byte.
  do {
    std::uint8_t group = value & 0x7f;
    value >>= 7;
    if (value != 0) group |= 0x80;
    buffer[n++] = group;
  } while (value != 0);
  out.insert(out.end(), buffer, buffer + n);
}

bool encode_varint_usize(Bytes& out, std::size_t value) {
  encode_varint_u64(out, value);
  return true;
}

void encode_bool(Bytes& out, bool value) { out.push_back(value ? 1 : 0); }

// The prefix counts bytes, not characters: "ab" becomes 0x02 0x61 0x62.
void encode_bytes(Bytes& out, ByteView bytes) {
  encode_varint_usize(out, bytes.size());
  append(out, bytes);
}

void encode_bytes(Bytes& out, std::string_view text) { encode_bytes(out, as_bytes(text)); }

// No length is written, so the reader must know the size beforehand.
void encode_fixed(Bytes& out, ByteView bytes) { append(out, bytes); }

void encode_enum_index(Bytes& out, std::uint32_t index) { encode_varint_u32(out, index); }

void encode_option_tag(Bytes& out, bool present) { out.push_back(present ? 1 : 0); }

void encode_id_list(Bytes& out, const std::vector<Id32>& ids) {
  encode_list(out, ids, [](Bytes& o, const Id32& id) { encode_id(o, id); });
}

void encode_optional_id(Bytes& out, const std::optional<Id32>& id) {
  encode_option(out, id, [](Bytes& o, const Id32& v) { encode_id(o, v); });
}

void encode_string_list(Bytes& out, const std::vector<std::string>& texts) {
  encode_list(out, texts, [](Bytes& o, const std::string& t) { encode_bytes(o, t); });
}

void encode_socket_addr_text(Bytes& out, const SocketAddr& addr) {
  encode_bytes(out, addr.to_string());
}

// Writes the address family as an index, then the raw octets, then the port as a varint. Port 443
// becomes 0xbb 0x03.
void encode_socket_addr_wire(Bytes& out, const SocketAddr& addr) {
  if (addr.is_v4()) {
    encode_enum_index(out, 0);
    encode_fixed(out, ByteView(addr.ip.data(), 4));
  } else {
    encode_enum_index(out, 1);
    encode_fixed(out, ByteView(addr.ip.data(), 16));
  }
  encode_varint_u16(out, addr.port);
}

void encode_address_list(Bytes& out, const std::vector<SocketAddr>& addrs) {
  encode_list(out, addrs, [](Bytes& o, const SocketAddr& a) { encode_socket_addr_text(o, a); });
}

// ---- readers ----

namespace {

// Reads a varint of at most max_bytes bytes whose last permitted byte may not exceed cap.
DecodeResult<std::uint64_t> read_varint(Cursor& in, int max_bytes, std::uint8_t cap) {
  std::uint64_t value = 0;
  for (int i = 0; i < max_bytes; ++i) {
    VOVERE_TRY(std::uint8_t b, in.take_byte());
    // The cap does two jobs on the last permitted byte: it refuses bits that would not fit the
    // target type and, being below 0x80, also refuses a continuation bit. Padded forms within the
    // limit are accepted, so 0x80 0x00 reads as 0.
    if (i == max_bytes - 1 && b > cap) return decode_fail(DecodeErrorKind::BadVarint);
    value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) return value;
  }
  return value;
}

}  // namespace

DecodeResult<std::uint16_t> decode_u16(Cursor& in) {
  // Two full groups give 14 bits and the third byte may add two more, hence the cap of 3. 65535 is
  // 0xff 0xff 0x03, and the cast loses nothing.
  VOVERE_TRY(std::uint64_t v, read_varint(in, 3, 3));
  return static_cast<std::uint16_t>(v);
}

DecodeResult<std::uint32_t> decode_u32(Cursor& in) {
  // Four groups give 28 bits, leaving four for the fifth byte, hence 15.
  VOVERE_TRY(std::uint64_t v, read_varint(in, 5, 15));
  return static_cast<std::uint32_t>(v);
}

// Nine groups give 63 bits, leaving one for the tenth byte, hence 1.
DecodeResult<std::uint64_t> decode_u64(Cursor& in) { return read_varint(in, 10, 1); }

DecodeResult<std::uint64_t> decode_length(Cursor& in) { return decode_u64(in); }

DecodeResult<std::uint8_t> decode_u8(Cursor& in) { return in.take_byte(); }

DecodeResult<bool> decode_bool(Cursor& in) {
  VOVERE_TRY(std::uint8_t b, in.take_byte());
  if (b > 1) return decode_fail(DecodeErrorKind::BadBool);
  return b == 1;
}

DecodeResult<bool> decode_option_tag(Cursor& in) {
  VOVERE_TRY(std::uint8_t b, in.take_byte());
  if (b > 1) return decode_fail(DecodeErrorKind::BadOption);
  return b == 1;
}

DecodeResult<std::uint32_t> decode_enum_index(Cursor& in, std::uint32_t variant_count) {
  VOVERE_TRY(std::uint32_t index, decode_u32(in));
  // The count is an exclusive limit: with 2 variants, 0 and 1 pass and 2 is refused.
  if (index >= variant_count) return decode_fail(DecodeErrorKind::Invalid);
  return index;
}

DecodeResult<Id32> decode_id(Cursor& in) { return decode_array<32>(in); }

DecodeResult<Bytes> decode_bytes(Cursor& in) {
  VOVERE_TRY(std::uint64_t n, decode_length(in));
  // Taking the bytes one by one fails where the input ends; checking first is the same
  // outcome without the per-byte loop.
  if (n > in.remaining()) return decode_fail(DecodeErrorKind::Truncated);
  // The length is now known to be within the remaining input, so narrowing it to size_t cannot cut
  // off bits.
  VOVERE_TRY(ByteView bytes, in.take(static_cast<std::size_t>(n)));
  return Bytes(bytes.begin(), bytes.end());
}

DecodeResult<std::string> decode_string(Cursor& in) {
  VOVERE_TRY(std::uint64_t n, decode_length(in));
  // The comparison is made on the full 64-bit length, before the cast and before any memory is
  // taken for the string.
  if (n > in.remaining()) return decode_fail(DecodeErrorKind::Truncated);
  VOVERE_TRY(ByteView bytes, in.take(static_cast<std::size_t>(n)));
  if (!is_valid_utf8(bytes)) return decode_fail(DecodeErrorKind::BadUtf8);
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

DecodeResult<std::vector<Id32>> decode_id_list(Cursor& in) {
  return decode_list<Id32>(in, [](Cursor& c) { return decode_id(c); });
}

namespace {

// Reads the tag and calls the given reader only when it is 1, so an absent value takes up just the
// one tag byte.
template <typename T>
DecodeResult<std::optional<T>> decode_optional_int(Cursor& in, DecodeResult<T> (*read)(Cursor&)) {
  auto present = decode_option_tag(in);
  if (!present) return std::unexpected(present.error());
  std::optional<T> out;
  if (*present) {
    auto value = read(in);
    if (!value) return std::unexpected(value.error());
    out = *value;
  }
  return out;
}

}  // namespace

DecodeResult<std::optional<std::uint16_t>> decode_optional_u16(Cursor& in) {
  return decode_optional_int<std::uint16_t>(in, decode_u16);
}

DecodeResult<std::optional<std::uint32_t>> decode_optional_u32(Cursor& in) {
  return decode_optional_int<std::uint32_t>(in, decode_u32);
}

DecodeResult<std::optional<Id32>> decode_optional_id(Cursor& in) {
  return decode_option<Id32>(in, [](Cursor& c) { return decode_id(c); });
}

DecodeResult<std::vector<std::string>> decode_string_list(Cursor& in) {
  return decode_list<std::string>(in, [](Cursor& c) { return decode_string(c); });
}

DecodeResult<SocketAddr> decode_socket_addr_text(Cursor& in) {
  VOVERE_TRY(std::string text, decode_string(in));
  auto addr = SocketAddr::parse(text);
  // Text that is valid UTF-8 but does not parse as an address is reported as Invalid, not BadUtf8.
  if (!addr) return decode_fail(DecodeErrorKind::Invalid);
  return *addr;
}

DecodeResult<SocketAddr> decode_socket_addr_wire(Cursor& in) {
  // The limit of 2 leaves only 0 and 1, so everything after the first branch is the 16-octet form.
  VOVERE_TRY(std::uint32_t index, decode_enum_index(in, 2));
  if (index == 0) {
    VOVERE_TRY(auto octets, decode_array<4>(in));
    VOVERE_TRY(std::uint16_t port, decode_u16(in));
    return SocketAddr::v4(octets, port);
  }
  VOVERE_TRY(auto octets, decode_array<16>(in));
  VOVERE_TRY(std::uint16_t port, decode_u16(in));
  return SocketAddr::v6(octets, port);
}

DecodeResult<std::vector<SocketAddr>> decode_address_list(Cursor& in) {
  return decode_list<SocketAddr>(in, [](Cursor& c) { return decode_socket_addr_text(c); });
}

bool is_valid_utf8(ByteView bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const std::uint8_t b = bytes[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    // The top bits of the first byte give the sequence length, and its low bits start the code
    // point.
    if ((b & 0xe0) == 0xc0) {
      len = 2;
      cp = b & 0x1f;
    } else if ((b & 0xf0) == 0xe0) {
      len = 3;
      cp = b & 0x0f;
    } else if ((b & 0xf8) == 0xf0) {
      len = 4;
      cp = b & 0x07;
    } else {
      // A continuation byte in first position, or a byte from 0xf8 up, cannot start a character.
      return false;
    }
    // Checked before the loop so that a sequence cut off at the end is refused without reading
    // past it.
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const std::uint8_t c = bytes[i + k];
      if ((c & 0xc0) != 0x80) return false;
      // Each continuation byte adds six bits: 0xe2 0x82 0xac goes from 0x2 to 0x82 to 0x20ac.
      cp = cp << 6 | (c & 0x3f);
    }
    static constexpr std::uint32_t kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
    // Refuses characters written longer than needed, values past the Unicode range, and
    // surrogates. 0xc0 0x80 decodes to 0, below the two-byte minimum of 0x80, so it fails.
    if (cp < kMinForLength[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

}  // namespace vovere::core
