#pragma once
// The compact binary encoding shared by every record on disk and on the wire: fields in
// declaration order, unsigned LEB128 varints, raw fixed arrays, one byte for bools, options
// and enum indexes, a count before lists. Readers consume from a Cursor, bound what they
// reserve by the input that backs it, and ignore bytes after a complete value.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "core/expected.hpp"
#include "core/socket_addr.hpp"

namespace vovere::core {

enum class DecodeErrorKind : std::uint8_t { Truncated, BadVarint, BadBool, BadUtf8, BadOption, Invalid };

struct DecodeError {
  DecodeErrorKind kind;

  std::string_view text() const;
  bool operator==(const DecodeError&) const = default;
};

// Name used by the storage and event layers for the same error.
using CompactDecodeError = DecodeError;

template <typename T>
using DecodeResult = std::expected<T, DecodeError>;

inline std::unexpected<DecodeError> decode_fail(DecodeErrorKind kind) {
  return std::unexpected(DecodeError{kind});
}

// A read position over a byte slice: next byte and end.
class Cursor {
 public:
  explicit Cursor(ByteView bytes) : next_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - next_); }
  bool empty() const { return next_ == end_; }
  const std::uint8_t* position() const { return next_; }
  ByteView rest() const { return ByteView(next_, remaining()); }

  DecodeResult<std::uint8_t> take_byte() {
    if (next_ == end_) return decode_fail(DecodeErrorKind::Truncated);
    return *next_++;
  }
  // Exactly n bytes, or Truncated without consuming.
  DecodeResult<ByteView> take(std::size_t n) {
    if (remaining() < n) return decode_fail(DecodeErrorKind::Truncated);
    ByteView out(next_, n);
    next_ += n;
    return out;
  }

 private:
  const std::uint8_t* next_;
  const std::uint8_t* end_;
};

// Largest reservation a reader makes ahead of the data, in bytes.
inline constexpr std::size_t kMaxReservationBytes = 1 << 20;

// Elements to reserve for a list of `count` elements of `element_size` bytes in memory,
// with `remaining` input bytes unread: none when the count exceeds the input, else at most
// 1 MiB worth.
std::size_t reservation_for(std::uint64_t count, std::size_t element_size, std::size_t remaining);

// ---- writers (append; cannot fail) ----

void encode_u8(Bytes& out, std::uint8_t value);
void encode_varint_u64(Bytes& out, std::uint64_t value);
inline void encode_varint_u32(Bytes& out, std::uint32_t value) { encode_varint_u64(out, value); }
inline void encode_varint_u16(Bytes& out, std::uint16_t value) { encode_varint_u64(out, value); }
// A length or count; reports success so that callers can chain it.
bool encode_varint_usize(Bytes& out, std::size_t value);
void encode_bool(Bytes& out, bool value);
// Length, then the bytes; serves texts too.
void encode_bytes(Bytes& out, ByteView bytes);
void encode_bytes(Bytes& out, std::string_view text);
// Raw bytes with no length (fixed arrays).
void encode_fixed(Bytes& out, ByteView bytes);
template <std::size_t N>
void encode_array(Bytes& out, const ByteArray<N>& bytes) {
  encode_fixed(out, ByteView(bytes.data(), N));
}
inline void encode_id(Bytes& out, const Id32& id) { encode_array(out, id); }
// Enum variant index, one raw byte (every index of the protocol is below 128).
void encode_enum_index(Bytes& out, std::uint32_t index);
void encode_option_tag(Bytes& out, bool present);

template <typename T, typename Writer>
void encode_option(Bytes& out, const std::optional<T>& value, Writer&& write) {
  encode_option_tag(out, value.has_value());
  if (value) write(out, *value);
}

template <typename T, typename Writer>
void encode_list(Bytes& out, const std::vector<T>& items, Writer&& write) {
  encode_varint_usize(out, items.size());
  for (const auto& item : items) write(out, item);
}

void encode_id_list(Bytes& out, const std::vector<Id32>& ids);
void encode_optional_id(Bytes& out, const std::optional<Id32>& id);
void encode_string_list(Bytes& out, const std::vector<std::string>& texts);

// The two socket-address forms: a text, or an enum (0 IPv4, 1 IPv6) of raw octets and a
// u16 port. The wire form carries no flow information or scope id.
void encode_socket_addr_text(Bytes& out, const SocketAddr& addr);
void encode_socket_addr_wire(Bytes& out, const SocketAddr& addr);
void encode_address_list(Bytes& out, const std::vector<SocketAddr>& addrs);

// ---- readers ----

DecodeResult<std::uint16_t> decode_u16(Cursor& in);
DecodeResult<std::uint32_t> decode_u32(Cursor& in);
DecodeResult<std::uint64_t> decode_u64(Cursor& in);
// A length or count (read as u64).
DecodeResult<std::uint64_t> decode_length(Cursor& in);
DecodeResult<std::uint8_t> decode_u8(Cursor& in);
DecodeResult<bool> decode_bool(Cursor& in);
// Option discriminant: false for absent, true for present.
DecodeResult<bool> decode_option_tag(Cursor& in);
// Enum index as a u32 varint; Invalid when not below variant_count.
DecodeResult<std::uint32_t> decode_enum_index(Cursor& in, std::uint32_t variant_count);

template <std::size_t N>
DecodeResult<ByteArray<N>> decode_array(Cursor& in) {
  VOVERE_TRY(auto bytes, in.take(N));
  ByteArray<N> out;
  for (std::size_t i = 0; i < N; ++i) out[i] = bytes[i];
  return out;
}

DecodeResult<Id32> decode_id(Cursor& in);
DecodeResult<Bytes> decode_bytes(Cursor& in);
DecodeResult<std::string> decode_string(Cursor& in);
DecodeResult<std::vector<Id32>> decode_id_list(Cursor& in);
DecodeResult<std::optional<Id32>> decode_optional_id(Cursor& in);
// Optional small integers, read out of line: g++ 12 at -O2 warns falsely about the inlined
// template's empty optional.
DecodeResult<std::optional<std::uint16_t>> decode_optional_u16(Cursor& in);
DecodeResult<std::optional<std::uint32_t>> decode_optional_u32(Cursor& in);
DecodeResult<std::vector<std::string>> decode_string_list(Cursor& in);
DecodeResult<SocketAddr> decode_socket_addr_text(Cursor& in);
DecodeResult<SocketAddr> decode_socket_addr_wire(Cursor& in);
DecodeResult<std::vector<SocketAddr>> decode_address_list(Cursor& in);

template <typename T, typename Reader>
DecodeResult<std::optional<T>> decode_option(Cursor& in, Reader&& read) {
  VOVERE_TRY(bool present, decode_option_tag(in));
  if (!present) return std::optional<T>{};
  VOVERE_TRY(T value, read(in));
  return std::optional<T>(std::move(value));
}

// A count, then `count` elements read by `read`; reserves by the reservation rule.
template <typename T, typename Reader>
DecodeResult<std::vector<T>> decode_list(Cursor& in, Reader&& read) {
  VOVERE_TRY(std::uint64_t count, decode_length(in));
  std::vector<T> out;
  out.reserve(reservation_for(count, sizeof(T), in.remaining()));
  for (std::uint64_t i = 0; i < count; ++i) {
    VOVERE_TRY(T value, read(in));
    out.push_back(std::move(value));
  }
  return out;
}

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(ByteView bytes);

}  // namespace vovere::core
